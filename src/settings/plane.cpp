/*
 * Settles the tenant and gate that a connection needs, and asks the plane only when the settings
 * cannot supply them. ResolvePlane returns early when both are set, or when a tenant is set and
 * the URL is the hosted plane. Otherwise it needs OLVEK_TOKEN and fills any empty one from the Me
 * answer, with GateFor as the fallback for the gate.
 */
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
  // A URL ending in "//" still has one slash left after this and does not match.
  if (url.ends_with('/')) url.remove_suffix(1);
  return url == version::kHostedPlaneURL;
}

Result<std::string> GateFor(std::string_view named, std::string_view url) {
  if (!named.empty()) return std::string(named);
  if (IsHostedPlane(url)) return std::string(version::kHostedGate);
  return Fail(NoGateError(url));
}

Result<Settings> ResolvePlane(Settings s, api::HTTPClient* http) {
  if (!s.tenant.value.empty() && !s.gate.value.empty()) return s;
  if (!s.tenant.value.empty()) {
    // A failing GateFor is no error here: the token may still let the plane name the gate.
    if (auto g = GateFor("", s.url.value)) {
      s.gate = {std::move(*g), Source::kDefault};
      return s;
    }
  }
  Secret token = ReadToken().secret;
  if (token.empty()) {
    if (s.tenant.value.empty())
      return Fail(
          "run 'olvek init', or set OLVEK_TOKEN (a personal access token) or OLVEK_TENANT \u2014 "
          "the connect name needs your tenant");
    return Fail(NoGateError(s.url.value));
  }
  api::Client client(s.url.value, std::move(token), http);
  auto me = client.Me();
  if (!me)
    return Fail(Error::Wrap(
        fmt::format("resolving your tenant and gate from the token: {}", me.error().text()),
        me.error()));
  if (s.tenant.value.empty()) {
    if (me->tenant.empty()) return Fail("your token resolves to no tenant");
    s.tenant = {me->tenant, Source::kPlane};
  }
  if (s.gate.value.empty()) {
    // The hosted gate stands in when the plane names none.
    const Source from = me->ssh_gate.empty() ? Source::kDefault : Source::kPlane;
    OLVEK_ASSIGN_OR_RETURN(std::string gate, GateFor(me->ssh_gate, s.url.value));
    s.gate = {std::move(gate), from};
  }
  return s;
}

}  // namespace olvek::settings
