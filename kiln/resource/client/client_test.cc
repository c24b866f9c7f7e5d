// The resource server and client together, over an in-process pipe and over a Unix socket.
#include "kiln/resource/client/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <random>

#include "base/task/task.h"
#include "kiln/resource/server/server.h"
#include "platform/sock/sock.h"
#include "rpc/vrpc/echo_server.h"
#include "rpc/vrpc/server.h"

namespace kiln::resource::client {
namespace {

using base::context::Background;
using rpc::vrpc::test::EchoMsg;
using rpc::vrpc::test::Msg;
namespace rr = ::resource;
namespace vt = rpc::vrpc::test;

// Released ids, in release order.
// Release functions run after the server's lock, so a test waits for them here.
struct ReleaseLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint32_t> ids;
  std::map<uint32_t, int> counts;
  void Add(uint32_t id) {
    std::lock_guard lock(mu);
    ids.push_back(id);
    ++counts[id];
    cv.notify_all();
  }
  // Waits until n releases ran; the ids, in order.
  std::vector<uint32_t> WaitIds(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ids.size() >= n; });
    return ids;
  }
  std::vector<uint32_t> Ids() {
    std::lock_guard lock(mu);
    return ids;
  }
};

std::shared_ptr<rpc::vrpc::Invoker> NewFactoryResource(std::shared_ptr<ReleaseLog> log);

// A resource whose Echo makes children ("make"), makes one and fails ("make-unsent"), calls a
// resource the client attached ("call:<id>:<text>") or echoes.
class FactoryResource final : public vt::VRPCEchoerServer {
 public:
  explicit FactoryResource(std::shared_ptr<ReleaseLog> log) : log_(std::move(log)) {}
  Result<EchoMsg> Echo(const Context& ctx, const EchoMsg& in) override {
    if (in.body == "make" || in.body == "make-unsent") {
      auto slot = std::make_shared<std::atomic<uint32_t>>(0);
      auto log = log_;
      Result<uint32_t> id = ConstructChildResource(ctx, [&](const Context&) {
        return Result<ConstructedResource>(ConstructedResource{
            NewFactoryResource(log), nullptr, [slot, log] { log->Add(slot->load()); }});
      });
      if (!id) return base::errors::Fail(id.error());
      slot->store(*id);
      if (in.body == "make-unsent") return base::errors::Fail(base::errors::New("not sent"));
      return Msg(std::to_string(*id));
    }
    if (in.body.starts_with("call:")) {
      const size_t colon = in.body.find(':', 5);
      const uint32_t id = std::stoul(in.body.substr(5, colon - 5));
      auto rc = GetResourceClientContext(ctx);
      auto attached = rc->GetAttachedResource(id);
      if (!attached) return base::errors::Fail(attached.error());
      return vt::NewVRPCEchoerClient(*attached)->Echo(ctx, Msg(in.body.substr(colon + 1)));
    }
    return in;
  }
  Error EchoServerStream(const EchoMsg&,
                         const std::shared_ptr<vt::VRPCEchoer_EchoServerStreamStream>&) override {
    return nullptr;
  }
  Error EchoBidiStream(const std::shared_ptr<vt::VRPCEchoer_EchoBidiStreamStream>&) override {
    return nullptr;
  }

 private:
  std::shared_ptr<ReleaseLog> log_;
};

std::shared_ptr<rpc::vrpc::Invoker> NewFactoryResource(std::shared_ptr<ReleaseLog> log) {
  auto mux = rpc::vrpc::NewMux();
  mux->Register(std::make_shared<vt::VRPCEchoerHandler>(
      std::make_shared<FactoryResource>(std::move(log)), ""));
  return mux;
}

std::shared_ptr<rpc::vrpc::Invoker> PlainEcho() {
  auto mux = rpc::vrpc::NewMux();
  mux->Register(std::make_shared<vt::VRPCEchoerHandler>(std::make_shared<vt::EchoServer>(), ""));
  return mux;
}

enum class Link { kPipe, kUnixSocket };

// One resource server reached through one stream-RPC link.
struct Served {
  std::shared_ptr<ReleaseLog> log = std::make_shared<ReleaseLog>();
  std::shared_ptr<server::ResourceServer> srv;
  std::shared_ptr<rpc::vrpc::Client> cc;
  std::shared_ptr<rpc::vrpc::MuxedConn> mc_client, mc_server;
  base::wait::WaitCh accepted = base::wait::WaitCh::Make();

