#include "db/volume/scoped/scoped.h"

#include <gtest/gtest.h>

#include <mutex>

#include "db/block/gc/keys.h"
#include "db/coord/inmem/inmem.h"
#include "db/kvtx/inmem/inmem.h"
#include "db/store/kvtx/kvtx.h"
#include "db/volume/testing/testing.h"
#include "net/testing/keys.h"

namespace db::volume::scoped {
namespace {

using base::context::Background;
namespace gc = block::gc;

bucket::Config Conf(std::string id, uint32_t rev = 1) {
  return *bucket::NewConfig(std::move(id), rev, nullptr);
}

std::string BlockNode(std::string_view data) {
  auto ref = block::BuildBlockRef(data, nullptr);
  return gc::BlockIRI(&*ref);
}

// Refused by the view: the phrase, then the package's refusal.
void ExpectRefused(const Error& err, const std::string& phrase) {
  ASSERT_TRUE(err) << phrase;
  EXPECT_TRUE(base::errors::Is(err, ErrRefused)) << err.Message();
  EXPECT_EQ(err.Message(), phrase + ": volume view: operation refused");
}

TEST(ScopedVolume, Refusals) {
  auto inner = testing::NewMemVolume();
  auto view = NewVolume(inner, "p/");
  auto graph = view->GetRefGraph();
  ASSERT_TRUE(graph);
  const Context ctx = Background();
  const std::string blk = BlockNode("b");
  const std::string blk_text = gc::QuoteNode(gc::FormatIRI(blk));
  auto ref = *block::BuildBlockRef("b", nullptr);

  bucket::Config with_controller = Conf("b");
  with_controller.lookup.get_or_create().controller.get_or_create();

  struct Case {
    std::string phrase;
    std::function<Error()> call;
  };
  auto err_of = [](const auto& r) { return r ? Error() : r.error(); };
  const std::vector<Case> cases = {
      {"remove block", [&] { return view->RmBlock(ctx, ref); }},
      {"tombstone block",
       [&] {
         block::PutBatchEntry e;
         e.Ref = ref;
         e.Tombstone = true;
         return err_of(view->PutBlockBatch(ctx, std::span(&e, 1)));
       }},
      {"remove block",
       [&] {
         auto op = view->BeginReadOperation(ctx);
         Error err = op->store->RmBlock(ctx, ref);
         if (op->release) op->release();
         return err;
       }},
      {"bucket lookup controller",
       [&] { return err_of(view->ApplyBucketConfig(ctx, with_controller)); }},
      {"store peer private key",
       [&] { return view->StorePeerPriv(ctx, *net::testing::NumberedKey(1).priv); }},
      {"delete volume", [&] { return view->Delete(); }},
      {"list unreferenced nodes", [&] { return err_of(graph->GetUnreferencedNodes(ctx)); }},
      {"ref graph node \"gcroot\"", [&] { return graph->RemoveRef(ctx, "gcroot", "bucket:b"); }},
      {"ref graph node \"bucket:\"", [&] { return graph->AddRef(ctx, "bucket:", blk); }},
      {"ref graph node \"other\"", [&] { return err_of(graph->GetOutgoingRefs(ctx, "other")); }},
      {"ref graph owner " + blk_text, [&] { return graph->RemoveRef(ctx, blk, BlockNode("c")); }},
      {"ref graph owner " + blk_text,
       [&] { return err_of(graph->RemoveNodeRefs(ctx, blk, false)); }},
      {"unreferenced mark of \"object:x\"",
       [&] { return graph->AddRef(ctx, std::string(gc::kUnreferenced), "object:x"); }},
      {"gcroot edge to \"object:x\"",
       [&] { return graph->AddRef(ctx, std::string(gc::kGCRoot), "object:x"); }},
      {"gcroot edge to \"bucket:\"",
       [&] {
         std::vector<gc::RefEdge> adds = {{"object:x", blk, false}, {"gcroot", "bucket:", false}};
         return graph->ApplyRefBatch(ctx, adds, {});
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.phrase);
    ExpectRefused(tc.call(), tc.phrase);
  }
  // Nothing refused reached the inner volume: the graph holds no edge of the refused batch.
  EXPECT_TRUE(inner->GetRefGraph()->GetOutgoingRefs(ctx, "object:p/x")->empty());

  // The private key is never handed out, and asking for it does not reach the inner volume.
  auto peer = view->GetPeer(ctx, true);
  ASSERT_FALSE(peer);
  EXPECT_TRUE(base::errors::Is(peer.error(), net::peer::ErrNoPrivKey));
  EXPECT_EQ(inner->get_peer_calls.load(), 0);
  auto plain = view->GetPeer(ctx, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->GetPeerID(), inner->GetPeerID());
  EXPECT_EQ(inner->get_peer_calls.load(), 1);
  auto priv = view->LoadPeerPriv(ctx);
  ASSERT_FALSE(priv);
  EXPECT_TRUE(base::errors::Is(priv.error(), net::peer::ErrNoPrivKey));

  // Running and closing the view leave the inner volume alone.
  EXPECT_FALSE(view->Execute(ctx));
  EXPECT_FALSE(view->Close());
  EXPECT_EQ(inner->closes.load(), 0);
  EXPECT_EQ(view->GetID(), inner->GetID());
}

TEST(ScopedVolume, BlocksAreShared) {
  auto inner = testing::NewMemVolume();
  auto view = NewVolume(inner, "p/");
  const Context ctx = Background();
  std::vector<block::PutBatchEntry> entries(3);
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].Data = "blk" + std::to_string(i);
    entries[i].Ref = *block::BuildBlockRef(entries[i].Data, nullptr);
  }
  entries[1].Tombstone = true;
  ASSERT_FALSE(view->PutBlockBatch(ctx, entries));
  for (const auto& e : entries) EXPECT_FALSE(*inner->GetBlockExists(ctx, e.Ref));

