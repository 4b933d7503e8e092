// olvek ssh-config: the configuration text as the real ssh reads it (ssh -G
// prints what it parsed, and runs the Match exec command through the
// user's shell), and the words of the command.
#include "cli/ssh_config.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/run_helpers.h"
#include "connect/ssh_argv.h"
#include "sshkey/keytools.h"
#include "testutil.h"

namespace olvek::cli {
namespace {

using olvek::testing::ReadText;
using olvek::testing::RunCmd;
using olvek::testing::ScopedEnv;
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
      auto text = SSHConfigText(e, olvek.path());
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
      EXPECT_EQ(seen["identityfile"], connect::PercentEscape(e.key.value));
      EXPECT_EQ(seen["certificatefile"], connect::PercentEscape(e.key.value + "-cert.pub"));
      EXPECT_EQ(seen["userknownhostsfile"], e.known_hosts.value);
      EXPECT_EQ(seen["identitiesonly"], "yes");
      EXPECT_EQ(seen["stricthostkeychecking"], "true");
      EXPECT_EQ(seen["proxycommand"], connect::ProxyCommand(e));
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
    auto text = SSHConfigText(e, olvek.path(), &mux);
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
  auto plain = SSHConfigText(SettingsUnder("/home/u", "gate.example:2222"), olvek.path());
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
  auto text = SSHConfigText(e, olvek.path());
  ASSERT_TRUE(text) << text.error().text();
  WriteText(tmp / "config", *text);
  EXPECT_EQ(SshSees(tmp / "config", "acme.gate.example").count("proxycommand"), 0u);
  EXPECT_FALSE(olvek.Ran());
  EXPECT_EQ(SshSees(tmp / "config", "acme.web1")["proxycommand"], connect::ProxyCommand(e));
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
    auto text = SSHConfigText(e, olvek);
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().text().starts_with(c.want)) << text.error().text();
  }
}

TEST(SshConfigCommand, Words) {
  TempDir home;
  ScopedEnv h("HOME", home.path()), cfg("OLVEK_CONFIG", std::nullopt),
      url("OLVEK_URL", std::nullopt), token("OLVEK_TOKEN", std::nullopt),
      gate("OLVEK_GATE", "gate.example:2222"), tenant("OLVEK_TENANT", "acme"),
      key("OLVEK_KEY", "rel/key"), kh("OLVEK_KNOWN_HOSTS", std::nullopt),
      ca("OLVEK_CA", std::nullopt);
  const std::string prepare_usage =
      "usage: olvek ssh-config --prepare --url <url> --ca <path> --key <path> --known-hosts <path> "
      "[--control-dir <path>] <host>";
  const std::string usage =
      "usage: olvek ssh-config [--multiplex[=<duration>]] [--install | --uninstall]";
  const std::string usage_line = usage + "\n";
  const std::string kh_path = home / "kh";
  const struct {
    Words words;
    const char* out;  // what is written, when it succeeds
    std::string err;  // the error, or "" for success
  } cases[] = {
      {{"-h"}, usage_line.c_str(), ""},
      {{"--help", "x"}, usage_line.c_str(), ""},
      {{"x"}, "", usage},
      {{"--install", "--uninstall"}, "", usage},
      {{"--install", "--install"}, "", usage},
      {{"--uninstall", "--multiplex"}, "", usage},
      {{"--multiplex", "--multiplex=5m"}, "", usage},
      {{"--multiplexed"}, "", usage},
      {{"--multiplex", "5m"}, "", usage},
      {{"--multiplex="},
       "",
       "--multiplex: \"\" is not a duration \u2014 give one as ssh's ControlPersist takes it, "
       "more than 0: 10m, 90s, 1h30m"},
      {{"--install", "--multiplex=0"},
       "",
       "--multiplex: \"0\" is not a duration \u2014 give one "
       "as ssh's ControlPersist takes it, more than 0: 10m, "
       "90s, 1h30m"},
      {{"--prepare"}, "", prepare_usage},
      {{"--prepare", "--url", "u", "--ca", "c", "--key", "k", "--control-dir", "d", "acme.web1"},
       "",
       prepare_usage},
      {{"--prepare", "--url", "u", "--ca", "c", "--key", "k", "--known-hosts", "p", "--control-dir",
        "", "acme.web1"},
       "",
       prepare_usage},
      {{"--prepare", "--url", "u", "--ca", "c", "--key", "k", "--known-hosts", "p"},
       "",
       prepare_usage},
      {{"--prepare", "--url", "u", "--url", "u", "--key", "k", "--known-hosts", "p", "acme.web1"},
       "",
       prepare_usage},
      {{"--prepare", "--url", "u", "--ca", "c", "--key", "k", "--pin", "p", "acme.web1"},
       "",
       prepare_usage},
      {{"--prepare", "--url", "u", "--ca", "c", "--key", "", "--known-hosts", "p", "acme.web1"},
       "",
       prepare_usage},
      {{"--prepare", "--url", "u", "--ca", "c", "--key", "k", "--known-hosts", kh_path,
        "acme.web*"},
       "",
       "refusing host name \"acme.web*\": it may hold only letters, digits, \".\", \"-\" and "
       "\"_\", and "
       "must not begin with \"-\" \u2014 connect to <tenant>.<vm> by the VM's name"},
      {{"--prepare", "--known-hosts", kh_path, "--key", home / "k", "--ca", home / "no-ca", "--url",
        "u", "acme.web1"},
       "",
       "no user CA at " + home / "no-ca" +
           " \u2014 run 'olvek init', which offers to make one and register it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    std::ostringstream out;
    Status st = RunWith(SshConfigCommand, c.words, out);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().text();
      EXPECT_EQ(out.str(), c.out);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.err);
    }
  }
  // Nothing is written before the host name is found plain.
  EXPECT_FALSE(std::filesystem::exists(kh_path));
}

