#include "kiln/web/view/server/server.h"

namespace web::view::server {

Error AccessWebViewsViaBus::WebViewRpc(
    const std::shared_ptr<VRPCAccessWebViews_WebViewRpcStream>& strm) {
  auto rs = rpc::rpcstream::NewRpcStream(strm->stream);
  std::weak_ptr<rpc::rpcstream::RpcStream> weak = rs;
  return rpc::rpcstream::HandleRpcStream(
      rs, [this, weak](const Context& ctx, const std::string& component_id) {
        // The view went away: closing the carrying stream ends the nested call with it.
        return GetWebViewInvoker(ctx, component_id, [weak] {
          if (auto s = weak.lock()) s->Close();
        });
      });
}

rpc::rpcstream::InvokerLookup AccessWebViewsViaBus::GetWebViewInvoker(
    const Context& ctx, const std::string& component_id, std::function<void()> released) {
  auto found = ExLookupWebView(ctx, *b_, false, component_id, true, std::move(released));
  if (!found) return {nullptr, nullptr, found.error()};
  if (!found->view) return {};
  auto ref = found->reference;
  auto handler = std::make_shared<VRPCWebViewHandler>(
      std::make_shared<WebViewServer>(found->view), "web.view.WebView");
  // Every call that is not one of the view's own operations goes to its renderer.
  std::vector<std::shared_ptr<rpc::vrpc::Invoker>> fallbacks;
  if (auto cc = found->view->GetClient()) fallbacks.push_back(rpc::vrpc::NewClientInvoker(cc));
  auto mux = rpc::vrpc::NewMux(std::move(fallbacks));
  if (Error err = mux->Register(handler)) {
    ref->Release();
    return {nullptr, nullptr, err};
  }
  return {mux, [ref] { ref->Release(); }, nullptr};
}

}  // namespace web::view::server
