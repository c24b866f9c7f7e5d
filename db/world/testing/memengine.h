// A memory world offered on a bus as a world engine: transactions act on the world at once and
// commit nothing further, so a test can drive code that looks its engine up by id.
#pragma once

#include <memory>
#include <string>

#include "db/world/forward.h"
#include "db/world/lookup.h"
#include "db/world/testing/memworld.h"

namespace db::world::testing {

class MemEngine final : public Engine {
 public:
  explicit MemEngine(std::shared_ptr<MemWorld> w) : w(std::move(w)) {}
  Error AccessWorldState(const Context& ctx, const ObjectRef* ref, const AccessFn& fn) override {
    return w->AccessWorldState(ctx, ref, fn);
  }
  Result<StorageCursorPtr> BuildStorageCursor(const Context& ctx) override {
    return w->BuildStorageCursor(ctx);
  }
  Result<uint64_t> GetSeqno(const Context& ctx) override { return w->GetSeqno(ctx); }
  Result<uint64_t> WaitSeqno(const Context& ctx, uint64_t n) override {
    return w->WaitSeqno(ctx, n);
  }
  Result<OperationAuthorInfo> OperationAuthor(const Context&) override {
    return OperationAuthorInfo{};
  }
  Result<TxPtr> NewTransaction(const Context&, bool) override {
    return TxPtr(std::make_shared<MemTx>(w));
  }
  Result<WorldStagePtr> StageWorldState(const Context& ctx) override {
    return w->StageWorldState(ctx);
  }
  Result<bool> Sync(const Context& ctx) override { return w->Sync(ctx); }
  Result<uint64_t> SyncThrough(const Context& ctx, uint64_t n) override {
    return w->WaitSeqno(ctx, n);
  }
  Result<uint64_t> WaitObjectRev(const Context&, std::string_view, uint64_t, bool) override {
    return base::errors::Fail(base::errors::New("memory engine: object revisions not kept"));
  }

  std::shared_ptr<MemWorld> w;

 private:
  class MemTx final : public ForwardingTx {
   public:
    explicit MemTx(std::shared_ptr<MemWorld> w) : ForwardingTx(*w), w_(std::move(w)) {}
    Error Commit(const Context&) override { return nullptr; }
    void Discard() override {}

   private:
    std::shared_ptr<MemWorld> w_;
  };
};

// Answers LookupWorldEngine for its engine id with the memory engine.
class MemEngineController final : public Controller,
                                  public std::enable_shared_from_this<MemEngineController> {
 public:
  MemEngineController(std::string id, std::shared_ptr<MemEngine> e)
      : id_(std::move(id)), e_(std::move(e)) {}
  Error Close() override { return nullptr; }
  Error Execute(const Context&) override { return nullptr; }
  bus::controller::Info GetControllerInfo() const override {
    return bus::controller::NewInfo("db/world/testing/mem-engine/" + id_,
                                    bus::controller::MustParseVersion("0.0.1"), "");
  }
  Result<std::vector<bus::directive::ResolverPtr>> HandleDirective(
      const Context&, const InstancePtr& inst) override {
    std::vector<bus::directive::ResolverPtr> out;
    auto* d = dynamic_cast<const LookupWorldEngine*>(inst->GetDirective().get());
    if (d && (d->LookupWorldEngineID().empty() || d->LookupWorldEngineID() == id_)) {
      out.push_back(NewWorldEngineResolver(shared_from_this()));
    }
    return out;
  }
  Result<EnginePtr> GetWorldEngine(const Context&) override { return EnginePtr(e_); }

 private:
  const std::string id_;
  const std::shared_ptr<MemEngine> e_;
};

}  // namespace db::world::testing
