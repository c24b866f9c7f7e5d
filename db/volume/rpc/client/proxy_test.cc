// A volume served through the server-side proxy volume and used through the client-side proxy
// volume, over an in-process pipe and a Unix-domain socket, for a memory and a disk volume.
#include "db/volume/rpc/client/proxy.h"

#include <gtest/gtest.h>

#include "db/block/blockref.h"
#include "db/coord/inmem/inmem.h"
#include "db/kvtx/rpc/rpctest/link.h"
#include "db/volume/q9db/q9db.h"
#include "db/volume/q9db/testutil.h"
#include "db/volume/rpc/server/proxy.h"
#include "db/volume/testing/testing.h"
#include "net/peer/peer.h"

namespace db::volume::rpc::client {
namespace {

using base::context::Background;
using kvtx::rpc::rpctest::Connect;
using kvtx::rpc::rpctest::Transport;

// A memory volume with an in-memory write-lease coordinator.
std::shared_ptr<testing::MemVolume> NewCoordinatedMemVolume() {
  testing::MemVolumeOptions opts;
  opts.coordinator = std::make_shared<coord::inmem::Coordinator>();
  return testing::NewMemVolume(std::move(opts));
}

enum class Vol { kMem, kDisk };
struct Param {
  Transport transport;
  Vol vol;
};

VolumePtr MakeVolume(Vol v) {
  if (v == Vol::kMem) return NewCoordinatedMemVolume();
  q9db::Config conf;
  conf.path = q9db::testutil::TempPath("volrpc");
  conf.reserve_bytes = 1;
  conf.volume_config.emplace().gc_interval_dur = "1h";
  auto vol = q9db::NewVolume(Background(), q9db::testutil::Quiet(), conf);
  EXPECT_TRUE(vol) << vol.error().Message();
  return vol ? VolumePtr(*vol) : nullptr;
}

// The local volume served on a mux, and the proxy volume of another process over a link.
struct Remote {
  VolumePtr local;
  std::shared_ptr<server::ProxyVolume> served;
  std::shared_ptr<::rpc::vrpc::Mux> mux = ::rpc::vrpc::NewMux();
  std::unique_ptr<kvtx::rpc::rpctest::Link> link;
  std::shared_ptr<ProxyVolume> proxy;

  Remote(Transport t, VolumePtr vol, server::ProxyVolumeOptions opts = {})
      : local(std::move(vol)) {
    served = server::NewProxyVolume(Background(), local, opts);
    EXPECT_FALSE(server::RegisterProxyVolumeWithPrefix(*mux, served, ""));
    link = Connect(t, mux);
    auto info = NewVolumeInfo(Background(), nullptr, *local).value();
    proxy = NewProxyVolume(&info, NewServiceClients(link->client)).value();
  }
  ~Remote() {
    link.reset();
    if (local) local->Delete();
  }
};

class VolumeRpc : public ::testing::TestWithParam<Param> {};
INSTANTIATE_TEST_SUITE_P(
    Served, VolumeRpc,
    ::testing::Values(Param{Transport::kPipe, Vol::kMem}, Param{Transport::kUnix, Vol::kMem},
                      Param{Transport::kPipe, Vol::kDisk}, Param{Transport::kUnix, Vol::kDisk}),
    [](const auto& info) {
      return kvtx::rpc::rpctest::TransportName(info.param.transport) +
             (info.param.vol == Vol::kMem ? "Mem" : "Disk");
    });

TEST_P(VolumeRpc, IdentityBlocksObjectStoresAndStats) {
  Remote r(GetParam().transport, MakeVolume(GetParam().vol));
  const auto ctx = Background();
  EXPECT_EQ(r.proxy->GetID(), r.local->GetID());
  EXPECT_EQ(r.proxy->GetPeerID(), r.local->GetPeerID());
  EXPECT_NE(r.proxy->GetHashType(), net::hash::HashType_UNKNOWN);
  auto fresh = net::peer::NewPeer(nullptr).value()->GetPrivKey(ctx).value();
  EXPECT_EQ(r.proxy->StorePeerPriv(ctx, *fresh), ErrStorePeerPriv());

  block::PutOpts known;
  known.refs_known = true;
  auto put_r = r.proxy->PutBlock(ctx, "hello", &known);
  ASSERT_TRUE(put_r) << put_r.error().Message();
  auto put = *put_r;
  EXPECT_EQ(r.local->GetBlock(ctx, put.ref).value(), std::optional<std::string>("hello"));
  EXPECT_EQ(r.proxy->GetBlock(ctx, put.ref).value(), std::optional<std::string>("hello"));
  auto stat = r.proxy->StatBlock(ctx, put.ref).value();
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->Size, -1);
  auto other = block::BuildBlockRef("absent", nullptr).value();
  EXPECT_EQ(r.proxy->GetBlock(ctx, other).value(), std::nullopt);
  auto op = r.proxy->BeginReadOperation(ctx).value();
  EXPECT_EQ(op.store->GetBlock(ctx, put.ref).value(), std::optional<std::string>("hello"));

