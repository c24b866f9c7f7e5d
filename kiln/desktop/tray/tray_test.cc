#include "kiln/desktop/tray/tray.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "base/task/task.h"
#include "kiln/resource/client/client.h"
#include "kiln/resource/server/server.h"
#include "rpc/vrpc/server.h"

namespace kiln::desktop::tray {
namespace {

using base::context::Background;
using resource::ReleaseFunc;

// A resource client context of its own: ids count up, release functions are kept for the test
// to run, and a hook runs between adding a resource and returning its id.
class FakeClient final : public resource::ResourceClientContext {
 public:
  FakeClient() : ctx_(base::context::WithCancel(Background()).first) {}
  const base::context::Context& Context() const override { return ctx_; }
  Result<uint32_t> AddResourceValue(std::shared_ptr<rpc::vrpc::Invoker>, resource::ResourceValue,
                                    ReleaseFunc release) override {
    uint32_t id;
    {
      std::lock_guard lock(mu);
      id = ++next;
      releases[id] = release;
    }
    if (after_add) after_add(id);
    return id;
  }
  bool ReleaseResource(uint32_t id) override {
    ReleaseFunc fn;
    {
      std::lock_guard lock(mu);
      auto it = releases.find(id);
      if (it == releases.end()) return false;
      fn = std::move(it->second);
      releases.erase(it);
    }
    if (fn) fn();
    return true;
  }
  Result<resource::ResourceValue> GetResourceValue(uint32_t) override {
    return base::errors::Fail(resource::ErrResourceNotFound());
  }
  Result<std::shared_ptr<rpc::vrpc::Client>> GetAttachedResource(uint32_t) override {
    return base::errors::Fail(resource::ErrResourceNotFound());
  }

  std::mutex mu;
  uint32_t next = 0;
  std::map<uint32_t, ReleaseFunc> releases;
  std::function<void(uint32_t)> after_add;

