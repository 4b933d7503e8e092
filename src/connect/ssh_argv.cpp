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

// The characters a name may hold to reach the proxy command's shell as one
// plain word: nothing there is special to sh, to its globbing or to ssh's
// own parsing.
bool PlainChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// A gate host: a plain name, or an address of plain characters and ":",
// optionally in enclosing brackets.
bool PlainGateHost(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (s.empty() || s[0] == '-') return false;
  for (char c : s)
    if (!PlainChar(c) && c != ':') return false;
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
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

bool PlainName(std::string_view s) {
  if (s.empty() || s[0] == '-') return false;
  for (char c : s)
    if (!PlainChar(c)) return false;
  return true;
}

std::string GateHost(std::string_view gate) { return GateParts(gate).host; }

std::string ProxyCommand(const settings::Settings& e) {
  HostPort gate = GateParts(e.gate.value);
  // Each path passes several readers.  ssh expands "%" tokens in the proxy
  // command, in UserKnownHostsFile and in identity files; it splits option
  // values at blanks and reads quotes in them; and the proxy command is run
  // by a shell.  Quote for each, innermost first.
  const std::string pin_value = OptionPath(e.known_hosts.value);
  // ssh checks a -i path as given before it expands "%" in it, so a path
  // with "%" goes as an IdentityFile option instead.
  const bool key_as_option = e.key.value.find('%') != std::string::npos;
  const std::string key_value = OptionPath(e.key.value);
  std::string inner_key = "-i " + ShellQuote(e.key.value);
  if (key_as_option || e.key.value.find('\\') != std::string::npos)
    inner_key = "-o IdentityFile=" + ShellQuote(key_value);
  // A bracketed address is a glob pattern to the shell: quote it.
  std::string gate_word = std::string(kLogin) + "@" + gate.host;
  if (gate.host.find('[') != std::string::npos) gate_word = ShellQuote(gate_word);
  // %n is the name as given: ssh lower-cases the host before it fills in %h.
  return fmt::format(
      "ssh -W %n:%p -o StrictHostKeyChecking=yes -o {} -o IdentitiesOnly=yes {} -p {} {}",
      PercentEscape("UserKnownHostsFile=" + ShellQuote(pin_value)), PercentEscape(inner_key),
      gate.port, gate_word);
}

std::vector<std::string> SSHArgv(const settings::Settings& e, std::string_view vm,
                                 const std::vector<std::string>& extra) {
  const bool key_as_option = e.key.value.find('%') != std::string::npos;
  std::vector<std::string> argv = {
      "ssh",
      "-o",
      "ProxyCommand=" + ProxyCommand(e),
      "-o",
      "StrictHostKeyChecking=yes",
      "-o",
      "UserKnownHostsFile=" + OptionPath(e.known_hosts.value),
      "-o",
      "IdentitiesOnly=yes",
      key_as_option ? "-o" : "-i",
      key_as_option ? "IdentityFile=" + OptionPath(e.key.value) : e.key.value,
      std::string(kLogin) + "@" + names::ConnectName(e.tenant.value, vm),
  };
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

std::string PercentEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

std::string ConfigQuote(std::string_view s) {
  const bool plain =
      !s.empty() && s[0] != '#' && s.find_first_of(" \t'\"\\") == std::string_view::npos;
  if (plain) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string OptionPath(std::string_view path) { return ConfigQuote(PercentEscape(path)); }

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
  const std::string name = names::ConnectName(resolved.tenant.value, vm);
  if (!PlainName(name)) {
    const std::string tenant_from = settings::Origin(resolved.tenant, "OLVEK_TENANT");
    return Fail(fmt::format(
        "refusing connect name {} (tenant from {}, VM name from the command line): it {} \u2014 "
        "check the VM name, or set OLVEK_TENANT to your tenant",
        Quote(name), tenant_from, kPlainNameRule));
  }
  return {};
}

}  // namespace olvek::connect