  auto os = r.proxy->AccessObjectStore(ctx, "store", nullptr).value();
  auto tx = os.store->NewTransaction(ctx, true).value();
  ASSERT_FALSE(tx->Set(ctx, "k", "v"));
  ASSERT_FALSE(tx->Commit(ctx));
  auto local = r.local->AccessObjectStore(ctx, "store", nullptr).value();
  auto ltx = local.store->NewTransaction(ctx, false).value();
  EXPECT_EQ(ltx->Get(ctx, "k").value(), std::optional<std::string>("v"));
  ltx->Discard();
  local.release();

  EXPECT_TRUE(r.proxy->GetStorageStats(ctx));
}

// The serving side may lie about a block: what it sends is checked against the reference.
class LyingBlockStore final : public ::block::rpc::VRPCBlockStoreServer {
 public:
#define UNUSED_UNARY(M)                                                                    \
  Result<::block::rpc::M##Response> M(const Context&, const ::block::rpc::M##Request&) override { \
    return base::errors::Fail(base::errors::New("unused"));                                 \
  }
  UNUSED_UNARY(GetBlockExists)
  UNUSED_UNARY(GetBlockExistsBatch)
  UNUSED_UNARY(GetHashType)
  UNUSED_UNARY(GetSupportedFeatures)
  UNUSED_UNARY(PutBlock)
  UNUSED_UNARY(PutBlockBatch)
  UNUSED_UNARY(RmBlock)
  UNUSED_UNARY(StatBlock)
  UNUSED_UNARY(Sync)
#undef UNUSED_UNARY
  Result<::block::rpc::GetBlockResponse> GetBlock(const Context&,
                                                  const ::block::rpc::GetBlockRequest&) override {
    ::block::rpc::GetBlockResponse r;
    r.data = "forged";
    r.exists = true;
    return r;
  }
};

TEST(VolumeRpcTrust, ForgedBlocksAreRefused) {
  Remote r(Transport::kUnix, NewCoordinatedMemVolume());
  ASSERT_FALSE(r.mux->Register(::block::rpc::NewVRPCBlockStoreHandler(
      std::make_shared<LyingBlockStore>(), "")));
  auto ref = block::BuildBlockRef("genuine", nullptr).value();
  auto got = r.proxy->GetBlock(Background(), ref);
  ASSERT_FALSE(got);
  auto stored = r.proxy->GetStoredBlock(Background(), ref);
  EXPECT_FALSE(stored);
}

TEST(VolumeRpcTrust, ThePrivateKeyIsServedOnlyWhenExposed) {
  for (bool expose : {false, true}) {
    SCOPED_TRACE(expose ? "exposed" : "default");
    auto local = NewCoordinatedMemVolume();
    server::ProxyVolumeOptions opts;
    opts.expose_private_key = expose;
    Remote r(Transport::kUnix, local, opts);
    EXPECT_TRUE(r.proxy->GetPeer(Background(), false));
    auto calls = local->get_peer_calls.load();
    auto with_key = r.proxy->GetPeer(Background(), true);
    if (!expose) {
      ASSERT_FALSE(with_key);
      EXPECT_EQ(with_key.error().Message(), net::peer::ErrNoPrivKey.Message());
      // The volume was not even asked.
      EXPECT_EQ(local->get_peer_calls.load(), calls);
      EXPECT_FALSE(r.proxy->LoadPeerPriv(Background()));
    } else {
      ASSERT_TRUE(with_key) << with_key.error().Message();
      EXPECT_EQ((*with_key)->GetPeerID(), local->GetPeerID());
      EXPECT_TRUE((*with_key)->GetPrivKey(Background()));
    }
  }
}

