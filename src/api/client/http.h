// The HTTP transport under the plane's client: one exchange per call, the
// answer's body read only as far as the caller asks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace olvek::api {

struct HTTPRequest {
  std::string method;
  std::string url;
  // Sent with a Content-Length header when present.
  std::optional<std::string> body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct HTTPResponse {
  int64_t status = 0;
  // The body, at most as many bytes as the caller's limit allowed.
  std::string body;
  // Set when reading the body failed after the status had arrived (the time
  // limit, a broken connection); `body` then holds what was read before.
  std::optional<Error> read_error;
};

// How many bytes of the body to read for an answer with this status; the
// transport stops reading there and leaves the rest unread.
using BodyLimit = std::function<size_t(int64_t status)>;
inline constexpr size_t kWholeBody = static_cast<size_t>(-1);

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // Perform one exchange.  An error means that no final answer arrived (no
  // connection, TLS failure, the time limit, a redirect that cannot be
  // followed); its text is the transport's own description.
  virtual Result<HTTPResponse> Send(const HTTPRequest& req, const BodyLimit& limit) = 0;
};

// The process-wide transport: libcurl with an overall limit of 30 seconds
// per exchange, server certificates verified against the system trust store
// (or SSL_CERT_FILE / SSL_CERT_DIR), redirects followed only to https when
// the request was https.  Every Client that has no transport of its own
// shares it, so the requests of one run reuse one connection.
HTTPClient& DefaultHTTPClient();

// Close every connection and release libcurl.  Call before replacing the
// process image; a later request starts afresh.
void ShutdownTransport();

}  // namespace olvek::api
