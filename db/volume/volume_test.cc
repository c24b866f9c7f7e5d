#include "db/volume/volume.h"

#include <gtest/gtest.h>

#include "bus/bus/inmem/inmem.h"
#include "bus/directive/controller/controller.h"
#include "db/volume/blockstore.h"
#include "db/volume/testing/testing.h"
#include "net/keypem/keypem.h"
#include "net/testing/keys.h"
#include "util/base58/base58.h"

namespace db::volume {
namespace {

using base::context::Background;
using testing::MemVolume;
using testing::NewMemVolume;

net::peer::ID PeerOf(const net::crypto::KeyPair& k) { return *net::peer::IDFromPublicKey(*k.pub); }

std::string Pem(const net::crypto::KeyPair& k) { return *net::keypem::MarshalPubKeyPem(*k.pub); }

// --- records --------------------------------------------------------------------------------

TEST(VolumeRecords, Forms) {
  VolumeHealth h;
  h.sizes_known = true;
  EXPECT_EQ(h.MarshalVT(), std::string("\x38\x01", 2));
  for (const char* json : {R"({"gc_phase":"VOLUME_GC_PHASE_MARK"})", R"({"gcPhase":3})"}) {
    VolumeHealth got;
    ASSERT_EQ(got.UnmarshalJSON(json), nullptr) << json;
    EXPECT_EQ(got.gc_phase, VOLUME_GC_PHASE_MARK) << json;
  }
  VolumeHealth bad;
  Error bad_err = bad.UnmarshalJSON(R"({"writeState":"NOPE"})");
  EXPECT_NE(bad_err.Message().find("could not read VolumeWriteState enum: "), std::string::npos)
      << bad_err.Message();
  EXPECT_EQ(String(VolumeGCPhase(9)), "9");
  EXPECT_EQ(String(VOLUME_WRITE_STATE_RESERVE), "VOLUME_WRITE_STATE_RESERVE");
  EXPECT_EQ(ResolveHashType(static_cast<const VolumeInfo*>(nullptr)), net::hash::HashType_SHA256);
}

TEST(VolumeRecords, ValidateAndParsePeer) {
  auto a = net::testing::NumberedKey(1), b = net::testing::NumberedKey(2);
  struct Case {
    const char* name;
    std::string peer_id, peer_pub;
    int hash_type;
    std::string err;  // prefix; empty: valid
    net::peer::ID peer;
  } cases[] = {
      {"empty id", "", Pem(a), 0, "peer id cannot be empty", {}},
      {"id only", PeerOf(a).String(), "", 0, "", PeerOf(a)},
      {"pub of another peer", PeerOf(a).String(), "  " + Pem(b) + "\n", 1, "", PeerOf(b)},
      {"base58 pub", PeerOf(a).String(),
       util::base58::Encode(*net::crypto::MarshalPublicKey(*b.pub)), 0, "", PeerOf(b)},
      {"bad pub", PeerOf(a).String(), "0OIl", 0, "public key must be valid b58", {}},
      {"bad id", "0OIl", "", 0, "failed to parse peer ID", {}},
      {"unknown hash type", PeerOf(a).String(), "", 9, "hash type unknown: 9", {}},
  };
  for (const auto& c : cases) {
    VolumeInfo info;
    info.peer_id = c.peer_id;
    info.peer_pub = c.peer_pub;
    info.hash_type = net::hash::HashType(c.hash_type);
    Error err = Validate(&info);
    if (!c.err.empty()) {
      EXPECT_EQ(err.Message().rfind(c.err, 0), 0u) << c.name << ": " << err.Message();
      continue;
    }
    EXPECT_EQ(err, nullptr) << c.name << ": " << err.Message();
    auto peer = ParseToPeer(&info);
    ASSERT_TRUE(peer) << c.name;
    EXPECT_EQ((*peer)->GetPeerID(), c.peer) << c.name;
  }
  EXPECT_EQ(ParseToPeer(nullptr).error().Message(),
            "one of priv_key, pub_key, peer_id must be set");
}

TEST(VolumeRecords, NewVolumeInfo) {
  auto key = net::testing::NumberedKey(3);
  auto vol = NewMemVolume({.id_prefix = "mirel/volume/q9db", .priv = key.priv});
  EXPECT_EQ(vol->GetID(), "mirel/volume/q9db/" + PeerOf(key).String());
  EXPECT_EQ(NewVolumeID("", PeerOf(key)), "/" + PeerOf(key).String());

  bus::controller::Info ci;
  ci.id = "ctrl";
  ci.version = "1.2.3";
  ci.description = "d";
  auto info = NewVolumeInfo(Background(), &ci, *vol);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->volume_id, vol->GetID());
  EXPECT_EQ(info->peer_id, PeerOf(key).String());
  EXPECT_EQ(info->peer_pub, Pem(key));
  EXPECT_EQ(info->hash_type, net::hash::HashType_SHA256);  // the volume's 0 is recorded as SHA-256
  EXPECT_TRUE(info->controller_info.value_or_default().EqualVT(ci));
  EXPECT_EQ(Validate(&*info), nullptr);
  auto bare = NewVolumeInfo(Background(), nullptr, *vol);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->controller_info);
}

