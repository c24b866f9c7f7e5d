// Directives: the typed requests that components add to a bus, the running instances that the bus
// keeps for them, the references that callers hold, the resolvers that answer them and the values
// that the resolvers emit.
//
// Values are type-erased: every value is a Value (a pointer to ValueBase). Types that are meant to
// travel on the bus derive from ValueBase; any other type is carried in a Boxed<T>. ValueAs<T>
// answers "is this value a T (or does it implement T)" for both, so that typed helpers stay thin.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "util/broadcast/broadcast.h"

namespace bus::directive {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

// A function that gives something back; calling it again does nothing.
using ReleaseFn = std::function<void()>;

// The root of every value that travels on a bus.
class ValueBase {
 public:
  virtual ~ValueBase() = default;
};

using Value = std::shared_ptr<ValueBase>;

// Carries a value of a type that does not derive from ValueBase.
template <class T>
struct Boxed final : ValueBase {
  explicit Boxed(T v) : value(std::move(v)) {}
  T value;
};

template <class T>
struct IsValuePointer : std::false_type {};
template <class U>
struct IsValuePointer<std::shared_ptr<U>> : std::is_base_of<ValueBase, std::remove_const_t<U>> {};

// Wraps v as a Value: a pointer to a ValueBase type as it is, anything else boxed.
template <class T>
Value MakeValue(T v) {
  if constexpr (IsValuePointer<T>::value) {
    using U = std::remove_const_t<typename T::element_type>;
    return std::static_pointer_cast<ValueBase>(std::const_pointer_cast<U>(std::move(v)));
  } else {
    return std::make_shared<Boxed<T>>(std::move(v));
  }
}

// The value as a T when it is one (for an interface T, when it implements T); else null. An absent
// value is never a T. The result shares ownership with v.
template <class T>
std::shared_ptr<T> ValueAs(const Value& v) {
  if (!v) return nullptr;
  if constexpr (std::is_base_of_v<ValueBase, T>) {
    return std::dynamic_pointer_cast<T>(v);
  } else {
    auto* box = dynamic_cast<Boxed<std::remove_const_t<T>>*>(v.get());
    if (!box) return nullptr;
    return std::shared_ptr<T>(v, &box->value);
  }
}

// Name to values, for identity texts and logs. Names are kebab-case ("config-id").
using DebugValues = std::map<std::string, std::vector<std::string>>;

// The value policy of a directive.
struct ValueOptions {
  // Number of values at which an instance counts as full; 0: no limit.
  int MaxValueCount = 0;
  // Values beyond MaxValueCount are refused.
  bool MaxValueHardCap = false;
  // How long an instance stays after its last strong reference went; 0: disposed at once.
  std::chrono::nanoseconds UnrefDisposeDur{0};
  // An unreferenced instance without values is disposed at once, whatever UnrefDisposeDur says.
  bool UnrefDisposeEmptyImmediate = false;
};

class Directive {
 public:
  virtual ~Directive() = default;
  // The directive's type name ("ExecController").
  virtual std::string GetName() const = 0;
  virtual ValueOptions GetValueOptions() const = 0;
  virtual Error Validate() const = 0;
};

using DirectivePtr = std::shared_ptr<const Directive>;

// A directive that shares the running instance of an equivalent one.
class DirectiveWithEquiv : public Directive {
 public:
  virtual bool IsEquivalent(const Directive& other) const = 0;
};

// An equivalent directive that may replace the running one.
class DirectiveWithSuperceeds : public DirectiveWithEquiv {
 public:
  virtual bool Superceeds(const Directive& other) const = 0;
};

// Optional: debug values of a directive (part of its identity text) or of a configuration.
class Debuggable {
 public:
  virtual ~Debuggable() = default;
  virtual DebugValues GetDebugVals() const = 0;
};

// A value attached to an instance, with its id (unique in the instance, from 1).
class AttachedValue {
 public:
  virtual ~AttachedValue() = default;
  virtual const Value& GetValue() const = 0;
  virtual uint32_t GetValueID() const = 0;
};

using AttachedValuePtr = std::shared_ptr<const AttachedValue>;

// The typed view of an attached value; empty (false) when there is none.
template <class T>
class TypedAttachedValue {
 public:
  TypedAttachedValue() = default;
  TypedAttachedValue(uint32_t id, std::shared_ptr<T> value) : id_(id), value_(std::move(value)) {}
  const std::shared_ptr<T>& GetValue() const { return value_; }
  uint32_t GetValueID() const { return id_; }
  explicit operator bool() const { return value_ != nullptr; }

