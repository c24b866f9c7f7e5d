#include "db/world/block/tx/tx.h"

#include <fmt/format.h>

#include "db/block/block.h"
#include "db/block/quad/quad.pb.h"
#include "db/bucket/objectref.h"
#include "db/world/access.h"
#include "net/peer/id.h"

namespace db::world::block::tx {

namespace errors = base::errors;

const Error& ErrEmptyTransaction() {
  static const Error e = errors::New("empty transaction");
  return e;
}

namespace {

const Error& ErrEmptySetQuad() {
  static const Error e = errors::New("cannot set empty graph quad");
  return e;
}
const Error& ErrEmptyDeleteQuad() {
  static const Error e = errors::New("cannot delete empty graph quad");
  return e;
}

Error RaisedError(std::exception_ptr ex, std::string_view fallback) {
  return RaisedOperationError(std::move(ex), fallback);
}

Result<PeerID> ParseSender(const std::string& text, const PeerID& fallback) {
  if (text.empty()) return fallback;
  return net::peer::IDB58Decode(text);
}

Error ValidateSender(const std::string& text) {
  if (text.empty()) return nullptr;
  auto id = net::peer::IDB58Decode(text);
  return id ? nullptr : id.error();
}

// The new operation of type_id decoded from body; raised failures are caught.
Result<OperationPtr> DecodeOperation(const Context& ctx, const LookupOp& lookup,
                                     const std::string& type_id, const std::string& body) {
  try {
    if (!lookup) return errors::Fail(errors::Wrap(ErrUnhandledOp(), type_id));
    auto op = lookup(ctx, type_id);
    if (!op) return errors::Fail(op.error());
    if (!*op) return errors::Fail(errors::Wrap(ErrUnhandledOp(), type_id));
    if (Error e = (*op)->UnmarshalVT(body)) return errors::Fail(e);
    return op;
  } catch (...) {
    return errors::Fail(RaisedError(std::current_exception(), "unmarshal operation paniced"));
  }
}

// A not-available block named by what was being applied; other errors pass.
Error NameMissingBlock(Error err, std::string_view name, const Operation& op) {
  if (!err || !db::block::IsNotAvailable(err)) return err;
  // The operation is shown by its type id: operations are not records themselves, and their
  // bodies may be large.
  return errors::Wrapf(std::move(err), "{} {}", name, op.TypeID());
}

template <class R>
const R& Or(const R* p) {
  static const R empty;
  return p ? *p : empty;
}

bool QuadEmpty(const db::block::quad::Quad* q) {
  return !q || q->subject.empty() || q->predicate.empty() || q->obj.empty();
}

GraphQuad WorldQuad(const db::block::quad::Quad* q) {
  GraphQuad out;
  if (q) {
    out.subject = q->subject;
    out.predicate = q->predicate;
    out.obj = q->obj;
    out.label = q->label;
  }
  return out;
}

class ApplyWorldOpBody final : public Transaction {
 public:
  explicit ApplyWorldOpBody(const TxApplyWorldOp* b) : b_(Or(b)) {}
  bool GetEmpty() const override {
    return b_.operation_type_id.empty() || b_.operation_body.empty();
  }
  TxType GetTxType() const override { return TxType_APPLY_WORLD_OP; }
  Error Validate() const override {
    if (b_.operation_type_id.empty()) return ErrEmptyOp();
    return ValidateSender(b_.op_sender);
  }
  Result<OperationPtr> Decode(const Context& ctx, const LookupOp& lookup) const {
    if (Error e = Validate()) return errors::Fail(e);
    return DecodeOperation(ctx, lookup, b_.operation_type_id, b_.operation_body);
  }
  OpOutcome ExecuteTx(const Context& ctx, const PeerID& sender, const LookupOp& lookup,
                      WorldState& ws) const override {
    auto op = Decode(ctx, lookup);
    if (!op) return {false, op.error()};
    OpOutcome out;
    try {
      PeerID who = sender;
      if (!dynamic_cast<const AuthenticatedOperation*>(op->get())) {
        auto parsed = ParseSender(b_.op_sender, sender);
        if (!parsed) return {false, parsed.error()};
        who = std::move(*parsed);
      }
      ApplyOutcome applied = ws.ApplyWorldOp(ctx, op->get(), who);
      out.system = applied.system;
      out.err = NameMissingBlock(applied.err, b_.operation_type_id, **op);
    } catch (...) {
      out.err = RaisedError(std::current_exception(), "apply operation paniced");
    }
    return out;
  }