// --- errors and the health registry ---------------------------------------------------------

TEST(Volume, PermanentErrors) {
  EXPECT_EQ(Permanent(nullptr), nullptr);
  Error cause = base::errors::New("format too new");
  Error p = Permanent(cause);
  EXPECT_EQ(p.Message(), "format too new");
  EXPECT_TRUE(base::errors::Is(p, cause));
  EXPECT_TRUE(IsPermanent(base::errors::Wrap(p, "open")));
  EXPECT_FALSE(IsPermanent(cause));
}

struct FakeHealth : HealthWatcher {
  std::pair<VolumeHealth, base::wait::WaitCh> GetHealthSnapshotWithWait() override {
    return {VolumeHealth(), base::wait::WaitCh::Make()};
  }
};

TEST(Volume, HealthRegistryCounts) {
  FakeHealth w;
  auto r1 = RegisterHealth(&w);
  auto r2 = RegisterHealth(&w);
  EXPECT_EQ(HealthRegistrations(&w), 2);
  r1();
  r1();  // a second call of one release takes nothing more off
  EXPECT_EQ(HealthRegistrations(&w), 1);
  r2();
  EXPECT_EQ(HealthRegistrations(&w), 0);
}

// --- matching and directives ----------------------------------------------------------------

TEST(Volume, LookupMatching) {
  auto a = net::testing::NumberedKey(4), b = net::testing::NumberedKey(5);
  auto vol = NewMemVolume({.priv = a.priv});
  std::vector<std::string> aliases = {"alias"};
  struct Case {
    std::string id;
    net::peer::ID peer;
    bool match;
  } cases[] = {
      {"", {}, true},
      {"", PeerOf(a), true},
      {"", PeerOf(b), false},
      {"alias", {}, true},
      {"alias", PeerOf(b), false},
      {vol->GetID(), {}, true},
      {"Alias", {}, false},
      {vol->GetID().substr(0, 5), {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckLookupMatchesVolume(*NewLookupVolume(c.id, c.peer), *vol, aliases), c.match)
        << c.id << " " << c.peer.String();
  }
  EXPECT_TRUE(CheckLookupBlockStoreMatchesVolume(*block::store::NewLookupBlockStore(""), *vol, {}));
  EXPECT_TRUE(CheckLookupBlockStoreMatchesVolume(*block::store::NewLookupBlockStore("alias"), *vol,
                                                 aliases));
  EXPECT_FALSE(
      CheckLookupBlockStoreMatchesVolume(*block::store::NewLookupBlockStore("x"), *vol, aliases));

  // The same id with another constraint is a separate instance.
  auto l1 = NewLookupVolume("alias", PeerOf(a));
  EXPECT_TRUE(l1->IsEquivalent(*NewLookupVolume("alias", PeerOf(a))));
  EXPECT_FALSE(l1->IsEquivalent(*NewLookupVolume("alias", PeerOf(b))));
  EXPECT_FALSE(l1->IsEquivalent(*NewBuildObjectStoreAPI("alias", "")));
  EXPECT_EQ(l1->GetDebugVals(), (bus::directive::DebugValues{{"peer-id", {PeerOf(a).String()}},
                                                             {"volume-id", {"alias"}}}));
  EXPECT_TRUE(NewLookupVolume("", {})->GetDebugVals().empty());

  auto os = NewBuildObjectStoreAPI("store", "");
  EXPECT_EQ(os->Validate(), nullptr);
  EXPECT_EQ(NewBuildObjectStoreAPI("", "v")->Validate(), ErrObjectStoreIDEmpty);
  EXPECT_EQ(os->GetValueOptions().UnrefDisposeDur, std::chrono::milliseconds(500));
  EXPECT_TRUE(os->GetValueOptions().UnrefDisposeEmptyImmediate);
  EXPECT_EQ(os->GetDebugVals(),
            (bus::directive::DebugValues{{"store-id", {"store"}}, {"volume-id", {""}}}));
  EXPECT_FALSE(os->IsEquivalent(*NewBuildObjectStoreAPI("store", "v")));
}

TEST(Volume, ExLookupOnAnIdleBus) {
  auto b =
      bus::bus::inmem::NewBusWithLogger(bus::directive::controller::NewController(Background()));
  auto got = ExLookupVolume(Background(), *b, "", {}, true);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->volume, nullptr);

  // Waiting without the idle flag ends with the context, as a cancellation also after a deadline.
  auto [ctx, cancel] = base::context::WithTimeout(Background(), std::chrono::milliseconds(1));
  auto waited = ExBuildObjectStoreAPI(ctx, *b, false, "s", "", nullptr);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), base::context::Canceled());
  cancel();
  (void)b->Close();
}

// --- the block-store overlay ----------------------------------------------------------------

// A block store whose writes and syncs can be made to fail and which counts its syncs.
class FlakyStore final : public block::StoreOps {
 public:
  block::MemStore mem{net::hash::HashType_BLAKE3};
  Error put_err, sync_err;
  bool durable = true;
  int syncs = 0;