 private:
  base::context::Context ctx_;
};

DesktopTrayEntry Entry(std::string id, std::vector<std::string> path = {}, std::string group = "",
                       int32_t order = 0) {
  DesktopTrayEntry e;
  e.id = std::move(id);
  e.path = std::move(path);
  e.group = std::move(group);
  e.order = order;
  return e;
}

Result<uint32_t> Register(DesktopTray& tray, const std::shared_ptr<FakeClient>& c,
                          const DesktopTrayEntry& e, bool host = false) {
  RegisterDesktopTrayEntryRequest req;
  req.entry.emplace() = e;
  Context ctx = resource::WithResourceClientContext(Background(), c);
  if (host) ctx = WithHostShell(ctx);
  auto got = tray.RegisterDesktopTrayEntry(ctx, req);
  if (!got) return base::errors::Fail(got.error());
  return got->resource_id;
}

std::vector<std::string> Ids(const DesktopTrayState& st) {
  std::vector<std::string> out;
  for (const auto& e : st.entries) out.push_back(e->id);
  return out;
}

TEST(DesktopTray, SnapshotOrderIconAndStatus) {
  auto tray = NewDesktopTray();
  auto c = std::make_shared<FakeClient>();
  auto empty = tray->Snapshot();
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_EQ(empty.icon_state, DESKTOP_TRAY_ICON_STATE_NORMAL);
  for (const auto& e : {Entry("b1", {"b"}), Entry("ab", {"a", "b"}), Entry("a", {"a"}),
                        Entry("top"), Entry("g2", {"c"}, "g", 2), Entry("g-1", {"c"}, "g", -1),
                        Entry("g0y", {"c"}, "g", 0), Entry("g0x", {"c"}, "g", 0)}) {
    ASSERT_TRUE(Register(*tray, c, e));
  }
  EXPECT_EQ(Ids(tray->Snapshot()),
            (std::vector<std::string>{"top", "a", "ab", "b1", "g-1", "g0x", "g0y", "g2"}));

  struct Case {
    std::vector<DesktopTrayIconState> icons;
    DesktopTrayIconState want;
  } icon_cases[] = {
      {{DESKTOP_TRAY_ICON_STATE_ATTENTION, DESKTOP_TRAY_ICON_STATE_DISCONNECTED},
       DESKTOP_TRAY_ICON_STATE_DISCONNECTED},
      {{DESKTOP_TRAY_ICON_STATE_UNSPECIFIED}, DESKTOP_TRAY_ICON_STATE_NORMAL},
      {{DESKTOP_TRAY_ICON_STATE_QUITTING, DESKTOP_TRAY_ICON_STATE_ACTIVE},
       DESKTOP_TRAY_ICON_STATE_QUITTING}};
  for (const Case& tc : icon_cases) {
    auto t = NewDesktopTray();
    for (size_t i = 0; i < tc.icons.size(); ++i) {
      auto e = Entry("e" + std::to_string(i));
      e.icon_state = tc.icons[i];
      ASSERT_TRUE(Register(*t, c, e));
    }
    EXPECT_EQ(t->Snapshot().icon_state, tc.want);
  }

  struct Title {
    const char* label;
    const char* want;
  } titles[] = {{"Cindermoor: Ready", "Ready"},
                {"Cindermoor:Ready", "Cindermoor:Ready"},
                {"Ready", "Ready"},
                {"Cindermoor: ", ""}};
  for (const Title& tc : titles) {
    auto t = NewDesktopTray();
    auto e = Entry("title");
    e.label = tc.label;
    ASSERT_TRUE(Register(*t, c, e, /*host=*/true));
    EXPECT_EQ(t->Snapshot().status_text, tc.want) << tc.label;
  }
}

TEST(DesktopTray, RefusalsOfRegistration) {
  auto tray = NewDesktopTray();
  auto c = std::make_shared<FakeClient>();
  RegisterDesktopTrayEntryRequest none;
  EXPECT_EQ(tray->RegisterDesktopTrayEntry(resource::WithResourceClientContext(Background(), c),
                                           none)
                .error()
                .Message(),
            "desktop tray entry is required");
  EXPECT_EQ(Register(*tray, c, Entry("")).error().Message(), "desktop tray entry id is required");
  RegisterDesktopTrayEntryRequest no_client;
  no_client.entry.emplace() = Entry("x");
  EXPECT_EQ(tray->RegisterDesktopTrayEntry(Background(), no_client).error().Message(),
            "no resource client context");
  ASSERT_TRUE(Register(*tray, c, Entry("x")));
  EXPECT_EQ(Register(*tray, c, Entry("x")).error().Message(),
            "desktop tray entry already registered");
  // A plugin cannot take the status line.
  EXPECT_EQ(Register(*tray, c, Entry("title")).error().Message(),
            "desktop tray entry id \"title\" is reserved for the host");
  EXPECT_EQ(c->releases.size(), 1u);
}

// The release that races registration: the resource was released before the registration was
// inserted, so nothing is inserted and the caller hears that the client was released.
TEST(DesktopTray, ReleaseBeforeInsertLeavesNothing) {
  auto tray = NewDesktopTray();
  auto c = std::make_shared<FakeClient>();
  c->after_add = [&](uint32_t id) { c->ReleaseResource(id); };
  auto got = Register(*tray, c, Entry("x"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::errors::Is(got.error(), resource::ErrClientReleased()));
  EXPECT_TRUE(tray->Snapshot().entries.empty());
}

// Registrations racing their releases on other tasks: whichever comes first, no entry outlives
// its resource and every registration that succeeded is in the tray until released.
TEST(DesktopTray, RegisterReleaseRace) {
  const int n = std::getenv("OST_TRAY_RACE_ROUNDS") ? std::atoi(std::getenv("OST_TRAY_RACE_ROUNDS"))
                                                    : 200;
  auto tray = NewDesktopTray();
  auto c = std::make_shared<FakeClient>();
  std::vector<std::thread> releasers;
  std::mutex mu;
  c->after_add = [&](uint32_t id) {
    if (id % 2) return;
    std::lock_guard lock(mu);
    releasers.emplace_back([c, id] { c->ReleaseResource(id); });
  };
  std::vector<std::thread> registrars;
  for (int t = 0; t < 4; ++t) {
    registrars.emplace_back([&, t] {
      for (int i = 0; i < n / 4; ++i) {
        (void)Register(*tray, c, Entry("e" + std::to_string(t) + "-" + std::to_string(i)));
      }
    });
  }
  for (auto& th : registrars) th.join();
  {
    std::lock_guard lock(mu);
    for (auto& th : releasers) th.join();
  }
  std::lock_guard lock(c->mu);
  EXPECT_EQ(tray->Snapshot().entries.size(), c->releases.size());
}

// Random registrations, renames, flag changes and releases against a model of the menu.
TEST(DesktopTray, RandomOperationsMatchTheModel) {
  const int rounds = std::getenv("OST_TRAY_MODEL_ROUNDS")
                         ? std::atoi(std::getenv("OST_TRAY_MODEL_ROUNDS"))
                         : 300;
  std::mt19937 rng(7);
  auto tray = NewDesktopTray();
  auto c = std::make_shared<FakeClient>();
  std::map<uint32_t, DesktopTrayEntry> model;  // resource id -> entry
  auto id_used = [&](const std::string& id, uint32_t except) {
    for (auto& [rid, e] : model) {
      if (rid != except && e.id == id) return true;
    }
    return false;
  };
  auto random_entry = [&] {
    auto e = Entry("e" + std::to_string(rng() % 12), {std::string(1, 'a' + rng() % 3)},
                   std::string(1, 'g' + rng() % 2), int32_t(rng() % 5) - 2);
    return e;
  };
  for (int i = 0; i < rounds; ++i) {
    const int op = rng() % 3;
    if (op == 0 || model.empty()) {
      auto e = random_entry();
      auto got = Register(*tray, c, e);
      ASSERT_EQ(bool(got), !id_used(e.id, 0)) << e.id;
      if (got) model[*got] = e;
    } else {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      if (op == 1) {
        c->ReleaseResource(it->first);
        model.erase(it);
      } else {
        auto e = random_entry();
        Error err = tray->SetEntry(it->first, e);
        ASSERT_EQ(bool(err), id_used(e.id, it->first));
        if (!err) it->second = e;
      }
    }
    // The model's order: path, group, order, id, resource id.
    std::vector<std::pair<uint32_t, DesktopTrayEntry>> want(model.begin(), model.end());
    std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
      return std::tie(a.second.path, a.second.group, a.second.order, a.second.id, a.first) <
             std::tie(b.second.path, b.second.group, b.second.order, b.second.id, b.first);
    });
    std::vector<std::string> want_ids;
    for (auto& [rid, e] : want) want_ids.push_back(e.id);
    ASSERT_EQ(Ids(tray->Snapshot()), want_ids) << "round " << i;
  }
}

// ---- over the resource protocol ----

class Handler final : public VRPCDesktopTrayActionHandlerServiceServer {
 public:
  Result<HandleDesktopTrayActionResponse> HandleDesktopTrayAction(
      const Context&, const HandleDesktopTrayActionRequest& in) override {
    std::lock_guard lock(mu);
    handled.push_back(in.entry_id);
    if (fail) return base::errors::Fail(base::errors::New("handler failed"));
    return HandleDesktopTrayActionResponse();
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return handled.size();
  }
  std::mutex mu;
  std::vector<std::string> handled;
  std::atomic<bool> fail{false};
};

struct Plugin {
  std::shared_ptr<resource::client::Client> client;
  resource::client::ResourceRefPtr root;
  std::shared_ptr<VRPCDesktopTrayResourceServiceClient> tray;
  std::shared_ptr<Handler> handler = std::make_shared<Handler>();
  uint32_t handler_id = 0;

