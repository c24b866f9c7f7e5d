#include "net/httpclient/httpclient.h"

#include <array>

namespace net::httpclient {

void DrainAndCloseResponseBody(platform::http::Response* resp) {
  if (resp == nullptr || resp->body == nullptr) return;
  std::array<uint8_t, 16 << 10> buf;
  for (;;) {
    base::conn::IoResult r = resp->body->Read(buf);
    if (r.err) break;
  }
  (void)resp->body->Close();
}

}  // namespace net::httpclient
