// HTTP requests with log lines about their outcome.
//
// DoRequestWithClient sends one request and, given a logger, writes what happened: "starting
// request" (verbose, debug), then one of "request errored" (warning), "request failed" (warning:
// no response, or a status of 400 or more) or "request succeeded" (verbose, debug), with the
// fields "method", "url" (password masked), "range", "dur", "status", "response-range" and
// "error" as they apply. The response and error come back exactly as the client gave them; the
// response body is the caller's to read and close.
#pragma once

#include "platform/http/http.h"
#include "base/log/log.h"

namespace util::httplog {

using platform::http::DoResult;
using platform::http::Request;

// An HTTP client: the platform's client, or anything that answers requests like it.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual DoResult Do(const Request& req) = 0;
};

// Sends req through client (the shared default client when null) and logs the outcome on le
// (nothing when null).
DoResult DoRequestWithClient(const base::log::Logger* le, HttpClient* client, const Request& req,
                             bool verbose);

// DoRequestWithClient with the platform's client (the shared default client when null).
DoResult DoRequest(const base::log::Logger* le, platform::http::Client* client, const Request& req,
                   bool verbose);

// le with the fields of a request that a server received: "method", "uri" (the target as sent),
// "user-agent" (when not empty) and "status" (when not 0).
base::log::Logger WithLoggerFields(const base::log::Logger& le, const Request& req, int status);

}  // namespace util::httplog