 private:
  const TxApplyWorldOp& b_;
};

class ApplyObjectOpBody final : public Transaction {
 public:
  explicit ApplyObjectOpBody(const TxApplyObjectOp* b) : b_(Or(b)) {}
  bool GetEmpty() const override {
    return b_.object_key.empty() || b_.operation_type_id.empty();
  }
  TxType GetTxType() const override { return TxType_APPLY_OBJECT_OP; }
  Error Validate() const override {
    if (b_.operation_type_id.empty()) return ErrEmptyOp();
    if (b_.object_key.empty()) return ErrEmptyObjectKey();
    return ValidateSender(b_.op_sender);
  }
  Result<OperationPtr> Decode(const Context& ctx, const LookupOp& lookup) const {
    if (Error e = Validate()) return errors::Fail(e);
    return DecodeOperation(ctx, lookup, b_.operation_type_id, b_.operation_body);
  }
  OpOutcome ExecuteTx(const Context& ctx, const PeerID& sender, const LookupOp& lookup,
                      WorldState& ws) const override {
    auto op = Decode(ctx, lookup);
    if (!op) return {false, op.error()};
    OpOutcome out;
    ObjectStatePtr os;
    try {
      auto who = ParseSender(b_.op_sender, sender);
      if (!who) return {false, who.error()};
      auto got = MustGetObject(ctx, ws, b_.object_key);
      if (!got) return {false, got.error()};
      os = std::move(*got);
      ApplyOutcome applied = os->ApplyObjectOp(ctx, **op, *who);
      out.system = applied.system;
      out.err = NameMissingBlock(applied.err, b_.operation_type_id + " on " + b_.object_key, **op);
    } catch (...) {
      out.err = RaisedError(std::current_exception(), "apply operation paniced");
    }
    ReleaseObjectState(os.get());
    return out;
  }

 private:
  const TxApplyObjectOp& b_;
};

template <class R, TxType kType>
class RootRefBody final : public Transaction {
 public:
  explicit RootRefBody(const R* b) : b_(Or(b)) {}
  bool GetEmpty() const override { return b_.object_key.empty(); }
  TxType GetTxType() const override { return kType; }
  Error Validate() const override {
    if (b_.object_key.empty()) return ErrEmptyObjectKey();
    return bucket::Validate(b_.root_ref.get());
  }
  OpOutcome ExecuteTx(const Context& ctx, const PeerID&, const LookupOp&,
                      WorldState& ws) const override {
    if (Error e = Validate()) return {false, e};
    if constexpr (kType == TxType_CREATE_OBJECT) {
      auto os = ws.CreateObject(ctx, b_.object_key, b_.root_ref.get());
      if (!os) return {false, os.error()};
      ReleaseObjectState(os->get());
      return {};
    } else {
      auto os = MustGetObject(ctx, ws, b_.object_key);
      if (!os) return {false, os.error()};
      ObjectRef empty;
      auto set = (*os)->SetRootRef(ctx, b_.root_ref ? *b_.root_ref : empty);
      ReleaseObjectState(os->get());
      return {false, set ? nullptr : set.error()};
    }
  }

