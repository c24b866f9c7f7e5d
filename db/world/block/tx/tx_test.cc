#include "db/world/block/tx/tx.h"

#include <gtest/gtest.h>

#include "proto/testing/forms.h"
#include "db/block/block.h"
#include "db/world/access.h"
#include "db/world/mock/mock.h"
#include "db/world/testing/memworld.h"
#include "db/world/testing/quads.h"
#include "net/peer/id.h"

namespace db::world::block::tx {
namespace {

using base::context::Background;
using proto::testing::Hex;
using testing::MemWorld;

TEST(TxRecords, GoldenForms) {
  Tx empty;
  EXPECT_EQ(empty.MarshalVT(), "");
  EXPECT_EQ(*empty.MarshalJSON(), "{}");
  EXPECT_EQ(empty.String(), "Tx {}");

  Tx rename;
  rename.tx_type = TxType_RENAME_OBJECT;
  rename.tx_rename_object = TxRenameObject();
  rename.tx_rename_object->old_object_key = "a";
  rename.tx_rename_object->new_object_key = "b";
  EXPECT_EQ(Hex(rename.MarshalVT()), "08 0B 62 06 0A 01 61 12 01 62");

  Tx inc;
  inc.tx_object_inc_rev = TxObjectIncRev();
  EXPECT_EQ(Hex(inc.MarshalVT()), "32 00");
  EXPECT_EQ(*inc.MarshalJSON(), R"({"txObjectIncRev":{}})");

  // Field 11 is kept and written back after field 12; type 10 survives.
  std::string with_unknown = std::string("\x08\x0a", 2) + rename.MarshalVT().substr(2) +
                             std::string("\x5a\x00", 2);
  Tx back;
  ASSERT_FALSE(back.UnmarshalVT(with_unknown));
  EXPECT_EQ(back.tx_type, 10);
  EXPECT_EQ(back.MarshalVT(), with_unknown);
  EXPECT_EQ(*back.MarshalJSON(), R"({"txType":10,"txRenameObject":{"oldObjectKey":"a","newObjectKey":"b"}})");

  // fail_if_not_found read from varint 2 writes back as 0x10 0x01.
  TxDeleteObject del;
  ASSERT_FALSE(del.UnmarshalVT(std::string("\x10\x02", 2)));
  EXPECT_EQ(Hex(del.MarshalVT()), "10 01");

  Tx bad;
  EXPECT_EQ(bad.UnmarshalVT(std::string("\x0d\x00\x00\x00\x00", 5)).Message(),
            "proto: wrong wireType = 5 for field TxType");

  // JSON enum forms: name, digits in a string, a number.
  for (const char* js : {R"({"txType":"TxType_BATCH"})", R"({"txType":"9"})", R"({"txType":9})",
                         R"({"txType":1,"tx_type":9})"}) {
    Tx t;
    ASSERT_FALSE(t.UnmarshalJSON(js)) << js;
    EXPECT_EQ(t.tx_type, TxType_BATCH) << js;
  }
  Tx t;
  EXPECT_TRUE(t.UnmarshalJSON(R"({"txType":"BATCH"})"));

  // An absent batch element is written as an empty record and reads back as one.
  TxBatch b;
  b.txs.push_back(nullptr);
  EXPECT_EQ(Hex(b.MarshalVT()), "0A 00");
  TxBatch b2;
  ASSERT_FALSE(b2.UnmarshalVT(b.MarshalVT()));
  EXPECT_TRUE(b2.EqualVT(b));
}

// An operation that records its sender, optionally authenticated by its applier.
class SenderOp : public Operation {
 public:
  explicit SenderOp(PeerID* seen) : seen_(seen) {}
  OpOutcome ApplyWorldOp(const Context&, const Logger&, WorldState&,
                         const PeerID& sender) override {
    *seen_ = sender;
    return {};
  }
  Result<std::string> MarshalVT() const override { return std::string(); }
  std::string TypeID() const override { return "test/sender"; }
  Error UnmarshalVT(std::string_view) override { return nullptr; }

