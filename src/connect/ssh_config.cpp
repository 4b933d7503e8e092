#include "connect/ssh_config.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"
#include "connect/cert_guard.h"
#include "connect/checks.h"
#include "connect/exec.h"
#include "connect/gate.h"
#include "connect/multiplex.h"
#include "connect/quote.h"
#include "connect/ssh_argv.h"
#include "names/names.h"
#include "settings/plane.h"

namespace olvek::connect {
namespace {

// One value that the configuration carries, and where the user changes it.
struct Carried {
  const char* what;
  const std::string& value;
  const char* fix;
  bool expanded_path;  // ssh expands ${VAR} in it (IdentityFile, UserKnownHostsFile)
};

// Why `value` cannot stand in the configuration, or nullptr.  A line ends
// the option, a double quote ends the quoted Match argument (OpenSSH reads
// no escapes there), and ssh replaces "${NAME}" in the paths it expands.
const char* Unwritable(std::string_view value, bool expanded_path) {
  for (char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "a control character";
    if (c == '"') return "a double quote";
  }
  if (expanded_path && value.find("${") != std::string_view::npos) return "\"${\"";
  return nullptr;
}

Status CheckCarried(const settings::Settings& e, std::string_view olvek, std::string_view ssh,
                    const Multiplex* mux) {
  const std::string program(olvek), ssh_program(ssh);
  const std::string none;
  const Carried carried[] = {
      {"the olvek program's path", program, "run an olvek installed under another path", false},
      {"the ssh program's path", ssh_program, "put an ssh under another path first on PATH", false},
      {"the plane URL", e.url.value, "set OLVEK_URL to the plane's URL", false},
      {"the user CA path", e.ca.value, "set OLVEK_CA to another path", false},
      {"the key path", e.key.value, "set OLVEK_KEY to another path", true},
      {"the pin file path", e.known_hosts.value, "set OLVEK_KNOWN_HOSTS to another path", true},
      {"the directory for shared connections", mux ? mux->control_dir : none,
       "set OLVEK_KEY to a key in another directory", true},
  };
  for (const Carried& c : carried)
    if (const char* why = Unwritable(c.value, c.expanded_path))
      return Fail(
          fmt::format("{} {} cannot stand in an OpenSSH configuration: it holds {} \u2014 {}",
                      c.what, Quote(c.value), why, c.fix));
  return {};
}

// Characters outside the plain-name rule that a host pattern cannot name:
// the list separator, the wildcards, and the double quote that ends the
// quoted list.  Inside the single quotes of '%n' no shell acts on them.
constexpr std::string_view kUnnameable = ",*?\"";

// The host pattern list of the tenant's names, in double quotes: "<tenant>.*",
// and not the gate itself when its name falls under it (the hop to the gate
// reads the same configuration, and would hop to itself).  Nor any name with
// a printable character outside the plain-name rule: an OpenSSH client
// without a host-name check of its own puts the name as given into the exec
// line's '%n' and the proxy command's %n, where a quote, "$(" or ";" would
// make the user's shell run it.  Such names match neither block, so ssh runs
// nothing of ours for them.
std::string HostPattern(const settings::Settings& e) {
  const std::string prefix = e.tenant.value + ".";
  std::string pattern = prefix + "*";
  const std::string gate_host = GateHost(e.gate.value);
  if (ToLowerASCII(gate_host).starts_with(ToLowerASCII(prefix))) pattern += ",!" + gate_host;
  for (char c = ' '; c < 0x7f; ++c) {
    if (names::PlainChar(c) || kUnnameable.find(c) != std::string_view::npos) continue;
    pattern += ",!*";
    pattern += c;
    pattern += '*';
  }
  return '"' + pattern + '"';
}

// The shell command that prepares a connection to the host as given (%n).
// ssh fills in its %-tokens, then hands the line to the user's shell.
std::string PrepareLine(const settings::Settings& e, std::string_view olvek, const Multiplex* mux) {
  std::string line = PercentEscape(ShellQuote(olvek));
  line += fmt::format(" ssh-config {}", kPrepareWord);
  const std::pair<const char*, const std::string&> options[] = {
      {"--url", e.url.value},
      {"--ca", e.ca.value},
      {"--key", e.key.value},
      {"--known-hosts", e.known_hosts.value}};
  for (const auto& [option, value] : options)
    line += fmt::format(" {} {}", option, PercentEscape(ShellQuote(value)));
  if (mux) line += fmt::format(" --control-dir {}", PercentEscape(ShellQuote(mux->control_dir)));
  return line + " '%n'";
}

}  // namespace

Result<std::string> SSHConfigText(const settings::Settings& e, std::string_view olvek,
                                  std::string_view ssh, const Multiplex* mux) {
  OLVEK_TRY(CheckCarried(e, olvek, ssh, mux));
  const std::string& t = e.tenant.value;
  std::string text = fmt::format(
      "# OpenSSH client settings for the VMs of tenant {t}, from \"olvek ssh-config\".\n"
      "# With them ssh, and every tool that runs it (scp, sftp, rsync -e ssh, git,\n"
      "# editors' remote hosts), reaches the VM <vm> as {t}.<vm> through the gate\n"
      "# {gate}:\n"
      "#     ssh {t}.web1\n"
      "#     scp notes.txt {t}.web1:\n"
      "#     git clone {t}.web1:repo\n"
      "# They take over the host names that begin with \"{t}.\" and no other.\n"
      "#\n"
      "# \"olvek ssh-config --install\" saves them as ~/.ssh/olvek.conf and includes\n"
      "# that at the top of ~/.ssh/config; \"--uninstall\" takes both out again.  By\n"
      "# hand: save them and include them at the top of ~/.ssh/config, before any\n"
      "# Host or Match line (ssh keeps the first value it finds for each option):\n"
      "#     olvek ssh-config > ~/.ssh/olvek.conf\n"
      "#     Include ~/.ssh/olvek.conf\n"
      "# or paste them there.  Install or save them again when olvek's settings change.\n"
      "#\n"
      "# Before each connection ssh runs olvek, which makes sure that the key pair\n"
      "# exists and that its certificate has 5 minutes or more to go; if not, olvek\n"
      "# signs a new one and fetches the plane's host CA again.  When that fails,\n"
      "# olvek says why on one line and the connection ends there; only when the\n"
      "# plane cannot answer for now does the pin already there serve, with a warning.\n",
      fmt::arg("t", t), fmt::arg("gate", e.gate.value));
  if (mux)
    text += fmt::format(
        "#\n"
        "# Shared connections: the first connection to a VM stays open in the\n"
        "# background, and later ones to the same VM go over it without a handshake.\n"
        "# It stays for {p} after its last session ends, so a shared connection can\n"
        "# outlive its 31-minute certificate by up to {p}: sessions opened on it are\n"
        "# not checked against the certificate again.  \"ssh -O exit {t}.<vm>\" ends it\n"
        "# now.  Its socket is in {dir}, which only you can enter.\n",
        fmt::arg("p", mux->persist), fmt::arg("t", t), fmt::arg("dir", mux->control_dir));
  text += "\n";
  const std::string pattern = HostPattern(e);
  text += fmt::format(
      "Match originalhost {} !exec \"{}\"\n"
      "    # olvek could not prepare the connection and said why: end it here.\n"
      "    ProxyCommand false\n"
      "    LogLevel QUIET\n"
      "\n",
      pattern, PrepareLine(e, olvek, mux));
  text += fmt::format(
      "Match originalhost {}\n"
      "    User {}\n"
      "    IdentityFile {}\n"
      "    CertificateFile {}\n"
      "    IdentitiesOnly yes\n"
      "    UserKnownHostsFile {}\n"
      "    StrictHostKeyChecking yes\n"
      "    ProxyCommand {}\n",
      pattern, names::kLogin, OptionPath(e.key.value), OptionPath(CertPathFor(e.key.value)),
      OptionPath(e.known_hosts.value), ProxyCommand(e, ssh));
  if (mux)
    text += fmt::format(
        "    ControlMaster auto\n"
        "    ControlPath {}\n"
        "    ControlPersist {}\n",
        ConfigQuote(PercentEscape(mux->control_dir) + "/" + std::string(kControlName)),
        mux->persist);
  return text;
}

Result<std::string> SSHConfigFor(settings::Settings configured, std::string_view olvek,
                                 api::HTTPClient* http, const std::string* persist) {
  OLVEK_ASSIGN_OR_RETURN(settings::Settings e, settings::ResolvePlane(std::move(configured), http));
  OLVEK_TRY(CheckTenant(e));
  // The tenant is plain, so only the gate can fail here.
  OLVEK_TRY(CheckShellSafe(e, "vm"));
  OLVEK_ASSIGN_OR_RETURN(e.ca.value, AbsolutePath(e.ca.value));
  OLVEK_ASSIGN_OR_RETURN(e.key.value, AbsolutePath(e.key.value));
  OLVEK_ASSIGN_OR_RETURN(e.known_hosts.value, AbsolutePath(e.known_hosts.value));
  OLVEK_ASSIGN_OR_RETURN(std::string ssh, FindSSH());
  std::optional<Multiplex> mux;
  if (persist) {
    mux = Multiplex{.control_dir = ControlDirFor(e.key.value), .persist = *persist};
    OLVEK_TRY(CheckControlDir(mux->control_dir));
  }
  return SSHConfigText(e, olvek, ssh, mux ? &*mux : nullptr);
}

Status CheckPrepareHost(std::string_view host) {
  if (names::PlainName(host)) return {};
  return Fail(
      fmt::format("refusing host name {}: it {} \u2014 connect to <tenant>.<vm> by the VM's name",
                  Quote(host), names::kPlainNameRule));
}

}  // namespace olvek::connect