  entries[1].Tombstone = false;
  ASSERT_TRUE(view->PutBlockBatch(ctx, entries));
  for (const auto& e : entries) EXPECT_TRUE(*view->GetBlockExists(ctx, e.Ref));
  auto put = view->PutBlock(ctx, "one", nullptr);
  ASSERT_TRUE(put);
  EXPECT_EQ(*inner->GetBlock(ctx, put->ref), "one");
}

TEST(ScopedVolume, BucketIdsArePrefixed) {
  auto inner = testing::NewMemVolume();
  auto p = NewVolume(inner, "p/");
  auto q = NewVolume(inner, "q/");
  const Context ctx = Background();

  bucket::Config conf = Conf("b");
  auto applied = p->ApplyBucketConfig(ctx, conf);
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_TRUE(applied->updated);
  EXPECT_EQ(applied->current->id, "b");
  EXPECT_EQ(conf.id, "b");
  ASSERT_TRUE(*inner->GetBucketConfig(ctx, "p/b"));
  EXPECT_FALSE(*inner->GetBucketConfig(ctx, "b"));

  applied = p->ApplyBucketConfig(ctx, Conf("b", 2));
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->previous->id, "b");
  EXPECT_EQ(applied->current->rev, 2u);

  EXPECT_EQ((*p->GetBucketConfig(ctx, "b"))->id, "b");
  EXPECT_EQ((*p->GetBucketInfo(ctx, "b"))->config->id, "b");
  EXPECT_FALSE(*q->GetBucketConfig(ctx, "b"));
  EXPECT_FALSE(*q->GetBucketInfo(ctx, "b"));
  EXPECT_TRUE(q->ListBucketInfo(ctx, nullptr)->empty());
}

// The caller's configuration is checked before the prefix goes on: "" would be stored as "p/".
TEST(ScopedVolume, BucketConfigIsValidatedBeforeScoping) {
  auto inner = testing::NewMemVolume();
  auto view = NewVolume(inner, "p/");
  const Context ctx = Background();
  struct Case {
    std::string id;
    uint32_t rev;
    Error want;
  };
  for (const Case& c : std::vector<Case>{{"", 1, bucket::ErrBucketIDEmpty},
                                         {" \t", 1, bucket::ErrBucketIDEmpty},
                                         {"b", 0, bucket::ErrBucketRevEmpty}}) {
    SCOPED_TRACE(::testing::PrintToString(c.id));
    bucket::Config conf;
    conf.id = c.id;
    conf.rev = c.rev;
    auto applied = view->ApplyBucketConfig(ctx, conf);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), c.want);
  }
  EXPECT_TRUE(inner->ListBucketInfo(ctx, nullptr)->empty());
  EXPECT_FALSE(*inner->GetBucketConfig(ctx, "p/"));
}

