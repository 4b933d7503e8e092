// The plane's answers are hostile input: every record decoder, and the
// request core's handling of a whole answer (status, body cap, trimming,
// decoding), over arbitrary bytes.  Never a crash; a decoded answer never
// carries more than the body held.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "api/client/client.h"
#include "api/types/types.h"

namespace {

using namespace olvek;
using namespace olvek::api;

class CannedHTTP final : public HTTPClient {
 public:
  CannedHTTP(int64_t status, std::string_view body) : status_(status), body_(body) {}
  Result<HTTPResponse> Send(const HTTPRequest&, const BodyLimit& limit) override {
    std::string body(body_.substr(0, std::min(body_.size(), limit(status_))));
    return HTTPResponse{status_, std::move(body), std::nullopt};
  }

 private:
  int64_t status_;
  std::string_view body_;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t pick = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  switch (pick % 5) {
    case 0: {
      types::Me me;
      if (types::Decode(body, me))
        Check(me.email.size() + me.ssh_gate.size() + me.tenant.size() <= 3 * body.size());
      break;
    }
    case 1: {
      types::SSHCAResponse ca;
      (void)types::Decode(body, ca);
      break;
    }
    case 2: {
      types::CreateVMResponse vm;
      (void)types::Decode(body, vm);
      break;
    }
    case 3: {
      std::vector<types::UserCA> cas;
      if (types::Decode(body, cas)) Check(cas.size() <= body.size());
      break;
    }
    default: {
      // A whole answer through the request core, at a status picked from
      // the first byte: the 2xx edges, a redirect, refusals.
      static constexpr int64_t kStatus[] = {200, 201, 299, 300, 404, 500};
      CannedHTTP http(kStatus[(pick / 5) % 6], body);
      Client c;
      c.base_url = "https://plane.test";
      c.transport = &http;
      if (auto cas = c.ListUserCAs("t"); !cas) {
        if (const ApiPayload* api = cas.error().FindApi()) Check(api->body.size() <= 4096);
      }
      (void)c.FetchSSHCALine();
      break;
    }
  }
  return 0;
}
