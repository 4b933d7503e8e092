// Certificates that MintCert writes, offered to a real SSH server.
#include <filesystem>

#include <sstream>

#include <gtest/gtest.h>

#include "connect/keypair.h"
#include "connect/mint.h"
#include "mint_helpers.h"
#include "sshkey/cert.h"
#include "sshkey/private_key.h"
#include "sshkey/wire.h"

namespace olvek::connect {
namespace {

namespace fs = std::filesystem;
using olvek::testing::KeyCases;
using olvek::testing::ReadText;
using olvek::testing::RunCmd;
using olvek::testing::ShellQuote;
using olvek::testing::TempDir;
using olvek::testing::WriteText;

std::string FixturePath(const std::string& name) { return olvek::testing::Fixture(name).path; }

// Log in with `key` and the certificate beside it to a server that trusts
// the CA whose public key is at `caPub`: 0 accepted, 1 refused.
olvek::testing::RunResult Login(const std::string& client, const std::string& ca_pub,
                                const std::string& key) {
  return RunCmd("/usr/bin/python3 " +
                ShellQuote(std::string(OLVEK_SOURCE_DIR) + "/tests/unit/connect/cert_login.py") +
                " " + client + " " + ShellQuote(ca_pub) + " " + ShellQuote(key));
}

class CertLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (RunCmd("/usr/bin/python3 -W ignore -c 'import asyncssh'").status != 0)
      OLVEK_SKIP_OR_FAIL_MISSING("python3-asyncssh");
  }
  TempDir tmp_;
};

TEST_F(CertLogin, AcceptedByAServerThatTrustsTheCA) {
  const std::string user = tmp_ / "id";
  ASSERT_TRUE(NewEd25519Key(user));
  const std::string rsa_user = tmp_ / "id_rsa";
  fs::copy_file(FixturePath("openssh-plain-rsa"), rsa_user);
  static const struct {
    const char* ca;
    std::string key;
  } kCases[] = {
      {"openssh-plain-ed25519", user},
      {"openssh-aes256-ctr-rsa", user},  // rsa-sha2-256 signature, protected CA
      {"pem-plain-ecdsa384", user},
      {"openssh-plain-ed25519", rsa_user},
  };
  for (const auto& c : kCases) {
    for (const char* client : {"asyncssh", "ssh"}) {
      SCOPED_TRACE(std::string(c.ca) + " " + c.key + " " + client);
      const std::string ca = FixturePath(c.ca);
      olvek::testing::Pty pty;
      std::ostringstream err;
      int in = -1;
      if (std::string(c.ca).find("aes256") != std::string::npos) {
        pty.TypeWhenEchoOff(std::string(olvek::testing::kFixturePass) + "\n");
        in = pty.slave();
      }
      auto st = MintCert(ca, c.key, "olvek@test", TerminalAsker(in, err));
      ASSERT_TRUE(st) << st.error().text();
      WriteText(tmp_ / "ca.pub", ReadText(ca + ".expected"));
      auto r = Login(client, tmp_ / "ca.pub", c.key);
      EXPECT_EQ(r.status, 0) << r.out;
    }
  }
}

TEST_F(CertLogin, RefusedForAnotherCAOrAnExpiredCertificate) {
  const std::string user = tmp_ / "id";
  ASSERT_TRUE(NewEd25519Key(user));
  const std::string ca = FixturePath("openssh-plain-ed25519");
  const std::string other_ca = FixturePath("openssh-plain-ecdsa256");
  ASSERT_TRUE(MintCert(ca, user, "olvek@test"));
  for (const char* client : {"asyncssh", "ssh"}) {
    SCOPED_TRACE(client);
    auto r = Login(client, other_ca + ".expected", user);
    EXPECT_EQ(r.status, 1) << r.out;
  }

  // The same certificate, but valid only until a minute ago.
  auto ca_key = sshkey::ParsePrivateKey(ReadText(ca)).value();
  sshkey::CertFields f;
  f.key = UserPublicKey(user).value();
  f.serial = 1;
  f.key_id = "olvek@test";
  f.principals = {"ubuntu"};
  const auto now = static_cast<uint64_t>(time(nullptr));
  f.valid_after = now - 1900;
  f.valid_before = now - 60;
  f.extensions = sshkey::kDefaultUserExtensions;
  const std::string blob = sshkey::SignCertificate(f, ca_key).value();
  WriteText(user + "-cert.pub",
            std::string(sshkey::CertTypeFor(f.key)) + " " + sshkey::Base64Encode(blob) + "\n");
  for (const char* client : {"asyncssh", "ssh"}) {
    SCOPED_TRACE(std::string("expired ") + client);
    auto r = Login(client, ca + ".expected", user);
    EXPECT_EQ(r.status, 1) << r.out;
  }
}

}  // namespace
}  // namespace olvek::connect
