// The ssh-config settings text as the real ssh reads it (ssh -G prints what
// it parsed, and runs the Match exec command through the user's shell).
#include "connect/ssh_config.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "connect/quote.h"
#include "connect/ssh_argv.h"
#include "sshkey/keytools.h"
#include "testutil.h"

namespace olvek::connect {
namespace {

using olvek::testing::ReadText;
using olvek::testing::RunCmd;
using olvek::testing::ShellQuote;
using olvek::testing::TempDir;
using olvek::testing::WriteText;
using settings::Settings;

// A stand-in for the olvek program: it records its arguments and exits with
// the status written in its status file.
class FakeOlvek {
 public:
  explicit FakeOlvek(const std::string& dir) : dir_(dir) {
    std::filesystem::create_directories(dir);
    WriteText(path(), "#!/bin/sh\nfor a; do printf '%s\\0' \"$a\"; done >" +
                          ShellQuote(dir + "/args") + "\nexit \"$(cat " +
                          ShellQuote(dir + "/status") + ")\"\n");
    ::chmod(path().c_str(), 0755);
    Answer(0);
  }
  std::string path() const { return dir_ + "/olvek"; }
  void Answer(int status) const { WriteText(dir_ + "/status", std::to_string(status) + "\n"); }
  bool Ran() const { return std::filesystem::exists(dir_ + "/args"); }
  // The arguments of the last run, which it forgets.
  std::vector<std::string> TakeArgs() const {
    const std::string raw = ReadText(dir_ + "/args");
    std::filesystem::remove(dir_ + "/args");
    std::vector<std::string> args;
    for (size_t at = 0; at < raw.size();) {
      const size_t end = raw.find('\0', at);
      args.push_back(raw.substr(at, end - at));
      at = end + 1;
    }
    return args;
  }

