#include "db/world/vlogger/vlogger.h"

#include <fmt/format.h>

#include <chrono>

#include "base/log/duration.h"
#include "db/block/quad/quad.pb.h"
#include "db/bucket/objectref.h"
#include "db/world/access.h"
#include "db/world/engine.h"
#include "db/world/readset.h"
#include "net/peer/id.h"

namespace db::world::vlogger {

namespace errors = base::errors;

std::string KeyText(std::string_view key) { return fmt::format("len={}", key.size()); }

std::string QuadText(const GraphQuad* q) {
  if (!q) return "<nil>";
  return fmt::format("subject({}) predicate({}) object({}) label({})", KeyText(q->subject),
                     KeyText(q->predicate), KeyText(q->obj), KeyText(q->label));
}

std::string RefText(const ObjectRef* ref) { return ref ? bucket::MarshalB58(ref) : "<nil>"; }

namespace {

std::string ErrText(const Error& e) { return e ? e.Message() : "<nil>"; }

// Marks the logging wrappers, so that a state is not wrapped twice.
class Logging {
 public:
  virtual ~Logging() = default;
};

class LogOperation;

class LogObjectState final : public ObjectState,
                             public ObjectModSeqnoReader,
                             public ReleasableObjectState,
                             public Logging {
 public:
  LogObjectState(const Logger& ble, ObjectStatePtr os)
      : os_(std::move(os)), le_(ble.WithField("object-key", KeyText(os_->GetKey()))) {}

  Error AccessWorldState(const Context& ctx, const ObjectRef* ref, const AccessFn& fn) override {
    return os_->AccessWorldState(ctx, ref, fn);
  }
  ApplyOutcome ApplyObjectOp(const Context& ctx, Operation& op, const PeerID& sender) override;
  std::string GetKey() const override { return os_->GetKey(); }
  Result<RootRefRev> GetRootRef(const Context& ctx) override {
    auto got = os_->GetRootRef(ctx);
    le_.Debugf("GetRootRef() => ref({}) rev({}) err({})", got ? RefText(got->ref.get()) : "<nil>",
               got ? got->rev : 0, got ? "<nil>" : ErrText(got.error()));
    return got;
  }
  Result<uint64_t> IncrementRev(const Context& ctx) override {
    auto got = os_->IncrementRev(ctx);
    le_.Debugf("IncrementRev() => rev({}) err({})", got.value_or(0), Err(got));
    return got;
  }
  Result<uint64_t> SetRootRef(const Context& ctx, const ObjectRef& ref) override {
    auto got = os_->SetRootRef(ctx, ref);
    le_.Debugf("SetRootRef({}) => rev({}) err({})", RefText(&ref), got.value_or(0), Err(got));
    return got;
  }
  Result<uint64_t> WaitRev(const Context& ctx, uint64_t rev, bool wait_missing) override {
    auto got = os_->WaitRev(ctx, rev, wait_missing);
    if (got || got.error() != base::context::Canceled()) {
      le_.Debugf("WaitRev({}, {}) => rev({}) err({})", rev, wait_missing, got.value_or(0),
                 Err(got));
    }
    return got;
  }
  Result<uint64_t> GetModSeqno(const Context& ctx) override {
    auto got = GetObjectModSeqno(ctx, *os_);
    le_.Debugf("GetModSeqno() => seqno({}) err({})", got.value_or(0), Err(got));
    return got;
  }
  void Release() override { ReleaseObjectState(os_.get()); }

 private:
  template <class T>
  static std::string Err(const Result<T>& r) {
    return r ? "<nil>" : ErrText(r.error());
  }
  ObjectStatePtr os_;
  Logger le_;
};

class LogOperation final : public ObjectOperation, public ValidatedOperation, public Logging {
 public:
  LogOperation(const Logger& ble, Operation& op, OperationPtr owner = nullptr)
      : owner_(std::move(owner)), op_(op), le_(ble.WithField("op-type", op.TypeID())) {}

