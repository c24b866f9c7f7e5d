#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "base/chan/chan.h"
#include "bus/directive/controller/controller.h"
#include "bus/directive/handlers.h"
#include "kiln/web/view/server/server.h"
#include "rpc/vrpc/echo_server.h"
#include "rpc/vrpc/server.h"

namespace web::view::server {
namespace {

namespace directive = bus::directive;
namespace vt = rpc::vrpc::test;
using base::context::Background;

// A web view whose renderer serves the echo service; SetRenderMode of "block.js" waits until
// its call ends.
class RenderedView final : public WebView {
 public:
  explicit RenderedView(std::string id) : id_(std::move(id)) {
    auto mux = rpc::vrpc::NewMux();
    EXPECT_FALSE(vt::VRPCRegisterEchoer(*mux, std::make_shared<vt::EchoServer>()));
    renderer_ = rpc::vrpc::NewClient(rpc::vrpc::NewServerPipe(rpc::vrpc::NewServer(mux)));
  }
  std::shared_ptr<rpc::vrpc::Client> GetClient() override { return renderer_; }
  std::string GetDocumentId() override { return "doc"; }
  std::string GetId() override { return id_; }
  std::string GetParentId() override { return ""; }
  bool GetPermanent() override { return false; }
  Error Remove(const Context&) override {
    std::lock_guard lk(mu_);
    return remove_err_;
  }
  Error ResetWebView(const Context&) override { return nullptr; }
  Result<SetHtmlLinksResponse> SetHtmlLinks(const Context&, const SetHtmlLinksRequest&) override {
    ++rendered;
    return SetHtmlLinksResponse();
  }
  Result<SetRenderModeResponse> SetRenderMode(const Context& ctx,
                                              const SetRenderModeRequest& in) override {
    if (in.script_path == "block.js") {
      blocked.TrySend(1);
      ctx.Done().Wait();
      return base::errors::Fail(ctx.Err());
    }
    ++rendered;
    return SetRenderModeResponse();
  }
  void SetRemoveErr(Error e) {
    std::lock_guard lk(mu_);
    remove_err_ = std::move(e);
  }
  std::atomic<int> rendered{0};
  base::chan::Chan<int> blocked = base::chan::Chan<int>::Make(4);

 private:
  const std::string id_;
  std::shared_ptr<rpc::vrpc::Client> renderer_;
  std::mutex mu_;
  Error remove_err_;
};

// A renderer on the bus: it answers LookupWebView for the views it has, refuses what Validate
// refuses, fails "broken", and leaves every other id unanswered. Each lookup it sees is counted.
struct Renderer {
  std::shared_ptr<directive::controller::Controller> bus =
      directive::controller::NewController(Background());
  std::shared_ptr<RenderedView> view = std::make_shared<RenderedView>("view-1");
  base::chan::Chan<std::string> seen = base::chan::Chan<std::string>::Make(16);
  // Closed to take the view off the bus.
  base::chan::Chan<int> gone = base::chan::Chan<int>::Make();
  directive::ReleaseFn remove_handler;
  std::shared_ptr<rpc::vrpc::Mux> mux = rpc::vrpc::NewMux();
  std::shared_ptr<VRPCAccessWebViewsClient> access;

