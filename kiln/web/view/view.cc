#include "kiln/web/view/view.h"

#include <fmt/ranges.h>

#include "util/lexpath/lexpath.h"

namespace web::view {

namespace {

// Why a path may not reach a renderer, or empty when it may.
std::string_view RefusePath(std::string_view path) {
  const std::string cleaned = util::lexpath::Clean(path);
  if (cleaned == ".." || cleaned.starts_with("../")) return "start with '..'";
  if (cleaned.starts_with("/") || path.starts_with("\\")) return "be absolute";
  // A scheme ("https:", "file:", "javascript:") before any slash makes the path a URL.
  const size_t colon = path.find(':');
  if (colon != std::string_view::npos && path.substr(0, colon).find('/') == std::string_view::npos) {
    return "be a URL";
  }
  return {};
}

}  // namespace

base::errors::Error Validate(const SetRenderModeRequest& req) {
  if (req.script_path.empty()) return nullptr;
  std::string_view why = RefusePath(req.script_path);
  if (why.empty()) return nullptr;
  return base::errors::Errorf("script path cannot {}: {}", why, req.script_path);
}

base::errors::Error Validate(const SetHtmlLinksRequest& req) {
  for (const auto& [key, link] : req.set_links) {
    if (!link || link->href.empty()) continue;
    std::string_view why = RefusePath(link->href);
    if (why.empty()) continue;
    return base::errors::Errorf("html link href cannot {}: {} (key: {})", why, link->href, key);
  }
  return nullptr;
}

base::log::Logger Logger(const SetRenderModeRequest& req, const base::log::Logger& le) {
  base::log::Logger out = le.WithField("render-mode", String(req.render_mode));
  if (!req.script_path.empty()) out = out.WithField("script-path", req.script_path);
  return out;
}

base::log::Logger Logger(const SetHtmlLinksRequest& req, const base::log::Logger& le) {
  base::log::Logger out = le;
  if (req.clear) out = out.WithField("clear", true);
  if (!req.remove.empty()) out = out.WithField("remove", fmt::format("{}", req.remove));
  for (const auto& [key, link] : req.set_links) {
    const HtmlLink& l = link.value_or_default();
    out = out.WithField("set-" + key, l.rel + "@" + l.href);
  }
  return out;
}

}  // namespace web::view
