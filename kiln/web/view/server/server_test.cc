#include "kiln/web/view/server/server.h"

#include <gtest/gtest.h>

namespace web::view::server {
namespace {

using base::context::Background;

class FakeView final : public WebView {
 public:
  std::shared_ptr<rpc::vrpc::Client> GetClient() override { return nullptr; }
  std::string GetDocumentId() override { return "doc"; }
  std::string GetId() override { return "view"; }
  std::string GetParentId() override { return ""; }
  bool GetPermanent() override { return false; }
  Error Remove(const Context&) override { return remove_err; }
  Error ResetWebView(const Context&) override { return nullptr; }
  Result<SetHtmlLinksResponse> SetHtmlLinks(const Context&, const SetHtmlLinksRequest&) override {
    ++rendered;
    return SetHtmlLinksResponse();
  }
  Result<SetRenderModeResponse> SetRenderMode(const Context&,
                                              const SetRenderModeRequest&) override {
    ++rendered;
    return SetRenderModeResponse();
  }
  Error remove_err;
  int rendered = 0;
};

TEST(WebViewServer, RefusedPathsNeverReachTheRenderer) {
  auto view = std::make_shared<FakeView>();
  WebViewServer srv(view);
  SetRenderModeRequest bad;
  bad.script_path = "/etc/passwd";
  EXPECT_FALSE(srv.SetRenderMode(Background(), bad));
  SetHtmlLinksRequest bad_link;
  bad_link.set_links["style"].emplace().href = "https://example.invalid/x.css";
  EXPECT_FALSE(srv.SetHtmlLinks(Background(), bad_link));
  EXPECT_EQ(view->rendered, 0);
  SetRenderModeRequest good;
  good.script_path = "dist/app.js";
  EXPECT_TRUE(srv.SetRenderMode(Background(), good));
  EXPECT_EQ(view->rendered, 1);
}

TEST(WebViewServer, RemoveTellsARefusalApart) {
  auto view = std::make_shared<FakeView>();
  WebViewServer srv(view);
  EXPECT_TRUE(srv.RemoveWebView(Background(), RemoveWebViewRequest()).value().removed);
  view->remove_err = ErrWebViewCannotBeClosed();
  EXPECT_FALSE(srv.RemoveWebView(Background(), RemoveWebViewRequest()).value().removed);
  // The same text from another error value is an error, not a refusal.
  view->remove_err = base::errors::New("WebView cannot be closed");
  EXPECT_FALSE(srv.RemoveWebView(Background(), RemoveWebViewRequest()));
}

}  // namespace
}  // namespace web::view::server
