#include "kiln/manifest/fetch.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "base/conn/conn.h"
#include "bus/bus/exec.h"
#include "bus/directive/controller/controller.h"
#include "bus/directive/handlers.h"
#include "kiln/util/valuelist/valuelist.h"
#include "net/hash/hash.h"

namespace kiln::manifest {
namespace {

namespace directive = bus::directive;
using base::context::Background;

TEST(FetchManifest, EquivalenceSupersessionAndDebugValues) {
  auto a = NewFetchManifest("core", {"dev", "release"}, {"js"}, 1);
  auto b = NewFetchManifest("core", {"dev", "release"}, {"js"}, 2);
  auto reordered = NewFetchManifest("core", {"release", "dev"}, {"js"}, 1);
  auto other_id = NewFetchManifest("other", {"dev", "release"}, {"js"}, 1);
  auto fewer_pids = NewFetchManifest("core", {"dev", "release"}, {}, 1);
  EXPECT_TRUE(a->IsEquivalent(*b));
  EXPECT_TRUE(b->Superceeds(*a));
  EXPECT_FALSE(a->Superceeds(*b));
  EXPECT_FALSE(a->Superceeds(*NewFetchManifest("core", {"dev", "release"}, {"js"}, 1)));
  EXPECT_FALSE(a->IsEquivalent(*reordered));
  EXPECT_FALSE(a->IsEquivalent(*other_id));
  EXPECT_FALSE(a->IsEquivalent(*fewer_pids));

  EXPECT_EQ(a->GetName(), "FetchManifest");
  auto opts = a->GetValueOptions();
  EXPECT_EQ(opts.MaxValueCount, 0);
  EXPECT_FALSE(opts.MaxValueHardCap);
  EXPECT_EQ(opts.UnrefDisposeDur, std::chrono::seconds(1));
  EXPECT_TRUE(opts.UnrefDisposeEmptyImmediate);

  auto only_id = NewFetchManifest("core", {}, {}, 0);
  EXPECT_EQ(only_id->GetDebugVals(), (directive::DebugValues{{"manifest-id", {"core"}}}));
  EXPECT_EQ(a->GetDebugVals(), (directive::DebugValues{{"manifest-id", {"core"}},
                                                       {"build-types", {"dev", "release"}},
                                                       {"platform-ids", {"js"}},
                                                       {"rev", {"1"}}}));
}

TEST(FetchManifest, RequestFormAndValidation) {
  auto dir = NewFetchManifest("core", {"Prod"}, {"desktop/linux/amd64", "js"}, 7);
  FetchManifestRequest req = NewFetchManifestRequest(*dir);
  EXPECT_EQ(req.manifest_id, "core");
  EXPECT_EQ(req.build_types, std::vector<std::string>{"Prod"});
  EXPECT_EQ(req.rev, 7u);
  auto back = ToDirective(&req);
  EXPECT_TRUE(back->IsEquivalent(*dir));
  EXPECT_EQ(back->GetBuildTypes(), std::vector<std::string>{"Prod"});
  EXPECT_EQ(back->GetRev(), 7u);

  EXPECT_EQ((NewFetchManifest("", {}, {}, 0)->Validate()).Message(), "manifest id cannot be empty");
  FetchManifestRequest empty;
  EXPECT_EQ(Validate(&empty).Message(), "manifest id cannot be empty");
  EXPECT_EQ((Validate(static_cast<const FetchManifestRequest*>(nullptr))).Message(),
            "manifest id cannot be empty");
  EXPECT_EQ(ToDirective(nullptr)->GetManifestId(), "");
}

ManifestRef UsableRef(std::string id) {
  ManifestRef r;
  r.meta.emplace().manifest_id = std::move(id);
  r.manifest_ref.emplace().root_ref.emplace().hash =
      net::hash::NewHash(net::hash::HashType_SHA256, std::string(32, 'r'));
  return r;
}

TEST(FetchManifest, ValueAndResponseValidation) {
  FetchManifestValue v;
  EXPECT_FALSE(Validate(&v));
  EXPECT_FALSE(Validate(static_cast<const FetchManifestValue*>(nullptr)));
  v.manifest_refs.emplace_back(UsableRef("core"));
  EXPECT_FALSE(Validate(&v));
  v.manifest_refs.emplace_back(nullptr);
  EXPECT_EQ(Validate(&v).Message(), "manifest_refs[1]: cannot be empty");
  v.manifest_refs.clear();
  ManifestRef bad = UsableRef("Core");
  v.manifest_refs.emplace_back(bad);
  EXPECT_TRUE(Validate(&v).Message().starts_with("manifest_refs[0]: meta: manifest_id: "));

  FetchManifestResponse resp;
  resp.value_id = 3;
  resp.value = v;
  EXPECT_TRUE(Validate(&resp));
  resp.removed = true;
  EXPECT_FALSE(Validate(&resp));
  resp.removed = false;
  resp.value_id = 0;
  EXPECT_FALSE(Validate(&resp));
}

// A ManifestFetch stream that plays a script of responses, then ends with end_err.
class ScriptedStream final : public rpc::vrpc::Stream {
 public:
  explicit ScriptedStream(std::vector<FetchManifestResponse> script) {
    for (auto& r : script) script_.push_back(r.MarshalVT());
  }
  Error Close() override {
    std::lock_guard lk(mu_);
    ++closes;
    return close_err;
  }
  Error CloseSend() override {
    std::lock_guard lk(mu_);
    ++close_sends;
    return nullptr;
  }
  const base::context::Context& Context() const override { return ctx_; }
  Error MsgRecv(rpc::vrpc::Message& m) override {
    std::lock_guard lk(mu_);
    if (script_.empty()) return end_err;
    std::string next = std::move(script_.front());
    script_.pop_front();
    return m.UnmarshalVT(next);
  }
  Error MsgSend(const rpc::vrpc::Message&) override { return nullptr; }