TEST_P(VolumeRpc, WriteLeasesHeldReleasedAndRefused) {
  Remote r(GetParam().transport, MakeVolume(GetParam().vol));
  const auto ctx = Background();
  coord::Scope scope{"ignored", "os", "writer", ""};
  auto cap = r.proxy->Capability(ctx, scope).value();
  ASSERT_TRUE(cap.supported);
  EXPECT_EQ(cap.backend, "rpc");
  EXPECT_TRUE(cap.detects_loss);
  EXPECT_EQ(cap.volume_id, r.local->GetID());

  auto lease = r.proxy->TryAcquireWriteLease(ctx, scope).value();
  ASSERT_TRUE(lease);
  // The served volume's own writers name its id in the scope.
  coord::Scope rival = scope;
  rival.volume_id = r.local->GetID();
  rival.participant_id = "rival";
  EXPECT_EQ(r.proxy->TryAcquireWriteLease(ctx, rival).value(), nullptr);
  EXPECT_EQ(r.local->TryAcquireWriteLease(ctx, rival).value(), nullptr);
  EXPECT_TRUE(lease->Refresh(ctx));
  coord::Event ev;
  ev.key_prefix_changed = "p/";
  auto snap = lease->Publish(ctx, ev).value();
  EXPECT_GT(snap.generation, 0u);
  EXPECT_EQ(r.served->Leases().Size(), 1u);

  ASSERT_FALSE(lease->Release(ctx));
  EXPECT_TRUE(lease->Done().Closed());
  EXPECT_FALSE(lease->Err());
  EXPECT_FALSE(lease->Release(ctx));
  EXPECT_EQ(lease->Refresh(ctx).error(), coord::ErrLeaseReleased());
  // Given back on the serving side: the volume's own writers get it.
  auto local_lease = r.local->WaitAcquireWriteLease(ctx, rival).value();
  ASSERT_TRUE(local_lease);
  ASSERT_FALSE(local_lease->Release(ctx));
}

// A lease lives as long as its acquiring stream: a dropped connection loses it on the holder's
// side and gives it back on the serving side.
TEST(VolumeRpcLeases, ALeaseIsLostWithItsStream) {
  Remote r(Transport::kUnix, NewCoordinatedMemVolume());
  const auto ctx = Background();
  coord::Scope scope{"", "os", "writer", ""};
  auto lease = r.proxy->WaitAcquireWriteLease(ctx, scope).value();
  ASSERT_TRUE(lease);
  r.link->Drop();
  lease->Done().Wait();
  EXPECT_TRUE(lease->Err());
  EXPECT_FALSE(lease->Release(ctx));
  scope.volume_id = r.local->GetID();
  auto again = r.local->WaitAcquireWriteLease(ctx, scope).value();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Release(ctx));
}

TEST(VolumeRpcLeases, WatchesDeliverEventsInOrder) {
  Remote r(Transport::kPipe, NewCoordinatedMemVolume());
  const auto ctx = Background();
  coord::Scope scope{"", "os", "w", ""};
  auto watch = r.proxy->Watch(ctx, scope, 0).value();
  scope.volume_id = r.local->GetID();
  auto lease = r.local->TryAcquireWriteLease(ctx, scope).value();
  ASSERT_TRUE(lease);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(lease->Publish(ctx, coord::Event()));
  uint64_t last = 0;
  for (int i = 0; i < 3; ++i) {
    auto ev = watch->Events().Recv(ctx).value();
    ASSERT_TRUE(ev);
    EXPECT_GT(ev->generation, last);
    last = ev->generation;
  }
  EXPECT_FALSE(watch->Close());
  EXPECT_FALSE(watch->Close());
  ASSERT_FALSE(lease->Release(ctx));
  // An unsupported coordinator that names its backend keeps the name.
  Remote plain(Transport::kPipe, testing::NewMemVolume());
  auto cap = plain.proxy->Capability(ctx, scope).value();
  EXPECT_FALSE(cap.supported);
  EXPECT_EQ(cap.backend, "unsupported");
}

TEST(VolumeRpcLeases, CoordinatorErrorsKeepTheirIdentity) {
  EXPECT_EQ(NormalizeCoordError(base::errors::New("coord: stale generation")),
            coord::ErrStaleGeneration());
  Error longer = base::errors::New("x: coord: stale generation");
  EXPECT_EQ(NormalizeCoordError(longer), longer);
  EXPECT_FALSE(NormalizeCoordError(nullptr));
}

}  // namespace
}  // namespace db::volume::rpc::client
