// The plane's API client: one request core (Do) and the five operations the
// commands use.  Every failure text starts with "client:", the method and the
// endpoint path.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client/http.h"
#include "api/types/types.h"
#include "base/error.h"
#include "base/json.h"
#include "base/secret.h"

namespace olvek::api {

// The most of a successful answer that is read: its first JSON value, and
// the white space before it, must end within this many bytes.  The records
// of the plane are far under a kibibyte each.
inline constexpr size_t kMaxAnswerBytes = size_t{1} << 20;

// The most of a refusal's body that is read and kept.
inline constexpr size_t kErrorBodyLimit = 4096;

// The error kind of an answer outside 200..299; its detail is an ApiPayload.
inline constexpr ErrKind kApiStatus{"plane refused"};
// The error kind of a plane whose SSH-CA gate is off.
inline constexpr ErrKind kGateOff{"gate off"};
// The error kind of an exchange in which no whole answer arrived: no
// connection, a TLS failure, the time limit, an answer cut short.
inline constexpr ErrKind kUnreachable{"plane unreachable"};

// The failure record of a refused request.
struct ApiPayload final : ErrorDetail {
  ApiPayload(std::string how, std::string where, int64_t code, std::string text)
      : method(std::move(how)), path(std::move(where)), status(code), body(std::move(text)) {}
  std::string method;
  std::string path;
  int64_t status = 0;
  std::string body;
};

// A refusal as an error of kind kApiStatus: text "client: METHOD PATH: STATUS:
// BODY", the body with control characters and line breaks shown as escapes
// (TerminalSafeLine).
Error ApiError(ApiPayload payload);

// The first refusal in the chain of `e`, or null.
inline const ApiPayload* FindApi(const Error& e) { return e.FindDetail<ApiPayload>(); }

// A client for the requests of one command.  Holds no connection state of
// its own: connections live in the transport.
class Client {
 public:
  // A client of the plane at `base_url` (a trailing "/" is tolerated) that
  // sends `token` (empty: requests go without credentials) over `transport`
  // (null: the process-wide transport).
  Client(std::string base_url, Secret token, HTTPClient* transport = nullptr)
      : base_url_(std::move(base_url)), token_(std::move(token)), transport_(transport) {}

  // The request body, already encoded; may be absent.
  using Encoder = std::function<Result<std::string>()>;

  // Send one request to BaseURL + path, the path exactly as given.  A 2xx
  // answer is read into `out` as it arrives, up to the end of its first
  // JSON value (at most kMaxAnswerBytes); nothing after it is read.
  // Without `out` the body is not read at all.  Any other status becomes an
  // error carrying an ApiPayload with at most kErrorBodyLimit bytes of the
  // body, trimmed of white space.  A URL that holds a NUL byte, or plain
  // http to a host other than this machine, is refused before anything is
  // sent.
  Status Do(std::string_view method, std::string_view path, const Encoder& in,
            json::ValueReader* out) const;

  // GET /api/v1/me.
  Result<types::Me> Me() const;
  // GET /api/v1/ssh-ca: the host CA text exactly as received, once it is
  // known to hold an SSH public key.  A 404 becomes the gate-off error.
  Result<std::string> FetchSSHCALine() const;
  // GET on the user-CA path of `tenant` ("" for the token's own tenant).
  Result<std::vector<types::UserCA>> ListUserCAs(std::string_view tenant) const;
  // POST `ca_line` with `label` on the user-CA path of `tenant`.  The
  // answer's body is not read.
  Status UploadUserCA(std::string_view tenant, std::string_view ca_line,
                      std::string_view label = "") const;
  // POST /api/v1/vms.
  Result<types::CreateVMResponse> CreateVM(const types::CreateVMRequest& req) const;

 private:
  std::string base_url_;
  Secret token_;
  HTTPClient* transport_;
};

// True when `err` says that the plane could not answer for now: no
// connection, a TLS failure, the time limit or an answer cut short (kind
// kUnreachable), or a 5xx status.  False for every other refusal and for an
// answer that arrived whole but does not parse.
bool PlaneUnavailable(const Error& err);

// The error of a plane whose SSH-CA gate is off.  Its text never includes
// the cause's; the cause (the 404 refusal) stays reachable.
Error GateOffError(Error cause);

// "/api/v1/user-cas", or "/api/v1/tenants/<escaped tenant>/user-cas".
std::string UserCAPath(std::string_view tenant);

// `tenant` as one path segment: ASCII letters, digits and - . _ ~ $ & + : = @
// stay, every other byte becomes %XX (upper-case hex).
std::string EscapeSegment(std::string_view tenant);

}  // namespace olvek::api
