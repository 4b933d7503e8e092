#include "cli/ssh_config.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <streambuf>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/scope.h"
#include "base/strings.h"
#include "base/term.h"
#include "connect/cert_guard.h"
#include "connect/multiplex.h"
#include "connect/prepare.h"
#include "connect/ssh_argv.h"
#include "connect/ssh_include.h"
#include "settings/plane.h"

namespace olvek::cli {
namespace {

using connect::OptionPath;
using connect::PercentEscape;
using connect::ShellQuote;

constexpr char kPrepareUsage[] =
    "usage: olvek ssh-config --prepare --url <url> --ca <path> --key <path> --known-hosts <path> "
    "[--control-dir <path>] <host>";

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

Status CheckCarried(const settings::Settings& e, std::string_view olvek, const Multiplex* mux) {
  const std::string program(olvek);
  const std::string none;
  const Carried carried[] = {
      {"the olvek program's path", program, "run an olvek installed under another path", false},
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

// The tenant becomes a host pattern: plain characters only.
Status CheckTenant(const settings::Settings& resolved) {
  if (connect::PlainName(resolved.tenant.value)) return {};
  const std::string from = settings::Origin(resolved.tenant, "OLVEK_TENANT");
  return Fail(
      fmt::format("refusing tenant {} from {}: it {} \u2014 set OLVEK_TENANT to your tenant",
                  Quote(resolved.tenant.value), from, connect::kPlainNameRule));
}

// `path` made absolute against the working directory.
Result<std::string> Absolute(const std::string& path) {
  if (path.starts_with('/')) return path;
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return Fail(Error::Sys("getcwd", "", errno));
  return JoinPath(buf, path);
}

Result<std::string> ProgramPath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(Error::Sys("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

// The host pattern of the tenant's names: "<tenant>.*", and not the gate
// itself when its name falls under it (the hop to the gate reads the same
// configuration, and would hop to itself).
std::string HostPattern(const settings::Settings& e) {
  const std::string prefix = e.tenant.value + ".";
  std::string pattern = prefix + "*";
  const std::string gate_host = connect::GateHost(e.gate.value);
  if (ToLowerASCII(gate_host).starts_with(ToLowerASCII(prefix))) pattern += ",!" + gate_host;
  return pattern;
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

// A stream buffer that writes straight to a descriptor.
class FdBuf final : public std::streambuf {
 public:
  explicit FdBuf(int fd) : fd_(fd) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return WriteAll(fd_, std::string_view(&ch, 1)) == 0 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return WriteAll(fd_, std::string_view(s, static_cast<size_t>(n))) == 0 ? n : 0;
  }

 private:
  int fd_;
};

// The controlling terminal, when the process has one: ssh runs the
// preparation with standard input and output on /dev/null.
class ControllingTerminal {
 public:
  ControllingTerminal()
      : fd_(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)), buf_(fd_.get()), out_(&buf_) {}

  // Asks on the terminal; without one, nobody is asked.
  AskSecret Asker() { return fd_.valid() ? TerminalAsker(fd_.get(), out_) : AskSecret(); }

 private:
  UniqueFd fd_;
  FdBuf buf_;
  std::ostream out_;
};

// What the words after "ssh-config" ask for.
struct Request {
  enum { kPrint, kInstall, kUninstall } action = kPrint;
  std::optional<std::string> persist;  // --multiplex
};

Result<Request> ParseWords(const Words& words) {
  Request r;
  bool acted = false;
  constexpr std::string_view kMultiplex = "--multiplex";
  for (const std::string& w : words) {
    if ((w == "--install" || w == "--uninstall") && !acted) {
      r.action = w == "--install" ? Request::kInstall : Request::kUninstall;
      acted = true;
    } else if (w.starts_with(kMultiplex) && !r.persist &&
               (w.size() == kMultiplex.size() || w[kMultiplex.size()] == '=')) {
      r.persist = w.size() == kMultiplex.size() ? std::string(connect::kDefaultPersist)
                                                : w.substr(kMultiplex.size() + 1);
      if (!connect::ValidPersist(*r.persist))
        return Fail(fmt::format(
            "--multiplex: {} is not a duration \u2014 give one as ssh's ControlPersist takes it, "
            "more than 0: 10m, 90s, 1h30m",
            Quote(*r.persist)));
    } else {
      return Fail(std::string(kSshConfigUsage));
    }
  }
  if (r.action == Request::kUninstall && r.persist) return Fail(std::string(kSshConfigUsage));
  return r;
}

// The user's home in the password database, which is where ssh expands
// "~"; empty without an entry.
std::string DatabaseHome() {
  const struct passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_dir ? std::string(pw->pw_dir) : std::string();
}

Result<connect::IncludePaths> InstallPaths() {
  OLVEK_ASSIGN_OR_RETURN(std::string home, HomeDir());
  return connect::PathsFor(home, DatabaseHome());
}

Status PrintConfig(const Request& r, Io& io) {
  OLVEK_ASSIGN_OR_RETURN(settings::Settings configured, settings::FromEnv());
  OLVEK_ASSIGN_OR_RETURN(settings::Settings e,
                         settings::ResolvePlane(std::move(configured), io.http));
  OLVEK_TRY(CheckTenant(e));
  // The tenant is plain, so only the gate can fail here.
  OLVEK_TRY(connect::CheckShellSafe(e, "vm"));
  OLVEK_ASSIGN_OR_RETURN(e.ca.value, Absolute(e.ca.value));
  OLVEK_ASSIGN_OR_RETURN(e.key.value, Absolute(e.key.value));
  OLVEK_ASSIGN_OR_RETURN(e.known_hosts.value, Absolute(e.known_hosts.value));
  OLVEK_ASSIGN_OR_RETURN(std::string olvek, ProgramPath());
  std::optional<Multiplex> mux;
  if (r.persist) {
    mux = Multiplex{.control_dir = connect::ControlDirFor(e.key.value), .persist = *r.persist};
    OLVEK_TRY(connect::CheckControlDir(mux->control_dir));
  }
  OLVEK_ASSIGN_OR_RETURN(std::string text, SSHConfigText(e, olvek, mux ? &*mux : nullptr));
  if (r.action == Request::kPrint) {
    io.out << text;
    return {};
  }
  OLVEK_ASSIGN_OR_RETURN(connect::IncludePaths paths, InstallPaths());
  return connect::InstallInclude(paths, text);
}

}  // namespace

Result<std::string> SSHConfigText(const settings::Settings& e, std::string_view olvek,
                                  const Multiplex* mux) {
  OLVEK_TRY(CheckCarried(e, olvek, mux));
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
      pattern, connect::kLogin, OptionPath(e.key.value),
      OptionPath(connect::CertPathFor(e.key.value)), OptionPath(e.known_hosts.value),
      connect::ProxyCommand(e));
  if (mux)
    text += fmt::format(
        "    ControlMaster auto\n"
        "    ControlPath {}\n"
        "    ControlPersist {}\n",
        connect::ConfigQuote(PercentEscape(mux->control_dir) + "/" +
                             std::string(connect::kControlName)),
        mux->persist);
  return text;
}

Status PrepareCommand(const Words& words, Io& io) {
  settings::Settings e;
  std::string control_dir;
  std::pair<const char*, std::string*> options[] = {{"--url", &e.url.value},
                                                    {"--ca", &e.ca.value},
                                                    {"--key", &e.key.value},
                                                    {"--known-hosts", &e.known_hosts.value},
                                                    {"--control-dir", &control_dir}};
  // Every option but the last, which only shared connections add.
  const size_t needed = 2 * (std::size(options) - 1) + 1;
  if (words.size() != needed && words.size() != needed + 2) return Fail(kPrepareUsage);
  for (size_t i = 0; i + 1 < words.size(); i += 2) {
    bool known = false;
    for (auto& [option, value] : options) {
      if (words[i] != option) continue;
      if (!value->empty() || words[i + 1].empty()) return Fail(kPrepareUsage);
      *value = words[i + 1];
      known = true;
    }
    if (!known) return Fail(kPrepareUsage);
  }
  const std::string& host = words.back();
  if (!connect::PlainName(host))
    return Fail(
        fmt::format("refusing host name {}: it {} \u2014 connect to <tenant>.<vm> by the VM's name",
                    Quote(host), connect::kPlainNameRule));
  if (e.url.value.empty() || e.ca.value.empty() || e.key.value.empty() ||
      e.known_hosts.value.empty())
    return Fail(kPrepareUsage);
  if (!control_dir.empty()) OLVEK_TRY(connect::EnsureControlDir(control_dir));
  ControllingTerminal tty;
  connect::ConnectIo cio{.ask = tty.Asker(), .err = &io.err, .http = io.http};
  return connect::PrepareCredentials(e, connect::Reuse::kWhileFresh, cio,
                                     connect::PinOutage::kKeepPin);
}

Status SshConfigCommand(const Words& words, Io& io) {
  if (!words.empty() && (words[0] == "-h" || words[0] == "--help")) {
    io.out << kSshConfigUsage << '\n';
    return {};
  }
  if (!words.empty() && words[0] == kPrepareWord)
    return PrepareCommand(Words(words.begin() + 1, words.end()), io);
  OLVEK_ASSIGN_OR_RETURN(Request r, ParseWords(words));
  if (r.action != Request::kUninstall) return PrintConfig(r, io);
  OLVEK_ASSIGN_OR_RETURN(connect::IncludePaths paths, InstallPaths());
  return connect::UninstallInclude(paths);
}

}  // namespace olvek::cli
