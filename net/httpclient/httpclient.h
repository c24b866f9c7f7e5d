// Small helpers for HTTP clients.
#pragma once

#include "platform/http/http.h"

namespace net::httpclient {

// Reads what is left of the response's body, throwing it away, and closes it, so that the
// connection can serve another request. No response or no body: nothing to do. Read and close
// errors are ignored. The reading is bounded by the request's context, not here.
void DrainAndCloseResponseBody(platform::http::Response* resp);

}  // namespace net::httpclient