  OpOutcome ApplyWorldOp(const Context& ctx, const Logger& le, WorldState& ws,
                         const PeerID& sender) override;
  OpOutcome ApplyWorldObjectOp(const Context& ctx, const Logger& le, ObjectState& os,
                               const PeerID& sender) override {
    std::shared_ptr<ObjectState> wrapped;
    ObjectState* target = &os;
    if (!dynamic_cast<Logging*>(&os)) {
      // A non-owning handle: the state belongs to the caller for the length of the call.
      wrapped = std::make_shared<LogObjectState>(le_, ObjectStatePtr(ObjectStatePtr(), &os));
      target = wrapped.get();
    }
    OpOutcome out = world::ApplyWorldObjectOp(ctx, le, op_, *target, sender);
    le_.Debugf("ApplyWorldObjectOp({}) => sysErr({}) err({})", sender.String(), out.system,
               ErrText(out.err));
    return out;
  }
  Result<std::string> MarshalVT() const override { return op_.MarshalVT(); }
  std::string TypeID() const override { return op_.TypeID(); }
  Error UnmarshalVT(std::string_view data) override { return op_.UnmarshalVT(data); }
  Error Validate() const override {
    auto* v = dynamic_cast<const ValidatedOperation*>(&op_);
    return v ? v->Validate() : nullptr;
  }

 private:
  OperationPtr owner_;
  Operation& op_;
  Logger le_;
};

ApplyOutcome LogObjectState::ApplyObjectOp(const Context& ctx, Operation& op,
                                           const PeerID& sender) {
  LogOperation lop(le_, op);
  ApplyOutcome out = os_->ApplyObjectOp(ctx, lop, sender);
  le_.Debugf("ApplyObjectOp({}, {}) => rev({}) sysErr({}) err({})", op.TypeID(), sender.String(),
             out.seqno, out.system, ErrText(out.err));
  return out;
}

// The logging world state, also the base of the logging transaction.
template <class Base>
class LogWorldStateOf : public Base, public Logging {
 public:
  LogWorldStateOf(Logger le, WorldState& ws) : ws_(ws), le_(std::move(le)) {}