TEST(ScopedVolume, ListBucketInfoMatchesUnscopedIds) {
  auto inner = testing::NewMemVolume();
  const Context ctx = Background();
  for (const char* id : {"a.*/x", "a.*/y", "abc/x", "a.*", "x/a.*/x"}) {
    ASSERT_TRUE(inner->ApplyBucketConfig(ctx, Conf(id)));
  }
  auto view = NewVolume(inner, "a.*/");
  auto ids = [&](const re2::RE2* re) {
    std::vector<std::string> out;
    auto list = view->ListBucketInfo(ctx, re);
    EXPECT_TRUE(list);
    for (const auto& info : *list) out.push_back(info.config->id);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(ids(nullptr), (std::vector<std::string>{"x", "y"}));
  // The filter sees the ids without the prefix, and matches anywhere in them.
  const re2::RE2 x("x"), prefixed("^a");
  EXPECT_EQ(ids(&x), (std::vector<std::string>{"x"}));
  EXPECT_TRUE(ids(&prefixed).empty());
}

TEST(ScopedVolume, ObjectStoreIdsArePrefixed) {
  auto inner = testing::NewMemVolume();
  auto view = NewVolume(inner, "p/");
  const Context ctx = Background();
  auto write = [&](volume::Volume& v, std::string_view id, std::string value) {
    auto acc = v.AccessObjectStore(ctx, id, nullptr);
    ASSERT_TRUE(acc);
    auto tx = *acc->store->NewTransaction(ctx, true);
    ASSERT_FALSE(tx->Set(ctx, "k", value));
    ASSERT_FALSE(tx->Commit(ctx));
    acc->release();
  };
  auto read = [&](volume::Volume& v, std::string_view id) -> std::optional<std::string> {
    auto acc = v.AccessObjectStore(ctx, id, nullptr);
    auto tx = *acc->store->NewTransaction(ctx, false);
    auto got = *tx->Get(ctx, "k");
    tx->Discard();
    acc->release();
    return got;
  };
  write(*view, "os", "mine");
  write(*inner, "os", "whole");
  EXPECT_EQ(read(*inner, "p/os"), "mine");
  EXPECT_EQ(read(*view, "os"), "mine");
  ASSERT_FALSE(view->DeleteObjectStore(ctx, "os"));
  EXPECT_EQ(read(*inner, "p/os"), std::nullopt);
  EXPECT_EQ(read(*inner, "os"), "whole");
}

// A memory volume whose object stores are those of the volume store over a key-value store.
class KVObjectStoresVolume final : public testing::MemVolume {
 public:
  Result<object::store::Access> AccessObjectStore(const Context& ctx, std::string_view id,
                                                  std::function<void()> released) override {
    return store->AccessObjectStore(ctx, id, std::move(released));
  }
  Error DeleteObjectStore(const Context& ctx, std::string_view id) override {
    return store->DeleteObjectStore(ctx, id);
  }
  std::shared_ptr<kvtx::inmem::Store> kv = std::make_shared<kvtx::inmem::Store>();
  std::shared_ptr<store::kvtx::KVTx> store = store::kvtx::NewKVTx(
      nullptr, std::make_shared<const store::kvkey::Config>(store::kvkey::DefaultConfig()), kv);
};

// A plugin's view over the key-value volume store: its object stores open, "x" and "x/y" keep
// apart, and neither reaches the whole volume's stores nor another plugin's.
TEST(ScopedVolume, ObjectStoresOverTheKeyValueVolumeStore) {
  auto inner = std::make_shared<KVObjectStoresVolume>();
  auto view = NewVolume(inner, "plugin-volume/key/plugin/");
  auto other = NewVolume(inner, "plugin-volume/key/plugin%2Fx/");
  const Context ctx = Background();
  auto write = [&](volume::Volume& v, std::string_view id, std::string value) {
    auto acc = v.AccessObjectStore(ctx, id, nullptr);
    ASSERT_TRUE(acc) << acc.error().Message();
    auto tx = *acc->store->NewTransaction(ctx, true);
    ASSERT_FALSE(tx->Set(ctx, "k", value));
    ASSERT_FALSE(tx->Commit(ctx));
    acc->release();
  };
  auto keys = [&](volume::Volume& v, std::string_view id) {
    std::vector<std::string> out;
    auto acc = v.AccessObjectStore(ctx, id, nullptr);
    EXPECT_TRUE(acc) << acc.error().Message();
    if (!acc) return out;
    auto tx = *acc->store->NewTransaction(ctx, false);
    EXPECT_FALSE(tx->ScanPrefix(ctx, "", [&](std::string_view k, std::string_view v) {
      out.push_back(std::string(k) + "=" + std::string(v));
      return Error();
    }));
    tx->Discard();
    return out;
  };
  write(*view, "x", "x");
  write(*view, "x/y", "x/y");
  write(*other, "x", "other");
  write(*inner, "plugin-volume", "whole");
  using Keys = std::vector<std::string>;
  EXPECT_EQ(keys(*view, "x"), Keys{"k=x"});
  EXPECT_EQ(keys(*view, "x/y"), Keys{"k=x/y"});
  EXPECT_EQ(keys(*other, "x"), Keys{"k=other"});
  EXPECT_EQ(keys(*inner, "plugin-volume/key/plugin/x"), Keys{"k=x"});
  EXPECT_EQ(keys(*inner, "plugin-volume"), Keys{"k=whole"});

  ASSERT_FALSE(view->DeleteObjectStore(ctx, "x"));
  EXPECT_TRUE(keys(*view, "x").empty());
  EXPECT_EQ(keys(*view, "x/y"), Keys{"k=x/y"});
  EXPECT_EQ(keys(*other, "x"), Keys{"k=other"});
  EXPECT_EQ(keys(*inner, "plugin-volume"), Keys{"k=whole"});
}

TEST(ScopedVolume, RefGraphNodesAreScoped) {
  auto inner = testing::NewMemVolume();
  auto view = NewVolume(inner, "p/");
  auto graph = view->GetRefGraph();
  auto whole = inner->GetRefGraph();
  const Context ctx = Background();
  const std::string blk = BlockNode("b");

  ASSERT_FALSE(graph->AddRef(ctx, "object:x", blk));
  ASSERT_FALSE(graph->AddRef(ctx, "object:x", "bucket:b"));
  ASSERT_FALSE(graph->AddRef(ctx, "object:x", "object:y"));
  ASSERT_FALSE(graph->AddRef(ctx, std::string(gc::kGCRoot), "bucket:b"));
  // Another owner's node under the same object.
  ASSERT_FALSE(whole->AddRef(ctx, "object:p/x", "object:q/z"));

  auto inner_out = *whole->GetOutgoingRefs(ctx, "object:p/x");
  std::sort(inner_out.begin(), inner_out.end());
  EXPECT_EQ(inner_out, (std::vector<std::string>{blk, "bucket:p/b", "object:p/y", "object:q/z"}));
  EXPECT_EQ(*whole->GetOutgoingRefs(ctx, std::string(gc::kGCRoot)),
            std::vector<std::string>{"bucket:p/b"});

  auto out = *graph->GetOutgoingRefs(ctx, "object:x");
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, (std::vector<std::string>{blk, "bucket:b", "object:y"}));
  EXPECT_TRUE(*graph->HasIncomingRefs(ctx, "object:y"));
  EXPECT_FALSE(*graph->HasIncomingRefsExcluding(ctx, "object:y",
                                                std::vector<std::string>{"object:x", "gcroot"}));

  ASSERT_FALSE(graph->RemoveRef(ctx, "object:x", blk));
  out = *graph->GetOutgoingRefs(ctx, "object:x");
  EXPECT_EQ(std::count(out.begin(), out.end(), blk), 0);
  // A block may own an added edge; block tracking is the inner graph's.
  EXPECT_FALSE(graph->AddRef(ctx, blk, BlockNode("c")));
  EXPECT_EQ(*whole->GetOutgoingRefs(ctx, blk), std::vector<std::string>{BlockNode("c")});
  EXPECT_TRUE(dynamic_cast<gc::BlockTracker*>(graph.get()));
}