  Result<std::optional<std::string>> GetBlock(const Context& c, const block::BlockRef& r) override {
    return mem.GetBlock(c, r);
  }
  Result<bool> GetBlockExists(const Context& c, const block::BlockRef& r) override {
    return mem.GetBlockExists(c, r);
  }
  net::hash::HashType GetHashType() const override { return net::hash::HashType_BLAKE3; }
  Result<block::PutResult> PutBlock(const Context& c, std::string_view d,
                                    const block::PutOpts* o) override {
    if (put_err) return base::errors::Fail(put_err);
    EXPECT_FALSE(o && o->sync);
    return mem.PutBlock(c, d, o);
  }
  Error RmBlock(const Context& c, const block::BlockRef& r) override { return mem.RmBlock(c, r); }
  Result<std::optional<block::BlockStat>> StatBlock(const Context& c,
                                                    const block::BlockRef& r) override {
    return mem.StatBlock(c, r);
  }
  Result<bool> Sync(const Context&) override {
    ++syncs;
    if (sync_err) return base::errors::Fail(sync_err);
    return durable;
  }
};

TEST(VolumeBlockStore, BlocksGoToTheStoreAndTheRestToTheVolume) {
  auto vol = NewMemVolume();
  auto st = std::make_shared<FlakyStore>();
  auto w = NewVolumeBlockStore(vol, st);
  auto ctx = Background();

  auto put = w->PutBlock(ctx, "only in the store", nullptr);
  ASSERT_TRUE(put);
  EXPECT_TRUE(*w->GetBlock(ctx, put->ref));
  EXPECT_FALSE(*vol->GetBlockExists(ctx, put->ref));
  EXPECT_FALSE(*w->GetStoredBlock(ctx, put->ref));  // stored-block reads are the volume's
  EXPECT_EQ(w->GetHashType(), net::hash::HashType_BLAKE3);
  EXPECT_EQ(w->GetID(), vol->GetID());
  EXPECT_EQ(w->GetPeerID(), vol->GetPeerID());
  EXPECT_EQ(w->GetRefGraph(), vol->GetRefGraph());
  ASSERT_TRUE(w->ApplyBucketConfig(ctx, *bucket::NewConfig("b", 1, nullptr)));
  EXPECT_EQ(w->ListBucketInfo(ctx, nullptr)->size(), 1u);
  auto parts = w->GetStoreParts();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].Label, "volume");
  EXPECT_EQ(parts[1].Label, "blocks");
  // The store has no deferred flushing: nothing happens.
  w->BeginDeferFlush();
  EXPECT_EQ(w->EndDeferFlush(ctx), nullptr);
  // None of the volume's optional capabilities shows through.
  EXPECT_EQ(dynamic_cast<HealthWatcher*>(static_cast<Volume*>(w.get())), nullptr);
}

TEST(VolumeBlockStore, SyncNeedsBothParts) {
  auto ctx = Background();
  Error boom = base::errors::New("boom");
  struct Case {
    bool store_durable, vol_durable;
    bool store_fails, vol_fails;
    bool want;
    Error want_err;
  } cases[] = {
      {true, true, false, false, true, nullptr},   {false, true, false, false, false, nullptr},
      {true, false, false, false, false, nullptr}, {true, true, true, false, false, boom},
      {true, true, false, true, false, boom},
  };
  for (const auto& c : cases) {
    auto vol = NewMemVolume();
    vol->sync_durable = c.vol_durable;
    if (c.vol_fails) vol->sync_err = boom;
    auto st = std::make_shared<FlakyStore>();
    st->durable = c.store_durable;
    if (c.store_fails) st->sync_err = boom;
    auto got = NewVolumeBlockStore(vol, st)->Sync(ctx);
    if (c.want_err) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), boom);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(VolumeBlockStore, PutWithSync) {
  auto ctx = Background();
  block::PutOpts sync;
  sync.sync = true;
  Error boom = base::errors::New("boom");

  // A failing store put syncs nothing.
  auto st = std::make_shared<FlakyStore>();
  st->put_err = boom;
  auto w = NewVolumeBlockStore(NewMemVolume(), st);
  auto put = w->PutBlock(ctx, "x", &sync);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error(), boom);
  EXPECT_EQ(st->syncs, 0);

  // A failing volume sync fails the put after the block was written.
  st = std::make_shared<FlakyStore>();
  auto vol = NewMemVolume();
  vol->sync_err = boom;
  w = NewVolumeBlockStore(vol, st);
  put = w->PutBlock(ctx, "y", &sync);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error(), boom);
  EXPECT_EQ(st->syncs, 1);
  block::BlockRef ref = *block::PrepareBlockPut("y", nullptr, net::hash::HashType_BLAKE3);
  EXPECT_TRUE(*st->GetBlockExists(ctx, ref));

  // Without sync the store is not synced.
  vol->sync_err = nullptr;
  ASSERT_TRUE(w->PutBlock(ctx, "z", nullptr));
  EXPECT_EQ(st->syncs, 1);
}

}  // namespace
}  // namespace db::volume
