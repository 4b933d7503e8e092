#include "connect/exec.h"
#include "connect/ssh_argv.h"

#include <gtest/gtest.h>

#include "settings/base_env.h"
#include "testutil.h"
#include "version/version.h"

namespace olvek::connect {

using settings::Env;
namespace {

using olvek::testing::BaseEnv;
using olvek::testing::ScopedEnv;
using olvek::testing::TempDir;

TEST(SSHArgv, WorkedExample) {
  EXPECT_EQ(SSHArgv(BaseEnv(), "web1", {"uptime"}),
            (std::vector<std::string>{
                "ssh", "-o",
                "ProxyCommand=ssh -W %h:%p -o StrictHostKeyChecking=yes -o "
                "UserKnownHostsFile='/home/u/.ssh/olvek_known_hosts' -i "
                "'/home/u/.ssh/id_ed25519' -p 2222 ubuntu@gate.example",
                "-o", "StrictHostKeyChecking=yes", "-o",
                "UserKnownHostsFile=/home/u/.ssh/olvek_known_hosts", "-i",
                "/home/u/.ssh/id_ed25519", "ubuntu@acme.web1", "uptime"}));
  EXPECT_EQ(SSHArgv(BaseEnv(), "web1", {}).size(), 10u);
  auto v = SSHArgv(BaseEnv(), "-v", {"-L", "8080:localhost:80"});
  EXPECT_EQ(std::vector<std::string>(v.begin() + 9, v.end()),
            (std::vector<std::string>{"ubuntu@acme.-v", "-L", "8080:localhost:80"}));
}

TEST(SSHArgv, GateForms) {
  static const struct {
    const char* gate;
    const char* tail;
  } kCases[] = {
      {"gate.example", "-p 22 ubuntu@gate.example"},
      {"gate.example:2222", "-p 2222 ubuntu@gate.example"},
      {"[2001:db8::1]:2222", "-p 2222 ubuntu@2001:db8::1"},
      {"2001:db8::1", "-p 22 ubuntu@2001:db8::1"},
      {"[2001:db8::1]", "-p 22 ubuntu@[2001:db8::1]"},
      {"[a]x:22", "-p 22 ubuntu@[a]x:22"},
      {"a]:22", "-p 22 ubuntu@a]:22"},
  };
  for (const auto& tc : kCases) {
    Env e = BaseEnv();
    e.gate = tc.gate;
    std::string proxy = SSHArgv(e, "web1", {})[2];
    EXPECT_TRUE(proxy.ends_with(tc.tail)) << tc.gate << " -> " << proxy;
  }
}

TEST(SSHArgv, PathsQuotedOnlyInsideTheProxyCommand) {
  Env e = BaseEnv();
  e.key = "/home/o'neil/my keys/id";
  auto v = SSHArgv(e, "web1", {});
  EXPECT_NE(v[2].find("-i '/home/o'\\''neil/my keys/id' "), std::string::npos) << v[2];
  EXPECT_EQ(v[8], "/home/o'neil/my keys/id");
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("'"), "''\\'''");
}

TEST(ShellSafety, RefusesWhatAShellWouldActOn) {
  ScopedEnv g("OLVEK_GATE", std::nullopt), t("OLVEK_TENANT", std::nullopt);
  const Env settings{};  // both came from the plane
  static const struct {
    const char* gate;
    const char* tenant;
    const char* vm;
    const char* want;  // prefix of the error, or "" for accepted
  } kCases[] = {
      {"gate.example:2222", "acme", "web1", ""},
      {"gate.example", "acme", "-v", ""},
      {"[2001:db8::1]:2222", "acme", "web1", ""},
      {"2001:db8::1", "acme", "web1", ""},
      {"[2001:db8::1]", "acme", "web1", ""},
      {"gate.x;touch /tmp/pwned", "acme", "web1", "refusing gate \"gate.x;touch /tmp/pwned\" from the plane"},
      {"$(id):22", "acme", "web1", "refusing gate \"$(id):22\" from the plane: its host"},
      {"-oProxyCommand=x:22", "acme", "web1", "refusing gate"},
      {"gate:22;id", "acme", "web1", "refusing gate \"gate:22;id\" from the plane: its port"},
      {"gate:0", "acme", "web1", "refusing gate"},
      {"gate:65536", "acme", "web1", "refusing gate"},
      {"gate:+22", "acme", "web1", "refusing gate"},
      {"gate:", "acme", "web1", "refusing gate"},
      {"gate:22", "$(id)", "web1", "refusing connect name \"$(id).web1\" (tenant from the plane"},
      {"gate:22", "-acme", "web1", "refusing connect name"},
      {"gate:22", "acme", "a b", "refusing connect name"},
      {"gate:22", "acme", "w`id`", "refusing connect name"},
      {"gate:22", "acme", "web\n1", "refusing connect name \"acme.web\\n1\""},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(std::string(tc.gate) + " " + tc.tenant + " " + tc.vm);
    Env e = BaseEnv();
    e.gate = tc.gate, e.tenant = tc.tenant;
    auto st = CheckShellSafe(settings, e, tc.vm);
    if (*tc.want == 0) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().text().starts_with(tc.want)) << st.error().text();
    }
  }
  // Where a value came from is named.
  Env e = BaseEnv();
  e.gate = "g;x:22";
  ScopedEnv g2("OLVEK_GATE", "g;x:22");
  auto st = CheckShellSafe(e, e, "web1");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text().starts_with("refusing gate \"g;x:22\" from OLVEK_GATE")) << st.error().text();
}

TEST(LookSSH, SearchPath) {
  TempDir dir;
  auto make = [&](const std::string& rel, unsigned mode) {
    std::string p = dir / rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    olvek::testing::WriteText(p, "#!/bin/sh\n");
    chmod(p.c_str(), mode);
  };
  make("noexec/ssh", 0644);
  make("good/ssh", 0755);
  std::filesystem::create_directories(dir / "isdir/ssh");
  {
    ScopedEnv path("PATH", dir / "none:" + dir / "isdir:" + dir / "good");
    EXPECT_EQ(LookSSH().value_or("?"), dir / "good/ssh");
  }
  if (geteuid() != 0) {  // root may execute a file without execute bits... but not this one
    ScopedEnv path("PATH", dir / "noexec");
    EXPECT_FALSE(LookSSH().has_value());
  }
  {
    ScopedEnv path("PATH", std::string(""));
    EXPECT_FALSE(LookSSH().has_value());
  }
  // Relative entries: "", "." and "rel" are refused even though the file is there.
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir / "good");
  for (const char* p : {":", ".", "::/nonexistent", "../good"}) {
    ScopedEnv path("PATH", p);
    EXPECT_FALSE(LookSSH().has_value()) << p;
  }
  {
    ScopedEnv path("PATH", "/nonexistent:" + dir / "good");
    EXPECT_EQ(LookSSH().value_or("?"), dir / "good/ssh");
  }
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace olvek::connect
