#include <chrono>

#include "bus/bus/exec.h"
#include "kiln/web/view/server/server.h"

namespace web::view::server {

namespace directive = bus::directive;

const bus::controller::Version& ControllerVersion() {
  static const bus::controller::Version v = bus::controller::MustParseVersion("0.0.1");
  return v;
}

const Error& ErrEmptyWebViewID() {
  static const Error e = base::errors::New("empty web view id");
  return e;
}

namespace {

class LookupWebViewDir final : public LookupWebView {
 public:
  LookupWebViewDir(std::string id, bool wait) : id_(std::move(id)), wait_(wait) {}

  std::string GetName() const override { return "LookupWebView"; }
  directive::ValueOptions GetValueOptions() const override {
    directive::ValueOptions o;
    o.UnrefDisposeDur = std::chrono::milliseconds(100);
    o.UnrefDisposeEmptyImmediate = true;
    return o;
  }
  Error Validate() const override { return id_.empty() ? ErrEmptyWebViewID() : nullptr; }
  bool IsEquivalent(const directive::Directive& other) const override {
    auto* o = dynamic_cast<const LookupWebView*>(&other);
    return o && o->LookupWebViewID() == id_ && o->LookupWebViewWait() == wait_;
  }
  bool Superceeds(const directive::Directive&) const override { return false; }
  directive::DebugValues GetDebugVals() const override { return {{"view-id", {id_}}}; }
  std::string LookupWebViewID() const override { return id_; }
  bool LookupWebViewWait() const override { return wait_; }

 private:
  const std::string id_;
  const bool wait_;
};

}  // namespace

std::shared_ptr<const LookupWebView> NewLookupWebView(std::string id, bool wait) {
  return std::make_shared<LookupWebViewDir>(std::move(id), wait);
}

Result<FoundWebView> ExLookupWebView(const Context& ctx, directive::DirectiveController& b,
                                     bool return_if_idle, std::string id, bool wait,
                                     std::function<void()> value_gone) {
  auto got = bus::bus::ExecOneOffTyped<WebView>(
      ctx, b, NewLookupWebView(std::move(id), wait),
      return_if_idle ? bus::bus::ReturnWhenIdle() : bus::bus::WaitWhenIdle(false),
      std::move(value_gone));
  if (!got) return base::errors::Fail(got.error());
  if (!got->value) {
    if (got->reference) got->reference->Release();
    return FoundWebView{};
  }
  return FoundWebView{got->value.GetValue(), std::move(got->instance),
                      std::move(got->reference)};
}

}  // namespace web::view::server
