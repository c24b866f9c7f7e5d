#include "db/bucket/lookup/cursor.h"

#include <gtest/gtest.h>

#include "db/block/graph_test_blocks.h"
#include "db/block/transform/all/all.h"
#include "db/block/transform/chksum/chksum.h"
#include "db/block/transform/gzip/gzip.h"
#include "db/bucket/lookup/lookup_test_util.h"

namespace db::bucket::lookup {
namespace {

using base::context::Background;
using block::BlockRef;
using block::graphtest::TreeBlock;
using block::graphtest::TreeCtor;
using testing::TestBus;

transform::Config Conf(std::vector<bus::config::ConfigPtr> steps) {
  auto c = transform::NewConfig(steps);
  EXPECT_TRUE(c) << c.error().Message();
  return *c;
}
transform::Config Chksum() { return Conf({std::make_shared<transform::chksum::ChksumConfig>()}); }
transform::Config GzipChksum() {
  return Conf({std::make_shared<transform::gzip::GzipConfig>(),
               std::make_shared<transform::chksum::ChksumConfig>()});
}

ObjectRef InBucket(std::string id) {
  ObjectRef r;
  r.bucket_id = std::move(id);
  return r;
}

struct CursorTest : ::testing::Test {
  TestBus tb;
  TestBus::Buckets& a = tb.Add("a");
  TestBus::Buckets& b = tb.Add("b");
  transform::StepFactorySetPtr sfs = transform::all::BuildFactorySet();

  Cursor Build(const ObjectRef* ref, const transform::Config* conf, std::string volume = "") {
    auto c = BuildCursor(Background(), tb.Bus(), std::nullopt, sfs, std::move(volume), ref, conf);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : Cursor();
  }

  // Commits a tree node with text at the cursor's root and returns its reference.
  block::BlockRef Commit(const Cursor& c, std::string text) {
    auto [tx, root] = c.BuildTransaction(nullptr);
    root.SetBlock(std::make_shared<TreeBlock>(std::move(text)), true);
    auto w = tx->Write(Background(), false);
    EXPECT_FALSE(w.err) << w.err.Message();
    return w.ref ? *w.ref : block::BlockRef();
  }

