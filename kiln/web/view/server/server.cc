#include "kiln/web/view/server/server.h"

namespace web::view::server {

const Error& ErrWebViewCannotBeClosed() {
  static const Error e = base::errors::New("WebView cannot be closed");
  return e;
}

Result<RemoveWebViewResponse> WebViewServer::RemoveWebView(const Context& ctx,
                                                           const RemoveWebViewRequest&) {
  RemoveWebViewResponse out;
  Error err = view_->Remove(ctx);
  if (err == ErrWebViewCannotBeClosed()) return out;
  if (err) return base::errors::Fail(err);
  out.removed = true;
  return out;
}

Result<ResetWebViewResponse> WebViewServer::ResetWebView(const Context& ctx,
                                                         const ResetWebViewRequest&) {
  if (Error err = view_->ResetWebView(ctx)) return base::errors::Fail(err);
  return ResetWebViewResponse();
}

Result<SetHtmlLinksResponse> WebViewServer::SetHtmlLinks(const Context& ctx,
                                                         const SetHtmlLinksRequest& in) {
  if (Error err = Validate(in)) return base::errors::Fail(err);
  return view_->SetHtmlLinks(ctx, in);
}

Result<SetRenderModeResponse> WebViewServer::SetRenderMode(const Context& ctx,
                                                           const SetRenderModeRequest& in) {
  if (Error err = Validate(in)) return base::errors::Fail(err);
  return view_->SetRenderMode(ctx, in);
}

}  // namespace web::view::server
