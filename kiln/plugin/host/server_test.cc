#include "kiln/plugin/host/server.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/chan/chan.h"
#include "base/conn/conn.h"
#include "base/wait/wait.h"
#include "bus/directive/controller/controller.h"
#include "bus/directive/handlers.h"
#include "net/hash/hash.h"
#include "rpc/rpcstream/rpcstream.h"
#include "rpc/vrpc/echo_server.h"
#include "rpc/vrpc/server.h"

namespace kiln::plugin::host {
namespace {

namespace directive = bus::directive;
namespace vt = rpc::vrpc::test;
using base::context::Background;

// The serving side of a server-streaming call: records what is sent; its context ends when
// the test cancels it.
class SendStream final : public rpc::vrpc::Stream {
 public:
  SendStream() {
    auto [c, cancel] = base::context::WithCancel(Background());
    ctx_ = c;
    cancel_ = std::move(cancel);
  }
  Error Close() override { return nullptr; }
  Error CloseSend() override { return nullptr; }
  const base::context::Context& Context() const override { return ctx_; }
  Error MsgRecv(rpc::vrpc::Message&) override { return base::conn::Eof(); }
  Error MsgSend(const rpc::vrpc::Message& m) override {
    sent.TrySend(m.MarshalVT());
    return nullptr;
  }
  void Cancel() { cancel_(); }
  base::chan::Chan<std::string> sent = base::chan::Chan<std::string>::Make();

 private:
  base::context::Context ctx_;
  base::context::CancelFunc cancel_;
};

template <class R>
R NextSent(SendStream& s) {
  R r;
  EXPECT_FALSE(r.UnmarshalVT(s.sent.Recv(Background()).value().value()));
  return r;
}

// A bus whose LoadPlugin resolvers hand their handlers to the test.
struct LoadBus {
  std::shared_ptr<directive::controller::Controller> bus =
      directive::controller::NewController(Background());
  base::chan::Chan<directive::ResolverHandlerPtr> handlers =
      base::chan::Chan<directive::ResolverHandlerPtr>::Make();
  base::chan::Chan<std::string> keys = base::chan::Chan<std::string>::Make();
  std::function<Error(const Context&, const std::shared_ptr<const LoadPlugin>&,
                      const directive::ResolverHandlerPtr&)>
      body;
  directive::ReleaseFn remove;

  LoadBus() {
    remove = *bus->AddHandler(
        directive::NewFuncHandler([this](const Context&, const directive::InstancePtr& inst)
                                      -> directive::Result<std::vector<directive::ResolverPtr>> {
          auto lp = std::dynamic_pointer_cast<const LoadPlugin>(inst->GetDirective());
          if (!lp) return std::vector<directive::ResolverPtr>{};
          keys.TrySend(lp->LoadPluginID() + "/" + lp->LoadPluginInstanceKey());
          return std::vector<directive::ResolverPtr>{std::make_shared<directive::FuncResolver>(
              [this, lp](const Context& ctx, const directive::ResolverHandlerPtr& h) -> Error {
                if (body) return body(ctx, lp, h);
                handlers.TrySend(h);
                base::wait::Select({ctx.OnDone()});
                return nullptr;
              })};
        }));
  }
  ~LoadBus() { remove(); }
};

std::shared_ptr<PluginHostServer> NewServer(LoadBus& lb, std::string plugin_id = "a",
                                            std::optional<manifest::ManifestSnapshot> snap = {}) {
  return std::make_shared<PluginHostServer>(Background(), lb.bus, base::log::Logger(),
                                            std::move(plugin_id), "default-key", std::move(snap),
                                            nullptr, "storage", false);
}

TEST(PluginHostServer, GetPluginInfo) {
  LoadBus lb;
  auto bare = NewServer(lb);
  auto info = bare->GetPluginInfo(Background(), {});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->plugin_id, "a");
  ASSERT_TRUE(info->manifest_ref);
  EXPECT_EQ(info->manifest_ref->MarshalVT(), "");
  EXPECT_EQ(info->instance_key, "default-key");
  EXPECT_EQ(info->host_storage_id, "storage");
  EXPECT_FALSE(info->prepared || info->historical || info->standalone);