  static std::string Text(const Cursor& c) {
    auto blk = c.Unmarshal(Background(), TreeCtor());
    EXPECT_TRUE(blk) << blk.error().Message();
    auto* t = blk ? dynamic_cast<TreeBlock*>(blk->get()) : nullptr;
    return t ? t->rec.text : "<none>";
  }
};

TEST_F(CursorTest, TransactionCommittedAndReadBack) {
  transform::Config chk = Chksum();
  for (const transform::Config* conf :
       std::initializer_list<const transform::Config*>{nullptr, &chk}) {
    ObjectRef start = InBucket("a");
    Cursor c = Build(&start, conf, "");
    ASSERT_TRUE(c.GetBucket());
    EXPECT_EQ(c.GetOpArgs().bucket_id, "a");
    EXPECT_GT(tb.References(), 0u);

    block::BlockRef ref = Commit(c, "hello");
    // The bucket stores the transformed bytes under the reference.
    auto stored = a.all->GetBlock(Background(), ref);
    ASSERT_TRUE(stored && *stored);
    std::string record = *TreeBlock("hello").MarshalVT();
    EXPECT_EQ(**stored == record, conf == nullptr);

    c.SetRootRef(&ref);
    EXPECT_EQ(Text(c), "hello");

    // The self-describing reference reads it back from a cursor without a bucket.
    ObjectRef full = c.GetRefWithOpArgs();
    EXPECT_EQ(full.bucket_id, "a");
    EXPECT_EQ(full.transform_conf.has_value(), conf != nullptr);
    Cursor bare = Build(nullptr, nullptr);
    auto again = bare.FollowRef(Background(), &full);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(Text(*again), "hello");
    auto raw = again->GetBlock(Background(), ref);
    ASSERT_TRUE(raw && *raw);
    EXPECT_EQ(**raw, record);

    again->Release();
    c.Release();
    EXPECT_EQ(tb.References(), 0u);
  }
}

TEST_F(CursorTest, BuildCursor) {
  transform::Config none;
  ObjectRef empty;
  for (const ObjectRef* ref : std::initializer_list<const ObjectRef*>{nullptr, &empty}) {
    Cursor c = Build(ref, &none, "vol");
    EXPECT_FALSE(c.GetBucket());
    EXPECT_FALSE(c.GetTransformer());
    EXPECT_EQ(c.GetTransformConf(), nullptr);
    EXPECT_EQ(c.GetOpArgs().volume_id, "vol");
    EXPECT_TRUE(c.GetOpArgs().bucket_id.empty());
  }
  EXPECT_EQ(tb.References(), 0u);

  // Without a bucket the cursor has no store to use.
  Cursor c = Build(nullptr, nullptr);
  EXPECT_EQ(c.PutBlock(Background(), "x", nullptr).error(), block::ErrNoStore);
  auto [tx, root] = c.BuildTransaction(nullptr);
  root.SetBlock(std::make_shared<TreeBlock>("x"), true);
  EXPECT_TRUE(base::errors::Is(tx->Write(Background(), false).err, block::ErrNoStore));

  ObjectRef rooted;
  rooted.root_ref = *block::BuildBlockRef("x", nullptr);
  auto bad = BuildCursor(Background(), tb.Bus(), std::nullopt, sfs, "", &rooted, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ErrRefNotEmpty);
  EXPECT_EQ(bad.error().Message(), "reference not empty: bucket id must be specified");
}

TEST_F(CursorTest, FollowWithinTheBucketKeepsItsState) {
  transform::Config chk = Chksum();
  ObjectRef start = InBucket("a");
  Cursor c = Build(&start, &chk);
  auto log = std::make_shared<block::ReplacementLog>();
  c.SetReplacementLog(log);
  auto store = std::make_shared<block::graphtest::MemForwardingStore>();
  c.SetTransactionStore(store);
  size_t refs = tb.References();

  block::BlockRef root = *block::BuildBlockRef("x", nullptr);
  ObjectRef next;
  next.root_ref = root;
  auto f = c.FollowRef(Background(), &next);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->GetBucket(), c.GetBucket());
  EXPECT_EQ(f->GetBlockStore(), store);
  EXPECT_EQ(f->GetTransformer(), c.GetTransformer());
  EXPECT_EQ(f->GetOpArgs().bucket_id, "a");
  EXPECT_TRUE(block::EqualsRef(f->GetRef().root_ref.get(), &root));
  auto [tx, cur] = f->BuildTransaction(nullptr);
  EXPECT_EQ(tx->GetReplacementLog(), log);
  EXPECT_EQ(tx->GetStoreOps(), store);
  f->Release();
  EXPECT_EQ(tb.References(), refs);
  // The parent is unchanged.
  EXPECT_TRUE(block::GetEmpty(c.GetRef().root_ref.get()));
}

TEST_F(CursorTest, FollowIntoAnotherBucket) {
  transform::Config chk = Chksum();
  ObjectRef start = InBucket("a");
  Cursor in_a = Build(&start, &chk);

  // No configuration on the reference: the new bucket is read untransformed.
  ObjectRef to_b = InBucket("b");
  auto plain = in_a.FollowRef(Background(), &to_b);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_FALSE(plain->GetTransformer());
  EXPECT_EQ(plain->GetOpArgs().bucket_id, "b");
  // From a cursor that never had a bucket, the configuration given to BuildCursor stays.
  Cursor bare = Build(nullptr, &chk);
  auto kept = bare.FollowRef(Background(), &to_b);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->GetTransformer(), bare.GetTransformer());