 private:
  const R& b_;
};

class IncRevBody final : public Transaction {
 public:
  explicit IncRevBody(const TxObjectIncRev* b) : b_(Or(b)) {}
  bool GetEmpty() const override { return b_.object_key.empty(); }
  TxType GetTxType() const override { return TxType_OBJECT_INC_REV; }
  Error Validate() const override { return b_.object_key.empty() ? ErrEmptyObjectKey() : nullptr; }
  OpOutcome ExecuteTx(const Context& ctx, const PeerID&, const LookupOp&,
                      WorldState& ws) const override {
    if (Error e = Validate()) return {false, e};
    auto os = MustGetObject(ctx, ws, b_.object_key);
    if (!os) return {false, os.error()};
    auto rev = (*os)->IncrementRev(ctx);
    ReleaseObjectState(os->get());
    return {false, rev ? nullptr : rev.error()};
  }

 private:
  const TxObjectIncRev& b_;
};

class DeleteBody final : public Transaction {
 public:
  explicit DeleteBody(const TxDeleteObject* b) : b_(Or(b)) {}
  bool GetEmpty() const override { return b_.object_key.empty(); }
  TxType GetTxType() const override { return TxType_DELETE_OBJECT; }
  Error Validate() const override { return b_.object_key.empty() ? ErrEmptyObjectKey() : nullptr; }
  OpOutcome ExecuteTx(const Context& ctx, const PeerID&, const LookupOp&,
                      WorldState& ws) const override {
    if (Error e = Validate()) return {false, e};
    if (b_.fail_if_not_found) {
      auto os = MustGetObject(ctx, ws, b_.object_key);
      if (!os) return {false, os.error()};
      ReleaseObjectState(os->get());
    }
    auto deleted = ws.DeleteObject(ctx, b_.object_key);
    if (!deleted) return {false, deleted.error()};
    if (!*deleted && b_.fail_if_not_found) return {false, ErrObjectNotFound()};
    return {};
  }

 private:
  const TxDeleteObject& b_;
};

class RenameBody final : public Transaction {
 public:
  explicit RenameBody(const TxRenameObject* b) : b_(Or(b)) {}
  bool GetEmpty() const override {
    return b_.old_object_key.empty() && b_.new_object_key.empty();
  }
  TxType GetTxType() const override { return TxType_RENAME_OBJECT; }
  Error Validate() const override {
    return b_.old_object_key.empty() || b_.new_object_key.empty() ? ErrEmptyObjectKey() : nullptr;
  }
  OpOutcome ExecuteTx(const Context& ctx, const PeerID&, const LookupOp&,
                      WorldState& ws) const override {
    if (Error e = Validate()) return {false, e};
    auto os = ws.RenameObject(ctx, b_.old_object_key, b_.new_object_key, false);
    if (!os) return {false, os.error()};
    ReleaseObjectState(os->get());
    return {};
  }

 private:
  const TxRenameObject& b_;
};

template <class R, bool kSet>
class QuadBody final : public Transaction {
 public:
  explicit QuadBody(const R* b) : b_(Or(b)) {}
  bool GetEmpty() const override { return QuadEmpty(b_.quad.get()); }
  TxType GetTxType() const override {
    return kSet ? TxType_SET_GRAPH_QUAD : TxType_DELETE_GRAPH_QUAD;
  }
  Error Validate() const override {
    if (!QuadEmpty(b_.quad.get())) return nullptr;
    return kSet ? ErrEmptySetQuad() : ErrEmptyDeleteQuad();
  }
  OpOutcome ExecuteTx(const Context& ctx, const PeerID&, const LookupOp&,
                      WorldState& ws) const override {
    if (Error e = Validate()) return {false, e};
    GraphQuad q = WorldQuad(b_.quad.get());
    return {false, kSet ? ws.SetGraphQuad(ctx, q) : ws.DeleteGraphQuad(ctx, q)};
  }

