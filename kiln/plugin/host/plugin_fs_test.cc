#include "kiln/plugin/host/plugin_fs.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/chan/chan.h"
#include "bus/directive/controller/controller.h"
#include "bus/directive/handlers.h"
#include "db/unixfs/access/access.h"
#include "db/unixfs/handle_testing.h"
#include "db/unixfs/rpc/inflight_testing.h"
#include "db/unixfs/rpc/client/client.h"
#include "kiln/plugin/host/server.h"
#include "net/hash/hash.h"
#include "rpc/vrpc/server.h"

namespace kiln::plugin::host {
namespace {

namespace directive = bus::directive;
namespace ua = db::unixfs::access;
using base::context::Background;
using db::unixfs::testing::At;
using db::unixfs::testing::Bytes;

const db::unixfs::NodeTypeFlags kFsFile(false, true, false);

// One published tree holding the file "name" with the given content.
struct Published : db::unixfs::testing::HandleFixture {
  explicit Published(std::string_view content) {
    EXPECT_FALSE(root->Mknod(ctx, false, {"name"}, kFsFile, 0644, At(1)));
    auto f = Open("name");
    EXPECT_FALSE(f->WriteAt(ctx, 0, Bytes(content), At(2)));
    EXPECT_FALSE(f->Sync(ctx));
    f->Release();
  }
  ~Published() { fs->Release(); }
};

// A bus publishing plugin a's files, and a's PluginHost server reached over a pipe.
struct PluginFsBus {
  std::shared_ptr<directive::controller::Controller> bus =
      directive::controller::NewController(Background());
  Published dist{"dist of a"}, assets{"assets of a"};
  std::vector<directive::ReleaseFn> removes;
  std::shared_ptr<PluginHostServer> server = std::make_shared<PluginHostServer>(
      Background(), bus, base::log::Logger(), "a", "default-key", std::nullopt, nullptr,
      "storage", false);
  std::shared_ptr<rpc::vrpc::Mux> mux = rpc::vrpc::NewMux();
  std::shared_ptr<VRPCPluginHostClient> host;

