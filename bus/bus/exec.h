// Adding a directive and waiting for one of its values, on the caller's task.
//
// On success the caller gets the value with the instance and the reference that keeps it alive,
// and releases the reference when it no longer needs the value. On every other outcome the call
// has released its reference itself. None of the calls has a time-out, retry or count limit of its
// own: how long one waits is set by its idle policy, its filter and the caller's context.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "bus/directive/directive.h"
#include "bus/directive/handlers.h"

namespace bus::bus {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;
using directive::AttachedValuePtr;
using directive::DirectiveController;
using directive::DirectivePtr;
using directive::InstancePtr;
using directive::ReferencePtr;
using directive::TypedAttachedValue;

// "directive disposed unexpectedly".
const Error& ErrDirectiveDisposed();

// The idle policy of a single-value lookup: given the idle flag and the resolver errors, whether
// to keep waiting and the error that ends the call.
using ExecIdleCallback =
    std::function<std::pair<bool, Error>(bool is_idle, const std::vector<Error>& errs)>;

// Ends the call with the first resolver error unless ignore_errors; idleness alone never does.
ExecIdleCallback WaitWhenIdle(bool ignore_errors);
// Ends the call once the instance is idle: with its first resolver error, or with nothing.
ExecIdleCallback ReturnWhenIdle();
ExecIdleCallback ReturnIfIdle(bool return_if_idle);

using ValueFilter = std::function<std::pair<bool, Error>(const AttachedValuePtr&)>;

struct OneOff {
  // Empty when the instance went idle with nothing to give.
  AttachedValuePtr value;
  InstancePtr instance;
  ReferencePtr reference;
};

// Adds the directive and waits for the first value that the filter (may be empty) accepts.
// An empty idle callback means WaitWhenIdle(false); value_disposed (may be empty) is called when
// the chosen value is removed or the instance is disposed, also after the call returned.
Result<OneOff> ExecOneOffWithFilter(const Context& ctx, DirectiveController& bus, DirectivePtr dir,
                                    ExecIdleCallback idle_cb, std::function<void()> value_disposed,
                                    ValueFilter filter);

inline Result<OneOff> ExecOneOff(const Context& ctx, DirectiveController& bus, DirectivePtr dir,
                                 ExecIdleCallback idle_cb, std::function<void()> value_disposed) {
  return ExecOneOffWithFilter(ctx, bus, std::move(dir), std::move(idle_cb),
                              std::move(value_disposed), nullptr);
}

template <class T>
struct TypedOneOff {
  TypedAttachedValue<T> value;
  InstancePtr instance;
  ReferencePtr reference;
};

// As ExecOneOffWithFilter for values that are a T; values of other types are passed over.
template <class T>
Result<TypedOneOff<T>> ExecOneOffWithFilterTyped(
    const Context& ctx, DirectiveController& bus, DirectivePtr dir, ExecIdleCallback idle_cb,
    std::function<void()> value_disposed,
    std::function<std::pair<bool, Error>(const TypedAttachedValue<T>&)> filter) {
  auto out = ExecOneOffWithFilter(
      ctx, bus, std::move(dir), std::move(idle_cb), std::move(value_disposed),
      [filter = std::move(filter)](const AttachedValuePtr& v) -> std::pair<bool, Error> {
        auto t = directive::ValueAs<T>(v->GetValue());
        if (!t) return {false, nullptr};
        if (!filter) return {true, nullptr};
        return filter(directive::NewTypedAttachedValue(v->GetValueID(), std::move(t)));
      });
  if (!out) return base::errors::Fail(out.error());
  if (!out->reference || !out->value) return TypedOneOff<T>{};
  return TypedOneOff<T>{
      directive::NewTypedAttachedValue(out->value->GetValueID(),
                                       directive::ValueAs<T>(out->value->GetValue())),
      std::move(out->instance), std::move(out->reference)};
}

template <class T>
Result<TypedOneOff<T>> ExecOneOffTyped(const Context& ctx, DirectiveController& bus,
                                       DirectivePtr dir, ExecIdleCallback idle_cb,
                                       std::function<void()> value_disposed) {
  return ExecOneOffWithFilterTyped<T>(ctx, bus, std::move(dir), std::move(idle_cb),
                                      std::move(value_disposed), nullptr);
}

template <class T, class R>
struct XfrmOneOff {
  R result{};
  TypedAttachedValue<T> value;
  InstancePtr instance;
  ReferencePtr reference;
};

// Transforms each value of type T; the first accepted transform is the result. A transform
// error ends the call.
template <class T, class R>
Result<XfrmOneOff<T, R>> ExecOneOffWithXfrmTyped(
    const Context& ctx, DirectiveController& bus, DirectivePtr dir, ExecIdleCallback idle_cb,
    std::function<void()> value_disposed,
    std::function<std::tuple<R, bool, Error>(const TypedAttachedValue<T>&)> transform) {
  auto slot = std::make_shared<R>();
  auto out = ExecOneOffWithFilterTyped<T>(
      ctx, bus, std::move(dir), std::move(idle_cb), std::move(value_disposed),
      [slot,
       transform = std::move(transform)](const TypedAttachedValue<T>& v) -> std::pair<bool, Error> {
        auto [r, accept, err] = transform(v);
        if (!accept || err) return {false, err};
        *slot = std::move(r);
        return {true, nullptr};
      });
  if (!out) return base::errors::Fail(out.error());
  XfrmOneOff<T, R> res;
  if (out->value) res.result = std::move(*slot);
  res.value = std::move(out->value);
  res.instance = std::move(out->instance);
  res.reference = std::move(out->reference);
  return res;
}

template <class T>
struct WaitValue {
  std::shared_ptr<T> value;
  InstancePtr instance;
  ReferencePtr reference;
};

// The bare value (no id) of the first value that is a T and that the filter accepts.
template <class T>
Result<WaitValue<T>> ExecWaitValue(const Context& ctx, DirectiveController& bus, DirectivePtr dir,
                                   ExecIdleCallback idle_cb, std::function<void()> value_disposed,
                                   std::function<std::pair<bool, Error>(const T&)> filter) {
  auto out = ExecOneOffWithFilter(
      ctx, bus, std::move(dir), std::move(idle_cb), std::move(value_disposed),
      [filter = std::move(filter)](const AttachedValuePtr& v) -> std::pair<bool, Error> {
        auto t = directive::ValueAs<T>(v->GetValue());
        if (!t) return {false, nullptr};
        if (!filter) return {true, nullptr};
        return filter(*t);
      });
  if (!out) return base::errors::Fail(out.error());
  if (!out->value) {
    if (out->reference) out->reference->Release();
    return WaitValue<T>{};
  }
  return WaitValue<T>{directive::ValueAs<T>(out->value->GetValue()), std::move(out->instance),
                      std::move(out->reference)};
}

}  // namespace bus::bus