  Error AccessWorldState(const Context& ctx, const ObjectRef* ref, const AccessFn& fn) override {
    return ws_.AccessWorldState(ctx, ref, fn);
  }
  Result<StorageCursorPtr> BuildStorageCursor(const Context& ctx) override {
    return ws_.BuildStorageCursor(ctx);
  }
  Result<uint64_t> GetSeqno(const Context& ctx) override { return ws_.GetSeqno(ctx); }
  Result<uint64_t> WaitSeqno(const Context& ctx, uint64_t seqno) override {
    return ws_.WaitSeqno(ctx, seqno);
  }
  Result<ObjectStatePtr> CreateObject(const Context& ctx, std::string_view key,
                                      const ObjectRef* root) override {
    auto got = Wrap(ws_.CreateObject(ctx, key, root));
    le_.Debugf("CreateObject({}, {}) => err({})", KeyText(key), RefText(root), Err(got));
    return got;
  }
  Result<bool> DeleteObject(const Context& ctx, std::string_view key) override {
    auto got = ws_.DeleteObject(ctx, key);
    le_.Debugf("DeleteObject({}) => found({}) err({})", KeyText(key), got.value_or(false),
               Err(got));
    return got;
  }
  Result<ObjectStatePtr> GetObject(const Context& ctx, std::string_view key) override {
    auto got = Wrap(ws_.GetObject(ctx, key));
    le_.Debugf("GetObject({}) => found({}) err({})", KeyText(key), got && *got != nullptr,
               Err(got));
    return got;
  }
  Result<bool> HasObject(const Context& ctx, std::string_view key) override {
    return ws_.HasObject(ctx, key);
  }
  ObjectIteratorPtr IterateObjects(const Context& ctx, std::string_view prefix,
                                   bool reversed) override {
    return ws_.IterateObjects(ctx, prefix, reversed);
  }
  Result<ObjectStatePtr> RenameObject(const Context& ctx, std::string_view old_key,
                                      std::string_view new_key, bool descendants) override {
    return ws_.RenameObject(ctx, old_key, new_key, descendants);
  }
  Error AccessCayleyGraph(const Context& ctx, bool write, const CayleyFn& fn) override {
    return ws_.AccessCayleyGraph(ctx, write, fn);
  }
  Error DeleteGraphObject(const Context& ctx, std::string_view key) override {
    Error e = ws_.DeleteGraphObject(ctx, key);
    le_.Debugf("DeleteGraphObject({}) => err({})", KeyText(key), ErrText(e));
    return e;
  }
  Error DeleteGraphQuad(const Context& ctx, const GraphQuad& q) override {
    Error e = ws_.DeleteGraphQuad(ctx, q);
    le_.Debugf("DeleteGraphQuad({}) => err({})", QuadText(&q), ErrText(e));
    return e;
  }
  Result<std::vector<GraphQuad>> LookupGraphQuads(const Context& ctx, const GraphQuad& filter,
                                                  uint32_t limit) override {
    auto got = ws_.LookupGraphQuads(ctx, filter, limit);
    le_.Debugf("LookupGraphQuads({}, {}) => found({}) err({})", QuadText(&filter), limit,
               got ? got->size() : 0, Err(got));
    return got;
  }
  Result<std::vector<std::vector<GraphQuad>>> LookupGraphQuadsBatch(
      const Context& ctx, const std::vector<GraphQuad>& filters, uint32_t limit) override {
    auto got = ws_.LookupGraphQuadsBatch(ctx, filters, limit);
    size_t found = 0;
    if (got) {
      for (const auto& l : *got) found += l.size();
    }
    le_.Debugf("LookupGraphQuadsBatch(filters={}, limit={}) => found({}) err({})", filters.size(),
               limit, found, Err(got));
    return got;
  }
  Result<GraphPathQueryResult> QueryGraphPath(const Context& ctx,
                                              const GraphPathQuery& q) override {
    return ws_.QueryGraphPath(ctx, q);
  }
  Error SetGraphQuad(const Context& ctx, const GraphQuad& q) override {
    Error e = ws_.SetGraphQuad(ctx, q);
    le_.Debugf("SetGraphQuad({}) => err({})", QuadText(&q), ErrText(e));
    return e;
  }
  ApplyOutcome ApplyWorldOp(const Context& ctx, Operation* op, const PeerID& sender) override {
    if (!op) return ApplyOutcome{0, false, ErrEmptyOp()};
    LogOperation lop(le_, *op);
    ApplyOutcome out = ws_.ApplyWorldOp(ctx, &lop, sender);
    le_.Debugf("ApplyWorldOp({}, {}) => seqno({}) sysErr({}) err({})", op->TypeID(),
               sender.String(), out.seqno, out.system, ErrText(out.err));
    return out;
  }
  bool GetReadOnly() const override { return ws_.GetReadOnly(); }
  Result<ListedObjects> ListObjectsWithType(const Context& ctx, std::string_view type_id,
                                            std::string_view start_after,
                                            uint32_t limit) override {
    return ws_.ListObjectsWithType(ctx, type_id, start_after, limit);
  }
  Result<WorldStagePtr> StageWorldState(const Context& ctx) override {
    return ws_.StageWorldState(ctx);
  }
  Result<bool> Sync(const Context& ctx) override { return ws_.Sync(ctx); }

 protected:
  template <class T>
  static std::string Err(const Result<T>& r) {
    return r ? "<nil>" : ErrText(r.error());
  }
  Result<ObjectStatePtr> Wrap(Result<ObjectStatePtr> got) const {
    if (got && *got) return ObjectStatePtr(std::make_shared<LogObjectState>(le_, std::move(*got)));
    return got;
  }

  WorldState& ws_;
  Logger le_;
};

class LogWorldState final : public LogWorldStateOf<WorldState> {
 public:
  LogWorldState(Logger le, WorldStatePtr ws)
      : LogWorldStateOf(std::move(le), *ws), owner_(std::move(ws)) {}

 private:
  WorldStatePtr owner_;
};

OpOutcome LogOperation::ApplyWorldOp(const Context& ctx, const Logger& le, WorldState& ws,
                                     const PeerID& sender) {
  std::optional<LogWorldStateOf<WorldState>> wrapped;
  WorldState* target = &ws;
  if (!dynamic_cast<Logging*>(&ws)) target = &wrapped.emplace(le_, ws);
  OpOutcome out = op_.ApplyWorldOp(ctx, le, *target, sender);
  le_.Debugf("ApplyWorldOp({}) => sysErr({}) err({})", sender.String(), out.system,
             ErrText(out.err));
  return out;
}

class LogTx final : public LogWorldStateOf<world::Tx>, public AdmitCommitter {
 public:
  LogTx(Logger le, TxPtr tx) : LogWorldStateOf(std::move(le), *tx), tx_(std::move(tx)) {}