  PluginFsBus() {
    Publish("plugin-dist/a", dist.root);
    Publish("plugin-assets/a", assets.root);
    EXPECT_FALSE(mux->Register(in_flight));
    host = NewVRPCPluginHostClient(rpc::vrpc::NewClient(rpc::vrpc::NewServerPipe(rpc::vrpc::NewServer(mux))));
  }
  ~PluginFsBus() {
    in_flight->WaitIdle();  // the nested streams have ended, and with them their serving tasks
    for (auto& r : removes) r();
  }
  std::shared_ptr<db::unixfs::rpc::rpctest::InFlight> in_flight =
      std::make_shared<db::unixfs::rpc::rpctest::InFlight>(NewVRPCPluginHostHandler(server));
  void Publish(const std::string& id, const db::unixfs::FSHandlePtr& h) {
    bus::controller::Info info;
    info.id = "publish/" + id;
    auto ctrl = ua::NewController(info, {id}, ua::NewAccessUnixFSFunc(h));
    removes.push_back(*bus->AddHandler(directive::NewFuncHandler(
        [ctrl](const Context& ctx, const directive::InstancePtr& inst) {
          return ctrl->HandleDirective(ctx, inst);
        })));
  }
  // A file-system handle over the nested stream for component.
  // Opens a PluginFsRpc call carrying one nested stream.
  rpc::rpcstream::RpcStreamCaller Caller() const {
    auto h = host;
    return [h](const Context& c) -> base::errors::Result<std::shared_ptr<rpc::rpcstream::RpcStream>> {
      auto s = h->PluginFsRpc(c);
      if (!s) return base::errors::Fail(s.error());
      return rpc::rpcstream::NewRpcStream((*s)->stream);
    };
  }
  db::unixfs::FSHandlePtr Open(const std::string& component) {
    auto cc = rpc::vrpc::NewClient(rpc::rpcstream::NewRpcStreamOpenStream(Caller(), component, true));
    return *db::unixfs::rpc::client::BuildFSHandle(Background(),
                                                   ::unixfs::rpc::NewVRPCFSCursorServiceClient(cc));
  }
  std::string Read(const std::string& component) {
    auto root = Open(component);
    auto f = root->Lookup(Background(), "name");
    if (!f) {
      root->Release();
      return "error: " + f.error().Message();
    }
    std::vector<uint8_t> buf(64);
    auto [n, err] = (*f)->ReadAt(Background(), 0, buf);
    (*f)->Release();
    root->Release();
    return std::string(buf.begin(), buf.begin() + std::max<int64_t>(n, 0));
  }
};

TEST(PluginFs, ServesTheCallersOwnFilesUnderEveryName) {
  PluginFsBus b;
  const std::pair<std::string, std::string> cases[] = {
      {"plugin-dist", "dist of a"},
      {"plugin-dist/a", "dist of a"},
      {"plugin-assets", "assets of a"},
      {"plugin-assets/a", "assets of a"},
  };
  for (const auto& [component, want] : cases) EXPECT_EQ(b.Read(component), want) << component;
}

TEST(PluginFs, RefusesComponentsThatNameNoPluginFiles) {
  PluginFsBus b;
  const std::pair<std::string, std::string> cases[] = {
      {"", "component id must be set to filesystem id"},
      {"plugin-other/a", "unixfs id prefix must be plugin-dist or plugin-assets"},
      // Nothing resolves a load of b: its files cannot be provided.
      {"plugin-dist/b", "plugin executable is unavailable: b"},
  };
  for (const auto& [component, want] : cases) {
    std::string got = b.Read(component);
    EXPECT_NE(got.find(want), std::string::npos) << component << ": " << got;
  }
}

TEST(PluginFs, StreamsForAnotherPluginShareOneLoadUntilTheLastEnds) {
  PluginFsBus b;
  Published dist{"dist of b"}, assets{"assets of b"};
  b.Publish("plugin-dist/b", dist.root);
  b.Publish("plugin-assets/b", assets.root);
  std::atomic<int> loads{0};
  base::wait::WaitCh released = base::wait::WaitCh::Make();
  b.removes.push_back(*b.bus->AddHandler(directive::NewFuncHandler(
      [&](const Context&, const directive::InstancePtr& inst)
          -> directive::Result<std::vector<directive::ResolverPtr>> {
        auto lp = std::dynamic_pointer_cast<const LoadPlugin>(inst->GetDirective());
        if (!lp || lp->LoadPluginID() != "b") return std::vector<directive::ResolverPtr>{};
        loads.fetch_add(1);
        return std::vector<directive::ResolverPtr>{std::make_shared<directive::FuncResolver>(
            [&](const Context& ctx, const directive::ResolverHandlerPtr& h) -> Error {
              h->AddValue(NewRunningPlugin(rpc::vrpc::NewClient(nullptr)));
              base::wait::Select({ctx.OnDone()});
              released.Close();
              return nullptr;
            })};
      })));

  auto d = b.Open("plugin-dist/b");
  auto a = b.Open("plugin-assets/b");
  for (auto* h : {&d, &a}) {
    auto f = (*h)->Lookup(Background(), "name");
    ASSERT_TRUE(f) << f.error().Message();
    (*f)->Release();
  }
  EXPECT_EQ(loads.load(), 1);
  d->Release();
  EXPECT_FALSE(released.Closed());
  a->Release();
  released.Wait();  // the last stream's end releases the load of b
}

TEST(PluginFs, AnExactManifestAlreadyPublishedServesWithoutALoad) {
  PluginFsBus b;
  auto h = net::hash::Sum(net::hash::HashType_SHA256, "manifest of b");
  ASSERT_TRUE(h);
  const std::string artifact = "b/manifest/" + net::hash::MarshalString(&*h);
  Published dist{"pinned dist of b"}, assets{"pinned assets of b"};
  b.Publish("plugin-dist/" + artifact, dist.root);
  b.Publish("plugin-assets/" + artifact, assets.root);
  std::atomic<int> loads{0};
  b.removes.push_back(*b.bus->AddHandler(directive::NewFuncHandler(
      [&](const Context&, const directive::InstancePtr& inst)
          -> directive::Result<std::vector<directive::ResolverPtr>> {
        if (std::dynamic_pointer_cast<const LoadPlugin>(inst->GetDirective())) loads.fetch_add(1);
        return std::vector<directive::ResolverPtr>{};
      })));
  EXPECT_EQ(b.Read("plugin-dist/" + artifact), "pinned dist of b");
  EXPECT_EQ(b.Read("plugin-assets/" + artifact), "pinned assets of b");
  EXPECT_EQ(loads.load(), 0);
}

TEST(PluginFs, AStreamThatEndsWhileItWaitsReleasesItsTracker) {
  PluginFsBus b;
  auto h = net::hash::Sum(net::hash::HashType_SHA256, "manifest of b");
  ASSERT_TRUE(h);
  const std::string artifact = "b/manifest/" + net::hash::MarshalString(&*h);
  // A publisher of that manifest's files that never finishes looking: the tracker's retention
  // waits for it, and so does the stream.
  auto asked = base::chan::Chan<int>::Make(4);
  base::wait::WaitCh given_up = base::wait::WaitCh::Make();
  b.removes.push_back(*b.bus->AddHandler(directive::NewFuncHandler(
      [artifact, asked, given_up](const Context&, const directive::InstancePtr& inst)
          -> directive::Result<std::vector<directive::ResolverPtr>> {
        auto d = std::dynamic_pointer_cast<const ua::AccessUnixFS>(inst->GetDirective());
        if (!d || d->AccessUnixFSID() != "plugin-assets/" + artifact) {
          return std::vector<directive::ResolverPtr>{};
        }
        return std::vector<directive::ResolverPtr>{std::make_shared<directive::FuncResolver>(
            [asked, given_up](const Context& ctx, const directive::ResolverHandlerPtr&) -> Error {
              asked.TrySend(1);
              base::wait::Select({ctx.OnDone()});
              given_up.Close();
              return nullptr;
            })};
      })));

  // The nested stream itself, opened under a context that the caller then ends.
  auto caller = b.Caller();
  auto [ctx, cancel] = base::context::WithCancel(Background());
  auto got = base::chan::Chan<std::string>::Make(1);
  std::thread open([&, ctx = ctx] {
    auto s = rpc::rpcstream::OpenRpcStream(ctx, caller, "plugin-dist/" + artifact, true);
    if (s) (*s)->Close();
    got.TrySend(s ? std::string("opened") : s.error().Message());
  });
  ASSERT_TRUE(asked.Recv(Background()).value());
  cancel();
  open.join();
  auto msg = got.TryRecv();
  ASSERT_TRUE(msg);
  EXPECT_NE(msg->find("context canceled"), std::string::npos) << *msg;
  given_up.Wait();  // the stream's end dropped the key, and the tracker's retention with it
}

}  // namespace
}  // namespace kiln::plugin::host