 private:
  std::string dir_;
};

// What `ssh -G <host>` makes of the configuration file `config`: each
// setting's first value.
std::map<std::string, std::string> SshSees(const std::string& config, const std::string& host) {
  auto r = RunCmd("ssh -F " + ShellQuote(config) + " -G " + ShellQuote(host));
  EXPECT_EQ(r.status, 0) << r.out;
  std::map<std::string, std::string> seen;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t sp = line.find(' ');
    if (sp != std::string::npos) seen.emplace(line.substr(0, sp), line.substr(sp + 1));
  }
  return seen;
}

bool HaveSsh() { return RunCmd("ssh -V").status == 0; }

Settings SettingsUnder(const std::string& home, const std::string& gate) {
  return Settings{.url = {"https://plane.example/base%2F'x"},
                  .gate = {gate},
                  .ca = {home + "/ca ${HOME} $(id)"},
                  .tenant = {"Acme"},
                  .key = {home + "/.ssh/id_ed25519"},
                  .known_hosts = {home + "/.ssh/olvek_known_hosts"}};
}

// Whatever the paths hold (blanks, quotes, "%", "$", backslashes, "#"),
// ssh reads them back exactly, runs olvek with exactly the settings and the
// host name as given, and applies the settings only when olvek succeeded.
TEST(SSHConfigText, SshReadsItBackExactly) {
  if (!HaveSsh()) GTEST_SKIP() << "ssh missing";
  TempDir tmp;
  static const char* const kHomes[] = {
      "/home/u",         "/home/o'neil", "/home/with space", "/home/100%d",   "/home/back\\slash",
      "/home/x'\\y z%%", "/home/#hash",  "/home/dollar$x",   "/home/[g]*?;&",
  };
  static const char* const kGates[] = {"gate.example:2222", "[2001:db8::1]:2200"};
  int n = 0;
  for (const char* home : kHomes) {
    for (const char* gate : kGates) {
      SCOPED_TRACE(std::string(home) + " | " + gate);
      const FakeOlvek olvek(tmp / ("bin " + std::to_string(++n) + " it's 100%"));
      const Settings e = SettingsUnder(home, gate);
      const std::string ssh = olvek.path() + " ssh";
      auto text = SSHConfigText(e, olvek.path(), ssh);
      ASSERT_TRUE(text) << text.error().text();
      const std::string config = tmp / "config";
      WriteText(config, *text);

      auto seen = SshSees(config, "Acme.Web2");
      EXPECT_EQ(olvek.TakeArgs(),
                (std::vector<std::string>{"ssh-config", "--prepare", "--url", e.url.value, "--ca",
                                          e.ca.value, "--key", e.key.value, "--known-hosts",
                                          e.known_hosts.value, "Acme.Web2"}));
      EXPECT_EQ(seen["user"], "ubuntu");
      // ssh -G shows identity and certificate files before it expands "%".
      EXPECT_EQ(seen["identityfile"], PercentEscape(e.key.value));
      EXPECT_EQ(seen["certificatefile"], PercentEscape(e.key.value + "-cert.pub"));
      EXPECT_EQ(seen["userknownhostsfile"], e.known_hosts.value);
      EXPECT_EQ(seen["identitiesonly"], "yes");
      EXPECT_EQ(seen["stricthostkeychecking"], "true");
      EXPECT_EQ(seen["proxycommand"], ProxyCommand(e, ssh));
      EXPECT_EQ(seen["loglevel"], "INFO");

      // olvek failed: the connection goes nowhere, and ssh says nothing.
      olvek.Answer(1);
      seen = SshSees(config, "acme.web2");
      EXPECT_EQ(olvek.TakeArgs().back(), "acme.web2");
      EXPECT_EQ(seen["proxycommand"], "false");
      EXPECT_EQ(seen["loglevel"], "SILENT");  // ssh -G's name for QUIET

      // Other hosts: untouched, and olvek is not even run.
      for (const char* other : {"acme", "xacme.web2"}) {
        seen = SshSees(config, other);
        EXPECT_FALSE(olvek.Ran()) << other;
        EXPECT_EQ(seen.count("proxycommand"), 0u) << other;
        EXPECT_EQ(seen.count("certificatefile"), 0u) << other;
        EXPECT_NE(seen["user"], "ubuntu") << other;
        EXPECT_EQ(seen["identitiesonly"], "no") << other;
      }
    }
  }
}

// Shared connections: ssh reads the socket's directory back exactly, and
// the preparation is told to make it.
TEST(SSHConfigText, SharedConnectionsAsSshReadsThem) {
  if (!HaveSsh()) GTEST_SKIP() << "ssh missing";
  TempDir tmp;
  const FakeOlvek olvek(tmp / "bin");
  const struct {
    const char* home;
    const char* persist;
    const char* seconds;  // as ssh -G shows ControlPersist
  } cases[] = {
      {"/home/u", "10m", "600"},
      {"/home/with space", "1h30m", "5400"},
      {"/home/100%d", "45S", "45"},
      {"/home/o'neil\\x", "2w", "1209600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home);
    const Settings e = SettingsUnder(c.home, "gate.example:2222");
    const Multiplex mux{.control_dir = std::string(c.home) + "/.ssh/olvek_mux",
                        .persist = c.persist};
    auto text = SSHConfigText(e, olvek.path(), "/usr/bin/ssh", &mux);
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_NE(
        text->find("can\n# outlive its 31-minute certificate by up to " + std::string(c.persist)),
        std::string::npos)
        << *text;
    WriteText(tmp / "config", *text);
    auto seen = SshSees(tmp / "config", "acme.web1");
    const std::vector<std::string> args = olvek.TakeArgs();
    ASSERT_GE(args.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(args.end() - 3, args.end()),
              (std::vector<std::string>{"--control-dir", mux.control_dir, "acme.web1"}));
    EXPECT_EQ(seen["controlmaster"], "auto");
    EXPECT_EQ(seen["controlpersist"], c.seconds);
    const std::string path = seen["controlpath"];
    ASSERT_EQ(path.size(), mux.control_dir.size() + 41) << path;
    EXPECT_EQ(path.substr(0, mux.control_dir.size() + 1), mux.control_dir + "/");
    // Other hosts, the gate's hop among them, share nothing.
    EXPECT_EQ(SshSees(tmp / "config", "gate.example").count("controlpath"), 0u);
  }
  // Without the option, nothing of it.
  auto plain =
      SSHConfigText(SettingsUnder("/home/u", "gate.example:2222"), olvek.path(), "/usr/bin/ssh");
  ASSERT_TRUE(plain);
  for (const char* word : {"Control", "--control-dir", "Shared connections"})
    EXPECT_EQ(plain->find(word), std::string::npos) << word;
}

// The hop to the gate reads the same configuration: a gate named under the
// tenant's prefix must not be sent through itself.
TEST(SSHConfigText, AGateUnderTheTenantsNamesIsLeftOut) {
  if (!HaveSsh()) GTEST_SKIP() << "ssh missing";
  TempDir tmp;
  const FakeOlvek olvek(tmp / "bin");
  Settings e = SettingsUnder("/home/u", "ACME.gate.example:2222");
  auto text = SSHConfigText(e, olvek.path(), "/usr/bin/ssh");
  ASSERT_TRUE(text) << text.error().text();
  WriteText(tmp / "config", *text);
  EXPECT_EQ(SshSees(tmp / "config", "acme.gate.example").count("proxycommand"), 0u);
  EXPECT_FALSE(olvek.Ran());
  EXPECT_EQ(SshSees(tmp / "config", "acme.web1")["proxycommand"], ProxyCommand(e, "/usr/bin/ssh"));
}

// An OpenSSH client without a host-name check of its own, as its readconf.c
// and match.c behave: a "Match originalhost <list> !exec <command>" line
// runs the command only when the lower-cased name matches the list (a
// pattern of '*' and '?', "!" negates and wins), with %n replaced by the
// name as given and %% by %.
class OldClient {
 public:
  explicit OldClient(const std::string& text) {
    const std::string start = "Match originalhost \"";
    const size_t at = text.find(start);
    EXPECT_NE(at, std::string::npos) << text;
    const size_t list_end = text.find('"', at + start.size());
    list_ = text.substr(at + start.size(), list_end - at - start.size());
    const std::string exec = " !exec \"";
    EXPECT_EQ(text.compare(list_end + 1, exec.size(), exec), 0) << text;
    const size_t cmd_at = list_end + 1 + exec.size();
    command_ = text.substr(cmd_at, text.find("\"\n", cmd_at) - cmd_at);
  }

  const std::string& list() const { return list_; }

  // The exec line for `host` as the client would hand it to the shell, or
  // nullopt when the Match line skips the exec.
  std::optional<std::string> ExecLine(const std::string& host) const {
    if (MatchList(ToLower(host), ToLower(list_)) != 1) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < command_.size(); ++i) {
      if (command_[i] != '%') {
        out += command_[i];
        continue;
      }
      const char token = command_[++i];
      EXPECT_TRUE(token == '%' || token == 'n') << command_;
      out += token == 'n' ? host : "%";
    }
    return out;
  }

 private:
  static std::string ToLower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  static bool Glob(std::string_view s, std::string_view p) {
    if (p.empty()) return s.empty();
    if (p[0] == '*')
      for (size_t k = 0; k <= s.size(); ++k)
        if (Glob(s.substr(k), p.substr(1))) return true;
    if (s.empty() || p[0] == '*') return false;
    return (p[0] == '?' || p[0] == s[0]) && Glob(s.substr(1), p.substr(1));
  }
  static int MatchList(std::string_view s, std::string_view list) {
    int got = 0;
    for (size_t at = 0; at <= list.size();) {
      size_t end = list.find(',', at);
      if (end == std::string_view::npos) end = list.size();
      std::string_view p = list.substr(at, end - at);
      const bool negated = p.starts_with('!');
      if (negated) p.remove_prefix(1);
      if (Glob(s, p)) {
        if (negated) return -1;
        got = 1;
      }
      at = end + 1;
    }
    return got;
  }

  std::string list_, command_;
};

// Names that would run a command in the exec line of an old client: none
// of them reaches the shell, while plain names still reach the preparation.
TEST(SSHConfigText, HostileNamesRunNothingWhateverTheClient) {
  TempDir tmp;
  const FakeOlvek olvek(tmp / "bin");
  const std::string work = tmp / "work";
  std::filesystem::create_directories(work);
  const Settings e = SettingsUnder("/home/u", "gate.example:2222");
  auto text = SSHConfigText(e, olvek.path(), "/usr/bin/ssh");
  ASSERT_TRUE(text) << text.error().text();
  const OldClient client(*text);

  static const char* const kHostile[] = {
      "acme.x'$(touch pwned)'",  "acme.x';touch pwned;'",      "acme.x'`touch pwned`'",
      "acme.x'|touch pwned|'",   "acme.x'&&touch pwned&&'",    "acme.x'>pwned'",
      "acme.x'\ntouch pwned\n'", "ACME.X'$(touch pwned)'",     "acme.x\"'$(touch pwned)'\"",
      "acme.'$(touch pwned)'",   "acme.x'${IFS}>pwned${IFS}'", "acme.x'<>pwned'",
      "acme.x'\\''>pwned'",      "acme.x'\t>pwned'",
  };
  for (const char* host : kHostile) {
    SCOPED_TRACE(host);
    auto line = client.ExecLine(host);
    EXPECT_FALSE(line) << *line;
    if (line) RunCmd("cd " + ShellQuote(work) + " && sh -c " + ShellQuote(*line));
    EXPECT_FALSE(olvek.Ran());
    EXPECT_TRUE(std::filesystem::is_empty(work));
    // The real client reads the list the same way: no exec, none of our
    // settings (it may refuse the name itself).
    if (HaveSsh()) {
      WriteText(tmp / "config", *text);
      auto r = RunCmd("cd " + ShellQuote(work) + " && ssh -F " + ShellQuote(tmp / "config") +
                      " -G " + ShellQuote(host));
      EXPECT_EQ(r.out.find("proxycommand"), std::string::npos) << r.out;
      EXPECT_FALSE(olvek.Ran());
      EXPECT_TRUE(std::filesystem::is_empty(work));
    }
  }
  // The block of settings takes the same list: its proxy command gets the
  // name through %n as well.
  EXPECT_NE(text->find("\nMatch originalhost \"" + client.list() + "\"\n"), std::string::npos)
      << *text;

  for (const char* host : {"acme.web1", "Acme.Web_2", "acme.a-b.c"}) {
    SCOPED_TRACE(host);
    auto line = client.ExecLine(host);
    ASSERT_TRUE(line);
    EXPECT_EQ(RunCmd("cd " + ShellQuote(work) + " && sh -c " + ShellQuote(*line)).status, 0);
    EXPECT_EQ(olvek.TakeArgs().back(), host);
  }
  EXPECT_TRUE(std::filesystem::is_empty(work));
}

TEST(SSHConfigText, RefusesWhatTheFileCannotCarry) {
  const Settings good = SettingsUnder("/home/u", "gate.example:22");
  const struct {
    const char* what;
    std::function<void(Settings&, std::string&)> change;
    std::string want;  // the start of the error
  } cases[] = {
      {"quote in the key path", [](Settings& e, std::string&) { e.key.value = "/home/a\"b/k"; },
       "the key path \"/home/a\\\"b/k\" cannot stand in an OpenSSH configuration: it holds a "
       "double "
       "quote \u2014 set OLVEK_KEY to another path"},
      {"line end in the pin path",
       [](Settings& e, std::string&) { e.known_hosts.value = "/home/a\nb/kh"; },
       "the pin file path \"/home/a\\nb/kh\" cannot stand in an OpenSSH configuration: it holds a "
       "control character \u2014 set OLVEK_KNOWN_HOSTS to another path"},
      {"variable in the key path",
       [](Settings& e, std::string&) { e.key.value = "/home/${USER}/k"; },
       "the key path \"/home/${USER}/k\" cannot stand in an OpenSSH configuration: it holds "
       "\"${\""},
      {"variable in the pin path",
       [](Settings& e, std::string&) { e.known_hosts.value = "/h/${X}/kh"; }, "the pin file path"},
      {"quote in the CA path", [](Settings& e, std::string&) { e.ca.value = "/\"/ca"; },
       "the user CA path"},
      {"DEL in the URL", [](Settings& e, std::string&) { e.url.value = "https://p\x7f"; },
       "the plane URL"},
      {"quote in the program's path",
       [](Settings&, std::string& olvek) { olvek = "/opt/\"o\"/olvek"; },
       "the olvek program's path \"/opt/\\\"o\\\"/olvek\" cannot stand in an OpenSSH "
       "configuration: "
       "it holds a double quote \u2014 run an olvek installed under another path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Settings e = good;
    std::string olvek = "/usr/bin/olvek";
    c.change(e, olvek);
    auto text = SSHConfigText(e, olvek, "/usr/bin/ssh");
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().text().starts_with(c.want)) << text.error().text();
  }
}

}  // namespace
}  // namespace olvek::connect