 private:
  const R& b_;
};

class BatchBody final : public Transaction {
 public:
  explicit BatchBody(const TxBatch* b) : b_(Or(b)) {}
  bool GetEmpty() const override {
    if (b_.txs.empty()) return true;
    for (const auto& t : b_.txs) {
      auto empty = tx::GetEmpty(t.get());
      if (!empty || *empty) return true;
    }
    return false;
  }
  TxType GetTxType() const override { return TxType_BATCH; }
  Error Validate() const override {
    for (size_t i = 0; i < b_.txs.size(); ++i) {
      const Tx* t = b_.txs[i].get();
      auto empty = tx::GetEmpty(t);
      if (!empty) return errors::Wrapf(empty.error(), "txs[{}]", i);
      if (*empty) return errors::Wrapf(ErrEmptyTransaction(), "txs[{}]", i);
      if (Error e = tx::Validate(t)) return errors::Wrapf(e, "txs[{}]", i);
    }
    return nullptr;
  }
  OpOutcome ExecuteTx(const Context& ctx, const PeerID& sender, const LookupOp& lookup,
                      WorldState& ws) const override {
    if (Error e = Validate()) return {false, e};
    for (size_t i = 0; i < b_.txs.size(); ++i) {
      auto body = LocateTx(b_.txs[i].get());
      if (!body) return {false, errors::Wrapf(body.error(), "tx_batch[{}]", i)};
      OpOutcome out = (*body)->ExecuteTx(ctx, sender, lookup, ws);
      if (out.err) return {out.system, errors::Wrapf(out.err, "tx_batch[{}]", i)};
    }
    return {};
  }

