// olvek ca upload: grammar and the order of the checks that come before any
// request.  Uploads themselves are checked end to end against the sandbox.

#include "cli/ca.h"

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/run_helpers.h"
#include "settings/env.h"
#include "testutil.h"

namespace olvek::cli {
namespace {

using olvek::testing::ScopedEnv;
using olvek::testing::TempDir;
using olvek::testing::WriteText;
using settings::FromEnv;

const std::string kUsage(kCAUsage);
const char* const kNoToken = "set OLVEK_TOKEN (a personal access token)";

std::string FailureOf(const Words& words) {
  std::ostringstream out;
  Status st = RunWith(CaCommand, words, out);
  EXPECT_FALSE(st) << "unexpected success: " << out.str();
  EXPECT_EQ(out.str(), "");
  return st ? "" : st.error().text();
}

TEST(RunCA, UsageAndTokenComeFirst) {
  TempDir dir;
  ScopedEnv token("OLVEK_TOKEN", std::nullopt);
  ScopedEnv cfg("OLVEK_CONFIG", dir.path());  // unreadable: must not matter yet
  const std::string missing = dir / "missing.pub";
  static const struct {
    Words words;
    std::string want;
  } kCases[] = {
      {{}, kUsage},
      {{"list"}, kUsage},
      {{"-h"}, kUsage},
      {{"--help"}, kUsage},
      {{"Upload", missing}, kUsage},
      {{"upload"}, kUsage},
      {{"upload", "t", missing, "extra"}, kUsage},
      // "-h" after "upload" is a file name like any other.
      {{"upload", "-h"}, kNoToken},
      {{"upload", missing}, kNoToken},
      {{"upload", "acme", missing}, kNoToken},
      {{"upload", "", missing}, kNoToken},
  };
  for (const auto& tc : kCases) {
    std::string trace;
    for (const auto& w : tc.words) trace += "[" + w + "] ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(FailureOf(tc.words), tc.want);
  }
}

class CAFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string cmd =
        "ssh-keygen -q -t ed25519 -N '' -C ca -f " + (dir_ / "ca") + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) OLVEK_SKIP_OR_FAIL_MISSING("ssh-keygen");
  }
  TempDir dir_;
  // Settings that build; the plane is never reached in these cases.
  ScopedEnv token_{"OLVEK_TOKEN", "pat"};
  ScopedEnv cfg_{"OLVEK_CONFIG", std::nullopt};
  ScopedEnv home_{"HOME", dir_.path()};
  ScopedEnv url_{"OLVEK_URL", "https://127.0.0.1:1"};
};

TEST_F(CAFiles, SettingsThenFileThenKey) {
  WriteText(dir_ / "empty.pub", "");
  WriteText(dir_ / "comments.pub", "# a CA\n\n   \n# nothing else\n");
  WriteText(dir_ / "broken.pub", "ssh-ed25519 AAAAnotbase64!!\nssh-ed25519\n");
  static const struct {
    std::string file;
    std::string want;
  } kCases[] = {
      {dir_ / "missing.pub", "open " + (dir_ / "missing.pub") + ": no such file or directory"},
      {dir_.path(), "read " + dir_.path() + ": is a directory"},
      {dir_ / "ca", (dir_ / "ca") + ": not an SSH public key: no key found"},
      {dir_ / "empty.pub", (dir_ / "empty.pub") + ": not an SSH public key: no key found"},
      {dir_ / "comments.pub", (dir_ / "comments.pub") + ": not an SSH public key: no key found"},
      {dir_ / "broken.pub", (dir_ / "broken.pub") + ": not an SSH public key: no key found"},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.file);
    EXPECT_EQ(FailureOf({"upload", tc.file}), tc.want);
  }

  // The settings are built before the file is looked at.
  ScopedEnv cfg("OLVEK_CONFIG", dir_.path());
  auto settings = FromEnv();
  ASSERT_FALSE(settings);
  EXPECT_EQ(FailureOf({"upload", dir_ / "missing.pub"}), settings.error().text());
}

TEST(RefusePrivateKey, EveryArmourInEveryEncoding) {
  const std::string pub = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE0 ca\n";
  static const struct {
    const char* name;
    std::string text;
    bool refused;
  } kCases[] = {
      {"public key alone", pub, false},
      {"public key, CR line ends", "ssh-ed25519 AAAA ca\r# BEGIN of nothing\r", false},
      {"OpenSSH, LF", pub + "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\n", true},
      {"OpenSSH, CR only", "x\r-----BEGIN OPENSSH PRIVATE KEY-----\rb3Bl\r", true},
      {"PEM, CRLF, indented", pub + "\t -----BEGIN RSA PRIVATE KEY-----\r\n", true},
      {"PKCS #8 after a byte order mark", "\xef\xbb\xbf-----BEGIN PRIVATE KEY-----\n", true},
      {"encrypted PKCS #8", pub + "-----BEGIN ENCRYPTED PRIVATE KEY-----\n", true},
      {"on the public line", "ssh-ed25519 AAAA -----BEGIN OPENSSH PRIVATE KEY-----", true},
      {"SSH2", "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\n", true},
      {"PuTTY after a byte order mark", "\xef\xbb\xbfPuTTY-User-Key-File-3: ssh-ed25519\r\n", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Status st = RefusePrivateKey("/k.pub", c.text);
    EXPECT_EQ(!st, c.refused);
    if (!st) {
      EXPECT_EQ(st.error().text(),
                "/k.pub: holds a private key, which never leaves this machine \u2014 give the "
                "public half (the .pub file)");
    }
  }
}

TEST_F(CAFiles, AValidKeyGoesToThePlane) {
  // Nothing listens on port 1: the failure is the request's, so the file
  // passed every check before it.
  std::string err = FailureOf({"upload", dir_ / "ca.pub"});
  EXPECT_TRUE(err.starts_with("client: POST /api/v1/user-cas: ")) << err;
  err = FailureOf({"upload", "a b", dir_ / "ca.pub"});
  EXPECT_TRUE(err.starts_with("client: POST /api/v1/tenants/a%20b/user-cas: ")) << err;
}

}  // namespace
}  // namespace olvek::cli