  // An inline configuration.
  ObjectRef inline_ref = InBucket("b");
  inline_ref.transform_conf = GzipChksum();
  auto gz = in_a.FollowRef(Background(), &inline_ref);
  ASSERT_TRUE(gz) << gz.error().Message();
  ASSERT_TRUE(gz->GetTransformConf());
  EXPECT_TRUE(gz->GetTransformConf()->EqualVT(GzipChksum()));
  block::BlockRef written = Commit(*gz, "gzipped");
  auto stored = b.all->GetBlock(Background(), written);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, *gz->GetTransformer()->Encode(*TreeBlock("gzipped").MarshalVT()));

  // A stored configuration, written with the transform of the cursor that follows to it.
  transform::Config stored_conf = GzipChksum();
  std::string env = *transform::MarshalTransformConf(&stored_conf);
  auto conf_put = b.all->PutBlock(Background(), *in_a.GetTransformer()->Encode(env), nullptr);
  ASSERT_TRUE(conf_put);
  ObjectRef env_ref = InBucket("b");
  env_ref.root_ref = written;
  env_ref.transform_conf_ref = conf_put->ref;
  auto enveloped = in_a.FollowRef(Background(), &env_ref);
  ASSERT_TRUE(enveloped) << enveloped.error().Message();
  ASSERT_TRUE(enveloped->GetTransformConf());
  EXPECT_TRUE(enveloped->GetTransformConf()->EqualVT(stored_conf));
  EXPECT_EQ(Text(*enveloped), "gzipped");

  // The same configuration reference again is not fetched: the parent's transformer stays,
  // even with the block gone.
  ASSERT_FALSE(b.all->RmBlock(Background(), conf_put->ref));
  auto same = enveloped->FollowRef(Background(), &env_ref);
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(same->GetTransformer(), enveloped->GetTransformer());
  // A new cursor fetches it and finds it gone: one that writes is refused, with or without a
  // configuration of its own, so nothing is stored untransformed under the reference; the
  // bucket operation is released.
  const std::string missing =
      "transform configuration: block not found: " + block::MarshalString(&conf_put->ref);
  Cursor no_conf = Build(nullptr, nullptr);
  for (const Cursor* from : {&in_a, &no_conf}) {
    size_t before = tb.References();
    auto gone = from->FollowRef(Background(), &env_ref);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(base::errors::Is(gone.error(), block::ErrNotFound));
    EXPECT_EQ(gone.error().Message(), missing);
    EXPECT_EQ(tb.References(), before);
  }
  // A reading cursor is made, and every block it reads or writes reports the missing block.
  BucketOpArgs to_b_args;
  to_b_args.bucket_id = "b";
  auto reading = in_a.FollowRefWithOpArgsReadOnly(Background(), &env_ref, &to_b_args, false);
  ASSERT_TRUE(reading) << reading.error().Message();
  EXPECT_EQ(reading->GetTransformConf(), nullptr);
  auto text = reading->Unmarshal(Background(), TreeCtor());
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message(), missing);
  auto raw_read = reading->GetBlock(Background(), written);
  ASSERT_FALSE(raw_read);
  EXPECT_EQ(raw_read.error().Message(), missing);
  auto put = reading->PutBlock(Background(), "plain", nullptr);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Message(), missing);
  EXPECT_FALSE(*b.all->GetBlockExists(Background(), *block::BuildBlockRef("plain", nullptr)));
  reading->Release();

  // A configuration block that does not decode fails the follow and releases the bucket.
  size_t refs = tb.References();
  auto junk = b.all->PutBlock(Background(), "not a configuration", nullptr);
  ObjectRef junk_ref = InBucket("b");
  junk_ref.transform_conf_ref = junk->ref;
  EXPECT_FALSE(in_a.FollowRef(Background(), &junk_ref));
  EXPECT_EQ(tb.References(), refs);
}

TEST_F(CursorTest, BucketIDOverride) {
  ObjectRef start = InBucket("a");
  Cursor c = Build(&start, nullptr);
  c.SetBucketIDOverride("b");
  EXPECT_EQ(c.GetBucketIDOverride(), "b");
  ObjectRef to_a = InBucket("a");
  auto f = c.FollowRef(Background(), &to_a);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->GetOpArgs().bucket_id, "b");
  Commit(*f, "in b");
  EXPECT_EQ(b.all->mem.Len(), 1u);
}