 private:
  const TxBatch& b_;
};

using CreateBody = RootRefBody<TxCreateObject, TxType_CREATE_OBJECT>;
using SetBody = RootRefBody<TxObjectSet, TxType_OBJECT_SET>;

std::vector<db::block::BlockRef> RootPayload(const ObjectRef* ref) {
  if (!ref || !ref->root_ref) return {};
  const auto& r = *ref->root_ref;
  if (!r.hash || r.hash->hash.empty() || r.hash->hash_type == 0) return {};
  return {r};
}

}  // namespace

TransactionPtr BodyOf(const TxApplyWorldOp* b) { return std::make_unique<ApplyWorldOpBody>(b); }
TransactionPtr BodyOf(const TxApplyObjectOp* b) { return std::make_unique<ApplyObjectOpBody>(b); }
TransactionPtr BodyOf(const TxCreateObject* b) { return std::make_unique<CreateBody>(b); }
TransactionPtr BodyOf(const TxObjectSet* b) { return std::make_unique<SetBody>(b); }
TransactionPtr BodyOf(const TxObjectIncRev* b) { return std::make_unique<IncRevBody>(b); }
TransactionPtr BodyOf(const TxDeleteObject* b) { return std::make_unique<DeleteBody>(b); }
TransactionPtr BodyOf(const TxRenameObject* b) { return std::make_unique<RenameBody>(b); }
TransactionPtr BodyOf(const TxSetGraphQuad* b) {
  return std::make_unique<QuadBody<TxSetGraphQuad, true>>(b);
}
TransactionPtr BodyOf(const TxDeleteGraphQuad* b) {
  return std::make_unique<QuadBody<TxDeleteGraphQuad, false>>(b);
}
TransactionPtr BodyOf(const TxBatch* b) { return std::make_unique<BatchBody>(b); }

Error ValidateTxType(TxType t) {
  switch (t) {
    case TxType_APPLY_WORLD_OP:
    case TxType_APPLY_OBJECT_OP:
    case TxType_CREATE_OBJECT:
    case TxType_OBJECT_SET:
    case TxType_OBJECT_INC_REV:
    case TxType_DELETE_OBJECT:
    case TxType_RENAME_OBJECT:
    case TxType_SET_GRAPH_QUAD:
    case TxType_DELETE_GRAPH_QUAD:
    case TxType_BATCH:
      return nullptr;
    default:
      return errors::Wrap(ErrUnhandledOp(), String(t));
  }
}

Result<TransactionPtr> LocateTx(const Tx* tx) {
  const TxType t = tx ? tx->tx_type : TxType_INVALID;
  if (Error e = ValidateTxType(t)) return errors::Fail(e);
  switch (t) {
    case TxType_APPLY_WORLD_OP: return BodyOf(tx->tx_apply_world_op.get());
    case TxType_APPLY_OBJECT_OP: return BodyOf(tx->tx_apply_object_op.get());
    case TxType_CREATE_OBJECT: return BodyOf(tx->tx_create_object.get());
    case TxType_OBJECT_SET: return BodyOf(tx->tx_object_set.get());
    case TxType_OBJECT_INC_REV: return BodyOf(tx->tx_object_inc_rev.get());
    case TxType_DELETE_OBJECT: return BodyOf(tx->tx_delete_object.get());
    case TxType_RENAME_OBJECT: return BodyOf(tx->tx_rename_object.get());
    case TxType_SET_GRAPH_QUAD: return BodyOf(tx->tx_set_graph_quad.get());
    case TxType_DELETE_GRAPH_QUAD: return BodyOf(tx->tx_delete_graph_quad.get());
    default: return BodyOf(tx->tx_batch.get());
  }
}

Error Validate(const Tx* tx) {
  if (Error e = ValidateTxType(tx ? tx->tx_type : TxType_INVALID)) return e;
  auto body = LocateTx(tx);
  if (!body) return body.error();
  return (*body)->Validate();
}

Result<bool> GetEmpty(const Tx* tx) {
  if (!tx || tx->tx_type == TxType_INVALID) return true;
  auto body = LocateTx(tx);
  if (!body) return errors::Fail(body.error());
  return (*body)->GetEmpty();
}

Result<std::vector<db::block::BlockRef>> PayloadRefs(const Context& ctx, const Tx* tx,
                                                     const LookupOp& lookup) {
  std::vector<db::block::BlockRef> out;
  if (!tx) return out;
  auto from_op = [&](Result<OperationPtr> op) -> Result<std::vector<db::block::BlockRef>> {
    if (!op) return errors::Fail(op.error());
    if (auto* p = dynamic_cast<const PayloadOperation*>(op->get())) return p->GetPayloadRefs();
    return std::vector<db::block::BlockRef>{};
  };
  switch (tx->tx_type) {
    case TxType_APPLY_WORLD_OP:
      return from_op(ApplyWorldOpBody(tx->tx_apply_world_op.get()).Decode(ctx, lookup));
    case TxType_APPLY_OBJECT_OP:
      return from_op(ApplyObjectOpBody(tx->tx_apply_object_op.get()).Decode(ctx, lookup));
    case TxType_CREATE_OBJECT:
      return tx->tx_create_object ? RootPayload(tx->tx_create_object->root_ref.get()) : out;
    case TxType_OBJECT_SET:
      return tx->tx_object_set ? RootPayload(tx->tx_object_set->root_ref.get()) : out;
    case TxType_BATCH:
      if (!tx->tx_batch) return out;
      for (size_t i = 0; i < tx->tx_batch->txs.size(); ++i) {
        auto refs = PayloadRefs(ctx, tx->tx_batch->txs[i].get(), lookup);
        if (!refs) return errors::Fail(errors::Wrapf(refs.error(), "tx_batch[{}]", i));
        out.insert(out.end(), refs->begin(), refs->end());
      }
      return out;
    default:
      return out;
  }
}

void ClearBucketID(TxBatch& batch, std::string_view bucket_id) {
  if (bucket_id.empty()) return;
  auto clear = [&](proto::runtime::Owned<ObjectRef>& ref) {
    if (!ref || ref->bucket_id != bucket_id) return;
    ObjectRef copy = *ref;
    copy.bucket_id.clear();
    ref = std::move(copy);
  };
  for (auto& t : batch.txs) {
    if (!t) continue;
    if (t->tx_create_object) clear(t->tx_create_object->root_ref);
    if (t->tx_object_set) clear(t->tx_object_set->root_ref);
    if (t->tx_batch) ClearBucketID(*t->tx_batch, bucket_id);
  }
}

}  // namespace db::world::block::tx