  Error end_err = base::conn::Eof();
  Error close_err;
  int closes = 0, close_sends = 0;

 private:
  std::mutex mu_;
  std::deque<std::string> script_;
  base::context::Context ctx_ = Background();
};

FetchManifestResponse Resp(uint32_t vid, std::string value_id_text, bool removed, uint32_t idle) {
  FetchManifestResponse r;
  r.value_id = vid;
  r.removed = removed;
  r.idle = idle;
  if (!value_id_text.empty())
    r.value.emplace().manifest_refs.emplace_back(UsableRef(value_id_text));
  return r;
}

// A value handler that records what it is asked; refuse_adds makes it refuse values.
class RecordingHandler final : public directive::ValueHandler {
 public:
  std::pair<uint32_t, bool> AddValue(directive::Value val) override {
    auto v = directive::ValueAs<FetchManifestValuePtr>(val);
    std::string name = v && !(*v)->manifest_refs.empty()
                           ? (*v)->manifest_refs[0]->GetMeta().manifest_id
                           : "<empty>";
    if (refuse_adds) {
      events.push_back("refused " + name);
      return {0, false};
    }
    uint32_t id = ++next_;
    held[id] = name;
    events.push_back("add " + name);
    return {id, true};
  }
  std::vector<uint32_t> ClearValues() override { return {}; }
  int CountValues(bool) override { return static_cast<int>(held.size()); }
  std::pair<directive::Value, bool> RemoveValue(uint32_t id) override {
    auto it = held.find(id);
    if (it == held.end()) return {nullptr, false};
    events.push_back("rm " + it->second);
    held.erase(it);
    return {nullptr, true};
  }

  bool refuse_adds = false;
  std::vector<std::string> events;
  std::map<uint32_t, std::string> held;

