#include "kiln/plugin/plugin.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "base/chan/chan.h"
#include "base/conn/conn.h"
#include "base/wait/wait.h"
#include "bus/directive/controller/controller.h"
#include "bus/directive/handlers.h"
#include "net/hash/hash.h"
#include "proto/testing/forms.h"

namespace kiln::plugin {
namespace {

namespace directive = bus::directive;
using base::context::Background;
using proto::testing::FormCase;
using proto::testing::Forms;

std::string RootText(char fill = 'm') {
  net::hash::Hash h = net::hash::NewHash(net::hash::HashType_SHA256, std::string(32, fill));
  return net::hash::MarshalString(&h);
}

manifest::ManifestRef RefFor(std::string id, char fill = 'r') {
  manifest::ManifestRef r;
  r.meta.emplace().manifest_id = std::move(id);
  r.manifest_ref.emplace().root_ref.emplace().hash =
      net::hash::NewHash(net::hash::HashType_SHA256, std::string(32, fill));
  return r;
}

TEST(LoadPlugin, Validate) {
  struct Case {
    const char* name;
    LoadPluginPtr dir;
    std::string want;  // trailing ": " compares the prefix; "!" any error
  } cases[] = {
      {"empty id", NewLoadPlugin(""), "plugin id cannot be empty"},
      {"label rule not applied", NewLoadPlugin("Core"), ""},
      {"valid root", NewLoadPluginAtManifest("core", "", RootText()), ""},
      {"bad root", NewLoadPluginAtManifest("core", "", "0OIl"), "!"},
      {"root hides the list",
       [] {
         // A root set: the manifest list is not looked at.
         return NewLoadPluginAtManifest("core", "", RootText());
       }(),
       ""},
      {"own manifests", NewLoadPluginWithManifests("core", "", {RefFor("core")}), ""},
      {"other plugin's manifest", NewLoadPluginWithManifests("core", "", {RefFor("other")}),
       "selected manifest does not match plugin ID"},
      {"invalid manifest", NewLoadPluginWithManifests("core", "", {manifest::ManifestRef()}),
       "meta: manifest id cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = c.dir->Validate().Message();
    if (c.want == "!") {
      EXPECT_FALSE(got.empty());
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(LoadPlugin, EquivalenceCopiesAndDebugValues) {
  EXPECT_TRUE(NewLoadPlugin("core")->IsEquivalent(*NewLoadPlugin("core")));
  EXPECT_FALSE(NewLoadPlugin("core")->IsEquivalent(*NewLoadPlugin("other")));
  EXPECT_FALSE(NewLoadPlugin("core")->IsEquivalent(*NewLoadPluginInstanced("core", "k")));
  EXPECT_FALSE(
      NewLoadPlugin("core")->IsEquivalent(*NewLoadPluginAtManifest("core", "", RootText())));

  std::vector<manifest::ManifestRef> refs{RefFor("core", 'a'), RefFor("core", 'b')};
  auto ab = NewLoadPluginWithManifests("core", "", refs);
  auto ba = NewLoadPluginWithManifests("core", "", {refs[1], refs[0]});
  EXPECT_FALSE(ab->IsEquivalent(*ba));
  auto ab2 = NewLoadPluginWithManifests("core", "", refs);
  refs[0].meta->rev = 9;
  EXPECT_TRUE(ab->IsEquivalent(*ab2));
  EXPECT_EQ(ab->LoadPluginManifests()[0].GetMeta().rev, 0u);

  EXPECT_EQ(NewLoadPlugin("core")->GetDebugVals(),
            (directive::DebugValues{{"plugin-id", {"core"}}}));
  auto dv = ab->GetDebugVals();
  ASSERT_EQ(dv.count("installed-root"), 1u);
  EXPECT_EQ(dv["installed-root"][0],
            net::hash::MarshalString(refs[0].manifest_ref->root_ref->hash.get()));
  auto keyed = NewLoadPluginAtManifest("core", "k", "r")->GetDebugVals();
  EXPECT_EQ(keyed["instance-key"], std::vector<std::string>{"k"});
  EXPECT_EQ(keyed["manifest-root"], std::vector<std::string>{"r"});
  EXPECT_EQ(NewLoadPlugin("core")->GetName(), "LoadPlugin");
  auto opts = NewLoadPlugin("core")->GetValueOptions();
  EXPECT_EQ(opts.UnrefDisposeDur.count(), 0);

  // An assets-only request is a directive of its own beside the same plugin, key and root.
  auto assets = NewLoadPluginServeAssets("core", "k", "r");
  EXPECT_TRUE(assets->LoadPluginServeAssets());
  EXPECT_FALSE(NewLoadPluginAtManifest("core", "k", "r")->LoadPluginServeAssets());
  EXPECT_EQ(assets->LoadPluginManifestRoot(), "r");
  EXPECT_TRUE(assets->IsEquivalent(*NewLoadPluginServeAssets("core", "k", "r")));
  EXPECT_FALSE(assets->IsEquivalent(*NewLoadPluginAtManifest("core", "k", "r")));
  EXPECT_FALSE(NewLoadPluginAtManifest("core", "k", "r")->IsEquivalent(*assets));
  EXPECT_FALSE(assets->IsEquivalent(*NewLoadPluginServeAssets("core", "k", "")));
  EXPECT_EQ(assets->GetDebugVals(), (directive::DebugValues{{"plugin-id", {"core"}},
                                                            {"instance-key", {"k"}},
                                                            {"manifest-root", {"r"}},
                                                            {"serve-assets", {"true"}}}));
  EXPECT_FALSE(opts.UnrefDisposeEmptyImmediate);
}

TEST(PluginLoadState, CopiesAndAccessors) {
  auto client = std::shared_ptr<rpc::vrpc::Client>(rpc::vrpc::NewClient(nullptr));
  auto p = NewRunningPlugin(client);
  PluginLoadState pending("root", p, InitialCapabilityRegistrationState::kPending, nullptr, false);
  EXPECT_EQ(pending.GetRunningPlugin(), nullptr);
  EXPECT_EQ(pending.GetRpcClient(), client);
  PluginLoadState done("root", p, InitialCapabilityRegistrationState::kComplete, nullptr, false);
  EXPECT_EQ(done.GetRunningPlugin(), p);

  PluginLoadState flagged = done.WithStartupBudgetExhausted();
  EXPECT_FALSE(done.GetStartupBudgetExhausted());
  PluginLoadState ended = flagged.WithStartupError(nullptr);
  EXPECT_EQ(ended.GetInitialCapabilityRegistrationState(),
            InitialCapabilityRegistrationState::kFailed);
  EXPECT_EQ(ended.GetManifestRoot(), "");
  EXPECT_EQ(ended.GetRpcClient(), nullptr);
  EXPECT_FALSE(ended.GetStartupError());
  EXPECT_TRUE(ended.GetStartupBudgetExhausted());

  Error boom = base::errors::New("boom");
  PluginLoadState failed = pending.WithStartupError(boom);
  EXPECT_EQ(failed.GetStartupError(), boom);
  PluginLoadState moved = failed.WithManifestRoot("other");
  EXPECT_EQ(moved.GetManifestRoot(), "other");
  EXPECT_EQ(moved.GetStartupError(), boom);
  EXPECT_EQ(moved.GetInitialCapabilityRegistrationState(),
            InitialCapabilityRegistrationState::kFailed);
  EXPECT_EQ(done.WithManifestRoot("root"), done);
  EXPECT_NE(done.WithManifestRoot("x"), done);
}

TEST(Records, GoldenForms) {
  FormCase<PluginStatus> statuses[] = {
      {"running",
       [](PluginStatus& s) {
         s.plugin_id = "a";
         s.running = true;
         s.state = PluginState_RUNNING;
       },
       Forms{.hex = "0A 01 61 10 01 20 02",
             .json = R"({"pluginId":"a","running":true,"state":2})"}},
      {"unknown state",
       [](PluginStatus& s) {
         s.plugin_id = "a";
         s.last_error_message = "x";
       },
       Forms{.hex = "0A 01 61 2A 01 78", .json = R"({"pluginId":"a","lastErrorMessage":"x"})"}},
  };
  proto::testing::ExpectFormsTable(statuses);

  FormCase<PluginStartInfo> infos[] = {
      {"instance only", [](PluginStartInfo& i) { i.instance_id = "ab12"; },
       Forms{.hex = "0A 04 61 62 31 32", .json = R"({"instanceId":"ab12"})"}},
  };
  proto::testing::ExpectFormsTable(infos);

  FormCase<GetPluginInfoResponse> infos2[] = {
      {"no snapshot",
       [](GetPluginInfoResponse& r) {
         r.plugin_id = "a";
         r.manifest_ref.emplace();
       },
       Forms{.hex = "0A 01 61 12 00", .json = R"({"pluginId":"a","manifestRef":{}})"}},
  };
  proto::testing::ExpectFormsTable(infos2);

  PluginStatus st;
  ASSERT_FALSE(st.UnmarshalJSON(R"({"state":"PluginState_RUNNING"})"));
  EXPECT_EQ(st.state, PluginState_RUNNING);
  std::string enum_err = (st.UnmarshalJSON(R"({"state":"RUNNING"})")).Message();
  EXPECT_NE(enum_err.find("could not read PluginState enum: "), std::string::npos) << enum_err;
  EXPECT_EQ(String(PluginState(7)), "7");
  EXPECT_EQ(String(PluginState_REQUESTED), "PluginState_REQUESTED");

  LoadPluginRequest req;
  ASSERT_FALSE(req.UnmarshalJSON(R"({"plugin_id":"core"})"));
  EXPECT_EQ(req.plugin_id, "core");
  EXPECT_EQ(proto::testing::BinaryError<GetPluginInfoResponse>("08 01"),
            "proto: wrong wireType = 0 for field PluginId");
  EXPECT_EQ(proto::testing::BinaryError<GetPluginInfoResponse>("00"),
            "proto: GetPluginInfoResponse: illegal tag 0 (wire type 0)");
}

TEST(Records, Validation) {
  PluginStatus st;
  EXPECT_EQ(Validate(&st).Message(), "plugin id cannot be empty");
  st.plugin_id = "a_b";
  EXPECT_TRUE(Validate(&st).Message().starts_with("invalid plugin id: "));
  EXPECT_EQ((Validate(static_cast<const LoadPluginRequest*>(nullptr))).Message(),
            "plugin id cannot be empty");

  PluginStartInfo info = NewPluginStartInfo("", "", "", "");
  EXPECT_TRUE(Validate(&info).Message().starts_with("instance_id: "));
  info.instance_id = "ab12";
  EXPECT_FALSE(Validate(&info));
  info.plugin_id = "Bad";
  EXPECT_TRUE(Validate(&info).Message().starts_with("plugin_id: invalid plugin id: "));

  PluginStartInfo only = NewPluginStartInfo("ab12", "", "", "");
  auto b64 = MarshalJsonBase64(only);
  ASSERT_TRUE(b64);
  EXPECT_EQ(*b64, "eyJpbnN0YW5jZUlkIjoiYWIxMiJ9");  // {"instanceId":"ab12"}
  auto back = UnmarshalJsonBase64(*b64);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, only);
  EXPECT_FALSE(UnmarshalJsonBase64(std::string(kMaxStartInfoText + 1, 'A')));
  EXPECT_EQ(DebugSocketPath(only, "/run/x"), "/run/x/.dbg-ab12");
}

TEST(HostExecutable, Choice) {
  struct Case {
    std::optional<std::string> host, info;
    std::string want;
  } cases[] = {
      {"/opt/host", "e30=", "/opt/host"},
      {std::nullopt, std::nullopt, "/self"},
      {"", "", "/self"},
      {std::nullopt, "e30=", "error: plugin host executable unknown"},
  };
  for (const auto& c : cases) {
    auto got = HostExecutableFrom(
        [&](std::string_view name) { return name == kHostExecutableEnv ? c.host : c.info; },
        [] { return Result<std::string>("/self"); });
    EXPECT_EQ(got ? *got : "error: " + got.error().Message(), c.want);
  }
  EXPECT_TRUE(HostExecutable().has_value() || std::getenv("KILN_PLUGIN_START_INFO"));
}

// A stream that hands out the given messages and records what is sent.
class ScriptStream final : public rpc::vrpc::Stream {
 public:
  explicit ScriptStream(std::vector<std::string> in = {}) : in_(in.begin(), in.end()) {}
  Error Close() override { return nullptr; }
  Error CloseSend() override {
    ++close_sends;
    return nullptr;
  }
  const base::context::Context& Context() const override { return ctx_; }
  Error MsgRecv(rpc::vrpc::Message& m) override {
    if (in_.empty()) return base::conn::Eof();
    std::string b = in_.front();
    in_.pop_front();
    return m.UnmarshalVT(b);
  }
  Error MsgSend(const rpc::vrpc::Message& m) override {
    if (send_err) return send_err;
    sent.push_back(m.MarshalVT());
    return nullptr;
  }
  std::vector<std::string> sent;
  int close_sends = 0;
  Error send_err;

 private:
  std::deque<std::string> in_;
  base::context::Context ctx_ = Background();
};

class FakeHost final : public VRPCPluginHostServer {
 public:
  Error ExecController(const bus::controller::exec::ExecControllerRequest&,
                       const std::shared_ptr<VRPCPluginHost_ExecControllerStream>&) override {
    return nullptr;
  }
  Result<GetPluginInfoResponse> GetPluginInfo(const Context&,
                                              const GetPluginInfoRequest&) override {
    ++info_calls;
    if (fail) return base::errors::Fail(base::errors::New("no info"));
    GetPluginInfoResponse r;
    r.plugin_id = "a";
    return r;
  }
  Error LoadPlugin(const LoadPluginRequest& in,
                   const std::shared_ptr<VRPCPluginHost_LoadPluginStream>&) override {
    loaded = in.plugin_id;
    return nullptr;
  }
  Error PluginFsRpc(const std::shared_ptr<VRPCPluginHost_PluginFsRpcStream>&) override {
    return nullptr;
  }
  Error PluginRpc(const std::shared_ptr<VRPCPluginHost_PluginRpcStream>&) override {
    return nullptr;
  }
  Error WatchPluginStatus(const WatchPluginStatusRequest&,
                          const std::shared_ptr<VRPCPluginHost_WatchPluginStatusStream>&) override {
    return nullptr;
  }
  int info_calls = 0;
  bool fail = false;
  std::string loaded;
};

TEST(PluginHostHandler, Dispatch) {
  auto impl = std::make_shared<FakeHost>();
  auto h = NewVRPCPluginHostHandler(impl);
  EXPECT_EQ(h->GetServiceID(), "kiln.plugin.PluginHost");
  EXPECT_EQ(h->GetMethodIDs(),
            (std::vector<std::string>{"GetPluginInfo", "ExecController", "LoadPlugin", "PluginRpc",
                                      "PluginFsRpc", "WatchPluginStatus"}));
  LoadPluginRequest req;
  req.plugin_id = "b";
  auto strm = std::make_shared<ScriptStream>(std::vector{req.MarshalVT()});
  auto [handled, err] = h->InvokeMethod("", "LoadPlugin", strm);
  EXPECT_TRUE(handled);
  EXPECT_FALSE(err);
  EXPECT_EQ(impl->loaded, "b");
  EXPECT_EQ(h->InvokeMethod("kiln.plugin.PluginHostx", "LoadPlugin", strm),
            (rpc::vrpc::InvokeResult{false, nullptr}));
  EXPECT_EQ(h->InvokeMethod("kiln.plugin.PluginHost", "loadPlugin", strm),
            (rpc::vrpc::InvokeResult{false, nullptr}));

  auto bad = std::make_shared<ScriptStream>(std::vector<std::string>{"\x08"});
  auto [handled2, err2] = h->InvokeMethod("", "GetPluginInfo", bad);
  EXPECT_TRUE(handled2);
  EXPECT_TRUE(err2);
  EXPECT_EQ(impl->info_calls, 0);

  impl->fail = true;
  auto failing = std::make_shared<ScriptStream>(std::vector<std::string>{""});
  EXPECT_EQ((h->InvokeMethod("", "GetPluginInfo", failing).second).Message(), "no info");
  EXPECT_TRUE(failing->sent.empty());
}

TEST(PluginHostHandler, TypedStreams) {
  auto s = std::make_shared<ScriptStream>();
  VRPCPluginHost_LoadPluginStream ls(s);
  EXPECT_FALSE(ls.SendAndClose(nullptr));
  EXPECT_TRUE(s->sent.empty());
  EXPECT_EQ(s->close_sends, 1);
  LoadPluginResponse resp;
  EXPECT_FALSE(ls.SendAndClose(&resp));
  EXPECT_EQ(s->sent.size(), 1u);
  EXPECT_EQ(s->close_sends, 2);
  s->send_err = base::errors::New("send failed");
  EXPECT_EQ(ls.SendAndClose(&resp).Message(), "send failed");
  EXPECT_EQ(s->close_sends, 2);

  auto c = std::make_shared<ScriptStream>();
  VRPCPlugin_PluginRpcClient pc(c);
  EXPECT_FALSE(pc.Send(static_cast<const rpc::rpcstream::RpcStreamPacket*>(nullptr)));
  EXPECT_TRUE(c->sent.empty());
}

// A directive handler that answers LoadPlugin with resolvers the test drives.
struct FakeScheduler {
  std::shared_ptr<directive::controller::Controller> bus =
      directive::controller::NewController(Background());
  base::chan::Chan<directive::ResolverHandlerPtr> handlers =
      base::chan::Chan<directive::ResolverHandlerPtr>::Make();
  base::chan::Chan<std::string> added = base::chan::Chan<std::string>::Make();
  directive::ReleaseFn remove;
  // What each resolver does once it has handed its handler to the test.
  std::function<Error(const Context&, const directive::ResolverHandlerPtr&)> body;

  FakeScheduler() {
    remove = *bus->AddHandler(
        directive::NewFuncHandler([this](const Context&, const directive::InstancePtr& inst)
                                      -> directive::Result<std::vector<directive::ResolverPtr>> {
          auto lp = std::dynamic_pointer_cast<const LoadPlugin>(inst->GetDirective());
          if (!lp) return std::vector<directive::ResolverPtr>{};
          added.TrySend(lp->LoadPluginID());
          return std::vector<directive::ResolverPtr>{std::make_shared<directive::FuncResolver>(
              [this](const Context& ctx, const directive::ResolverHandlerPtr& h) {
                handlers.TrySend(h);
                return body ? body(ctx, h) : Error();
              })};
        }));
  }
  ~FakeScheduler() { remove(); }
};

TEST(ExLoadPlugin, WaitsForTheRunningPlugin) {
  FakeScheduler s;
  auto client = std::shared_ptr<rpc::vrpc::Client>(rpc::vrpc::NewClient(nullptr));
  s.body = [&](const Context& ctx, const directive::ResolverHandlerPtr& h) -> Error {
    h->AddValue(directive::MakeValue(std::string("not a plugin")));
    h->AddValue(NewRunningPlugin(client));
    base::wait::Select({ctx.OnDone()});
    return nullptr;
  };
  auto got = ExPluginLoadWaitClient(Background(), *s.bus, "core", nullptr);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->client, client);
  got->reference->Release();

  // Return when idle: an idle resolver with an error ends the wait with it.
  s.body = [](const Context&, const directive::ResolverHandlerPtr&) -> Error {
    return base::errors::New("cannot load");
  };
  auto failed = ExLoadPlugin(Background(), *s.bus, true, "other", nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "cannot load");

  s.body = nullptr;
  auto nothing = ExLoadPlugin(Background(), *s.bus, true, "third", nullptr);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->plugin);
  EXPECT_FALSE(nothing->reference);
}

TEST(ExLoadPlugin, UnansweredWaitEndsWithTheContext) {
  FakeScheduler s;
  auto [ctx, cancel] = base::context::WithCancel(Background());
  s.body = [&cancel](const Context& rctx, const directive::ResolverHandlerPtr&) -> Error {
    cancel();
    base::wait::Select({rctx.OnDone()});
    return nullptr;
  };
  auto got = ExPluginLoadWaitClient(ctx, *s.bus, "core", nullptr);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::errors::Is(got.error(), base::context::Canceled()));
}

TEST(ExPluginLoadAccess, FollowsTheRunningPlugin) {
  FakeScheduler s;
  auto c1 = std::shared_ptr<rpc::vrpc::Client>(rpc::vrpc::NewClient(nullptr));
  auto c2 = std::shared_ptr<rpc::vrpc::Client>(rpc::vrpc::NewClient(nullptr));
  auto runs = base::chan::Chan<std::shared_ptr<rpc::vrpc::Client>>::Make();
  auto run_ended = base::chan::Chan<Error>::Make();
  s.body = [](const Context& ctx, const directive::ResolverHandlerPtr&) -> Error {
    base::wait::Select({ctx.OnDone()});
    return nullptr;
  };
  base::chan::Chan<Error> result = base::chan::Chan<Error>::Make(1);
  std::thread caller([&] {
    result.TrySend(ExPluginLoadAccessClient(
        Background(), *s.bus, "core",
        [&](const Context& ctx, const std::shared_ptr<rpc::vrpc::Client>& c) -> Error {
          runs.TrySend(c);
          if (c == c1) {
            base::wait::Select({ctx.OnDone()});
            run_ended.TrySend(ctx.Err());
            return ctx.Err();
          }
          return nullptr;
        }));
  });
  auto h = s.handlers.Recv(Background()).value().value();
  auto [id1, ok1] = h->AddValue(NewRunningPlugin(c1));
  ASSERT_TRUE(ok1);
  EXPECT_EQ(runs.Recv(Background()).value().value(), c1);
  // The plugin stops and starts again before the callback returned: the run is cancelled and
  // the callback runs again with the new plugin.
  h->RemoveValue(id1);
  EXPECT_TRUE(run_ended.Recv(Background()).value().value());
  h->AddValue(NewRunningPlugin(c2));
  EXPECT_EQ(runs.Recv(Background()).value().value(), c2);
  caller.join();
  EXPECT_FALSE(result.TryRecv().value());
}

}  // namespace
}  // namespace kiln::plugin
