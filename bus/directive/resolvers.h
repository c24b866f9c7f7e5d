// Resolvers that wrap a shared value, an access function, a keyed list or a failing resolver.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "base/log/duration.h"
#include "base/log/log.h"
#include "base/timer/timer.h"
#include "base/wait/wait.h"
#include "bus/directive/directive.h"
#include "util/backoff/backoff.h"
#include "util/refcount/refcount.h"
#include "util/unique/unique.h"

namespace bus::directive {

namespace internal {

// Whether v counts as no value (a null pointer); other types always count as a value.
template <class T>
bool IsNone(const T& v) {
  if constexpr (requires { v == nullptr; }) {
    return v == nullptr;
  } else {
    return false;
  }
}

// Waits for d or the end of ctx; false when ctx ended first.
inline bool WaitDelay(const Context& ctx, std::chrono::nanoseconds d) {
  base::wait::WaitCh ch = base::wait::WaitCh::Make();
  base::timer::Timer t = base::timer::AfterFunc(d, [ch] { ch.Close(); });
  if (base::wait::Select({ch.OnClosed(), ctx.OnDone()}) == 1) {
    t.Stop();
    return false;
  }
  return true;
}

}  // namespace internal

// Retries the wrapped resolver with a backoff until it succeeds, the backoff gives up or the
// context ends. The backoff keeps its state across runs and is reset by a success.
class RetryResolver final : public Resolver {
 public:
  RetryResolver(std::optional<base::log::Logger> le, ResolverPtr res,
                std::shared_ptr<util::backoff::BackOff> bo)
      : le_(le ? *le : NewLogger(base::log::Level::kInfo).WithField("component", "retry-resolver")),
        res_(std::move(res)),
        bo_(std::move(bo)) {}

  Error Resolve(const Context& ctx, const ResolverHandlerPtr& h) override {
    for (;;) {
      Error err = res_->Resolve(ctx, h);
      std::lock_guard lk(mu_);
      if (!err) {
        bo_->Reset();
        return nullptr;
      }
      if (ctx.IsDone()) return base::context::Canceled();
      auto d = bo_->NextBackOff();
      if (d == util::backoff::kStop) return base::errors::Wrap(err, "retry backoff exhausted");
      le_.WithError(err).Warnf("resolver returned error: backing off {}",
                               base::log::FormatDuration(d));
      if (!internal::WaitDelay(ctx, d)) return base::context::Canceled();
    }
  }

 private:
  const base::log::Logger le_;
  const ResolverPtr res_;
  std::mutex mu_;  // the backoff is used by one run at a time
  const std::shared_ptr<util::backoff::BackOff> bo_;
};

inline std::shared_ptr<RetryResolver> NewRetryResolver(std::optional<base::log::Logger> le,
                                                       ResolverPtr res,
                                                       std::shared_ptr<util::backoff::BackOff> bo) {
  return std::make_shared<RetryResolver>(std::move(le), std::move(res), std::move(bo));
}

// Emits the current value of a shared value (or what build makes of it), following it as it
// changes.
template <class T, class V = T>
class RefCountResolver final : public Resolver {
 public:
  using BuildFn = std::function<Result<V>(const Context&, const T&)>;
  RefCountResolver(std::shared_ptr<util::refcount::RefCount<T>> rc, BuildFn build)
      : rc_(std::move(rc)), build_(std::move(build)) {}

  Error Resolve(const Context& ctx, const ResolverHandlerPtr& h) override {
    return rc_->Access(ctx, [&](const Context& vctx, const T& val) -> Error {
      std::optional<V> out;
      if (build_) {
        auto built = build_(vctx, val);
        if (!built) return built.error();
        out = std::move(*built);
      } else {
        if constexpr (std::is_convertible_v<T, V>) out = V(val);
      }
      if (out && !internal::IsNone(*out)) h->AddValue(MakeValue(std::move(*out)));
      h->MarkIdle(true);
      vctx.Done().Wait();
      h->ClearValues();
      return base::context::Canceled();
    });
  }

