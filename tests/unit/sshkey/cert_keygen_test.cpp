/*
 * Signs fixture public keys with ssh-keygen, using other fixture keys as CA, and checks what
 * ParseCertificateText reads back: certified key, CA key, type, principals, validity, key id and
 * serial. SignWithKeygen writes the public half into a temporary directory, runs ssh-keygen on it
 * and returns the certificate file written beside it. A second test takes one good certificate and
 * breaks it one way per case, and each broken text must be refused.
 */
#include "sshkey/cert_read.h"

#include <gtest/gtest.h>

#include "sshkey/authorized_keys.h"
#include "sshkey/cert.h"
#include "sshkey/keytools.h"
#include "sshkey/wire.h"

namespace olvek::sshkey {
namespace {

using olvek::testing::KeyCases;
using olvek::testing::ReadText;
using olvek::testing::RunCmd;
using olvek::testing::ShellQuote;
using olvek::testing::TempDir;

using olvek::testing::Fixture;

PublicKey KeyOf(const std::string& line) {
  auto ak = ParseAuthorizedKeys(line);
  EXPECT_TRUE(ak) << line;
  // On a failed parse the failure is recorded and a default PublicKey is returned, so the test
  // goes on and reports every mismatch.
  return ak ? ak->key : PublicKey();
}

// 2030-01-01T00:00:00Z and 2030-01-02T00:00:00Z.
constexpr uint64_t kFrom = 1893456000, kTo = 1893542400;

// ssh-keygen signs the public half of `user` with `ca`; the certificate's
// text.
std::string SignWithKeygen(const TempDir& dir, const std::string& user, const std::string& ca,
                           const std::string& extra) {
  const std::string pub = dir / "user.pub";
  olvek::testing::WriteText(pub, Fixture(user).line + "\n");
  // TZ=UTC makes ssh-keygen read the -V times as UTC, so they equal kFrom and kTo exactly; kTo -
  // kFrom is 86400 seconds, one day.
  auto r = RunCmd("TZ=UTC ssh-keygen -q -s " + ShellQuote(Fixture(ca).path) +
                  " -V 20300101000000:20300102000000 " + extra + " " + ShellQuote(pub));
  EXPECT_EQ(r.status, 0) << r.out;
  // ssh-keygen names the certificate after the public key file, so user.pub gives user-cert.pub.
  return ReadText(dir / "user-cert.pub");
}

// Every certified key type and CA type that ssh-keygen makes reads back
// with the fields it was given.
TEST(ParseCertificateText, ReadsWhatSshKeygenWrote) {
  static const struct {
    const char* user;
    const char* ca;
    const char* extra;
    uint32_t type;
    std::vector<std::string> principals;
  } kCases[] = {
      {"openssh-plain-ed25519",
       "openssh-plain-ed25519",
       "-I me@host -n ubuntu -z 42",
       kUserCert,
       {"ubuntu"}},
      {"openssh-plain-rsa",
       "openssh-plain-ecdsa384",
       "-I rsa -n a,b,c -z 1",
       kUserCert,
       {"a", "b", "c"}},
      {"openssh-plain-ecdsa256",
       "openssh-plain-rsa",
       "-I ec -n ubuntu -z 7",
       kUserCert,
       {"ubuntu"}},
      {"openssh-plain-ecdsa384", "openssh-plain-ed25519", "-I ec384 -n x -z 8", kUserCert, {"x"}},
      {"openssh-plain-ecdsa521", "openssh-plain-ecdsa256", "-I ec521 -n y -z 9", kUserCert, {"y"}},
      {"openssh-plain-dsa", "openssh-plain-ed25519", "-I dsa -n z -z 10", kUserCert, {"z"}},
      {"openssh-plain-ed25519",
       "openssh-plain-ed25519",
       "-h -I host -n h.example -z 11",
       kHostCert,
       {"h.example"}},
      {"openssh-plain-ed25519", "openssh-plain-ed25519", "-I nobody -z 12", kUserCert, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.user) + " by " + c.ca + " " + c.extra);
    TempDir dir;
    const std::string text = SignWithKeygen(dir, c.user, c.ca, c.extra);
    auto cert = ParseCertificateText(text);
    ASSERT_TRUE(cert) << cert.error().text();
    const PublicKey user = KeyOf(Fixture(c.user).line);
    EXPECT_EQ(cert->cert_type, CertTypeFor(user));
    EXPECT_EQ(cert->key, user.blob());
    EXPECT_EQ(cert->signature_key, KeyOf(Fixture(c.ca).line).blob());
    EXPECT_EQ(cert->type, c.type);
    EXPECT_EQ(cert->principals, c.principals);
    EXPECT_EQ(cert->valid_after, kFrom);
    EXPECT_EQ(cert->valid_before, kTo);
    const std::string extra = c.extra;
    // The key id is the word after "-I ": for "-I me@host -n ubuntu -z 42" that is "me@host". This
    // only works while the id holds no blank.
    EXPECT_EQ(cert->key_id,
              extra.substr(extra.find("-I ") + 3,
                           extra.find(' ', extra.find("-I ") + 3) - extra.find("-I ") - 3));
    // The serial is the last word of `extra`, so every case must end with "-z N".
    EXPECT_EQ(std::to_string(cert->serial), extra.substr(extra.rfind(' ') + 1));
  }
}

// Each text is a valid certificate line with one thing wrong.
TEST(ParseCertificateText, RefusesWhatIsNoCertificate) {
  TempDir dir;
  const std::string good =
      SignWithKeygen(dir, "openssh-plain-ed25519", "openssh-plain-ed25519", "-I id -n ubuntu");
  ASSERT_TRUE(ParseCertificateText(good));
  // The type word, base64 text and decoded blob are taken apart so each case can pair a good part
  // with a broken one.
  const std::string word = good.substr(0, good.find(' '));
  std::string b64 = good.substr(good.find(' ') + 1);
  b64 = b64.substr(0, b64.find_first_of(" \n"));
  const std::string blob = Base64Decode(b64).value();
  const std::string plain_key = Fixture("openssh-plain-ed25519").line;
  // The blob cut just after the signature key's length word.
  const std::string cut = blob.substr(0, blob.size() - 200);
  static const struct {
    const char* what;
    std::string text;
  } kCases[] = {
      {"empty", ""},
      {"one word", word},
      {"a plain key", plain_key},
      {"type word of another certificate", "ssh-rsa-cert-v01@openssh.com " + b64},
      {"bad base64", word + " " + b64.substr(1)},
      {"truncated blob", word + " " + Base64Encode(cut)},
      {"unknown certificate type",
       "ssh-foo-cert-v01@openssh.com " +
           Base64Encode(Writer().String("ssh-foo-cert-v01@openssh.com").data())},
      {"a key blob under a certificate word",
       word + " " + plain_key.substr(plain_key.find(' ') + 1)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Every case must fail; the error text is not checked here.
    EXPECT_FALSE(ParseCertificateText(c.text));
  }
  // A comment and a line end are no part of it.
  EXPECT_TRUE(ParseCertificateText(good.substr(0, good.find('\n')) + " user@host\n"));
}

}  // namespace
}  // namespace olvek::sshkey
