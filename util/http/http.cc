#include "util/http/http.h"

namespace util::http {

platform::http::Client& DefaultHttpClient() { return platform::http::DefaultClient(); }

errors::Result<platform::http::Request> NewRequestWithContext(const context::Context& ctx,
                                                              std::string_view method,
                                                              std::string_view url,
                                                              std::shared_ptr<conn::Reader> body) {
  return platform::http::NewRequestWithContext(ctx, method, url, std::move(body));
}

httplog::DoResult DoRequest(const log::Logger* le, platform::http::Client* client,
                            const platform::http::Request& req, bool verbose) {
  return httplog::DoRequest(le, client, req, verbose);
}

}  // namespace util::http
