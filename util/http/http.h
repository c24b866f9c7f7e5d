// The program's default HTTP client, requests, and sending them with log lines.
#pragma once

#include <memory>
#include <string_view>

#include "platform/http/http.h"
#include "base/context/context.h"
#include "util/httplog/httplog.h"
#include "base/log/log.h"

namespace util::http {

// The program's default client: the platform's shared default client itself, with no client-wide
// time-out (each request's context bounds it).
platform::http::Client& DefaultHttpClient();

// The platform's request constructor.
base::errors::Result<platform::http::Request> NewRequestWithContext(
    const base::context::Context& ctx, std::string_view method, std::string_view url,
    std::shared_ptr<base::conn::Reader> body = nullptr);

// httplog::DoRequest.
httplog::DoResult DoRequest(const base::log::Logger* le, platform::http::Client* client,
                            const platform::http::Request& req, bool verbose);

}  // namespace util::http
