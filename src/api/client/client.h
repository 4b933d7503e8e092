// The plane's API client: one request core (Do) and the five operations the
// commands use.  Every failure text starts with "client:", the method and the
// endpoint path.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client/http.h"
#include "api/types/types.h"
#include "base/error.h"

namespace olvek::api {

// A client for the requests of one command.  Holds no connection state of
// its own: connections live in the transport.
struct Client {
  std::string base_url;      // trailing "/" tolerated
  std::string token;        // empty: requests go without credentials
  std::string user_ca_label;  // the label of a user CA upload
  HTTPClient* transport = nullptr;  // null: the process-wide transport

  // The request body (already encoded) and how to decode an answer; either
  // may be absent.
  using Encoder = std::function<Result<std::string>()>;
  using Decoder = std::function<Status(std::string_view body)>;

  // Send one request to BaseURL + path.  A 2xx answer is decoded by `out`
  // (its first JSON value; the rest is not examined); any other status
  // becomes an error carrying an ApiPayload with at most 4096 bytes of the
  // body, trimmed of white space.
  Status Do(std::string_view method, std::string_view path, const Encoder& in,
            const Decoder& out) const;

  // GET /api/v1/me.
  Result<types::Me> Me() const;
  // GET /api/v1/ssh-ca: the host CA text exactly as received, once it is
  // known to hold an SSH public key.  A 404 becomes the gate-off error.
  Result<std::string> FetchSSHCALine() const;
  // GET on the user-CA path of `tenant` ("" for the token's own tenant).
  Result<std::vector<types::UserCA>> ListUserCAs(std::string_view tenant) const;
  // POST `ca_line` with UserCALabel on the user-CA path of `tenant`.  The
  // answer's body is not read.
  Status UploadUserCA(std::string_view tenant, std::string_view ca_line) const;
  // POST /api/v1/vms.
  Result<types::CreateVMResponse> CreateVM(const types::CreateVMRequest& req) const;
};

// The error of a plane whose SSH-CA gate is off.  Its text never includes
// the cause's; the cause (the 404 refusal) stays reachable.
Error GateOffError(Error cause);

// "/api/v1/user-cas", or "/api/v1/tenants/<escaped tenant>/user-cas".
std::string UserCAPath(std::string_view tenant);

// `tenant` as one path segment: ASCII letters, digits and - . _ ~ $ & + : = @
// stay, every other byte becomes %XX (upper-case hex).
std::string EscapeSegment(std::string_view tenant);

}  // namespace olvek::api
