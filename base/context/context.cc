#include "base/context/context.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace base::context {

const Error& Canceled() {
  static const Error* err = new Error(errors::New("context canceled"));
  return *err;
}

const Error& DeadlineExceeded() {
  static const Error* err = new Error(errors::New("context deadline exceeded"));
  return *err;
}

namespace internal {

// Something that a cancellable context ends when it is done: a child context or a hook.
class Canceler {
 public:
  virtual void ParentDone(const Error& err, const Error& cause) = 0;

 protected:
  ~Canceler() = default;
};

// The bit of a key in a context's key mask.
inline uint64_t KeyBit(const KeyBase* key) {
  auto x = reinterpret_cast<uintptr_t>(key) >> 3;
  return uint64_t{1} << ((x * 0x9E3779B97F4A7C15ull) >> 58);
}

class Impl {
 public:
  virtual ~Impl() = default;
  // One bit per key stored here or above: a lookup of a key whose bit is clear ends at once, so
  // reads that look for bookkeeping a context does not carry cost no walk up the chain.
  bool MayHold(const KeyBase* key) const { return (keys_ & KeyBit(key)) != 0; }
  virtual const wait::WaitCh& Done() const {
    static const wait::WaitCh never;
    return never;
  }
  virtual Error Err() const { return nullptr; }
  virtual Error Cause() const { return nullptr; }
  virtual std::optional<Clock::time_point> Deadline() const { return std::nullopt; }
  virtual const void* Value(const KeyBase*) const { return nullptr; }
  // The nearest context at or above this one that can be cancelled, or null when none can.
  virtual const CancelImpl* Cancelable() const { return nullptr; }

 protected:
  static const Impl& Of(const Context& ctx) { return *ctx.impl_; }
  static uint64_t KeysOf(const Context& ctx) { return ctx.impl_->keys_; }
  uint64_t keys_ = 0;
};

class CancelImpl final : public Impl,
                         public Canceler,
                         public std::enable_shared_from_this<CancelImpl> {
 public:
  CancelImpl(Context parent, std::optional<Clock::time_point> deadline)
      : parent_(std::move(parent)),
        ancestor_(Of(parent_).Cancelable()),
        deadline_(deadline),
        done_(wait::WaitCh::Make()) {
    keys_ = KeysOf(parent_);
  }

  ~CancelImpl() override {
    // Leaving the parent's list first waits out a parent that is ending this context right now
    // (it does so under its lock and touches the timer); only then is the timer ours alone.
    if (ancestor_) ancestor_->RemoveChild(this);
    timer_.Stop();
  }

  // Joins the parent (or takes its end at once) and arms the deadline. Runs once, right after
  // construction, when shared_from_this works.
  void Start() {
    if (ancestor_) {
      Error err, cause;
      if (!ancestor_->AddChild(this, nullptr, &err, &cause)) Cancel(err, cause, false);
    }
    if (!deadline_) return;
    if (Clock::now() >= *deadline_) {
      Cancel(DeadlineExceeded(), nullptr, true);
      return;
    }
    std::lock_guard lock(mu_);
    if (err_) return;
    timer_ = timer::At(*deadline_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Cancel(DeadlineExceeded(), nullptr, true);
    });
  }

  const wait::WaitCh& Done() const override { return done_; }
  Error Err() const override {
    std::lock_guard lock(mu_);
    return err_;
  }
  Error Cause() const override {
    std::lock_guard lock(mu_);
    return cause_;
  }
  std::optional<Clock::time_point> Deadline() const override {
    auto parent = parent_.Deadline();
    if (deadline_ && (!parent || *deadline_ < *parent)) return deadline_;
    return parent;
  }
  const void* Value(const KeyBase* key) const override { return Of(parent_).Value(key); }
  const CancelImpl* Cancelable() const override { return this; }

  void ParentDone(const Error& err, const Error& cause) override { Cancel(err, cause, false); }

  void Cancel(const Error& err, const Error& cause, bool remove_from_parent) const {
    std::unordered_map<Canceler*, std::shared_ptr<void>> children;
    timer::Timer timer;
    {
      std::lock_guard lock(mu_);
      if (err_) return;
      err_ = err;
      cause_ = cause ? cause : err;
      done_.Close();
      // Children are ended under this lock, so that one that is being destroyed stays alive
      // (its destructor waits for the lock to leave the list).
      for (auto& [child, owner] : children_) child->ParentDone(err_, cause_);
      children.swap(children_);
      std::swap(timer, timer_);
    }
    timer.Stop();
    if (remove_from_parent && ancestor_) ancestor_->RemoveChild(const_cast<CancelImpl*>(this));
  }

