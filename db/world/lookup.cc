#include "db/world/lookup.h"

#include <chrono>

#include "bus/bus/exec.h"
#include "bus/bus/watch.h"

namespace db::world {

namespace errors = base::errors;
namespace directive = bus::directive;

namespace {

class LookupWorldEngineDirective final : public LookupWorldEngine {
 public:
  explicit LookupWorldEngineDirective(std::string id) : id_(std::move(id)) {}

  std::string GetName() const override { return std::string(kLookupWorldEngineName); }
  directive::ValueOptions GetValueOptions() const override {
    directive::ValueOptions o;
    o.UnrefDisposeDur = std::chrono::milliseconds(250);
    o.UnrefDisposeEmptyImmediate = true;
    return o;
  }
  Error Validate() const override { return nullptr; }
  const std::string& LookupWorldEngineID() const override { return id_; }
  bool IsEquivalent(const directive::Directive& other) const override {
    const auto* o = dynamic_cast<const LookupWorldEngine*>(&other);
    return o && o->LookupWorldEngineID() == id_;
  }
  bool Superceeds(const directive::Directive&) const override { return false; }
  directive::DebugValues GetDebugVals() const override {
    directive::DebugValues v;
    if (!id_.empty()) v["engine-id"] = {id_};
    return v;
  }

 private:
  const std::string id_;
};

class LookupWorldOpDirective final : public LookupWorldOp {
 public:
  LookupWorldOpDirective(std::string type_id, std::string engine_id)
      : type_id_(std::move(type_id)), engine_id_(std::move(engine_id)) {}

  std::string GetName() const override { return std::string(kLookupWorldOpName); }
  directive::ValueOptions GetValueOptions() const override {
    directive::ValueOptions o;
    o.UnrefDisposeDur = std::chrono::seconds(1);
    o.UnrefDisposeEmptyImmediate = true;
    return o;
  }
  Error Validate() const override { return type_id_.empty() ? ErrEmptyOp() : nullptr; }
  const std::string& LookupWorldOpOperationTypeID() const override { return type_id_; }
  const std::string& LookupWorldOpEngineID() const override { return engine_id_; }
  bool IsEquivalent(const directive::Directive& other) const override {
    const auto* o = dynamic_cast<const LookupWorldOp*>(&other);
    return o && o->LookupWorldOpEngineID() == engine_id_ &&
           o->LookupWorldOpOperationTypeID() == type_id_;
  }
  bool Superceeds(const directive::Directive&) const override { return false; }
  directive::DebugValues GetDebugVals() const override {
    directive::DebugValues v;
    v["operation-type-id"] = {type_id_};
    if (!engine_id_.empty()) v["engine-id"] = {engine_id_};
    return v;
  }

 private:
  const std::string type_id_;
  const std::string engine_id_;
};

// A wait that the caller's context ended reports cancellation, also after a deadline.
Error WaitError(const Context& ctx, Error err) {
  if (ctx.IsDone() && err == ctx.Err()) return base::context::Canceled();
  return err;
}

class LookupWorldOpResolver final : public directive::Resolver {
 public:
  explicit LookupWorldOpResolver(LookupOp op) : op_(std::move(op)) {}
  Error Resolve(const Context&, const directive::ResolverHandlerPtr& handler) override {
    if (op_) handler->AddValue(directive::MakeValue(op_));
    return nullptr;
  }

 private:
  const LookupOp op_;
};

class WorldEngineResolver final : public directive::Resolver {
 public:
  explicit WorldEngineResolver(std::shared_ptr<Controller> c) : c_(std::move(c)) {}

  Error Resolve(const Context& ctx, const directive::ResolverHandlerPtr& handler) override {
    if (auto rc = std::dynamic_pointer_cast<ReplacingController>(c_)) {
      for (;;) {
        auto got = rc->AcquireWorldEngine(ctx);
        if (!got) return got.error();
        auto [id, ok] = handler->AddValue(directive::MakeValue(got->engine));
        Error err = rc->WaitWorldEngineReplaced(ctx, got->engine);
        if (ok) handler->RemoveValue(id);
        if (got->release) got->release();
        if (err) return err;
      }
    }
    auto eng = c_->GetWorldEngine(ctx);
    if (!eng) return eng.error();
    handler->AddValue(directive::MakeValue(*eng));
    return nullptr;
  }