  manifest::ManifestSnapshot snap;
  snap.manifest.emplace().meta.emplace().manifest_id = "a";
  snap.manifest_ref.emplace().bucket_id = "b";
  auto full = NewServer(lb, "a", snap);
  full->SetPrepared(true);
  full->SetRegistrationInstanceKey("asked");
  auto info2 = full->GetPluginInfo(Background(), {});
  ASSERT_TRUE(info2);
  EXPECT_EQ(info2->manifest_ref->GetMeta().manifest_id, "a");
  EXPECT_EQ(info2->manifest_ref->GetManifestRef().bucket_id, "b");
  EXPECT_FALSE(info2->manifest_ref->release_authorization);
  EXPECT_TRUE(info2->prepared);
  EXPECT_EQ(info2->instance_key, "asked");
}

TEST(PluginHostServer, LoadPluginStreamsRunning) {
  LoadBus lb;
  auto srv = NewServer(lb);
  LoadPluginRequest req;
  req.plugin_id = "b";
  auto raw = std::make_shared<SendStream>();
  auto strm = std::make_shared<VRPCPluginHost_LoadPluginStream>(raw);
  auto done = base::chan::Chan<Error>::Make(1);
  std::thread call([&] { done.TrySend(srv->LoadPlugin(req, strm)); });

  EXPECT_EQ(lb.keys.Recv(Background()).value().value(), "b/default-key");
  EXPECT_EQ(req.instance_key, "");
  auto h = lb.handlers.Recv(Background()).value().value();
  h->MarkIdle(true);
  auto r1 = NextSent<LoadPluginResponse>(*raw);
  EXPECT_EQ(r1.GetPluginStatus().plugin_id, "b");
  EXPECT_FALSE(r1.GetPluginStatus().running);

  auto client = std::shared_ptr<rpc::vrpc::Client>(rpc::vrpc::NewClient(nullptr));
  auto [id1, ok1] = h->AddValue(NewRunningPlugin(client));
  ASSERT_TRUE(ok1);
  EXPECT_TRUE(NextSent<LoadPluginResponse>(*raw).GetPluginStatus().running);
  auto [id2, ok2] = h->AddValue(NewRunningPlugin(client));
  ASSERT_TRUE(ok2);
  h->RemoveValue(id1);
  h->RemoveValue(id2);
  EXPECT_FALSE(NextSent<LoadPluginResponse>(*raw).GetPluginStatus().running);
  EXPECT_FALSE(raw->sent.TryRecv());

  raw->Cancel();
  call.join();
  EXPECT_TRUE(base::errors::Is(done.TryRecv().value(), base::context::Canceled()));

  LoadPluginRequest bad;
  EXPECT_EQ(srv->LoadPlugin(bad, strm).Message(), "plugin id cannot be empty");
}

TEST(PluginHostServer, LoadPluginEndsWithAResolverError) {
  LoadBus lb;
  lb.body = [](const Context&, const std::shared_ptr<const LoadPlugin>&,
               const directive::ResolverHandlerPtr&) -> Error {
    return base::errors::New("no such plugin");
  };
  auto srv = NewServer(lb);
  LoadPluginRequest req;
  req.plugin_id = "b";
  req.instance_key = "mine";
  auto raw = std::make_shared<SendStream>();
  auto strm = std::make_shared<VRPCPluginHost_LoadPluginStream>(raw);
  EXPECT_EQ(srv->LoadPlugin(req, strm).Message(), "no such plugin");
  EXPECT_EQ(lb.keys.Recv(Background()).value().value(), "b/mine");
}

// A scheduler reference whose load state the test sets.
struct FakeRef final : RunningPluginRef {
  std::shared_ptr<util::ccontainer::CContainer<PluginLoadState>> states =
      std::make_shared<util::ccontainer::CContainer<PluginLoadState>>();
  std::shared_ptr<util::ccontainer::CContainer<RunningPluginPtr>> running =
      std::make_shared<util::ccontainer::CContainer<RunningPluginPtr>>();
  std::shared_ptr<util::ccontainer::Watchable<PluginLoadState>> GetPluginLoadStateCtr()
      const override {
    return states;
  }
  std::shared_ptr<util::ccontainer::Watchable<RunningPluginPtr>> GetRunningPluginCtr()
      const override {
    return running;
  }
};

struct FakeScheduler final : PluginHostScheduler {
  std::shared_ptr<FakeRef> ref = std::make_shared<FakeRef>();
  std::vector<std::string> calls;
  base::chan::Chan<int> released = base::chan::Chan<int>::Make();
  HeldPluginRef Held(std::string call) {
    calls.push_back(std::move(call));
    return {ref, [this] { released.TrySend(1); }};
  }
  HeldPluginRef AddAssetsPluginReference(const std::string& id, const std::string& key,
                                         const std::string& root) override {
    return Held("assets " + id + " " + key + " " + root);
  }
  HeldPluginRef AddPinnedPluginReference(const std::string& id, const std::string& key,
                                         const std::string& root) override {
    return Held("pinned " + id + " " + key + " " + root);
  }
  HeldPluginRef AddPluginReference(const std::string& id, const std::string& key) override {
    return Held("plain " + id + " " + key);
  }
  HeldPluginRef AddSelectedPluginReference(const std::string& id, const std::string& key,
                                           const std::vector<manifest::ManifestRef>& m) override {
    return Held("selected " + id + " " + key + " " + std::to_string(m.size()));
  }
};

// A handler that records value and idle events.
struct EventHandler final : directive::ResolverHandler {
  std::mutex mu;
  std::vector<std::string> events;
  base::chan::Chan<std::string> ch = base::chan::Chan<std::string>::Make();
  uint32_t next = 0;
  void Add(std::string e) {
    {
      std::lock_guard lk(mu);
      events.push_back(e);
    }
    ch.TrySend(std::move(e));
  }
  std::pair<uint32_t, bool> AddValue(directive::Value v) override {
    Add(directive::ValueAs<RunningPlugin>(v) ? "add plugin" : "add other");
    return {++next, true};
  }
  std::vector<uint32_t> ClearValues() override {
    Add("clear");
    return {};
  }
  int CountValues(bool) override { return 0; }
  std::pair<directive::Value, bool> RemoveValue(uint32_t) override { return {nullptr, false}; }
  directive::ReleaseFn AddResolver(directive::ResolverPtr, std::function<void()>) override {
    return [] {};
  }
  directive::ReleaseFn AddResolverRemovedCallback(std::function<void()>) override {
    return [] {};
  }
  directive::ReleaseFn AddValueRemovedCallback(uint32_t, std::function<void()>) override {
    return [] {};
  }
  void MarkIdle(bool idle) override { Add(idle ? "idle" : "busy"); }
  void Expect(std::vector<std::string> want) {
    for (const auto& w : want) EXPECT_EQ(ch.Recv(Background()).value().value(), w);
  }
};

TEST(LoadPluginResolver, FollowsTheLoadState) {
  auto client = std::shared_ptr<rpc::vrpc::Client>(rpc::vrpc::NewClient(nullptr));
  auto plugin = NewRunningPlugin(client);
  using S = InitialCapabilityRegistrationState;

  // Unpinned: a failed registration is idle without a value; a later complete state with a
  // plugin adds it again.
  auto sched = std::make_shared<FakeScheduler>();
  auto res = NewLoadPluginResolver(sched, NewLoadPlugin("b"), "k");
  auto h = std::make_shared<EventHandler>();
  auto [ctx, cancel] = base::context::WithCancel(Background());
  auto done = base::chan::Chan<Error>::Make(1);
  std::thread run([&] { done.TrySend(res->Resolve(ctx, h)); });
  sched->ref->states->SetValue(PluginLoadState("r", plugin, S::kPending, nullptr, false));
  h->Expect({"clear", "busy"});
  sched->ref->states->SetValue(PluginLoadState("r", plugin, S::kComplete, nullptr, false));
  h->Expect({"clear", "add plugin", "idle"});
  sched->ref->states->SetValue(PluginLoadState("r", plugin, S::kFailed, nullptr, false));
  h->Expect({"clear", "idle"});
  sched->ref->states->SetValue(PluginLoadState("r", plugin, S::kComplete, nullptr, true));
  h->Expect({"clear", "add plugin", "idle"});
  cancel();
  run.join();
  EXPECT_TRUE(done.TryRecv().value());
  EXPECT_EQ(sched->released.Recv(Background()).value().value(), 1);
  EXPECT_EQ(sched->calls, std::vector<std::string>{"plain b k"});

  // Pinned: a failed registration ends the resolver with the exact-manifest error.
  auto pinned_sched = std::make_shared<FakeScheduler>();
  pinned_sched->ref->states->SetValue(PluginLoadState("", nullptr, S::kFailed, nullptr, false));
  auto pinned = NewLoadPluginResolver(pinned_sched, NewLoadPluginAtManifest("b", "", "root"), "k");
  auto h2 = std::make_shared<EventHandler>();
  EXPECT_EQ((pinned->Resolve(Background(), h2)).Message(),
            "plugin b: exact manifest root is unavailable");
  EXPECT_EQ(pinned_sched->calls, std::vector<std::string>{"pinned b k root"});
  EXPECT_EQ(pinned_sched->released.Recv(Background()).value().value(), 1);

  // Assets only: the value is the served manifest's root text, offered as soon as the load
  // state names one, whatever the registration state; nothing is offered before that.
  auto assets_sched = std::make_shared<FakeScheduler>();
  auto assets = NewLoadPluginResolver(assets_sched, NewLoadPluginServeAssets("b", "", "r"), "k");
  auto h3 = std::make_shared<EventHandler>();
  auto [actx, acancel] = base::context::WithCancel(Background());
  auto adone = base::chan::Chan<Error>::Make(1);
  std::thread arun([&, actx = actx] { adone.TrySend(assets->Resolve(actx, h3)); });
  assets_sched->ref->states->SetValue(PluginLoadState("", nullptr, S::kPending, nullptr, true));
  h3->Expect({"clear", "busy"});
  assets_sched->ref->states->SetValue(PluginLoadState("r", nullptr, S::kPending, nullptr, false));
  h3->Expect({"clear", "add other", "idle"});
  acancel();
  arun.join();
  EXPECT_EQ(assets_sched->calls, std::vector<std::string>{"assets b k r"});
  EXPECT_EQ(assets_sched->released.Recv(Background()).value().value(), 1);
}

// A plugin serving "kiln.plugin.Plugin": records the first packet's component id and serves
// the echo service on the nested stream.
class FakePluginService final : public VRPCPluginServer {
 public:
  Error PluginRpc(const std::shared_ptr<VRPCPlugin_PluginRpcStream>& strm) override {
    auto rs = rpc::rpcstream::NewRpcStream(strm->stream);
    return rpc::rpcstream::HandleRpcStream(
        rs, [this](const Context&, const std::string& component_id) {
          callers.TrySend(component_id);
          auto mux = rpc::vrpc::NewMux();
          vt::VRPCRegisterEchoer(*mux, std::make_shared<vt::EchoServer>());
          return rpc::rpcstream::InvokerLookup{mux, nullptr, nullptr};
        });
  }
  base::chan::Chan<std::string> callers = base::chan::Chan<std::string>::Make();
};

TEST(PluginHostServer, PluginToPluginRpc) {
  LoadBus lb;
  auto target = std::make_shared<FakePluginService>();
  auto target_mux = rpc::vrpc::NewMux();
  ASSERT_FALSE(VRPCRegisterPlugin(*target_mux, target));
  auto target_client =
      rpc::vrpc::NewClient(rpc::vrpc::NewServerPipe(rpc::vrpc::NewServer(target_mux)));
  lb.body = [&](const Context& ctx, const std::shared_ptr<const LoadPlugin>& lp,
                const directive::ResolverHandlerPtr& h) -> Error {
    if (!lp->LoadPluginManifestRoot().empty()) {
      h->MarkIdle(true);
      return nullptr;
    }
    h->AddValue(NewRunningPlugin(target_client));
    base::wait::Select({ctx.OnDone()});
    return nullptr;
  };
  // Plugin "a" reaches its host over a pipe.
  auto srv = NewServer(lb, "a");
  auto host_mux = rpc::vrpc::NewMux();
  ASSERT_FALSE(host_mux->Register(NewVRPCPluginHostHandler(srv)));
  auto host = NewVRPCPluginHostClient(
      rpc::vrpc::NewClient(rpc::vrpc::NewServerPipe(rpc::vrpc::NewServer(host_mux))));
  auto open =
      [&](const Context& c) -> base::errors::Result<std::shared_ptr<rpc::rpcstream::RpcStream>> {
    auto s = host->PluginRpc(c);
    if (!s) return base::errors::Fail(s.error());
    return rpc::rpcstream::NewRpcStream((*s)->stream);
  };
  auto nested_echo = [&](std::string component) {
    auto c = rpc::vrpc::NewClient(rpc::rpcstream::NewRpcStreamOpenStream(open, component, true));
    return vt::NewVRPCEchoerClient(c)->Echo(Background(), vt::Msg("via host"));
  };

  auto got = nested_echo("b");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->body, "via host");
  EXPECT_EQ(target->callers.Recv(Background()).value().value(), "a");