  Error Commit(const Context& ctx) override {
    if (!Once()) return tx_->Commit(ctx);
    auto start = std::chrono::steady_clock::now();
    Error e = tx_->Commit(ctx);
    le_.Debugf("Commit() => err({}) dur({})", ErrText(e),
               base::log::FormatDuration(std::chrono::steady_clock::now() - start));
    return e;
  }
  Result<AdmissionPtr> CommitAdmit(const Context& ctx) override {
    if (!Once()) return world::CommitAdmit(ctx, *tx_);
    auto start = std::chrono::steady_clock::now();
    auto got = world::CommitAdmit(ctx, *tx_);
    le_.Debugf("CommitAdmit() => err({}) dur({})", Err(got),
               base::log::FormatDuration(std::chrono::steady_clock::now() - start));
    return got;
  }
  void Discard() override {
    tx_->Discard();
    if (Once()) le_.Debug("Discard()");
  }

 private:
  bool Once() {
    bool was = false;
    return discard_once_.compare_exchange_strong(was, true);
  }
  TxPtr tx_;
  std::atomic<bool> discard_once_{false};
};

}  // namespace

WorldStatePtr NewWorldState(Logger le, WorldStatePtr ws) {
  return std::make_shared<LogWorldState>(std::move(le), std::move(ws));
}

ObjectStatePtr NewObjectState(const Logger& ble, ObjectStatePtr os) {
  return std::make_shared<LogObjectState>(ble, std::move(os));
}

OperationPtr NewOperation(const Logger& ble, OperationPtr op) {
  Operation& ref = *op;
  return std::make_shared<LogOperation>(ble, ref, std::move(op));
}

Error Engine::AccessWorldState(const Context& ctx, const ObjectRef* ref, const AccessFn& fn) {
  return engine_->AccessWorldState(ctx, ref, fn);
}
Result<StorageCursorPtr> Engine::BuildStorageCursor(const Context& ctx) {
  return engine_->BuildStorageCursor(ctx);
}
Result<uint64_t> Engine::GetSeqno(const Context& ctx) { return engine_->GetSeqno(ctx); }
Result<uint64_t> Engine::WaitSeqno(const Context& ctx, uint64_t seqno) {
  return engine_->WaitSeqno(ctx, seqno);
}
Result<OperationAuthorInfo> Engine::OperationAuthor(const Context& ctx) {
  return engine_->OperationAuthor(ctx);
}
Result<TxPtr> Engine::NewTransaction(const Context& ctx, bool write) {
  const uint64_t id = tx_inc_.fetch_add(1) + 1;
  Logger le = le_.WithField("world-vlogger-txid", id);
  auto tx = engine_->NewTransaction(ctx, write);
  if (!tx) {
    le.WithField("error", tx.error().Message()).Warnf("NewTransaction({}) errored", write);
    return tx;
  }
  return TxPtr(std::make_shared<LogTx>(std::move(le), std::move(*tx)));
}
Result<WorldStagePtr> Engine::StageWorldState(const Context& ctx) {
  return engine_->StageWorldState(ctx);
}
Result<bool> Engine::Sync(const Context& ctx) { return engine_->Sync(ctx); }
Result<uint64_t> Engine::SyncThrough(const Context& ctx, uint64_t seqno) {
  return engine_->SyncThrough(ctx, seqno);
}
Result<uint64_t> Engine::WaitObjectRev(const Context& ctx, std::string_view key, uint64_t rev,
                                       bool wait_missing) {
  return engine_->WaitObjectRev(ctx, key, rev, wait_missing);
}
Result<ReleaseFn> Engine::OnReinstall(const Context& ctx, std::function<void(uint64_t)> cb) {
  return world::OnReinstall(ctx, *engine_, std::move(cb));
}
Error Engine::WatchChanges(const Context& ctx, uint64_t seqno, const ChangeFilter& filter,
                           const ChangeFn& fn) {
  return WatchTouchingChanges(ctx, *engine_, seqno, filter, fn);
}
Error Engine::WatchIndexedChanges(const Context& ctx, uint64_t seqno,
                                  const std::shared_ptr<const ChangeInterest>& interest,
                                  const ChangeFn& fn) {
  return WatchInterestedChanges(ctx, *engine_, seqno, interest, fn);
}

}  // namespace db::world::vlogger