 private:
  uint32_t next_ = 0;
};

TEST(WatchDirectiveViaStream, MirrorsScripts) {
  struct Case {
    const char* name;
    std::vector<FetchManifestResponse> script;
    bool return_if_idle = false;
    bool refuse = false;
    std::vector<std::string> events;  // value events, then "idle"/"busy"
    std::string result;
  } cases[] = {
      {"replace then remove",
       {Resp(5, "a", false, 0), Resp(5, "b", false, 0), Resp(5, "", true, 0)},
       false,
       false,
       {"add a", "rm a", "add b", "rm b"},
       "EOF"},
      {"unknown removal and id 0 change nothing",
       {Resp(9, "", true, 0), Resp(0, "a", false, 0)},
       false,
       false,
       {},
       "EOF"},
      {"value before idle", {Resp(3, "a", false, 2)}, false, false, {"add a", "idle"}, "EOF"},
      {"return at first idle",
       {Resp(0, "", false, 1), Resp(1, "a", false, 7), Resp(2, "b", false, 0)},
       true,
       false,
       {"busy", "add a", "idle"},
       ""},
      {"idle reports passed on without return",
       {Resp(0, "", false, 2), Resp(0, "", false, 1)},
       false,
       false,
       {"idle", "busy"},
       "EOF"},
      {"refused value is never removed",
       {Resp(4, "a", false, 0), Resp(4, "", true, 0)},
       false,
       true,
       {"refused a"},
       "EOF"},
      {"absent value is added empty",
       {Resp(1, "", false, 0)},
       false,
       false,
       {"add <empty>"},
       "EOF"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = std::make_shared<ScriptedStream>(c.script);
    rpc::vrpc::ClientRecvStream<FetchManifestResponse> strm(raw);
    RecordingHandler h;
    h.refuse_adds = c.refuse;
    Error err = util::valuelist::WatchDirectiveViaStream<FetchManifestResponse>(
        Background(), strm, h, [&h](bool idle) { h.events.push_back(idle ? "idle" : "busy"); },
        c.return_if_idle);
    EXPECT_EQ(h.events, c.events);
    EXPECT_EQ(err.Message(), c.result);
    EXPECT_EQ(raw->closes, 1);
    EXPECT_EQ(raw->close_sends, 1);
  }
}

TEST(WatchDirectiveViaStream, EndingsAndCloseErrors) {
  // A close error is reported only when the watch was ending without one.
  auto idle_end = std::make_shared<ScriptedStream>(std::vector{Resp(0, "", false, 2)});
  idle_end->close_err = base::errors::New("close failed");
  rpc::vrpc::ClientRecvStream<FetchManifestResponse> s1(idle_end);
  RecordingHandler h;
  EXPECT_EQ((util::valuelist::WatchDirectiveViaStream<FetchManifestResponse>(Background(), s1, h,
                                                                             nullptr, true))
                .Message(),
            "close failed");

  auto failing = std::make_shared<ScriptedStream>(std::vector<FetchManifestResponse>{});
  failing->end_err = base::errors::New("remote failed");
  failing->close_err = base::errors::New("close failed");
  rpc::vrpc::ClientRecvStream<FetchManifestResponse> s2(failing);
  EXPECT_EQ((util::valuelist::WatchDirectiveViaStream<FetchManifestResponse>(Background(), s2, h,
                                                                             nullptr, false))
                .Message(),
            "remote failed");

  auto [ctx, cancel] = base::context::WithCancel(Background());
  cancel();
  auto unread = std::make_shared<ScriptedStream>(std::vector{Resp(1, "a", false, 0)});
  rpc::vrpc::ClientRecvStream<FetchManifestResponse> s3(unread);
  EXPECT_TRUE(base::errors::Is(
      util::valuelist::WatchDirectiveViaStream<FetchManifestResponse>(ctx, s3, h, nullptr, false),
      base::context::Canceled()));
  EXPECT_TRUE(h.events.empty());
  EXPECT_EQ(unread->closes, 1);
}

TEST(FetchManifestViaRpc, MirrorsARemoteValueSetIntoABus) {
  auto dc = directive::controller::NewController(Background());
  std::mutex mu;
  FetchManifestRequest seen;
  auto release = dc->AddHandler(directive::NewFuncHandler(
      [&](const base::context::Context&, const directive::InstancePtr& inst)
          -> directive::Result<std::vector<directive::ResolverPtr>> {
        auto fm = std::dynamic_pointer_cast<const FetchManifest>(inst->GetDirective());
        if (!fm) return std::vector<directive::ResolverPtr>{};
        return std::vector<directive::ResolverPtr>{std::make_shared<directive::FuncResolver>(
            [&, fm](const base::context::Context& ctx, const directive::ResolverHandlerPtr& h) {
              OpenManifestFetchFn open = [&](const base::context::Context&,
                                             const FetchManifestRequest& req)
                  -> Result<std::shared_ptr<VRPCManifestFetch_FetchManifestClient>> {
                std::lock_guard lk(mu);
                seen = req;
                return std::make_shared<VRPCManifestFetch_FetchManifestClient>(
                    std::make_shared<ScriptedStream>(std::vector{Resp(1, "gone", false, 1),
                                                                 Resp(1, "", true, 0),
                                                                 Resp(2, "core", false, 2)}));
              };
              return FetchManifestViaRpc(ctx, *fm, open, *h, true);
            })};
      }));
  ASSERT_TRUE(release);
  auto got = bus::bus::ExecOneOffWithFilterTyped<FetchManifestValuePtr>(
      Background(), *dc, NewFetchManifest("core", {"release"}, {"js"}, 2),
      bus::bus::ReturnWhenIdle(), nullptr,
      [](const directive::TypedAttachedValue<FetchManifestValuePtr>& v) -> std::pair<bool, Error> {
        return {(*v.GetValue())->manifest_refs[0]->GetMeta().manifest_id == "core", nullptr};
      });
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->value);
  EXPECT_EQ((*got->value.GetValue())->manifest_refs.size(), 1u);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen.manifest_id, "core");
    EXPECT_EQ(seen.build_types, std::vector<std::string>{"release"});
    EXPECT_EQ(seen.rev, 2u);
  }
  got->reference->Release();
  (*release)();
}

}  // namespace
}  // namespace kiln::manifest