  struct Case {
    std::string component, err;
  } refusals[] = {
      {"a", "plugin cannot send rpc to itself: a"},
      {"", "plugin id cannot be empty"},
      {"b/%zz", R"(invalid URL escape "%zz")"},
      {"b?manifest=gone", "plugin b: exact manifest gone is unavailable"},
  };
  for (const auto& c : refusals) {
    auto r = nested_echo(c.component);
    ASSERT_FALSE(r) << c.component;
    EXPECT_EQ(r.error().Message(), "remote: " + c.err) << c.component;
  }
  // Its own id with an instance key is relayed to that instance.
  auto self = nested_echo("a/other");
  ASSERT_TRUE(self) << self.error().Message();
  EXPECT_EQ(target->callers.Recv(Background()).value().value(), "a");
}

TEST(PluginHostServer, ExecControllerOnlyForAllowedPlugins) {
  LoadBus lb;
  auto srv = NewServer(lb, "a");
  auto strm = std::make_shared<VRPCPluginHost_ExecControllerStream>(std::make_shared<SendStream>());
  bus::controller::exec::ExecControllerRequest empty;
  EXPECT_EQ(srv->ExecController(empty, strm).Message(),
            R"(plugin "a" may not apply configuration sets on the host bus)");
  srv->SetExecControllerPlugins({"other"});
  EXPECT_EQ(srv->ExecController(empty, strm).Message(),
            R"(plugin "a" may not apply configuration sets on the host bus)");
  srv->SetExecControllerPlugins({"a"});
  EXPECT_EQ(srv->ExecController(empty, strm).Message(), "at least one config must be specified");
}

