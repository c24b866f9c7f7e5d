// What may reach a web view's renderer: requests whose paths stay inside the plugin's own tree.
#pragma once

#include "base/log/log.h"
#include "kiln/web/view/view.pb.h"

namespace web::view {

// An empty script path passes; otherwise the path, cleaned, must not leave its tree ("../")
// and must not be absolute.
base::errors::Error Validate(const SetRenderModeRequest& req);
// Every link's href, cleaned, must not leave its tree, be absolute or name a URL scheme.
base::errors::Error Validate(const SetHtmlLinksRequest& req);

base::log::Logger Logger(const SetRenderModeRequest& req, const base::log::Logger& le);
base::log::Logger Logger(const SetHtmlLinksRequest& req, const base::log::Logger& le);

}  // namespace web::view