 private:
  PeerID* seen_;
};
class AuthSenderOp final : public SenderOp, public AuthenticatedOperation {
 public:
  using SenderOp::SenderOp;
  void MarkAuthenticatedOperation() const override {}
};
class ThrowingOp final : public SenderOp {
 public:
  using SenderOp::SenderOp;
  OpOutcome ApplyWorldOp(const Context&, const Logger&, WorldState&, const PeerID&) override {
    throw std::runtime_error("boom");
  }
  Error UnmarshalVT(std::string_view data) override {
    if (data == "throw") throw 7;
    return nullptr;
  }
};

struct Fixture {
  std::shared_ptr<MemWorld> w = MemWorld::New();
  PeerID seen;
  LookupOp lookup = [this](const Context& ctx, std::string_view id) -> Result<OperationPtr> {
    if (id == "test/sender") return OperationPtr(std::make_shared<SenderOp>(&seen));
    if (id == "test/auth") return OperationPtr(std::make_shared<AuthSenderOp>(&seen));
    if (id == "test/throw") return OperationPtr(std::make_shared<ThrowingOp>(&seen));
    return mock::LookupMockOp(ctx, id);
  };
  OpOutcome Run(const Tx& tx, const PeerID& sender = PeerID()) {
    auto body = LocateTx(&tx);
    if (!body) return {false, body.error()};
    return (*body)->ExecuteTx(Background(), sender, lookup, *w);
  }
};

Tx CreateTx(std::string key) {
  Tx t;
  t.tx_type = TxType_CREATE_OBJECT;
  t.tx_create_object = TxCreateObject();
  t.tx_create_object->object_key = std::move(key);
  return t;
}

Tx WorldOpTx(std::string type, std::string body = "x", std::string sender = "") {
  Tx t;
  t.tx_type = TxType_APPLY_WORLD_OP;
  t.tx_apply_world_op = TxApplyWorldOp();
  t.tx_apply_world_op->operation_type_id = std::move(type);
  t.tx_apply_world_op->operation_body = std::move(body);
  t.tx_apply_world_op->op_sender = std::move(sender);
  return t;
}

TEST(TxExecution, TypesThatSelectNothing) {
  for (auto [type, text] : {std::pair<int, const char*>{0, "TxType_INVALID"}, {10, "10"},
                            {12, "12"}}) {
    Tx t;
    t.tx_type = static_cast<TxType>(type);
    t.tx_create_object = TxCreateObject();
    auto want = std::string(text) + ": operation type was not handled";
    EXPECT_EQ(Validate(&t).Message(), want);
    EXPECT_EQ(LocateTx(&t).error().Message(), want);
  }
  EXPECT_EQ(LocateTx(nullptr).error().Message(), "TxType_INVALID: operation type was not handled");
  // An absent body is an empty one.
  Tx create;
  create.tx_type = TxType_CREATE_OBJECT;
  EXPECT_EQ(Validate(&create).Message(), "object key cannot be empty");
  Tx batch;
  batch.tx_type = TxType_BATCH;
  EXPECT_FALSE(Validate(&batch));
  Fixture f;
  EXPECT_FALSE(f.Run(batch).err);
}

TEST(TxExecution, BodiesAgainstAWorld) {
  Fixture f;
  const auto ctx = Background();
  // Only the body that tx_type names counts.
  Tx two = CreateTx("a");
  two.tx_delete_object = TxDeleteObject();
  two.tx_delete_object->object_key = "a";
  ASSERT_FALSE(f.Run(two).err);
  EXPECT_TRUE(*f.w->HasObject(ctx, "a"));
  EXPECT_EQ(f.Run(two).err, ErrObjectExists());

  Tx inc;
  inc.tx_type = TxType_OBJECT_INC_REV;
  inc.tx_object_inc_rev = TxObjectIncRev();
  inc.tx_object_inc_rev->object_key = "a";
  ASSERT_FALSE(f.Run(inc).err);
  auto rev = GetObjectRev(ctx, *f.w, "a");
  EXPECT_EQ(rev->rev, 2u);

  Tx del;
  del.tx_type = TxType_DELETE_OBJECT;
  del.tx_delete_object = TxDeleteObject();
  del.tx_delete_object->object_key = "missing";
  EXPECT_FALSE(f.Run(del).err);
  del.tx_delete_object->fail_if_not_found = true;
  EXPECT_EQ(f.Run(del).err, ErrObjectNotFound());

  Tx quad;
  quad.tx_type = TxType_SET_GRAPH_QUAD;
  quad.tx_set_graph_quad = TxSetGraphQuad();
  EXPECT_EQ(f.Run(quad).err.Message(), "cannot set empty graph quad");
  ASSERT_TRUE(f.Run(CreateTx("b")).err == nullptr);
  quad.tx_set_graph_quad->quad = testing::Q("<a>", "<p>", "<b>");
  ASSERT_FALSE(f.Run(quad).err);
  EXPECT_EQ(f.w->LookupGraphQuads(ctx, testing::Q("<a>", "", ""), 0)->size(), 1u);

  Tx ren;
  ren.tx_type = TxType_RENAME_OBJECT;
  ren.tx_rename_object = TxRenameObject();
  ren.tx_rename_object->old_object_key = "b";
  EXPECT_EQ(f.Run(ren).err, ErrEmptyObjectKey());
  ren.tx_rename_object->new_object_key = "c";
  ASSERT_FALSE(f.Run(ren).err);
  EXPECT_TRUE(*f.w->HasObject(ctx, "c"));

  // An object operation on a missing object applies nothing.
  Tx obj;
  obj.tx_type = TxType_APPLY_OBJECT_OP;
  obj.tx_apply_object_op = TxApplyObjectOp();
  obj.tx_apply_object_op->operation_type_id = std::string(mock::kMockObjectOpID);
  obj.tx_apply_object_op->object_key = "nope";
  EXPECT_EQ(f.Run(obj).err, ErrObjectNotFound());
}

TEST(TxExecution, OperationsAndTheirSenders) {
  Fixture f;
  auto id = net::peer::IDFromBytes(std::string("\x00\x03" "abc", 5));
  ASSERT_TRUE(id) << id.error().Message();
  const PeerID caller = net::peer::ID::FromRaw(std::string("\x00\x03" "xyz", 5));
  // A non-authenticated operation runs as op_sender; an authenticated one as the caller.
  ASSERT_FALSE(f.Run(WorldOpTx("test/sender", "x", id->String()), caller).err);
  EXPECT_EQ(f.seen.bytes(), id->bytes());
  ASSERT_FALSE(f.Run(WorldOpTx("test/auth", "x", id->String()), caller).err);
  EXPECT_EQ(f.seen.bytes(), caller.bytes());
  EXPECT_TRUE(f.Run(WorldOpTx("test/sender", "x", "not base58 0OIl")).err);

  EXPECT_EQ(f.Run(WorldOpTx("test/unknown")).err.Message(),
            "test/unknown: operation type was not handled");
  // Raised failures become errors.
  EXPECT_EQ(f.Run(WorldOpTx("test/throw", "throw")).err.Message(), "unmarshal operation paniced");
  EXPECT_EQ(f.Run(WorldOpTx("test/throw", "ok")).err.Message(), "boom");

  // An empty body validates alone, but is an empty element of a batch.
  Tx empty_body = WorldOpTx("test/sender", "");
  EXPECT_FALSE(Validate(&empty_body));
  EXPECT_FALSE(f.Run(empty_body).err);
  Tx batch;
  batch.tx_type = TxType_BATCH;
  batch.tx_batch = TxBatch();
  batch.tx_batch->txs.push_back(empty_body);
  EXPECT_EQ(Validate(&batch).Message(), "txs[0]: empty transaction");
}

TEST(TxExecution, BatchesStopAtTheFirstFailure) {
  Fixture f;
  const auto ctx = Background();
  Tx inner;
  inner.tx_type = TxType_BATCH;
  inner.tx_batch = TxBatch();
  inner.tx_batch->txs.push_back(CreateTx("b"));
  inner.tx_batch->txs.push_back(CreateTx("a"));
  Tx batch;
  batch.tx_type = TxType_BATCH;
  batch.tx_batch = TxBatch();
  batch.tx_batch->txs.push_back(CreateTx("a"));
  batch.tx_batch->txs.push_back(inner);
  batch.tx_batch->txs.push_back(CreateTx("c"));
  auto out = f.Run(batch);
  EXPECT_EQ(out.err.Message(), "tx_batch[1]: tx_batch[1]: object already exists");
  EXPECT_TRUE(base::errors::Is(out.err, ErrObjectExists()));
  EXPECT_TRUE(*f.w->HasObject(ctx, "a"));
  EXPECT_TRUE(*f.w->HasObject(ctx, "b"));
  EXPECT_FALSE(*f.w->HasObject(ctx, "c"));

  Tx nested_empty;
  nested_empty.tx_type = TxType_BATCH;
  nested_empty.tx_batch = TxBatch();
  Tx outer;
  outer.tx_type = TxType_BATCH;
  outer.tx_batch = TxBatch();
  outer.tx_batch->txs.push_back(nested_empty);
  EXPECT_EQ(Validate(&outer).Message(), "txs[0]: empty transaction");
}

TEST(TxExecution, PayloadRefsAndBucketIDs) {
  const auto ctx = Background();
  Tx create = CreateTx("a");
  auto refs = PayloadRefs(ctx, &create, nullptr);
  ASSERT_TRUE(refs);
  EXPECT_TRUE(refs->empty());
  ObjectRef with_root;
  with_root.bucket_id = "mine";
  with_root.root_ref = db::block::BlockRef();
  with_root.root_ref->hash = net::hash::Hash();
  with_root.root_ref->hash->hash_type = static_cast<net::hash::HashType>(1);
  with_root.root_ref->hash->hash = std::string(32, 'h');
  create.tx_create_object->root_ref = with_root;
  refs = PayloadRefs(ctx, &create, nullptr);
  ASSERT_EQ(refs->size(), 1u);

  Tx other = CreateTx("b");
  ObjectRef theirs = with_root;
  theirs.bucket_id = "theirs";
  other.tx_create_object->root_ref = theirs;
  TxBatch batch;
  batch.txs.push_back(create);
  batch.txs.push_back(other);
  Tx btx;
  btx.tx_type = TxType_BATCH;
  btx.tx_batch = batch;
  refs = PayloadRefs(ctx, &btx, nullptr);
  EXPECT_EQ(refs->size(), 2u);
  const ObjectRef* before = batch.txs[0]->tx_create_object->root_ref.get();
  ObjectRef kept = *before;
  ClearBucketID(batch, "mine");
  EXPECT_EQ(batch.txs[0]->tx_create_object->root_ref->bucket_id, "");
  EXPECT_EQ(batch.txs[1]->tx_create_object->root_ref->bucket_id, "theirs");
  EXPECT_EQ(kept.bucket_id, "mine");
}

}  // namespace
}  // namespace db::world::block::tx
