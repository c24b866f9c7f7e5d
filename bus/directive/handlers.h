// Ready-made reference handlers, directive handlers and resolvers from which controllers and
// callers build their answers.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "bus/directive/directive.h"

namespace bus::directive {

// Turns the value events of an instance into plain callbacks; each may be empty.
class CallbackHandler final : public ReferenceHandler {
 public:
  using ValueCb = std::function<void(const AttachedValuePtr&)>;
  CallbackHandler(ValueCb val_cb, ValueCb removed_cb, std::function<void()> dispose_cb)
      : val_cb_(std::move(val_cb)),
        removed_cb_(std::move(removed_cb)),
        dispose_cb_(std::move(dispose_cb)) {}

  void HandleValueAdded(const InstancePtr&, const AttachedValuePtr& v) override {
    if (val_cb_) val_cb_(v);
  }
  void HandleValueRemoved(const InstancePtr&, const AttachedValuePtr& v) override {
    if (removed_cb_) removed_cb_(v);
  }
  void HandleInstanceDisposed(const InstancePtr&) override {
    if (dispose_cb_) dispose_cb_();
  }

 private:
  const ValueCb val_cb_, removed_cb_;
  const std::function<void()> dispose_cb_;
};

inline std::shared_ptr<CallbackHandler> NewCallbackHandler(CallbackHandler::ValueCb val_cb,
                                                           CallbackHandler::ValueCb removed_cb,
                                                           std::function<void()> dispose_cb) {
  return std::make_shared<CallbackHandler>(std::move(val_cb), std::move(removed_cb),
                                           std::move(dispose_cb));
}

// Typed callbacks for values that are a T; the events of other values (and absent ones) go to
// unknown_type_handler when there is one.
template <class T>
class TypedCallbackHandler final : public ReferenceHandler {
 public:
  using ValueCb = std::function<void(const TypedAttachedValue<T>&)>;
  TypedCallbackHandler(ValueCb val_cb, ValueCb removed_cb, std::function<void()> dispose_cb,
                       ReferenceHandlerPtr unknown_type_handler)
      : val_cb_(std::move(val_cb)),
        removed_cb_(std::move(removed_cb)),
        dispose_cb_(std::move(dispose_cb)),
        unknown_(std::move(unknown_type_handler)) {}

  void HandleValueAdded(const InstancePtr& inst, const AttachedValuePtr& v) override {
    if (auto t = ValueAs<T>(v->GetValue())) {
      if (val_cb_) val_cb_(NewTypedAttachedValue(v->GetValueID(), std::move(t)));
    } else if (unknown_) {
      unknown_->HandleValueAdded(inst, v);
    }
  }
  void HandleValueRemoved(const InstancePtr& inst, const AttachedValuePtr& v) override {
    if (auto t = ValueAs<T>(v->GetValue())) {
      if (removed_cb_) removed_cb_(NewTypedAttachedValue(v->GetValueID(), std::move(t)));
    } else if (unknown_) {
      unknown_->HandleValueRemoved(inst, v);
    }
  }
  void HandleInstanceDisposed(const InstancePtr& inst) override {
    if (dispose_cb_) dispose_cb_();
    if (unknown_) unknown_->HandleInstanceDisposed(inst);
  }

 private:
  const ValueCb val_cb_, removed_cb_;
  const std::function<void()> dispose_cb_;
  const ReferenceHandlerPtr unknown_;
};

template <class T>
std::shared_ptr<TypedCallbackHandler<T>> NewTypedCallbackHandler(
    typename TypedCallbackHandler<T>::ValueCb val_cb,
    typename TypedCallbackHandler<T>::ValueCb removed_cb, std::function<void()> dispose_cb,
    ReferenceHandlerPtr unknown_type_handler) {
  return std::make_shared<TypedCallbackHandler<T>>(std::move(val_cb), std::move(removed_cb),
                                                   std::move(dispose_cb),
                                                   std::move(unknown_type_handler));
}

// A directive handler made from one function (none: no resolvers).
class FuncHandler final : public DirectiveHandler {
 public:
  using Fn = std::function<Result<std::vector<ResolverPtr>>(const Context&, const InstancePtr&)>;
  explicit FuncHandler(Fn fn) : fn_(std::move(fn)) {}
  Result<std::vector<ResolverPtr>> HandleDirective(const Context& ctx,
                                                   const InstancePtr& inst) override {
    if (!fn_) return std::vector<ResolverPtr>{};
    return fn_(ctx, inst);
  }

 private:
  const Fn fn_;
};

inline std::shared_ptr<FuncHandler> NewFuncHandler(FuncHandler::Fn fn) {
  return std::make_shared<FuncHandler>(std::move(fn));
}

// A resolver made from one function (none: success at once).
class FuncResolver final : public Resolver {
 public:
  using Fn = std::function<Error(const Context&, const ResolverHandlerPtr&)>;
  explicit FuncResolver(Fn fn) : fn_(std::move(fn)) {}
  Error Resolve(const Context& ctx, const ResolverHandlerPtr& h) override {
    return fn_ ? fn_(ctx, h) : Error();
  }

 private:
  const Fn fn_;
};

inline std::shared_ptr<FuncResolver> NewFuncResolver(FuncResolver::Fn fn) {
  return std::make_shared<FuncResolver>(std::move(fn));
}

// Emits a fixed list of values. A rerun that finds all of them still present adds nothing; any
// other rerun clears and adds them again.
class ValueResolver final : public Resolver {
 public:
  explicit ValueResolver(std::vector<Value> vals) : vals_(std::move(vals)) {}
  Error Resolve(const Context&, const ResolverHandlerPtr& h) override {
    const int n = h->CountValues(false);
    if (n == static_cast<int>(vals_.size())) return nullptr;
    if (n != 0) h->ClearValues();
    for (const Value& v : vals_) h->AddValue(v);
    return nullptr;
  }

 private:
  const std::vector<Value> vals_;
};

// Values of any types (each wrapped with MakeValue).
template <class... T>
std::shared_ptr<ValueResolver> NewValueResolver(T... vals) {
  return std::make_shared<ValueResolver>(std::vector<Value>{MakeValue(std::move(vals))...});
}

inline std::shared_ptr<ValueResolver> NewValueResolverOf(std::vector<Value> vals) {
  return std::make_shared<ValueResolver>(std::move(vals));
}

}  // namespace bus::directive
