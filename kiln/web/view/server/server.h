// The server of "web.view.WebView" over one web view. Every request is validated before it
// reaches the view's renderer.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/log/log.h"
#include "bus/controller/controller.h"
#include "bus/directive/directive.h"
#include "kiln/web/view/view.h"
#include "rpc/rpcstream/rpcstream.h"
#include "rpc/vrpc/client.h"

namespace web::view::server {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

// The version of this package's controllers.
const bus::controller::Version& ControllerVersion();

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

// --- finding web views on the bus ------------------------------------------------------------

// Asks for the web view with an id; its values are WebViews. Whatever renders web views
// answers it: nothing in this program does.
class LookupWebView : public bus::directive::DirectiveWithSuperceeds,
                      public bus::directive::Debuggable {
 public:
  virtual std::string LookupWebViewID() const = 0;
  virtual bool LookupWebViewWait() const = 0;
};
std::shared_ptr<const LookupWebView> NewLookupWebView(std::string id, bool wait);

// "empty web view id"
const Error& ErrEmptyWebViewID();

struct FoundWebView {
  // None when the directive went idle without one (return_if_idle).
  std::shared_ptr<WebView> view;
  bus::directive::InstancePtr instance;
  // The caller's to release.
  bus::directive::ReferencePtr reference;
};

// Adds LookupWebView and waits for its first WebView. return_if_idle: an idle directive ends
// the wait with its first resolver error, or with no view; otherwise idleness is waited out
// unless a resolver failed. value_gone (may be empty) runs when the view returned is removed or
// the instance is disposed.
Result<FoundWebView> ExLookupWebView(const Context& ctx, bus::directive::DirectiveController& b,
                                     bool return_if_idle, std::string id, bool wait,
                                     std::function<void()> value_gone);

// "web.view.AccessWebViews": each WebViewRpc stream carries one call to the web view that its
// first packet names, found on the bus. "web.view.WebView" reaches the view's own operations
// (requests validated first); every other call is relayed to the view's renderer.
class AccessWebViewsViaBus final : public VRPCAccessWebViewsServer {
 public:
  AccessWebViewsViaBus(base::log::Logger le, std::shared_ptr<bus::directive::DirectiveController> b)
      : le_(std::move(le)), b_(std::move(b)) {}

  Error WebViewRpc(const std::shared_ptr<VRPCAccessWebViews_WebViewRpcStream>& strm) override;

  // The invoker for the web view named component_id, waiting until one is offered; released
  // runs when that view leaves the bus. The release function gives up the lookup.
  rpc::rpcstream::InvokerLookup GetWebViewInvoker(const Context& ctx,
                                                  const std::string& component_id,
                                                  std::function<void()> released);

 private:
  base::log::Logger le_;
  std::shared_ptr<bus::directive::DirectiveController> b_;
};

}  // namespace web::view::server