TEST(SshConfigCommand, SettlesTenantAndGateAsOlvekSshDoes) {
  TempDir home;
  ScopedEnv h("HOME", home.path()), cfg("OLVEK_CONFIG", std::nullopt),
      url("OLVEK_URL", std::nullopt), token("OLVEK_TOKEN", std::nullopt),
      key("OLVEK_KEY", "rel/key"), kh("OLVEK_KNOWN_HOSTS", std::nullopt),
      ca("OLVEK_CA", std::nullopt);
  const struct {
    const char* tenant;
    const char* gate;
    std::string want;  // the start of the output, or of the error
  } cases[] = {
      {"acme", "gate.example:2222", "# OpenSSH client settings for the VMs of tenant acme,"},
      {"acme", "", "# OpenSSH client settings"},  // the hosted plane's gate
      {"", "gate.example:2222", "run 'olvek init', or set OLVEK_TOKEN"},
      {"a*", "gate.example:2222",
       "refusing tenant \"a*\" from OLVEK_TENANT: it may hold only letters"},
      {"acme", "g;x:22", "refusing gate \"g;x:22\" from OLVEK_GATE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tenant) + " " + c.gate);
    ScopedEnv t("OLVEK_TENANT", c.tenant), g("OLVEK_GATE", c.gate);
    std::ostringstream out;
    Status st = RunWith(SshConfigCommand, {}, out);
    const std::string got = st ? out.str() : st.error().text();
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    if (st) {
      // Paths are absolute, whatever the settings held.
      char cwd[4096];
      ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
      EXPECT_NE(got.find("IdentityFile " + std::string(cwd) + "/rel/key\n"), std::string::npos)
          << got;
      EXPECT_NE(got.find("UserKnownHostsFile " + home / ".ssh/olvek_known_hosts\n"),
                std::string::npos);
    }
  }
}

}  // namespace
}  // namespace olvek::cli