  Renderer() {
    // The handler and its resolvers hold what they use: a lookup may linger on the bus after
    // the test has ended.
    remove_handler = *bus->AddHandler(directive::NewFuncHandler(
        [view = view, seen = seen, gone = gone](const Context&, const directive::InstancePtr& inst)
            -> Result<std::vector<directive::ResolverPtr>> {
          auto dir = std::dynamic_pointer_cast<const LookupWebView>(inst->GetDirective());
          if (!dir) return std::vector<directive::ResolverPtr>{};
          seen.TrySend(dir->LookupWebViewID());
          if (Error err = dir->Validate()) return Fail(err);
          if (dir->LookupWebViewID() == "broken") return Fail(base::errors::New("renderer broke"));
          if (dir->LookupWebViewID() != view->GetId()) return std::vector<directive::ResolverPtr>{};
          return std::vector<directive::ResolverPtr>{directive::NewFuncResolver(
              [view, gone](const Context& ctx, const directive::ResolverHandlerPtr& h) -> Error {
                auto [id, ok] = h->AddValue(directive::MakeValue(view));
                EXPECT_TRUE(ok);
                (void)gone.Recv(ctx);
                h->RemoveValue(id);
                ctx.Done().Wait();
                return nullptr;
              })};
        }));
    EXPECT_FALSE(mux->Register(std::make_shared<VRPCAccessWebViewsHandler>(
        std::make_shared<AccessWebViewsViaBus>(base::log::Logger(), bus), "")));
    access = NewVRPCAccessWebViewsClient(
        rpc::vrpc::NewClient(rpc::vrpc::NewServerPipe(rpc::vrpc::NewServer(mux))));
  }
  ~Renderer() { remove_handler(); }
  static Result<std::vector<directive::ResolverPtr>> Fail(Error err) {
    return std::vector<directive::ResolverPtr>{directive::NewFuncResolver(
        [err](const Context&, const directive::ResolverHandlerPtr&) { return err; })};
  }
  // A client whose every call opens its own WebViewRpc stream to the view named id.
  std::shared_ptr<rpc::vrpc::Client> To(const std::string& id) {
    auto a = access;
    rpc::rpcstream::RpcStreamCaller caller =
        [a](const Context& c) -> Result<std::shared_ptr<rpc::rpcstream::RpcStream>> {
      auto s = a->WebViewRpc(c);
      if (!s) return base::errors::Fail(s.error());
      return rpc::rpcstream::NewRpcStream((*s)->stream);
    };
    return rpc::vrpc::NewClient(rpc::rpcstream::NewRpcStreamOpenStream(caller, id, true));
  }
};

TEST(LookupWebView, Directive) {
  auto d = NewLookupWebView("v", true);
  EXPECT_EQ(d->GetName(), "LookupWebView");
  EXPECT_FALSE(d->Validate());
  EXPECT_EQ(NewLookupWebView("", true)->Validate().Message(), "empty web view id");
  auto o = d->GetValueOptions();
  EXPECT_EQ(o.MaxValueCount, 0);
  EXPECT_FALSE(o.MaxValueHardCap);
  EXPECT_EQ(o.UnrefDisposeDur, std::chrono::milliseconds(100));
  EXPECT_TRUE(o.UnrefDisposeEmptyImmediate);
  EXPECT_TRUE(d->IsEquivalent(*NewLookupWebView("v", true)));
  EXPECT_FALSE(d->IsEquivalent(*NewLookupWebView("v", false)));
  EXPECT_FALSE(d->IsEquivalent(*NewLookupWebView("V", true)));
  EXPECT_FALSE(d->Superceeds(*NewLookupWebView("v", true)));
  EXPECT_EQ(d->GetDebugVals(), (directive::DebugValues{{"view-id", {"v"}}}));
  EXPECT_EQ(ControllerVersion().String(), "0.0.1");
  EXPECT_EQ(ControllerVersion().Patch(), 1u);
}

TEST(ExLookupWebView, FindsTheViewOrTellsWhyNot) {
  Renderer r;
  auto found = ExLookupWebView(Background(), *r.bus, false, "view-1", true, nullptr).value();
  EXPECT_EQ(found.view, r.view);
  found.reference->Release();
  // Returning when idle: an unanswered id gives no view and no error, a failing resolver its
  // error.
  auto none = ExLookupWebView(Background(), *r.bus, true, "nobody", true, nullptr).value();
  EXPECT_FALSE(none.view);
  EXPECT_FALSE(none.reference);
  EXPECT_EQ(ExLookupWebView(Background(), *r.bus, false, "broken", true, nullptr)
                .error()
                .Message(),
            "renderer broke");
}

TEST(AccessWebViewsViaBus, CallsReachTheViewOrItsRenderer) {
  Renderer r;
  auto cc = r.To("view-1");
  auto wv = NewVRPCWebViewClient(cc);

  // The view's own operations reach it, validated first.
  SetRenderModeRequest good;
  good.script_path = "dist/app.js";
  EXPECT_TRUE(wv->SetRenderMode(Background(), good));
  SetRenderModeRequest bad;
  bad.script_path = "/etc/passwd";
  EXPECT_FALSE(wv->SetRenderMode(Background(), bad));
  EXPECT_EQ(r.view->rendered, 1);
  EXPECT_TRUE(wv->RemoveWebView(Background(), RemoveWebViewRequest()).value().removed);
  r.view->SetRemoveErr(ErrWebViewCannotBeClosed());
  auto kept = wv->RemoveWebView(Background(), RemoveWebViewRequest());
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_FALSE(kept->removed);
  r.view->SetRemoveErr(base::errors::New("view is busy"));
  EXPECT_FALSE(wv->RemoveWebView(Background(), RemoveWebViewRequest()));

  // Any other service goes to the renderer unchanged.
  auto echo = vt::NewVRPCEchoerClient(cc);
  EXPECT_EQ(echo->Echo(Background(), vt::Msg("to the renderer")).value().body, "to the renderer");
}

TEST(AccessWebViewsViaBus, LookupFailuresEndTheStream) {
  Renderer r;
  // The answering component applies Validate to an empty id.
  auto empty = NewVRPCWebViewClient(r.To(""))->ResetWebView(Background(), ResetWebViewRequest());
  EXPECT_NE(empty.error().Message().find("empty web view id"), std::string::npos)
      << empty.error().Message();
  auto broken =
      NewVRPCWebViewClient(r.To("broken"))->ResetWebView(Background(), ResetWebViewRequest());
  EXPECT_NE(broken.error().Message().find("renderer broke"), std::string::npos)
      << broken.error().Message();

  // Nothing answers: the call waits until its caller gives up.
  auto [ctx, cancel] = base::context::WithCancel(Background());
  auto done = base::chan::Chan<Error>::Make(1);
  auto nobody = NewVRPCWebViewClient(r.To("nobody"));
  std::thread call([&, ctx = ctx] {
    auto got = nobody->ResetWebView(ctx, ResetWebViewRequest());
    done.TrySend(got ? Error() : got.error());
  });
  for (;;) {
    auto id = r.seen.Recv(Background()).value();
    if (id && *id == "nobody") break;
  }
  cancel();
  call.join();
  EXPECT_TRUE(done.TryRecv().value());
}

TEST(AccessWebViewsViaBus, StreamsShareTheLookupAndEndWithTheView) {
  Renderer r;
  auto blocked_done = base::chan::Chan<Error>::Make(1);
  auto wv = NewVRPCWebViewClient(r.To("view-1"));
  std::thread call([&] {
    SetRenderModeRequest req;
    req.script_path = "block.js";
    auto got = wv->SetRenderMode(Background(), req);
    blocked_done.TrySend(got ? Error() : got.error());
  });
  ASSERT_TRUE(r.view->blocked.Recv(Background()).value());

  // A second stream for the same id while the first holds the lookup shares its instance.
  SetRenderModeRequest good;
  good.script_path = "dist/app.js";
  EXPECT_TRUE(wv->SetRenderMode(Background(), good));
  EXPECT_EQ(r.seen.Recv(Background()).value().value(), "view-1");
  EXPECT_FALSE(r.seen.TryRecv());

  // The view leaves the bus: the call still running on it ends.
  r.gone.Close();
  call.join();
  auto err = blocked_done.TryRecv();
  ASSERT_TRUE(err);
  EXPECT_TRUE(*err);
}

}  // namespace
}  // namespace web::view::server
