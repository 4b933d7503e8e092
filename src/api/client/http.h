// The HTTP transport under the plane's client: one exchange per call, the
// answer's body handed over as it arrives and read only as far as the
// caller wants it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// Where the body of the answer that ends an exchange goes.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The answer has arrived with `status`; its body follows.  Return false
  // when none of the body is wanted.
  virtual bool Start(int64_t status) = 0;
  // The next bytes of the body.  Return false once nothing more is wanted.
  virtual bool Take(std::string_view bytes) = 0;
};

struct HTTPResponse {
  int64_t status = 0;
  // Set when reading the body failed (the time limit, a broken connection)
  // before the sink had all it wanted.
  std::optional<Error> read_error;
};

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // Perform one exchange and hand the answer's body to `sink` until the
  // sink wants no more or the body ends.  A body left unread is never read:
  // its connection is closed.  An error means that no final answer arrived
  // (no connection, TLS failure, the time limit, a redirect that cannot be
  // followed); its text is the transport's own description.
  virtual Result<HTTPResponse> Send(const HTTPRequest& req, BodySink& sink) = 0;
};

// Hand `body` to `sink` as a transport would, in pieces of at most `piece`
// bytes (0: in one piece), after Start(status).  Returns the number of
// bytes handed over before the sink wanted no more.  For transports that
// hold a whole answer (tests, fuzzing).
size_t DeliverBody(BodySink& sink, int64_t status, std::string_view body, size_t piece = 0);

// The process-wide transport: libcurl with an overall limit of 30 seconds
// per exchange, server certificates verified against the system trust store
// (or SSL_CERT_FILE / SSL_CERT_DIR), the path sent exactly as written, at
// most 10 redirects (301, 302, 303, 307, 308), never from https to http and
// never over plain http to a host other than this machine.  A request other
// than GET always goes on a new connection, so that nothing can send it
// twice.  Every Client that has no transport of its own shares it, so the
// GETs of one run reuse one connection.
HTTPClient& DefaultHTTPClient();

// Close every connection and release libcurl.  Call before replacing the
// process image; a later request starts afresh.
void ShutdownTransport();

}  // namespace olvek::api
