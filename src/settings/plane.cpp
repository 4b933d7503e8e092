#include "settings/plane.h"

#include <fmt/format.h>

#include "api/client/client.h"
#include "base/secret.h"
#include "version/version.h"

namespace olvek::settings {
namespace {

Error NoGateError(std::string_view url) {
  return Error(fmt::format(
      "{} names no SSH gate, and only the hosted plane has one this client can assume \u2014 set "
      "OLVEK_GATE to the gate's host:port, or set ssh_gate_domain on the server so it names its "
      "own",
      url));
}

}  // namespace

bool IsHostedPlane(std::string_view url) {
  if (url.ends_with('/')) url.remove_suffix(1);
  return url == version::kHostedPlaneURL;
}

Result<std::string> GateFor(std::string_view named, std::string_view url) {
  if (!named.empty()) return std::string(named);
  if (IsHostedPlane(url)) return std::string(version::kHostedGate);
  return Fail(NoGateError(url));
}

Result<Env> ResolvePlane(Env e, api::HTTPClient* http) {
  if (!e.tenant.empty() && !e.gate.empty()) return e;
  if (!e.tenant.empty()) {
    if (auto g = GateFor("", e.url)) {
      e.gate = *g;
      return e;
    }
  }
  Secret token = TokenFromEnv();
  if (token.empty()) {
    if (e.tenant.empty())
      return Fail(
          "run 'olvek init', or set OLVEK_TOKEN (a personal access token) or OLVEK_TENANT \u2014 "
          "the connect name needs your tenant");
    return Fail(NoGateError(e.url));
  }
  api::Client client{.base_url = e.url, .token = std::move(token), .transport = http};
  auto me = client.Me();
  if (!me)
    return Fail(Error::Wrap(
        fmt::format("resolving your tenant and gate from the token: {}", me.error().text()),
        me.error()));
  if (e.tenant.empty()) {
    e.tenant = me->tenant;
    if (e.tenant.empty()) return Fail("your token resolves to no tenant");
  }
  if (e.gate.empty()) {
    OLVEK_ASSIGN_OR_RETURN(e.gate, GateFor(me->ssh_gate, e.url));
  }
  return e;
}

}  // namespace olvek::settings