  explicit Served(Link link, server::ServerOptions opts = {}) {
    srv = server::NewResourceServer(NewFactoryResource(log), opts);
    auto mux = rpc::vrpc::NewMux();
    EXPECT_FALSE(srv->Register(*mux));
    auto rpc_server = rpc::vrpc::NewServer(mux);
    if (link == Link::kPipe) {
      cc = rpc::vrpc::NewClient(rpc::vrpc::NewServerPipe(rpc_server));
      accepted.Close();
      return;
    }
    auto pair = platform::sock::Pair().value();
    mc_client = rpc::vrpc::NewMuxedConn(std::move(pair.first), true).value();
    mc_server = rpc::vrpc::NewMuxedConn(std::move(pair.second), false).value();
    base::task::Start([rpc_server, mcs = mc_server, done = accepted] {
      rpc_server->AcceptMuxedConn(Background(), mcs);
      done.Close();
    });
    cc = rpc::vrpc::NewClientWithMuxedConn(mc_client);
  }
  ~Served() {
    if (mc_client) {
      mc_client->Close();
      mc_server->Close();
    }
    accepted.Wait();
  }
  std::shared_ptr<rr::VRPCResourceServiceClient> Stub() {
    return rr::NewVRPCResourceServiceClient(cc);
  }
  std::shared_ptr<Client> Connect() { return NewClient(Background(), Stub()).value(); }
};

Result<std::string> Call(const ResourceRefPtr& ref, const std::string& body) {
  auto c = ref->GetClient();
  if (!c) return base::errors::Fail(c.error());
  auto got = vt::NewVRPCEchoerClient(*c)->Echo(Background(), Msg(body));
  if (!got) return base::errors::Fail(got.error());
  return got->body;
}

// The reply's text, or the error's text marked as such.
std::string Body(const Result<std::string>& r) {
  return r ? *r : "error: " + r.error().Message();
}

uint32_t MakeChild(const ResourceRefPtr& parent) {
  return std::stoul(Call(parent, "make").value());
}

class ResourceSession : public ::testing::TestWithParam<Link> {};

TEST_P(ResourceSession, HandlesAndRootsCountUp) {
  Served s(GetParam());
  auto a = s.Connect();
  auto b = s.Connect();
  EXPECT_EQ(a->ClientHandleID(), 1u);
  EXPECT_EQ(b->ClientHandleID(), 2u);
  EXPECT_EQ(a->RootResourceID(), 1u);
  EXPECT_EQ(b->RootResourceID(), 2u);
  EXPECT_EQ(Call(a->AccessRootResource(), "hello").value(), "hello");
  a->Release();
  b->Release();
  a->Done().Wait();
  b->Done().Wait();
  EXPECT_EQ(s.srv->WaitTrackedResourceCount(Background(), 0), 0u);
}

TEST_P(ResourceSession, ChildrenAreAdoptedCalledAndReleasedOnce) {
  Served s(GetParam());
  auto c = s.Connect();
  auto root = c->AccessRootResource();
  const uint32_t child_id = MakeChild(root);
  auto child = c->CreateResourceReference(child_id);
  EXPECT_EQ(Call(child, "via child").value(), "via child");
  // A grandchild never adopted is released before its parent when the parent goes.
  const uint32_t grand_id = MakeChild(child);
  EXPECT_EQ(s.srv->CountTrackedResources(), 3u);
  child->Release();
  EXPECT_EQ(s.srv->WaitTrackedResourceCount(Background(), 1), 1u);
  EXPECT_EQ(s.log->WaitIds(2), (std::vector<uint32_t>{grand_id, child_id}));
  EXPECT_TRUE(child->Done().Closed());
  // The old id is gone for good: a new reference to it is told so by the server.
  auto stale = c->CreateResourceReference(child_id);
  stale->Done().Wait();
  EXPECT_TRUE(stale->ReleasedByServer());
  c->Release();
  c->Done().Wait();
  EXPECT_EQ(s.srv->WaitTrackedResourceCount(Background(), 0), 0u);
  for (auto& [id, n] : s.log->counts) EXPECT_EQ(n, 1) << id;
}

TEST_P(ResourceSession, UnsentChildIsReleasedWhenTheCallReturns) {
  Served s(GetParam());
  auto c = s.Connect();
  auto root = c->AccessRootResource();
  EXPECT_FALSE(Call(root, "make-unsent"));
  EXPECT_EQ(s.srv->WaitTrackedResourceCount(Background(), 1), 1u);
  EXPECT_EQ(s.log->WaitIds(1).size(), 1u);
  c->Release();
}

