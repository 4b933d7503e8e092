#include "connect/ssh_argv.h"

#include <cctype>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "base/strings.h"
#include "names/names.h"

namespace olvek::connect {
namespace {

// Split "host:port" by the usual network-address rules; nullopt when the
// text is no such address.
struct HostPort {
  std::string host, port;
};

std::optional<HostPort> SplitHostPort(std::string_view hp) {
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 != i) return std::nullopt;  // "[h]", "[h]x:p" or "[a]:b:c"
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (hp.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(hp.substr(i + 1))};
}

HostPort GateParts(std::string_view gate) {
  if (auto hp = SplitHostPort(gate)) return *hp;
  return {std::string(gate), "22"};
}

// A word the shell of the proxy command reads as itself: no leading "-", no
// white space, no control character and none of the shell's own characters.
bool ShellPlain(std::string_view s) {
  if (s.empty() || s[0] == '-') return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F || c == ' ') return false;
    if (std::string_view("'`\"$\\;&<>|(){}").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  return true;
}

bool PortOK(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  int v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  return ec == std::errc() && end == p.data() + p.size() && v >= 1 && v <= 65535 &&
         std::isdigit(static_cast<unsigned char>(p[0]));
}

}  // namespace

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

std::vector<std::string> SSHArgv(const settings::Env& e, std::string_view vm,
                                 const std::vector<std::string>& extra) {
  HostPort gate = GateParts(e.gate);
  std::string proxy = fmt::format(
      "ssh -W %h:%p -o StrictHostKeyChecking=yes -o UserKnownHostsFile={} -i {} -p {} {}@{}",
      ShellQuote(e.known_hosts), ShellQuote(e.key), gate.port, kLogin, gate.host);
  std::vector<std::string> argv = {
      "ssh",
      "-o",
      "ProxyCommand=" + proxy,
      "-o",
      "StrictHostKeyChecking=yes",
      "-o",
      "UserKnownHostsFile=" + e.known_hosts,
      "-i",
      e.key,
      std::string(kLogin) + "@" + names::ConnectName(e.tenant, vm),
  };
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

Status CheckShellSafe(const settings::Env& configured, const settings::Env& resolved, std::string_view vm) {
  constexpr char kRule[] =
      "must not begin with \"-\" or hold blanks, control characters or any of ' ` \" $ \\ ; & < "
      "> | ( ) { }";
  const std::string gate_from = configured.gate.empty() ? "the plane" : settings::SettingSource("OLVEK_GATE");
  HostPort gate = GateParts(resolved.gate);
  if (!ShellPlain(gate.host))
    return Fail(fmt::format(
        "refusing gate {} from {}: its host {} \u2014 set OLVEK_GATE to the gate's host:port",
        Quote(resolved.gate), gate_from, kRule));
  if (!PortOK(gate.port))
    return Fail(fmt::format(
        "refusing gate {} from {}: its port must be a number from 1 to 65535 \u2014 set OLVEK_GATE "
        "to the gate's host:port",
        Quote(resolved.gate), gate_from));
  const std::string name = names::ConnectName(resolved.tenant, vm);
  if (!ShellPlain(name)) {
    const std::string tenant_from =
        configured.tenant.empty() ? "the plane" : settings::SettingSource("OLVEK_TENANT");
    return Fail(fmt::format(
        "refusing connect name {} (tenant from {}, VM name from the command line): it {} \u2014 "
        "check the VM name, or set OLVEK_TENANT to your tenant",
        Quote(name), tenant_from, kRule));
  }
  return {};
}

}  // namespace olvek::connect