// A graph that fails every batch with a remainder and tracks no blocks.
class RemainderGraph final : public gc::RefGraphBase {
 public:
  Error remainder;
  std::vector<gc::RefEdge> adds_seen;
  Error AddRef(const Context&, const std::string&, const std::string&) override { return {}; }
  Error ApplyRefBatch(const Context&, std::span<const gc::RefEdge> adds,
                      std::span<const gc::RefEdge>) override {
    adds_seen.assign(adds.begin(), adds.end());
    return remainder;
  }
  Error Close() override { return {}; }
  Result<std::vector<std::string>> GetIncomingRefs(const Context&, const std::string&) override {
    return std::vector<std::string>{};
  }
  Result<std::vector<std::string>> GetOutgoingRefs(const Context&, const std::string&) override {
    return std::vector<std::string>{};
  }
  Result<std::vector<std::string>> GetUnreferencedNodes(const Context&) override {
    return std::vector<std::string>{};
  }
  Result<bool> HasIncomingRefs(const Context&, const std::string&) override { return false; }
  Result<bool> HasIncomingRefsExcluding(const Context&, const std::string&,
                                        std::span<const std::string>) override {
    return false;
  }
  Result<std::vector<std::string>> RemoveNodeRefs(const Context&, const std::string&,
                                                  bool) override {
    return std::vector<std::string>{};
  }
  Error RemoveRef(const Context&, const std::string&, const std::string&) override { return {}; }
};