TEST_P(ResourceSession, StreamEndReleasesEverything) {
  Served s(GetParam());
  auto [ctx, cancel] = base::context::WithCancel(Background());
  auto c = NewClient(ctx, s.Stub()).value();
  auto root = c->AccessRootResource();
  std::vector<ResourceRefPtr> held;
  for (int i = 0; i < 3; ++i) {
    auto child = c->CreateResourceReference(MakeChild(root));
    MakeChild(child);  // a pending grandchild
    held.push_back(child);
  }
  EXPECT_EQ(Call(held[0], "x").value(), "x");
  cancel();
  c->Done().Wait();
  EXPECT_EQ(s.srv->WaitTrackedResourceCount(Background(), 0), 0u);
  EXPECT_EQ(s.log->WaitIds(6).size(), 6u);
  for (auto& [id, n] : s.log->counts) EXPECT_EQ(n, 1) << id;
  for (auto& r : held) EXPECT_TRUE(r->Done().Closed());
}

TEST_P(ResourceSession, AttachedResourcesAreServedBackByTheClient) {
  Served s(GetParam());
  auto c = s.Connect();
  auto root = c->AccessRootResource();
  auto attached = c->AttachResource(Background(), "echo", PlainEcho());
  ASSERT_TRUE(attached) << attached.error().Message();
  const uint32_t id = *attached;
  // Called by server-side code through the calling client's context.
  EXPECT_EQ(Body(Call(root, "call:" + std::to_string(id) + ":back")), "back");
  // Named on a ResourceRpc stream by another client of the same server: forwarded over the
  // attach stream.
  auto other = s.Connect();
  auto stub = s.Stub();
  auto direct = NewResourceRpcClient(
      [stub](const Context& ctx) -> Result<StreamPtr> {
        auto strm = stub->ResourceRpc(ctx);
        if (!strm) return base::errors::Fail(strm.error());
        return (*strm)->stream;
      },
      id);
  auto forwarded = vt::NewVRPCEchoerClient(direct)->Echo(Background(), Msg("forwarded"));
  EXPECT_EQ(forwarded ? forwarded->body : forwarded.error().Message(), "forwarded");
  EXPECT_EQ(s.srv->CountTrackedResources(), 3u);  // two roots and the attached one
  EXPECT_FALSE(c->DetachResource(Background(), id));
  EXPECT_EQ(s.srv->WaitTrackedResourceCount(Background(), 2), 2u);
  auto got = Call(root, "call:" + std::to_string(id) + ":gone");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "resource not found");  // the call's error, as text
  // A second attach on the same session takes the next number from the server's counter.
  const uint32_t id2 = c->AttachResource(Background(), "echo", PlainEcho()).value();
  EXPECT_GT(id2, id);
  c->Release();
  other->Release();
  c->Done().Wait();
  other->Done().Wait();
  EXPECT_EQ(s.srv->WaitTrackedResourceCount(Background(), 0), 0u);
}

TEST_P(ResourceSession, ResourcesPerClientAreBounded) {
  Served s(GetParam(), server::ServerOptions{.max_resources_per_client = 3});
  auto c = s.Connect();
  auto root = c->AccessRootResource();
  std::vector<ResourceRefPtr> held;
  for (int i = 0; i < 2; ++i) held.push_back(c->CreateResourceReference(MakeChild(root)));
  auto over = Call(root, "make");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "resource limit reached: a client holds at most 3 resources");
  held[0]->Release();
  EXPECT_EQ(s.srv->WaitTrackedResourceCount(Background(), 2), 2u);
  EXPECT_TRUE(Call(root, "make"));
  c->Release();
}

INSTANTIATE_TEST_SUITE_P(Links, ResourceSession,
                         ::testing::Values(Link::kPipe, Link::kUnixSocket),
                         [](const auto& info) {
                           return info.param == Link::kPipe ? "Pipe" : "UnixSocket";
                         });

// The control stream spoken by hand: controls out of order end the session and release what the
// client held.
TEST(ResourceServerControls, OutOfOrderControlEndsTheSession) {
  struct Case {
    uint32_t control_id;
    bool init_again;
    const char* want;
  } cases[] = {{2, false, "unexpected ResourceClient control ID 2 after 0"},
               {0, false, "unexpected ResourceClient control ID 0 after 0"},
               {0, true, "unexpected ResourceClient control ID 0 after 0"}};
  for (const Case& tc : cases) {
    Served s(Link::kPipe);
    auto strm = s.Stub()->ResourceClient(Background()).value();
    rr::ResourceClientRequest init;
    init.body.emplace<rr::ResourceClientRequest_Init>().init.emplace();
    ASSERT_FALSE(strm->Send(init));
    auto first = strm->Recv().value();
    ASSERT_EQ(first.GetInit().root_resource_id, 1u);
    rr::ResourceClientRequest bad = init;
    if (!tc.init_again) {
      bad.body.emplace<rr::ResourceClientRequest_Adopt>().adopt.emplace().resource_id = 1;
    }
    bad.control_id = tc.control_id;
    ASSERT_FALSE(strm->Send(bad));
    auto end = strm->Recv();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().Message(), tc.want);
    EXPECT_EQ(s.srv->WaitTrackedResourceCount(Background(), 0), 0u);
  }
}