  explicit Plugin(const std::shared_ptr<::resource::VRPCResourceServiceClient>& stub) {
    client = resource::client::NewClient(Background(), stub).value();
    root = client->AccessRootResource();
    tray = NewVRPCDesktopTrayResourceServiceClient(root->GetClient().value());
    auto mux = rpc::vrpc::NewMux();
    mux->Register(std::make_shared<VRPCDesktopTrayActionHandlerServiceHandler>(
        handler, "kiln.desktop.tray.DesktopTrayActionHandlerService"));
    handler_id = client->AttachResource(Background(), "desktop-tray-action-x", mux).value();
  }
  ~Plugin() {
    client->Release();
    client->Done().Wait();
  }
  Result<uint32_t> Register(const std::string& id, bool enabled = true) {
    RegisterDesktopTrayEntryRequest req;
    auto& e = req.entry.emplace();
    e.id = id;
    e.kind = DESKTOP_TRAY_ENTRY_KIND_ACTION;
    e.enabled = enabled;
    e.action.emplace().kind = DESKTOP_TRAY_ACTION_KIND_ATTACHED_HANDLER;
    req.attached_action_resource_id = handler_id;
    auto got = tray->RegisterDesktopTrayEntry(Background(), req);
    if (!got) return base::errors::Fail(got.error());
    return got->resource_id;
  }
  Error Invoke(const std::string& id) {
    InvokeDesktopTrayEntryRequest req;
    req.entry_id = id;
    auto got = tray->InvokeDesktopTrayEntry(Background(), req);
    return got ? Error() : got.error();
  }
};

TEST(DesktopTrayRpc, TwoClientsRegisterWatchAndInvoke) {
  auto tray = NewDesktopTray();
  auto srv = resource::server::NewResourceServer(tray->GetMux());
  auto mux = rpc::vrpc::NewMux();
  ASSERT_FALSE(srv->Register(*mux));
  auto stub = ::resource::NewVRPCResourceServiceClient(
      rpc::vrpc::NewClient(rpc::vrpc::NewServerPipe(rpc::vrpc::NewServer(mux))));
  Plugin a(stub), b(stub);

  auto [wctx, wcancel] = base::context::WithCancel(Background());
  auto watch = b.tray->WatchDesktopTray(wctx, WatchDesktopTrayRequest()).value();
  EXPECT_TRUE(watch->Recv().value().GetState().entries.empty());

  const uint32_t a_entry = a.Register("a-action").value();
  ASSERT_TRUE(b.Register("b-action"));
  EXPECT_EQ(b.Register("a-action").error().Message(), "desktop tray entry already registered");
  for (;;) {
    auto st = watch->Recv().value();
    if (st.GetState().entries.size() == 2) break;
  }

  // Each client invokes its own entry; the other's is refused and its handler never runs.
  EXPECT_FALSE(a.Invoke("a-action"));
  EXPECT_EQ(b.Invoke("a-action").Message(),
            "desktop tray entry may be invoked only by its registering client");
  EXPECT_EQ(a.handler->Count(), 1u);
  EXPECT_EQ(b.Invoke("missing").Message(), "desktop tray entry not found");

  // Renames and flag flips through the entry resource.
  auto entry_ref = a.client->CreateResourceReference(a_entry);
  auto entry = NewVRPCDesktopTrayEntryResourceServiceClient(entry_ref->GetClient().value());
  SetDesktopTrayEntryEnabledRequest off;
  ASSERT_TRUE(entry->SetDesktopTrayEntryEnabled(Background(), off));
  EXPECT_EQ(a.Invoke("a-action").Message(), "desktop tray entry is not invokable");
  SetDesktopTrayEntryRequest rename;
  auto& renamed = rename.entry.emplace();
  renamed.id = "b-action";
  EXPECT_EQ(entry->SetDesktopTrayEntry(Background(), rename).error().Message(),
            "desktop tray entry already registered");
  renamed.id = "title";
  EXPECT_EQ(entry->SetDesktopTrayEntry(Background(), rename).error().Message(),
            "desktop tray entry id \"title\" is reserved for the host");
  renamed.id = "a-renamed";
  renamed.kind = DESKTOP_TRAY_ENTRY_KIND_ACTION;
  renamed.enabled = true;
  renamed.action.emplace().kind = DESKTOP_TRAY_ACTION_KIND_ATTACHED_HANDLER;
  ASSERT_TRUE(entry->SetDesktopTrayEntry(Background(), rename));
  EXPECT_FALSE(a.Invoke("a-renamed"));
  a.handler->fail = true;
  EXPECT_EQ(a.Invoke("a-renamed").Message(), "handler failed");

  // The host's shell may invoke any entry.
  InvokeDesktopTrayEntryRequest host_req;
  host_req.entry_id = "b-action";
  EXPECT_TRUE(tray->InvokeDesktopTrayEntry(WithHostShell(Background()), host_req));
  EXPECT_EQ(b.handler->Count(), 1u);

  // Releasing the entry's resource takes the entry out of the tray.
  entry_ref->Release();
  for (;;) {
    auto st = watch->Recv().value();
    if (st.GetState().entries.size() == 1) break;
  }
  EXPECT_EQ(a.Invoke("a-renamed").Message(), "desktop tray entry not found");
  wcancel();
}

}  // namespace
}  // namespace kiln::desktop::tray