TEST(ScopedVolume, PartialBatchRemainderIsTheViews) {
  auto inner = std::make_shared<RemainderGraph>();
  auto graph = NewRefGraph(inner, "p/");
  const Context ctx = Background();
  const std::string blk = BlockNode("b");
  const Error cause = base::errors::New("disk full");
  inner->remainder = gc::NewBatchRemainderError(
      cause,
      {{"object:p/x", blk, false},
       {"object:q/x", blk, false},
       {"unreferenced", blk, true},
       {"gcroot", "bucket:p/b", false},
       {"gcroot", "bucket:q/b", false}},
      {{"bucket:p/b", "object:other/y", false}, {"bucket:p/b", "object:p/y", false}});

  std::vector<gc::RefEdge> adds = {{"object:x", blk, true}, {"unreferenced", blk, true}};
  Error err = graph->ApplyRefBatch(ctx, adds, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), inner->remainder.Message());
  EXPECT_TRUE(base::errors::Is(err, cause));
  // Unreferenced marks keep the caller's flag; other edges go in counted.
  EXPECT_EQ(inner->adds_seen,
            (std::vector<gc::RefEdge>{{"object:p/x", blk, false}, {"unreferenced", blk, true}}));

  gc::BatchRemainder rem = gc::RefBatchRemainder(err);
  ASSERT_TRUE(rem.ok);
  EXPECT_EQ(rem.adds, (std::vector<gc::RefEdge>{{"object:x", blk, false},
                                                {"unreferenced", blk, true},
                                                {"gcroot", "bucket:b", false}}));
  EXPECT_EQ(rem.removes, (std::vector<gc::RefEdge>{{"bucket:b", "object:y", false}}));

  // Without block tracking in the inner graph, tracking is refused.
  auto* tracker = dynamic_cast<gc::BlockTracker*>(graph.get());
  ASSERT_TRUE(tracker);
  ExpectRefused(tracker->TrackedBlocks(ctx, {}).error(), "track blocks");
}

// A watch whose events the test sends.
class FakeWatch final : public coord::Watch {
 public:
  base::chan::Chan<coord::Event> ch = base::chan::Chan<coord::Event>::Make();
  std::atomic<int> closes{0};
  Error Close() override {
    ++closes;
    ch.Close();
    return nullptr;
  }
  const base::chan::Chan<coord::Event>& Events() const override { return ch; }
};

// A memory volume with real write leases, recording the scopes it is asked about; its watch is a
// FakeWatch.
class CoordVolume final : public testing::MemVolume {
 public:
  coord::inmem::Coordinator leases;
  std::shared_ptr<FakeWatch> watch = std::make_shared<FakeWatch>();
  std::mutex mu;
  std::vector<coord::Scope> scopes;