TEST(ResourceServerControls, AdoptOfAGoneIdIsAnsweredWithAReleaseNotice) {
  Served s(Link::kPipe);
  auto strm = s.Stub()->ResourceClient(Background()).value();
  rr::ResourceClientRequest req;
  req.body.emplace<rr::ResourceClientRequest_Init>().init.emplace();
  ASSERT_FALSE(strm->Send(req));
  ASSERT_TRUE(strm->Recv());
  // An id given out after this session's root, and gone since.
  auto c = s.Connect();
  const uint32_t child_id = MakeChild(c->AccessRootResource());
  c->CreateResourceReference(child_id)->Release();
  EXPECT_EQ(s.srv->WaitTrackedResourceCount(Background(), 2), 2u);
  req.body.emplace<rr::ResourceClientRequest_Adopt>().adopt.emplace().resource_id = child_id;
  req.control_id = 1;
  ASSERT_FALSE(strm->Send(req));
  EXPECT_EQ(strm->Recv().value().GetResourceReleased().resource_id, child_id);
  EXPECT_EQ(strm->Recv().value().GetControlAck().control_id, 1u);
  // Releasing it again only acknowledges; an id above the counter ends the session.
  req.body.emplace<rr::ResourceClientRequest_Release>().release.emplace().resource_id = child_id;
  req.control_id = 2;
  ASSERT_FALSE(strm->Send(req));
  EXPECT_EQ(strm->Recv().value().GetControlAck().control_id, 2u);
  req.body.emplace<rr::ResourceClientRequest_Adopt>().adopt.emplace().resource_id = 999;
  req.control_id = 3;
  ASSERT_FALSE(strm->Send(req));
  EXPECT_EQ(strm->Recv().error().Message(), "resource not found");
  c->Release();
}

// Random trees of children made, adopted and released through the client, against a model of
// which ids the server still holds; every release function runs exactly once.
TEST(ResourceServerModel, RandomTreesMatchTheModel) {
  const int rounds = std::getenv("OST_RESOURCE_MODEL_ROUNDS")
                         ? std::atoi(std::getenv("OST_RESOURCE_MODEL_ROUNDS"))
                         : 150;
  std::mt19937 rng(12345);
  Served s(Link::kPipe);
  auto c = s.Connect();
  auto root = c->AccessRootResource();
  // Model: live id → parent id (root is 1); adopted ids have refs.
  std::map<uint32_t, uint32_t> parent_of;
  std::map<uint32_t, ResourceRefPtr> refs;
  refs[1] = root;
  size_t expect_released = 0;
  for (int i = 0; i < rounds; ++i) {
    const int op = rng() % 3;
    auto it = refs.begin();
    std::advance(it, rng() % refs.size());
    const uint32_t at = it->first;
    if (op == 0 || refs.size() == 1) {
      // Make a child of an adopted resource; adopt it half the time.
      const uint32_t kid = MakeChild(it->second);
      parent_of[kid] = at;
      if (rng() % 2) refs[kid] = c->CreateResourceReference(kid);
    } else if (at != 1) {
      // Release an adopted resource: it and its pending descendants go.
      std::vector<uint32_t> gone = {at};
      for (size_t g = 0; g < gone.size(); ++g) {
        for (auto& [kid, par] : parent_of) {
          if (par == gone[g] && !refs.contains(kid)) gone.push_back(kid);
        }
      }
      for (uint32_t g : gone) {
        // Adopted children of a released parent stay, now without parent.
        for (auto& [kid, par] : parent_of) {
          if (par == g) par = 0;
        }
        parent_of.erase(g);
      }
      expect_released += gone.size();
      refs.at(at)->Release();
      refs.erase(at);
    }
    const size_t want = 1 + parent_of.size();
    ASSERT_EQ(s.srv->WaitTrackedResourceCount(Background(), want), want) << "round " << i;
    ASSERT_EQ(s.log->WaitIds(expect_released).size(), expect_released) << "round " << i;
  }
  c->Release();
  c->Done().Wait();
  EXPECT_EQ(s.srv->WaitTrackedResourceCount(Background(), 0), 0u);
  EXPECT_EQ(s.log->WaitIds(expect_released + parent_of.size()).size(),
            expect_released + parent_of.size());
  for (auto& [id, n] : s.log->counts) EXPECT_EQ(n, 1) << id;
}

}  // namespace
}  // namespace kiln::resource::client
