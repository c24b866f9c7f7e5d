#include "util/http/http.h"

namespace util::http {

platform::http::Client& DefaultHttpClient() { return platform::http::DefaultClient(); }

base::errors::Result<platform::http::Request> NewRequestWithContext(const base::context::Context& ctx,
                                                              std::string_view method,
                                                              std::string_view url,
                                                              std::shared_ptr<base::conn::Reader> body) {
  return platform::http::NewRequestWithContext(ctx, method, url, std::move(body));
}

httplog::DoResult DoRequest(const base::log::Logger* le, platform::http::Client* client,
                            const platform::http::Request& req, bool verbose) {
  return httplog::DoRequest(le, client, req, verbose);
}

}  // namespace util::http
