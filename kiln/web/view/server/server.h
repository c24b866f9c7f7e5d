// The server of "web.view.WebView" over one web view. Every request is validated before it
// reaches the view's renderer.
#pragma once

#include <memory>

#include "bus/directive/directive.h"
#include "kiln/web/view/view.h"
#include "rpc/vrpc/client.h"

namespace web::view::server {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

// "WebView cannot be closed": what a view that refuses removal returns, this very value.
const Error& ErrWebViewCannotBeClosed();

// One web view as a renderer offers it on the bus.
class WebView : public bus::directive::ValueBase {
 public:
  virtual std::shared_ptr<rpc::vrpc::Client> GetClient() = 0;
  virtual std::string GetDocumentId() = 0;
  virtual std::string GetId() = 0;
  virtual std::string GetParentId() = 0;
  virtual bool GetPermanent() = 0;
  virtual Error Remove(const Context& ctx) = 0;
  virtual Error ResetWebView(const Context& ctx) = 0;
  virtual Result<SetHtmlLinksResponse> SetHtmlLinks(const Context& ctx,
                                                    const SetHtmlLinksRequest& req) = 0;
  virtual Result<SetRenderModeResponse> SetRenderMode(const Context& ctx,
                                                      const SetRenderModeRequest& req) = 0;
};

class WebViewServer final : public VRPCWebViewServer {
 public:
  explicit WebViewServer(std::shared_ptr<WebView> view) : view_(std::move(view)) {}
  Result<RemoveWebViewResponse> RemoveWebView(const Context& ctx,
                                              const RemoveWebViewRequest& in) override;
  Result<ResetWebViewResponse> ResetWebView(const Context& ctx,
                                            const ResetWebViewRequest& in) override;
  Result<SetHtmlLinksResponse> SetHtmlLinks(const Context& ctx,
                                            const SetHtmlLinksRequest& in) override;
  Result<SetRenderModeResponse> SetRenderMode(const Context& ctx,
                                              const SetRenderModeRequest& in) override;

 private:
  std::shared_ptr<WebView> view_;
};

}  // namespace web::view::server
