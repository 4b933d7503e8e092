/*
 * Implements `olvek ssh`. SshCommand reads settings from the environment and passes them to
 * ConnectToVm, which settles the tenant and gate through ResolvePlane and refuses values that the
 * proxy command's shell would misread (CheckShellSafe). It then makes sure the key pair, a
 * certificate and the host CA pin exist, finds ssh on PATH and replaces the process with it, using
 * the arguments from SSHArgv. Gate text is split into host and port by SplitHostPort, and
 * GateParts falls back to port 22. ConnectToVm returns only when a step fails, up to and including
 * execve.
 */
#include "cli/sshcmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <iostream>

#include <fmt/format.h>

#include "api/client/client.h"
#include "api/client/http.h"
#include "base/files.h"
#include "base/process.h"
#include "base/secret.h"
#include "base/strings.h"
#include "cli/mint.h"
#include "cli/pin.h"
#include "cli/runners.h"
#include "names/names.h"
#include "version/version.h"

// The environment is passed to ssh unchanged.
extern char** environ;

namespace olvek::cli {
namespace {

// The login name at both the gate and the VM.
constexpr char kLogin[] = "ubuntu";
constexpr char kSSHUsage[] = "usage: olvek ssh <vm> [ssh args / remote command...]";

Error NoGateError(std::string_view url) {
  return Error(fmt::format(
      "{} names no SSH gate, and only the hosted plane has one this client can assume \u2014 set "
      "OLVEK_GATE to the gate's host:port, or set ssh_gate_domain on the server so it names its "
      "own",
      url));
}

// Split "host:port" by the usual network-address rules; nullopt when the
// text is no such address.
struct HostPort {
  std::string host, port;
};

// Splits at the last colon. "gw:2222" gives {"gw", "2222"}, and "[::1]:22" gives {"::1", "22"}.
// "::1" is refused because its host part still holds a colon, and "gw" is refused because it has
// none.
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
  // j skips the opening bracket and k starts after the closing one, so any further bracket refuses
  // the text.
  if (hp.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (hp.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  // The port may be empty ("gw:" gives port ""), which PortOK later refuses.
  return HostPort{std::string(host), std::string(hp.substr(i + 1))};
}

// Text that does not split is all host, on port 22.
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
  // "022" passes as 22; "99999" is out of range and "80a" is not read to its end, so both fail.
  if (p.empty() || p.size() > 5) return false;
  int v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  return ec == std::errc() && end == p.data() + p.size() && v >= 1 && v <= 65535 &&
         std::isdigit(static_cast<unsigned char>(p[0]));
}

}  // namespace

bool IsHostedPlane(std::string_view url) {
  // Only one trailing slash is dropped: "u//" is compared as "u/".
  if (url.ends_with('/')) url.remove_suffix(1);
  return url == version::kHostedPlaneURL;
}

Result<std::string> GateFor(std::string_view named, std::string_view url) {
  if (!named.empty()) return std::string(named);
  if (IsHostedPlane(url)) return std::string(version::kHostedGate);
  return Fail(NoGateError(url));
}

Result<Env> ResolvePlane(Env e) {
  // When both values are set nothing is looked up. With the tenant alone, the hosted plane's gate
  // is tried first; if that fails, the token is asked.
  if (!e.tenant.empty() && !e.gate.empty()) return e;
  if (!e.tenant.empty()) {
    if (auto g = GateFor("", e.url)) {
      e.gate = *g;
      return e;
    }
  }
  std::string token = Getenv("OLVEK_TOKEN");
  // Without a token the error depends on what is missing: the tenant, else the gate.
  if (token.empty()) {
    Wipe(token);
    if (e.tenant.empty())
      return Fail(
          "run 'olvek init', or set OLVEK_TOKEN (a personal access token) or OLVEK_TENANT \u2014 "
          "the connect name needs your tenant");
    return Fail(NoGateError(e.url));
  }
  api::Client client{.base_url = e.url, .token = Secret(std::move(token))};
  Wipe(token);  // what a short string leaves behind when moved
  // The token's identity supplies the tenant and the gate.
  auto me = client.Me();
  if (!me)
    return Fail(Error::Wrap(
        fmt::format("resolving your tenant and gate from the token: {}", me.error().text()),
        me.error()));
  // Only values that the settings left empty are filled, so configured ones win.
  if (e.tenant.empty()) {
    e.tenant = me->tenant;
    if (e.tenant.empty()) return Fail("your token resolves to no tenant");
  }
  if (e.gate.empty()) {
    OLVEK_ASSIGN_OR_RETURN(e.gate, GateFor(me->ssh_gate, e.url));
  }
  return e;
}

// Each quote closes the quoted run, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

std::vector<std::string> SSHArgv(const Env& e, std::string_view vm,
                                 const std::vector<std::string>& extra) {
  // ssh expands %h and %p to the target host and port, and the proxy command is read by a shell.
  // The key and known-hosts paths are quoted, but the gate host and port go in bare, which is why
  // CheckShellSafe must pass before this runs.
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
  // Extra words go after the destination.
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

Status CheckShellSafe(const Env& settings, const Env& resolved, std::string_view vm) {
  constexpr char kRule[] =
      "must not begin with \"-\" or hold blanks, control characters or any of ' ` \" $ \\ ; & < "
      "> | ( ) { }";
  // These names tell the user where a refused value came from: the plane when the settings were
  // empty, else the setting.
  const std::string gate_from = settings.gate.empty() ? "the plane" : SettingSource("OLVEK_GATE");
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
  // ssh puts the connect name into the proxy command as %h, so it must be plain as well.
  const std::string name = names::ConnectName(resolved.tenant, vm);
  if (!ShellPlain(name)) {
    const std::string tenant_from =
        settings.tenant.empty() ? "the plane" : SettingSource("OLVEK_TENANT");
    return Fail(fmt::format(
        "refusing connect name {} (tenant from {}, VM name from the command line): it {} \u2014 "
        "check the VM name, or set OLVEK_TENANT to your tenant",
        Quote(name), tenant_from, kRule));
  }
  return {};
}

Result<std::string> LookSSH() {
  const std::string path = Getenv("PATH");
  // With PATH empty or unset, no directory is searched.
  if (path.empty()) return Fail("not found");
  size_t start = 0;
  for (;;) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty entry, as in "/usr/bin::/bin", means the current directory.
    if (dir.empty()) dir = ".";
    std::string cand = JoinPath(dir, "ssh");
    struct stat st {};
    // Directories are skipped, and execute permission is checked for the effective user and group
    // IDs.
    if (::stat(cand.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
        ::faccessat(AT_FDCWD, cand.c_str(), X_OK, AT_EACCESS) == 0) {
      // A relative match ends the search with an error; later entries are not tried.
      if (cand.empty() || cand[0] != '/') return Fail("relative path");
      return cand;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return Fail("not found");
}

Status ConnectToVm(Env e, const std::string& vm, const std::vector<std::string>& extra) {
  // The unresolved settings are kept so that CheckShellSafe can say where each value came from.
  const Env settings = e;
  OLVEK_ASSIGN_OR_RETURN(e, ResolvePlane(std::move(e)));
  OLVEK_TRY(CheckShellSafe(settings, e, vm));
  // The key must exist before a certificate can be minted for it; the pin goes into the
  // known-hosts file that both ssh runs read.
  OLVEK_TRY(EnsureKeypair(e.key));
  OLVEK_TRY(MintCert(e.ca, e.key, KeyID()));
  OLVEK_TRY(WriteHostCAPin(e.url, e.known_hosts));
  // LookSSH's own error text is replaced by an instruction to the user.
  auto ssh = LookSSH();
  if (!ssh) return Fail("ssh not found on PATH \u2014 install an OpenSSH client");
  std::vector<std::string> argv = SSHArgv(e, vm, extra);

  // cargv points into the strings of argv, which must stay alive until execve.
  std::vector<char*> cargv;
  for (std::string& w : argv) cargv.push_back(w.data());
  cargv.push_back(nullptr);
  // A successful exec discards buffered output, so the transport is shut down and the streams are
  // flushed first.
  api::ShutdownTransport();
  std::cout.flush();
  std::cerr.flush();
  CloseOwnFdsOnExec();
  // The broken-pipe handling is restored for ssh and set back by IgnoreBrokenPipes if execve
  // returns.
  RestoreBrokenPipes();
  ::execve(ssh->c_str(), cargv.data(), environ);
  // errno is saved before any later call can change it.
  const int err = errno;
  IgnoreBrokenPipes();
  return Fail(Error(ErrnoText(err), ErrKind::kSys));
}

Status SshCommand(const Words& words, std::ostream& out) {
  if (!words.empty() && (words[0] == "-h" || words[0] == "--help")) {
    out << kSSHUsage << '\n';
    return {};
  }
  if (words.empty()) return Fail(kSSHUsage);
  // Before anything of ours is opened: what is open now is inherited, and
  // ssh inherits it in turn.
  RememberInheritedFds();
  // The environment is read only after the inherited descriptors are recorded.
  OLVEK_ASSIGN_OR_RETURN(Env e, FromEnv());
  return ConnectToVm(std::move(e), words[0], Words(words.begin() + 1, words.end()));
}

}  // namespace olvek::cli
