#include "net/peer/controller/controller.h"

#include <gtest/gtest.h>

#include "bus/bus/inmem/inmem.h"
#include "bus/directive/controller/controller.h"
#include "net/peer/getpeer.h"
#include "net/testing/keys.h"

namespace net::peer::controller {
namespace {

using base::context::Background;

PeerPtr LocalPeer(uint8_t n) { return *NewPeer(net::testing::NumberedKey(n).priv); }

struct TestBus {
  bus::bus::BusPtr b;
  TestBus() {
    auto dc = bus::directive::controller::NewController(Background());
    b = bus::bus::inmem::NewBusWithLogger(dc);
  }
  ~TestBus() { (void)b->Close(); }
  void Add(const PeerPtr& p) {
    auto added = b->AddController(Background(), NewController(base::log::Logger(), p), nullptr);
    ASSERT_TRUE(added) << added.error().Message();
  }
};

TEST(PeerController, Identity) {
  PeerPtr p = LocalPeer(1);
  auto ctrl = NewController(base::log::Logger(), p);
  auto info = ctrl->GetControllerInfo();
  EXPECT_EQ(info.id, "skyrail/peer");
  EXPECT_EQ(info.version, "0.0.1");
  EXPECT_EQ(info.description, "peer controller " + p->GetPeerID().String());
  EXPECT_EQ(ctrl->GetPeerID(), p->GetPeerID());
  EXPECT_TRUE(ctrl->GetPubKey()->Equals(*p->GetPubKey()));
  EXPECT_TRUE(ctrl->GetPrivKey(Background()));
  EXPECT_FALSE(ctrl->Execute(Background()));
  EXPECT_FALSE(ctrl->Close());
}

TEST(GetPeer, DirectiveShape) {
  ID a = LocalPeer(1)->GetPeerID(), b = LocalPeer(2)->GetPeerID();
  GetPeerPtr any = NewGetPeer(ID()), for_a = NewGetPeer(a);
  EXPECT_EQ(for_a->GetName(), "GetPeer");
  EXPECT_FALSE(any->Validate());
  auto opts = for_a->GetValueOptions();
  EXPECT_EQ(opts.MaxValueCount, 0);
  EXPECT_FALSE(opts.MaxValueHardCap);
  EXPECT_EQ(opts.UnrefDisposeDur.count(), 0);
  EXPECT_TRUE(for_a->IsEquivalent(*NewGetPeer(a)));
  EXPECT_FALSE(for_a->IsEquivalent(*NewGetPeer(b)));
  EXPECT_FALSE(for_a->IsEquivalent(*any));
  EXPECT_FALSE(for_a->Superceeds(*NewGetPeer(a)));
  EXPECT_TRUE(any->GetDebugVals().empty());
  EXPECT_EQ(for_a->GetDebugVals().at("peer-id"), std::vector<std::string>{a.String()});

  PeerPtr pa = LocalPeer(1);
  EXPECT_NE(NewGetPeerResolver(any, pa), nullptr);
  EXPECT_NE(NewGetPeerResolver(for_a, pa), nullptr);
  EXPECT_EQ(NewGetPeerResolver(NewGetPeer(b), pa), nullptr);
}

TEST(GetPeer, AnsweredOnABus) {
  TestBus tb;
  PeerPtr a = LocalPeer(1), b = LocalPeer(2);
  tb.Add(a);
  for (const ID& want : {ID(), a->GetPeerID()}) {
    auto got = GetPeerWithID(Background(), *tb.b, want, false, nullptr);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_NE(got->peer, nullptr);
    EXPECT_EQ(got->peer->GetPeerID(), a->GetPeerID());
    EXPECT_TRUE(got->peer->GetPrivKey(Background()));
    got->reference->Release();
  }
  // Nobody has b: with the flag, no peer and no error once the directive is idle.
  auto none = GetPeerWithID(Background(), *tb.b, b->GetPeerID(), true, nullptr);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(none->peer, nullptr);

  // Equal constraints share one instance; different ones do not.
  auto first = tb.b->AddDirective(Background(), NewGetPeer(a->GetPeerID()), nullptr);
  auto second = tb.b->AddDirective(Background(), NewGetPeer(a->GetPeerID()), nullptr);
  auto other = tb.b->AddDirective(Background(), NewGetPeer(b->GetPeerID()), nullptr);
  ASSERT_TRUE(first && second && other);
  EXPECT_EQ(first->instance, second->instance);
  EXPECT_NE(first->instance, other->instance);
  for (auto* r : {&*first, &*second, &*other}) r->reference->Release();
}

TEST(GetPeer, BusWithoutPeers) {
  TestBus tb;
  auto none = GetPeerWithID(Background(), *tb.b, ID(), true, nullptr);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(none->peer, nullptr);

  // Without the flag the wait ends only with the context.
  auto [ctx, cancel] = base::context::WithCancel(Background());
  cancel();
  auto canceled = GetPeerWithID(ctx, *tb.b, ID(), false, nullptr);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(base::errors::Is(canceled.error(), base::context::Canceled()));
}

}  // namespace
}  // namespace net::peer::controller