TEST_F(CursorTest, StoreWrappersFollowIntoOtherBuckets) {
  ObjectRef start = InBucket("a");
  Cursor c = Build(&start, nullptr);
  // Each call: the wrapper's name, the store it got and the store it made.
  struct Call {
    std::string name;
    block::StorePtr in, out;
  };
  std::vector<Call> calls;
  bool fail_second = false;
  auto wrap = [&](std::string name) -> StoreWrapper {
    return [&, name](const Context&, block::StorePtr inner) -> Result<block::StorePtr> {
      if (name == "two" && fail_second) return base::errors::Fail(base::errors::New("wrap failed"));
      block::StorePtr out = std::make_shared<block::graphtest::MemForwardingStore>();
      calls.push_back({name, std::move(inner), out});
      return out;
    };
  };
  ASSERT_FALSE(c.WrapTransactionStore(Background(), wrap("one")));
  ASSERT_FALSE(c.WrapTransactionStore(Background(), wrap("two")));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].in, c.GetBucket());
  EXPECT_EQ(calls[1].in, calls[0].out);
  EXPECT_EQ(c.GetBlockStore(), calls[1].out);

  // A wrapper error changes nothing.
  block::StorePtr before = c.GetBlockStore();
  EXPECT_TRUE(c.WrapTransactionStore(Background(), [](const Context&, block::StorePtr) {
    return Result<block::StorePtr>(base::errors::Fail(base::errors::New("no")));
  }));
  EXPECT_EQ(c.GetBlockStore(), before);

  // Both run again, in order, over the new bucket.
  calls.clear();
  ObjectRef to_b = InBucket("b");
  auto f = c.FollowRef(Background(), &to_b);
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "one");
  EXPECT_EQ(calls[0].in, f->GetBucket());
  EXPECT_EQ(calls[1].in, calls[0].out);
  EXPECT_EQ(f->GetBlockStore(), calls[1].out);
  f->Release();

  // The second failing releases the bucket operation the follow started.
  size_t refs = tb.References();
  fail_second = true;
  auto failed = c.FollowRef(Background(), &to_b);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "wrap failed");
  EXPECT_EQ(tb.References(), refs);

  // Setting a store drops the wrappers: a follow then uses the new bucket itself.
  c.SetTransactionStore(nullptr);
  calls.clear();
  auto f2 = c.FollowRef(Background(), &to_b);
  ASSERT_TRUE(f2);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(f2->GetBlockStore(), f2->GetBucket());
}

TEST_F(CursorTest, RefWithOpArgs) {
  transform::Config chk = Chksum();
  ObjectRef start = InBucket("a");
  Cursor c = Build(&start, &chk);
  block::BlockRef root = *block::BuildBlockRef("x", nullptr);
  ObjectRef next;
  next.root_ref = root;
  next.transform_conf = GzipChksum();  // replaced by the cursor's own below
  Cursor f = std::move(*c.FollowRef(Background(), &next));
  ObjectRef r = f.GetRefWithOpArgs();
  EXPECT_EQ(r.bucket_id, "a");
  ASSERT_TRUE(r.transform_conf);
  EXPECT_TRUE(r.transform_conf->EqualVT(*f.GetTransformConf()));
  EXPECT_TRUE(block::EqualsRef(r.root_ref.get(), &root));

  // Without operation arguments naming a bucket, the reference's own bucket.
  Cursor c2 = Build(nullptr, nullptr);
  c2.SetRootRef(&root);
  c2.SetRootRefBucket("zz");
  EXPECT_EQ(c2.GetRefWithOpArgs().bucket_id, "zz");
  EXPECT_FALSE(c2.GetRefWithOpArgs().transform_conf);
}