 private:
  uint32_t id_ = 0;
  std::shared_ptr<T> value_;
};

template <class T>
TypedAttachedValue<T> NewTypedAttachedValue(uint32_t id, std::shared_ptr<T> value) {
  return TypedAttachedValue<T>(id, std::move(value));
}

class Instance;
class Reference;
class ReferenceHandler;
class Resolver;
class ResolverHandler;

using InstancePtr = std::shared_ptr<Instance>;
using ReferencePtr = std::shared_ptr<Reference>;
using ReferenceHandlerPtr = std::shared_ptr<ReferenceHandler>;
using ResolverPtr = std::shared_ptr<Resolver>;
using ResolverHandlerPtr = std::shared_ptr<ResolverHandler>;

// On whose behalf a directive is added.
struct Origin {
  // The instance whose handler or resolver runs when the directive is added; empty outside one.
  std::weak_ptr<Instance> Directive;
  // The controller on whose behalf the caller runs; empty when none.
  std::string ControllerID;
  // The config-set key under which that controller was started; empty when none.
  std::string ConfigKey;
};

// The origin in ctx, or the zero origin.
Origin OriginFromContext(const Context& ctx);
Context WithOrigin(const Context& ctx, Origin origin);
// ctx's origin with ControllerID replaced.
Context WithOriginController(const Context& ctx, std::string controller_id);
// ctx's origin with ConfigKey replaced.
Context WithConfigKey(const Context& ctx, std::string config_key);

struct ReferenceInfo {
  Origin origin;
  bool weak = false;
};

// Called with the idle flag and the errors of the resolvers that ended with one.
using IdleCallback = std::function<void(bool is_idle, const std::vector<Error>& errs)>;
// Called with the idle flag, the resolver errors and every value of the instance.
using StateCallback = std::function<void(bool is_idle, const std::vector<Error>& errs,
                                         const std::vector<AttachedValuePtr>& vals)>;

class Instance {
 public:
  virtual ~Instance() = default;
  // cb runs once when the instance is disposed (at once when it already is).
  virtual ReleaseFn AddDisposeCallback(std::function<void()> cb) = 0;
  // cb is called at once with the current state and again on every change of it.
  virtual ReleaseFn AddIdleCallback(IdleCallback cb) = 0;
  // A new reference; ctx's origin is recorded with it. The handler (may be null) is first told
  // every value the instance holds.
  virtual ReferencePtr AddReference(const Context& ctx, ReferenceHandlerPtr handler, bool weak) = 0;
  virtual ReleaseFn AddStateCallback(StateCallback cb) = 0;
  // Disposes the instance now.
  virtual void Close() = 0;
  // Disposes the instance when no reference keeps it (include_weak: weak ones keep it too);
  // returns whether it is disposed now.
  virtual bool CloseIfUnreferenced(bool include_weak) = 0;
  // Ends when the instance is disposed; its origin names the instance.
  virtual const Context& GetContext() const = 0;
  virtual const DirectivePtr& GetDirective() const = 0;
  // The directive's name, followed by its debug values between "<" and ">" when it has any.
  virtual std::string GetDirectiveIdent() const = 0;
  virtual std::vector<ReferenceInfo> GetReferences() = 0;
  virtual std::vector<Error> GetResolverErrors() = 0;
};

class Reference {
 public:
  virtual ~Reference() = default;
  // Gives the reference back; a second call does nothing.
  virtual void Release() = 0;
};

class ReferenceHandler {
 public:
  virtual ~ReferenceHandler() = default;
  virtual void HandleValueAdded(const InstancePtr& inst, const AttachedValuePtr& val) = 0;
  virtual void HandleValueRemoved(const InstancePtr& inst, const AttachedValuePtr& val) = 0;
  virtual void HandleInstanceDisposed(const InstancePtr& inst) = 0;
};

// The value half of a resolver handler.
class ValueHandler {
 public:
  virtual ~ValueHandler() = default;
  // (id, accepted); a refused value gives (0, false).
  virtual std::pair<uint32_t, bool> AddValue(Value val) = 0;
  // Removes every value of this resolver; returns their ids in order.
  virtual std::vector<uint32_t> ClearValues() = 0;
  // The values of this resolver, or of the whole instance.
  virtual int CountValues(bool all_resolvers) = 0;
  virtual std::pair<Value, bool> RemoveValue(uint32_t id) = 0;
};

class ResolverHandler : public ValueHandler {
 public:
  // Runs a further resolver on the same instance; when it cannot, removed_cb runs at once.
  virtual ReleaseFn AddResolver(ResolverPtr res, std::function<void()> removed_cb) = 0;
  virtual ReleaseFn AddResolverRemovedCallback(std::function<void()> cb) = 0;
  virtual ReleaseFn AddValueRemovedCallback(uint32_t id, std::function<void()> cb) = 0;
  virtual void MarkIdle(bool idle) = 0;
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Runs in a task of its own.
  virtual Error Resolve(const Context& ctx, const ResolverHandlerPtr& handler) = 0;
};

class DirectiveHandler {
 public:
  virtual ~DirectiveHandler() = default;
  // The resolvers with which this handler answers the instance, or none.
  virtual Result<std::vector<ResolverPtr>> HandleDirective(const Context& ctx,
                                                           const InstancePtr& inst) = 0;
};

using DirectiveHandlerPtr = std::shared_ptr<DirectiveHandler>;

struct AddedDirective {
  InstancePtr instance;
  ReferencePtr reference;
};

// The directive half of every bus.
class DirectiveController {
 public:
  virtual ~DirectiveController() = default;
  // Shares the running equivalent instance or creates one; the handler may be null.
  virtual Result<AddedDirective> AddDirective(const Context& ctx, DirectivePtr dir,
                                              ReferenceHandlerPtr handler) = 0;
  virtual Result<ReleaseFn> AddHandler(DirectiveHandlerPtr handler) = 0;
  virtual std::vector<InstancePtr> GetDirectives() = 0;
  // Woken when instances are added or removed and when references change.
  virtual util::broadcast::Broadcast& GetDirectivesBroadcast() = 0;
};

// A failure that a callback raised (threw); the bus's guards turn it into this error.
class Panic : public std::exception {
 public:
  explicit Panic(Error err) : err_(std::move(err)), what_(err_.Message()) {}
  const Error& error() const { return err_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  Error err_;
  std::string what_;
};

// A new logger that writes text lines to standard error from the given level on.
base::log::Logger NewLogger(base::log::Level level);

// Catches a failure raised by fn: writes the stack to standard error, logs "callback panic" at
// error level on le with the error and returns it. No failure: null.
template <class F>
Error CallGuarded(const base::log::Logger& le, F&& fn);

// The error that a caught exception carries: a Panic's error, an exception's text, or "panic".
Error PanicToError(std::exception_ptr ex);

// Writes the current task's stack and logs "callback panic"; returns the error.
Error HandlePanic(const base::log::Logger& le, std::exception_ptr ex);

template <class F>
Error CallGuarded(const base::log::Logger& le, F&& fn) {
  try {
    fn();
    return nullptr;
  } catch (...) {
    return HandlePanic(le, std::current_exception());
  }
}

}  // namespace bus::directive
