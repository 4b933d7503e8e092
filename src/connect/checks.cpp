/*
 * Checks the resolved settings that later reach ssh and its proxy command's shell. CheckGate
 * splits the gate into host and port. It requires a plain host, optionally in brackets and never
 * starting with "-", and a port from 1 to 65535. CheckShellSafe runs that check and then requires
 * the tenant-plus-VM connect name to be a plain name. CheckTenant requires a plain tenant. Each
 * error names where the value came from and the variable to set.
 */
#include "connect/checks.h"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "base/strings.h"
#include "connect/gate.h"
#include "names/names.h"

namespace olvek::connect {
namespace {

// A gate host: a plain name, or an address of plain characters and ":",
// optionally in enclosing brackets.
bool PlainGateHost(std::string_view s) {
  // Brackets are stripped only as a pair enclosing the whole host; what lies inside them must
  // still be plain.
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  // A leading "-" is refused so the host cannot be read as an option.
  if (s.empty() || s[0] == '-') return false;
  for (char c : s)
    if (!names::PlainChar(c) && c != ':') return false;
  return true;
}

bool PortOK(std::string_view p) {
  // At most five characters, all of which from_chars must consume, with a value from 1 to 65535.
  // The first-character digit test keeps out a sign. For example, "080" passes as 80, while
  // "65536" and "-1" fail.
  if (p.empty() || p.size() > 5) return false;
  int v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  return ec == std::errc() && end == p.data() + p.size() && v >= 1 && v <= 65535 &&
         std::isdigit(static_cast<unsigned char>(p[0]));
}

std::string TenantSource(const settings::Settings& resolved) {
  return settings::Origin(resolved.tenant, "OLVEK_TENANT");
}

}  // namespace

Status CheckGate(const settings::Setting& gate) {
  constexpr char kHostRule[] =
      "may hold only letters, digits, \".\", \"-\", \"_\" and \":\" (an address may stand in "
      "brackets), and must not begin with \"-\"";
  const std::string from = settings::Origin(gate, "OLVEK_GATE");
  HostPort parts = GateParts(gate.value);
  if (!PlainGateHost(parts.host))
    return Fail(fmt::format(
        "refusing gate {} from {}: its host {} \u2014 set OLVEK_GATE to the gate's host:port",
        Quote(gate.value), from, kHostRule));
  if (!PortOK(parts.port))
    return Fail(fmt::format(
        "refusing gate {} from {}: its port must be a number from 1 to 65535 \u2014 set OLVEK_GATE "
        "to the gate's host:port",
        Quote(gate.value), from));
  return {};
}

Status CheckShellSafe(const settings::Settings& resolved, std::string_view vm) {
  OLVEK_TRY(CheckGate(resolved.gate));
  // The tenant and VM name are checked as the combined connect name, since that combined name is
  // what reaches the proxy command.
  const std::string name = names::ConnectName(resolved.tenant.value, vm);
  if (!names::PlainName(name))
    return Fail(fmt::format(
        "refusing connect name {} (tenant from {}, VM name from the command line): it {} \u2014 "
        "check the VM name, or set OLVEK_TENANT to your tenant",
        Quote(name), TenantSource(resolved), names::kPlainNameRule));
  return {};
}

Status CheckTenant(const settings::Settings& resolved) {
  // A tenant that is not a plain name is refused, and the error names where the tenant came from.
  if (names::PlainName(resolved.tenant.value)) return {};
  return Fail(
      fmt::format("refusing tenant {} from {}: it {} \u2014 set OLVEK_TENANT to your tenant",
                  Quote(resolved.tenant.value), TenantSource(resolved), names::kPlainNameRule));
}

}  // namespace olvek::connect