TEST_F(CursorTest, BlockOperationsTransformCopies) {
  transform::Config chk = Chksum();
  ObjectRef start = InBucket("a");
  Cursor c = Build(&start, &chk);
  std::string data = "block data";
  auto put = c.PutBlock(Background(), data, nullptr);
  ASSERT_TRUE(put) << put.error().Message();
  EXPECT_EQ(data, "block data");
  std::string encoded = *c.GetTransformer()->Encode(data);
  BlockRef want = *block::BuildBlockRef(encoded, nullptr);
  EXPECT_TRUE(block::EqualsRef(&put->ref, &want));
  EXPECT_EQ(**a.all->GetBlock(Background(), put->ref), encoded);
  EXPECT_EQ(**c.GetBlock(Background(), put->ref), data);
  EXPECT_FALSE(*c.GetBlock(Background(), *block::BuildBlockRef("absent", nullptr)));

  // Stored bytes that fail the checksum are reported.
  auto bad = a.all->PutBlock(Background(), "damaged bytes", nullptr);
  EXPECT_FALSE(c.GetBlock(Background(), bad->ref));

  // A batch: data is encoded under the given reference, tombstones pass as they are.
  auto store = std::make_shared<block::graphtest::MemForwardingStore>();
  c.SetTransactionStore(store);
  ASSERT_TRUE(c.PutBlock(Background(), data, nullptr));
  std::vector<block::PutBatchEntry> entries(2);
  entries[0].Data = "batched";
  entries[0].Ref = *block::BuildBlockRef(*c.GetTransformer()->Encode("batched"), nullptr);
  entries[0].RefsKnown = true;
  entries[1].Ref = put->ref;
  entries[1].Tombstone = true;
  auto batch = c.PutBlockBatch(Background(), entries);
  ASSERT_TRUE(batch) << batch.error().Message();
  EXPECT_EQ(entries[0].Data, "batched");
  EXPECT_EQ(**c.GetBlock(Background(), entries[0].Ref), "batched");
  EXPECT_TRUE((*store->mem.GetStoredBlock(Background(), entries[0].Ref))->RefsKnown);
  EXPECT_FALSE(*store->mem.GetBlockExists(Background(), put->ref));
  EXPECT_EQ(*c.GetBlockExistsBatch(Background(), std::vector<BlockRef>{entries[0].Ref, put->ref}),
            (std::vector<bool>{true, false}));
}

TEST_F(CursorTest, ReadOnlyFollowsAndLocalOnlyClones) {
  Cursor bare = Build(nullptr, nullptr);
  BucketOpArgs args;
  args.bucket_id = "a";
  auto ro = bare.FollowRefWithOpArgsReadOnly(Background(), nullptr, &args, true);
  ASSERT_TRUE(ro) << ro.error().Message();
  ASSERT_TRUE(GetLookupBucketHandle(ro->GetBucket().get()));
  std::string data = "read me";
  ASSERT_TRUE(a.all->PutBlock(Background(), data, nullptr));
  block::BlockRef ref = *block::BuildBlockRef(data, nullptr);

  ASSERT_TRUE(*ro->GetBlock(Background(), ref));
  EXPECT_FALSE(a.lookup->last_local);
  Cursor local = ro->CloneWithLocalOnlyReads();
  EXPECT_NE(local.GetBucket(), ro->GetBucket());
  ASSERT_TRUE(*local.GetBlock(Background(), ref));
  EXPECT_TRUE(a.lookup->last_local);

  // Over a read-write bucket the clone reads as before.
  ObjectRef start = InBucket("a");
  Cursor rw = Build(&start, nullptr);
  EXPECT_EQ(rw.CloneWithLocalOnlyReads().GetBucket(), rw.GetBucket());

  size_t refs = tb.References();
  args.bucket_id = "nobody";
  auto missing = bare.FollowRefWithOpArgsReadOnly(Background(), nullptr, &args, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ErrBucketNotFound);
  EXPECT_EQ(tb.References(), refs);
}

}  // namespace
}  // namespace db::bucket::lookup