 private:
  const std::shared_ptr<util::refcount::RefCount<T>> rc_;
  const BuildFn build_;
};

template <class T>
std::shared_ptr<RefCountResolver<T, T>> NewRefCountResolver(
    std::shared_ptr<util::refcount::RefCount<T>> rc) {
  return std::make_shared<RefCountResolver<T, T>>(std::move(rc), nullptr);
}

template <class T, class V>
std::shared_ptr<RefCountResolver<T, V>> NewRefCountResolverWithXfrm(
    std::shared_ptr<util::refcount::RefCount<T>> rc,
    typename RefCountResolver<T, V>::BuildFn build) {
  return std::make_shared<RefCountResolver<T, V>>(std::move(rc), std::move(build));
}

// Hands out (value, release function or empty, error); calls released once the value is no
// longer valid.
template <class T>
using AccessResolverFunc =
    std::function<std::tuple<T, ReleaseFn, Error>(const Context& ctx, ReleaseFn released)>;

// Emits the value an access function hands out and accesses it again when it is released.
template <class T>
class AccessResolver final : public Resolver {
 public:
  explicit AccessResolver(AccessResolverFunc<T> getter) : getter_(std::move(getter)) {}

  Error Resolve(const Context& ctx, const ResolverHandlerPtr& h) override {
    if (!getter_) return nullptr;
    for (;;) {
      h->ClearValues();
      if (ctx.IsDone()) return base::context::Canceled();
      base::wait::WaitCh released_ch = base::wait::WaitCh::Make();
      auto [val, rel, err] = getter_(ctx, [released_ch] { released_ch.Close(); });
      auto release = [&rel] {
        if (rel) rel();
      };
      if (err) {
        release();
        return err;
      }
      if (internal::IsNone(val)) {
        release();
        return nullptr;
      }
      auto [id, accepted] = h->AddValue(MakeValue(val));
      if (!accepted) {
        release();
        return nullptr;
      }
      ReleaseFn unregister = h->AddValueRemovedCallback(id, rel ? rel : ReleaseFn([] {}));
      const bool ctx_done = base::wait::Select({released_ch.OnClosed(), ctx.OnDone()}) == 1;
      unregister();
      release();
      if (ctx_done) return base::context::Canceled();
    }
  }

 private:
  const AccessResolverFunc<T> getter_;
};

template <class T>
std::shared_ptr<AccessResolver<T>> NewAccessResolver(AccessResolverFunc<T> getter) {
  return std::make_shared<AccessResolver<T>>(std::move(getter));
}

// A keyed list whose entries, transformed, are the values of a target. Its owner feeds it from
// one task; it has no Resolve of its own.
template <class K, class V, class O>
class UniqueListXfrmResolver {
 public:
  using XfrmFn = std::function<std::optional<O>(const K&, const V&)>;
  UniqueListXfrmResolver(typename util::unique::KeyedList<K, V>::KeyFn get_key,
                         typename util::unique::KeyedList<K, V>::CmpFn cmp, XfrmFn xfrm,
                         std::shared_ptr<ValueHandler> target)
      : list_(std::move(get_key), std::move(cmp),
              [this, xfrm = std::move(xfrm), target = std::move(target)](const K& key, const V& v,
                                                                         bool added, bool removed) {
                if (!added) {
                  auto it = ids_.find(key);
                  if (it != ids_.end()) {
                    target->RemoveValue(it->second);
                    ids_.erase(it);
                  }
                  if (removed) return;
                }
                if (auto out = xfrm(key, v)) {
                  auto [id, accepted] = target->AddValue(MakeValue(std::move(*out)));
                  if (accepted) ids_[key] = id;
                }
              }) {}

  void SetValues(std::span<const V> vals) { list_.SetValues(vals); }
  void AppendValues(std::span<const V> vals) { list_.AppendValues(vals); }
  void RemoveKeys(std::span<const K> keys) { list_.RemoveKeys(keys); }
  void RemoveValues(std::span<const V> vals) { list_.RemoveValues(vals); }
  std::vector<K> GetKeys() const { return list_.GetKeys(); }
  std::vector<V> GetValues() const { return list_.GetValues(); }

 private:
  std::unordered_map<K, uint32_t> ids_;
  util::unique::KeyedList<K, V> list_;
};

}  // namespace bus::directive