  void Record(const coord::Scope& s) {
    std::lock_guard lk(mu);
    scopes.push_back(s);
  }
  Result<coord::Capability> Capability(const Context& ctx, const coord::Scope& s) override {
    Record(s);
    return leases.Capability(ctx, s);
  }
  Result<coord::Snapshot> Snapshot(const Context& ctx, const coord::Scope& s) override {
    Record(s);
    return leases.Snapshot(ctx, s);
  }
  Result<coord::LeasePtr> TryAcquireWriteLease(const Context& ctx, const coord::Scope& s) override {
    Record(s);
    return leases.TryAcquireWriteLease(ctx, s);
  }
  Result<coord::LeasePtr> WaitAcquireWriteLease(const Context& ctx,
                                                const coord::Scope& s) override {
    Record(s);
    return leases.WaitAcquireWriteLease(ctx, s);
  }
  Result<coord::WatchPtr> Watch(const Context&, const coord::Scope& s, uint64_t) override {
    Record(s);
    return coord::WatchPtr(watch);
  }
};

TEST(ScopedVolume, CoordinationScopesArePrefixed) {
  auto inner = std::make_shared<CoordVolume>();
  auto view = NewVolume(inner, "p/");
  const Context ctx = Background();

  coord::Scope scope{"vol", "os", "me", ""};
  auto cap = view->Capability(ctx, scope);
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap->object_store_id, "os");
  auto lease = view->TryAcquireWriteLease(ctx, scope);
  ASSERT_TRUE(lease && *lease);
  // The same scope of the whole volume is the one the view holds.
  coord::Scope inner_scope{"vol", "p/os", "other", ""};
  EXPECT_FALSE(*inner->leases.TryAcquireWriteLease(ctx, inner_scope));
  auto pub = (*lease)->Publish(ctx, coord::Event{.object_store_id = "os", .generation = 1});
  ASSERT_TRUE(pub) << pub.error().Message();
  EXPECT_EQ(pub->object_store_id, "os");
  EXPECT_EQ(inner->leases.Snapshot(ctx, inner_scope)->generation, pub->generation);
  EXPECT_EQ((*lease)->Refresh(ctx)->object_store_id, "os");
  auto snap = view->Snapshot(ctx, scope);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->object_store_id, "os");
  ASSERT_FALSE((*lease)->Release(ctx));

  auto keyed = view->WaitAcquireWriteLease(ctx, coord::Scope{"vol", "", "me", "k"});
  ASSERT_TRUE(keyed && *keyed);
  ASSERT_FALSE((*keyed)->Release(ctx));

  std::lock_guard lk(inner->mu);
  ASSERT_EQ(inner->scopes.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(inner->scopes[i].object_store_id, "p/os");
    EXPECT_EQ(inner->scopes[i].key, "");
    EXPECT_EQ(inner->scopes[i].volume_id, "vol");
    EXPECT_EQ(inner->scopes[i].participant_id, "me");
  }
  EXPECT_EQ(inner->scopes[3].object_store_id, "p/");
  EXPECT_EQ(inner->scopes[3].key, "p/k");
}

TEST(ScopedVolume, WatchDeliversOnlyTheOwnersEvents) {
  auto inner = std::make_shared<CoordVolume>();
  auto view = NewVolume(inner, "p/");
  const Context ctx = Background();
  auto w = view->Watch(ctx, coord::Scope{"vol", "", "me", ""}, 0);
  ASSERT_TRUE(w && *w);
  EXPECT_EQ(inner->scopes.at(0).object_store_id, "p/");

  for (const char* id : {"q/os", "p/os", "os", "p/", "pp/os"}) {
    inner->watch->ch.TrySend(coord::Event{.object_store_id = id});
  }
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    auto ev = (*w)->Events().Recv(ctx);
    ASSERT_TRUE(ev && *ev);
    got.push_back((*ev)->object_store_id);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"os", ""}));

  EXPECT_FALSE((*w)->Close());
  EXPECT_FALSE((*w)->Close());
  EXPECT_EQ(inner->watch->closes.load(), 1);
  // The view's channel ends once the forwarding has stopped.
  for (;;) {
    auto ev = (*w)->Events().Recv(ctx);
    ASSERT_TRUE(ev);
    if (!*ev) break;
  }
}

}  // namespace
}  // namespace db::volume::scoped
