#include "kiln/resource/state/state.h"

#include <gtest/gtest.h>

#include "base/task/task.h"
#include "bus/bus/inmem/inmem.h"
#include "bus/directive/controller/controller.h"
#include "db/kvtx/inmem/inmem.h"
#include "db/volume/controller/controller.h"
#include "db/volume/testing/testing.h"
#include "kiln/resource/client/client.h"
#include "kiln/resource/server/server.h"
#include "proto/testing/forms.h"
#include "rpc/vrpc/server.h"

namespace kiln::resource::state {
namespace {

using base::context::Background;
using proto::testing::Forms;
namespace rs = ::resource::state;

TEST(StateRecords, Forms) {
  rs::GetStateResponse fresh;
  fresh.state_json = "{}";
  proto::testing::ExpectForms(fresh, Forms{.hex = "0A 02 7B 7D",
                                           .json = R"({"stateJson":"{}"})",
                                           .text = R"(GetStateResponse {state_json: "{}"})"});
  rs::SetStateResponse set;
  set.seqno = 3;
  proto::testing::ExpectForms(set, Forms{.hex = "08 03", .json = R"({"seqno":"3"})"});
  rs::WatchStateResponse w;
  w.state_json = "x";
  w.seqno = 2;
  proto::testing::ExpectForms(w, Forms{.hex = "0A 01 78 10 02"});
  rs::WatchStateResponse from;
  ASSERT_FALSE(from.UnmarshalJSON(R"({"state_json":"x","seqno":2})"));
  EXPECT_TRUE(from.EqualVT(w));
  EXPECT_EQ(rs::GetStateResponse().UnmarshalVT(proto::testing::Bytes("10")).Message(),
            "unexpected EOF");
}

struct MemAtom {
  std::shared_ptr<db::kvtx::inmem::Store> kv = std::make_shared<db::kvtx::inmem::Store>();
  std::shared_ptr<ObjectStoreStateAtom> atom =
      std::make_shared<ObjectStoreStateAtom>("ui", kv, StateAtomKey("", "ui"));
};

TEST(StateAtom, DocumentsAndSequenceNumbers) {
  MemAtom m;
  auto got = m.atom->Get(Background()).value();
  EXPECT_EQ(got.doc, "{}");
  EXPECT_EQ(got.seqno, 0u);
  struct Step {
    const char* doc;
    uint64_t seqno;
  } steps[] = {{"", 1}, {"not json", 2}, {"not json", 3}, {R"({"a":1})", 4}};
  for (const Step& s : steps) {
    EXPECT_EQ(m.atom->Set(Background(), s.doc).value(), s.seqno);
    auto now = m.atom->Get(Background()).value();
    EXPECT_EQ(now.doc, s.doc);
    EXPECT_EQ(now.seqno, s.seqno);
  }
  auto [ended, cancel] = base::context::WithCancel(Background());
  cancel();
  EXPECT_EQ(m.atom->WaitSeqno(ended, 4).value(), 4u);
  EXPECT_EQ(m.atom->WaitSeqno(ended, 0).value(), 4u);
  EXPECT_EQ(m.atom->WaitSeqno(ended, 5).error(), base::context::Canceled());
}

TEST(StateAtom, KeysKeepPluginsApart) {
  EXPECT_EQ(StateAtomKey("", "ui-state"), "state/ui-state");
  EXPECT_EQ(StateAtomKey("", "a/b"), "state/a/b");
  EXPECT_EQ(StateAtomKey("", ""), "state/");
  EXPECT_EQ(StateAtomKey("alpha", "ui-state"), "p/alpha/state/ui-state");
  // One object store, two plugins naming the same store id: two documents.
  auto kv = std::make_shared<db::kvtx::inmem::Store>();
  ObjectStoreStateAtom a("ui", kv, StateAtomKey("alpha", "ui"));
  ObjectStoreStateAtom b("ui", kv, StateAtomKey("beta", "ui"));
  ASSERT_TRUE(a.Set(Background(), "alpha's"));
  EXPECT_EQ(b.Get(Background()).value().doc, "{}");
}

// The atom served as the root resource of a resource server; one client watches while another
// sets.
TEST(StateAtomResource, WatchedWhileAnotherClientSets) {
  MemAtom m;
  auto res = NewStateAtomResource(m.atom, StateAtomOptions{.max_state_size = 16});
  auto srv = server::NewResourceServer(res->GetMux());
  auto mux = rpc::vrpc::NewMux();
  ASSERT_FALSE(srv->Register(*mux));
  auto stub = ::resource::NewVRPCResourceServiceClient(
      rpc::vrpc::NewClient(rpc::vrpc::NewServerPipe(rpc::vrpc::NewServer(mux))));
  auto watcher = client::NewClient(Background(), stub).value();
  auto setter = client::NewClient(Background(), stub).value();
  auto watch_root = watcher->AccessRootResource();
  auto set_root = setter->AccessRootResource();
  auto watch_atom = rs::NewVRPCStateAtomResourceServiceClient(watch_root->GetClient().value());
  auto set_atom = rs::NewVRPCStateAtomResourceServiceClient(set_root->GetClient().value());

  auto [ctx, cancel] = base::context::WithCancel(Background());
  auto strm = watch_atom->WatchState(ctx, rs::WatchStateRequest()).value();
  auto first = strm->Recv().value();
  EXPECT_EQ(first.state_json, "{}");
  EXPECT_EQ(first.seqno, 0u);
  for (const char* doc : {"one", "two", "three"}) {
    rs::SetStateRequest req;
    req.state_json = doc;
    ASSERT_TRUE(set_atom->SetState(Background(), req));
  }
  uint64_t last = 0;
  std::string doc;
  while (last < 3) {
    auto msg = strm->Recv().value();
    EXPECT_GT(msg.seqno, last);
    last = msg.seqno;
    doc = msg.state_json;
  }
  EXPECT_EQ(doc, "three");
  auto now = set_atom->GetState(Background(), rs::GetStateRequest()).value();
  EXPECT_EQ(now.seqno, 3u);

  rs::SetStateRequest big;
  big.state_json = std::string(17, 'x');
  auto refused = set_atom->SetState(Background(), big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "state document too large: 17 bytes, at most 16");
  cancel();
  watcher->Release();
  setter->Release();
  watcher->Done().Wait();
  setter->Done().Wait();
}

TEST(StateAtomManager, BuildsTheObjectStoreOnceThroughTheBus) {
  auto b =
      bus::bus::inmem::NewBusWithLogger(bus::directive::controller::NewController(Background()));
  auto vol = db::volume::testing::NewMemVolume();
  db::volume::controller::Config conf;
  conf.volume_id_alias.push_back("plugin-host");
  bus::controller::Info info;
  info.id = "test/volume/controller";
  info.version = "0.0.1";
  auto ctrl = db::volume::controller::NewController(
      base::log::Logger(), std::make_shared<const db::volume::controller::Config>(conf), *b, info,
      [vol](const Context&, const base::log::Logger&) {
        return Result<db::volume::VolumePtr>(vol);
      });
  auto rel = b->AddController(Background(), ctrl, nullptr);
  ASSERT_TRUE(rel);

  StateAtomManager alpha(b, "plugin-state-atoms", "plugin-host", "alpha");
  StateAtomManager beta(b, "plugin-state-atoms", "plugin-host", "beta");
  auto a1 = alpha.GetOrCreateStore(Background(), "ui-state").value();
  auto a2 = alpha.GetOrCreateStore(Background(), "ui-state").value();
  EXPECT_EQ(a1, a2);
  auto b1 = beta.GetOrCreateStore(Background(), "ui-state").value();
  ASSERT_TRUE(a1->Set(Background(), "from alpha"));
  EXPECT_EQ(b1->Get(Background()).value().doc, "{}");
  EXPECT_EQ(a2->Get(Background()).value().doc, "from alpha");
  alpha.Release();
  alpha.Release();
  beta.Release();
  (*rel)();
  (void)b->Close();
}

}  // namespace
}  // namespace kiln::resource::state
