// olvek ssh-config: the words of the command, and the settings it settles
// before it prints.
#include "cli/ssh_config.h"

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/run_helpers.h"
#include "testutil.h"

namespace olvek::cli {
namespace {

using olvek::testing::ScopedEnv;
using olvek::testing::TempDir;

// The environment is pinned so the command's settings come only from OLVEK_GATE, OLVEK_TENANT and
// OLVEK_KEY, with HOME at a fresh temporary directory and the other OLVEK_ variables unset;
// results therefore do not depend on the caller's environment.
TEST(SshConfigCommand, Words) {
  TempDir home;
  ScopedEnv h("HOME", home.path()), cfg("OLVEK_CONFIG", std::nullopt),
      url("OLVEK_URL", std::nullopt), token("OLVEK_TOKEN", std::nullopt),
      gate("OLVEK_GATE", "gate.example:2222"), tenant("OLVEK_TENANT", "acme"),
      key("OLVEK_KEY", "rel/key"), kh("OLVEK_KNOWN_HOSTS", std::nullopt),
      ca("OLVEK_CA", std::nullopt);
  // prepare_usage is the error for every malformed --prepare call: a missing --known-hosts, an
  // empty --control-dir, no host name, a repeated option, an unknown option such as --pin, or an
  // empty --key all yield it.
  const std::string prepare_usage =
      "usage: olvek ssh-config --prepare --url <url> --ca <path> --key <path> --known-hosts <path> "
      "[--control-dir <path>] <host>";
  // Help prints usage with a trailing newline (usage_line) and succeeds even with extra words
  // after --help. An unknown word, --install with --uninstall, a repeated flag, a mistyped
  // --multiplexed or a duration given as a separate word all fail with this text.
  const std::string usage =
      "usage: olvek ssh-config [--multiplex[=<duration>]] [--install | --uninstall]";
  const std::string usage_line = usage + "\n";
  // kh_path and home / "k" are real paths in the temp dir, so the last two cases pass the grammar
  // and fail later, on the host name and on the missing CA.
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
  // Success cases compare the output exactly. Failure cases compare only the error text, so what
  // was written on failure is not checked here.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    std::ostringstream out;
    Status st = RunWith(SshConfigCommand, c.words, out);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().text();
      EXPECT_EQ(out.str(), c.out);
    } else {
      // ASSERT rather than EXPECT, so a wrong success ends the test before error() is read from
      // it.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.err);
    }
  }
  // Nothing is written before the host name is found plain, and no key is
  // made for a CA that is not there.
  EXPECT_FALSE(std::filesystem::exists(kh_path));
  // The missing-CA case fails before any key is made at home / "k".
  EXPECT_FALSE(std::filesystem::exists(home / "k"));
}

// Runs with no words under each OLVEK_TENANT and OLVEK_GATE pair and checks only the start of the
// output or of the error. An empty gate still succeeds, an empty tenant asks for init or a token,
// and a tenant or gate with disallowed characters is refused, naming the variable it came from.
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
    // Declared inside the loop, so each case's values are undone when its iteration ends.
    ScopedEnv t("OLVEK_TENANT", c.tenant), g("OLVEK_GATE", c.gate);
    std::ostringstream out;
    Status st = RunWith(SshConfigCommand, {}, out);
    // got is the printed config on success or the error text on failure, so one prefix check
    // covers both.
    const std::string got = st ? out.str() : st.error().text();
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    if (st) {
      // Paths are absolute, whatever the settings held.
      char cwd[4096];
      // OLVEK_KEY is the relative "rel/key", so IdentityFile must show it joined to the current
      // directory. The unset known-hosts path falls under HOME's .ssh.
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