struct FakeStatus final : PluginScheduler {
  std::shared_ptr<util::ccontainer::CContainer<std::shared_ptr<const PluginStatusSnapshot>>> ctr =
      std::make_shared<util::ccontainer::CContainer<std::shared_ptr<const PluginStatusSnapshot>>>();
  std::string GetInstanceKey() const override { return "ik"; }
  std::shared_ptr<util::ccontainer::Watchable<std::shared_ptr<const PluginStatusSnapshot>>>
  GetPluginStatusCtr() const override {
    return ctr;
  }
};

TEST(PluginHostServer, WatchPluginStatus) {
  LoadBus lb;
  auto srv = NewServer(lb);
  auto raw = std::make_shared<SendStream>();
  auto strm = std::make_shared<VRPCPluginHost_WatchPluginStatusStream>(raw);
  EXPECT_EQ(srv->WatchPluginStatus({}, strm), ErrNoScheduler);

  auto sched = std::make_shared<FakeStatus>();
  auto snap = std::make_shared<PluginStatusSnapshot>();
  snap->plugins.emplace_back().emplace().plugin_id = "b";
  sched->ctr->SetValue(snap);
  srv->SetPluginScheduler(sched);
  auto done = base::chan::Chan<Error>::Make(1);
  std::thread w([&] { done.TrySend(srv->WatchPluginStatus({}, strm)); });
  auto first = NextSent<WatchPluginStatusResponse>(*raw);
  EXPECT_EQ(first.instance_key, "ik");
  EXPECT_EQ(first.GetStatus().plugins.size(), 1u);
  auto snap2 = std::make_shared<PluginStatusSnapshot>();
  sched->ctr->SetValue(snap2);
  EXPECT_EQ(NextSent<WatchPluginStatusResponse>(*raw).GetStatus().plugins.size(), 0u);
  raw->Cancel();
  w.join();
  EXPECT_TRUE(done.TryRecv().value());
}

TEST(StartupProtocolError, TextAndCause) {
  Error cause = base::errors::New("c");
  Error err = NewStartupProtocolError("h", "p", cause);
  EXPECT_EQ(err.Message(),
            "plugin startup protocol mismatch; host build h; plugin build p; stopped until the "
            "manifest changes: c");
  Error wrapped = base::errors::Wrap(err, "start");
  auto* spe = base::errors::As<StartupProtocolError>(wrapped);
  ASSERT_TRUE(spe);
  EXPECT_EQ(spe->host_build(), "h");
  EXPECT_TRUE(base::errors::Is(wrapped, cause));
}

}  // namespace
}  // namespace kiln::plugin::host