 private:
  const std::shared_ptr<Controller> c_;
};

}  // namespace

std::shared_ptr<const LookupWorldEngine> NewLookupWorldEngine(std::string engine_id) {
  return std::make_shared<LookupWorldEngineDirective>(std::move(engine_id));
}

std::shared_ptr<const LookupWorldOp> NewLookupWorldOp(std::string operation_type_id,
                                                      std::string engine_id) {
  return std::make_shared<LookupWorldOpDirective>(std::move(operation_type_id),
                                                  std::move(engine_id));
}

Result<FoundEngine> ExLookupWorldEngine(const Context& ctx, DirectiveController& bus,
                                        bool return_if_idle, std::string engine_id,
                                        std::function<void()> value_disposed) {
  auto got = bus::bus::ExecWaitValue<EnginePtr>(
      ctx, bus, NewLookupWorldEngine(std::move(engine_id)), bus::bus::ReturnIfIdle(return_if_idle),
      std::move(value_disposed), nullptr);
  if (!got) return errors::Fail(WaitError(ctx, got.error()));
  if (!got->value) return FoundEngine{};
  return FoundEngine{*got->value, std::move(got->instance), std::move(got->reference)};
}

Result<FoundLookups> ExLookupWorldOp(const Context& ctx, DirectiveController& bus,
                                     std::string operation_type_id, std::string engine_id) {
  auto dir = NewLookupWorldOp(std::move(operation_type_id), std::move(engine_id));
  // The bus adds directives without validating them; an invalid one is refused here.
  if (Error err = dir->Validate()) return errors::Fail(err);
  auto got = bus::bus::ExecCollectValues<LookupOp>(ctx, bus, std::move(dir), false, nullptr);
  if (got.err) {
    if (got.reference) got.reference->Release();
    return errors::Fail(WaitError(ctx, got.err));
  }
  FoundLookups out;
  out.lookups.reserve(got.values.size());
  for (auto& v : got.values) {
    if (v) out.lookups.push_back(*v);
  }
  out.instance = std::move(got.instance);
  out.reference = std::move(got.reference);
  return out;
}

LookupOp BuildLookupWorldOpFunc(std::shared_ptr<DirectiveController> bus, std::string engine_id) {
  return [bus = std::move(bus), engine_id = std::move(engine_id)](
             const Context& ctx, std::string_view type_id) -> Result<OperationPtr> {
    auto found = ExLookupWorldOp(ctx, *bus, std::string(type_id), engine_id);
    if (!found) return errors::Fail(found.error());
    auto op = LookupOpFromSlice(found->lookups, ctx, type_id);
    if (found->reference) found->reference->Release();
    return op;
  };
}

bus::controller::Info LookupOpController::GetControllerInfo() const {
  return bus::controller::NewInfo(controller_id_, bus::controller::MustParseVersion("0.0.1"),
                                  "world op lookup");
}

Result<std::vector<directive::ResolverPtr>> LookupOpController::HandleDirective(
    const Context&, const InstancePtr& inst) {
  std::vector<directive::ResolverPtr> out;
  const auto* dir = dynamic_cast<const LookupWorldOp*>(inst->GetDirective().get());
  if (!dir || !lookup_) return out;
  if (!engine_id_.empty() && engine_id_ != dir->LookupWorldOpEngineID()) return out;
  out.push_back(std::make_shared<LookupWorldOpResolver>(lookup_));
  return out;
}

std::shared_ptr<LookupOpController> NewLookupOpController(std::string controller_id,
                                                          std::string engine_id, LookupOp lookup) {
  return std::make_shared<LookupOpController>(std::move(controller_id), std::move(engine_id),
                                              std::move(lookup));
}

directive::ResolverPtr NewWorldEngineResolver(std::shared_ptr<Controller> c) {
  return std::make_shared<WorldEngineResolver>(std::move(c));
}

}  // namespace db::world