  // Adds child, owned by owner when given. Returns false, with this context's error and cause,
  // when this context is already done.
  bool AddChild(Canceler* child, std::shared_ptr<void> owner, Error* err, Error* cause) const {
    std::lock_guard lock(mu_);
    if (err_) {
      *err = err_;
      *cause = cause_;
      return false;
    }
    children_.emplace(child, std::move(owner));
    return true;
  }

  void RemoveChild(Canceler* child) const {
    std::shared_ptr<void> owner;  // released after the lock
    std::lock_guard lock(mu_);
    auto it = children_.find(child);
    if (it == children_.end()) return;
    owner = std::move(it->second);
    children_.erase(it);
  }

 private:
  const Context parent_;
  const CancelImpl* const ancestor_;
  const std::optional<Clock::time_point> deadline_;
  const wait::WaitCh done_;
  mutable std::mutex mu_;
  mutable Error err_;
  mutable Error cause_;
  mutable std::unordered_map<Canceler*, std::shared_ptr<void>> children_;
  mutable timer::Timer timer_;
};

namespace {

class BackgroundImpl final : public Impl {};

class ValueImpl final : public Impl {
 public:
  ValueImpl(Context parent, const KeyBase* key, std::shared_ptr<const void> value)
      : parent_(std::move(parent)), key_(key), value_(std::move(value)) {
    keys_ = KeysOf(parent_) | KeyBit(key);
  }
  const wait::WaitCh& Done() const override { return Of(parent_).Done(); }
  Error Err() const override { return Of(parent_).Err(); }
  Error Cause() const override { return Of(parent_).Cause(); }
  std::optional<Clock::time_point> Deadline() const override { return Of(parent_).Deadline(); }
  const void* Value(const KeyBase* key) const override {
    return key == key_ ? value_.get() : Of(parent_).Value(key);
  }
  const CancelImpl* Cancelable() const override { return Of(parent_).Cancelable(); }

 private:
  const Context parent_;
  const KeyBase* const key_;
  const std::shared_ptr<const void> value_;
};

class WithoutCancelImpl final : public Impl {
 public:
  explicit WithoutCancelImpl(Context parent) : parent_(std::move(parent)) {
    keys_ = KeysOf(parent_);
  }
  const void* Value(const KeyBase* key) const override { return Of(parent_).Value(key); }

 private:
  const Context parent_;
};

class AfterFuncHook final : public Canceler {
 public:
  explicit AfterFuncHook(std::move_only_function<void()> fn) : fn_(std::move(fn)) {}

  void ParentDone(const Error&, const Error&) override {
    if (!settled_.exchange(true)) task::Start(std::move(fn_));
  }

  bool Stop() {
    if (settled_.exchange(true)) return false;
    if (auto ctx = ctx_.lock()) ctx->RemoveChild(this);
    return true;
  }

  std::weak_ptr<const CancelImpl> ctx_;

 private:
  std::atomic<bool> settled_{false};
  std::move_only_function<void()> fn_;
};

}  // namespace
}  // namespace internal

Context::Context() {
  static const auto* background =
      new std::shared_ptr<const internal::Impl>(std::make_shared<internal::BackgroundImpl>());
  impl_ = *background;
}

const wait::WaitCh& Context::Done() const { return impl_->Done(); }
Error Context::Err() const { return impl_->Err(); }
Error Context::Cause() const { return impl_->Cause(); }
std::optional<Clock::time_point> Context::Deadline() const { return impl_->Deadline(); }
const void* Context::RawValue(const KeyBase* key) const {
  return impl_->MayHold(key) ? impl_->Value(key) : nullptr;
}

void CancelFunc::operator()(Error cause) const {
  if (impl_) impl_->Cancel(Canceled(), cause, true);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto impl = std::make_shared<internal::CancelImpl>(parent, std::nullopt);
  impl->Start();
  return {Context(impl), CancelFunc(impl)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  if (auto current = parent.Deadline(); current && *current <= deadline) return WithCancel(parent);
  auto impl = std::make_shared<internal::CancelImpl>(parent, deadline);
  impl->Start();
  return {Context(impl), CancelFunc(impl)};
}

Context WithValueRaw(const Context& parent, const KeyBase* key, std::shared_ptr<const void> value) {
  return Context(std::make_shared<internal::ValueImpl>(parent, key, std::move(value)));
}

Context WithoutCancel(const Context& parent) {
  return Context(std::make_shared<internal::WithoutCancelImpl>(parent));
}

StopFunc AfterFunc(const Context& ctx, std::move_only_function<void()> fn) {
  auto hook = std::make_shared<internal::AfterFuncHook>(std::move(fn));
  if (const internal::CancelImpl* owner = ctx.impl_->Cancelable()) {
    hook->ctx_ = owner->weak_from_this();
    Error err, cause;
    if (!owner->AddChild(hook.get(), hook, &err, &cause)) hook->ParentDone(err, cause);
  }
  return [hook] { return hook->Stop(); };
}

}  // namespace base::context
