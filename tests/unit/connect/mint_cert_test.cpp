/*
 * Checks MintCert, which signs a user key with a CA key file and writes the certificate at key +
 * "-cert.pub", and the key id naming in ComposeKeyID and KeyID. Every CA fixture form must produce
 * a certificate ssh-keygen shows, with principal ubuntu, fixed extensions and a fixed window, and
 * its type follows the user key. Protected CAs get their passphrase through TerminalAsker: a pty
 * types it once echo is off, while a pipe is refused without being read. Each failure must leave
 * an earlier certificate file untouched, and every mint must carry a fresh serial and nonce.
 */
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <sstream>

#include <gtest/gtest.h>

#include "connect/keypair.h"
#include "connect/mint.h"
#include "mint_helpers.h"
#include "sshkey/wire.h"

namespace olvek::connect {
namespace {

namespace fs = std::filesystem;
using olvek::testing::KeyCase;
using olvek::testing::KeyCases;
using olvek::testing::ModeOf;
using olvek::testing::Pty;
using olvek::testing::ReadText;
using olvek::testing::RunCmd;
using olvek::testing::ShellQuote;
using olvek::testing::ShowCert;
using olvek::testing::TempDir;
using olvek::testing::WriteText;

using olvek::testing::Fixture;

// Wall-clock seconds, taken around each mint to bound the certificate's valid-from.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The signature algorithm ssh-keygen names for a CA of the fixture's type.
std::string SigAlgFor(const std::string& name) {
  // Checked by name suffix. Anything not ed25519, rsa or dsa is taken as ECDSA, whose last three
  // characters are the curve size: "openssh-plain-ecdsa384" gives "ecdsa-sha2-nistp384". RSA CAs
  // are expected to sign with rsa-sha2-256.
  if (name.ends_with("-ed25519")) return "ssh-ed25519";
  if (name.ends_with("-rsa")) return "rsa-sha2-256";
  if (name.ends_with("-dsa")) return "ssh-dss";
  return "ecdsa-sha2-nistp" + name.substr(name.size() - 3);
}

// Mint with the fixture `ca` as CA, typing its passphrase on a terminal
// when it has one.
Status MintWith(const KeyCase& ca, const std::string& ca_path, const std::string& key,
                std::ostringstream& err) {
  // A fixture with no passphrase gets an asker on descriptor -1, with no terminal to type on.
  if (ca.pass.empty()) return MintCert(ca_path, key, "olvek@test", TerminalAsker(-1, err));
  // Otherwise a pty types the passphrase and a newline once the prompt turns echo off, and err
  // collects the prompt.
  Pty pty;
  pty.TypeWhenEchoOff(ca.pass + "\n");
  return MintCert(ca_path, key, "olvek@test", TerminalAsker(pty.slave(), err));
}

TEST(MintCert, EveryCAFormSignsACertificateSshKeygenShows) {
  TempDir tmp;
  const std::string key = tmp / "id";
  ASSERT_TRUE(NewEd25519Key(key));
  for (const auto& ca : KeyCases()) {
    SCOPED_TRACE(ca.name);
    std::ostringstream err;
    const int64_t before = Now();
    auto st = MintWith(ca, ca.path, key, err);
    const int64_t after = Now();
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(err.str(), ca.pass.empty() ? "" : "passphrase for " + ca.path + ": \n");

    const std::string line = ReadText(key + "-cert.pub");
    EXPECT_TRUE(line.starts_with("ssh-ed25519-cert-v01@openssh.com ")) << line;
    // Exactly one space means the line is type and base64 with no comment after it.
    EXPECT_EQ(line.find(' '), line.rfind(' ')) << "no comment";
    EXPECT_TRUE(line.ends_with("\n"));
    auto v = ShowCert(key + "-cert.pub");
    ASSERT_EQ(v.status, 0) << v.raw;
    EXPECT_EQ(v.type, "ssh-ed25519-cert-v01@openssh.com user certificate");
    EXPECT_TRUE(v.signing_ca.ends_with("(using " + SigAlgFor(ca.name) + ")")) << v.signing_ca;
    EXPECT_NE(v.signing_ca.find(ca.fingerprint), std::string::npos) << v.signing_ca;
    EXPECT_EQ(v.key_id, "\"olvek@test\"");
    // 1860 seconds is 60 of backdating plus 1800. For a mint at 1000 the window runs from 940 to
    // 2800, and valid_from must fall between before - 60 and after - 60.
    EXPECT_EQ(v.valid_to - v.valid_from, 1860);
    EXPECT_GE(v.valid_from, before - 60);
    EXPECT_LE(v.valid_from, after - 60);
    EXPECT_EQ(v.principals, std::vector<std::string>{"ubuntu"});
    EXPECT_TRUE(v.critical.empty());
    EXPECT_EQ(v.extensions,
              (std::vector<std::string>{"permit-X11-forwarding", "permit-agent-forwarding",
                                        "permit-port-forwarding", "permit-pty", "permit-user-rc"}));
  }
}

TEST(MintCert, CertificateTypeFollowsTheUserKey) {
  TempDir tmp;
  const auto& ca = Fixture("openssh-plain-ed25519");
  for (const char* user : {"openssh-plain-rsa", "openssh-plain-ecdsa384", "pkcs8-ecdsa521"}) {
    SCOPED_TRACE(user);
    const std::string key = tmp / user;
    // Fixture keys are copied into the temp dir so the certificate is written beside the copy, not
    // beside the fixture.
    fs::copy_file(Fixture(user).path, key);
    std::ostringstream err;
    ASSERT_TRUE(MintWith(ca, ca.path, key, err));
    auto v = ShowCert(key + "-cert.pub");
    ASSERT_EQ(v.status, 0) << v.raw;
    const std::string type = Fixture(user).line.substr(0, Fixture(user).line.find(' '));
    const std::string cert_type =
        type == "ssh-rsa" ? "ssh-rsa-cert-v01@openssh.com" : type + "-cert-v01@openssh.com";
    EXPECT_EQ(v.type, cert_type + " user certificate");
    EXPECT_TRUE(v.signing_ca.ends_with("(using ssh-ed25519)")) << v.signing_ca;
    EXPECT_TRUE(ReadText(key + "-cert.pub").starts_with(cert_type + " "));
  }
}

TEST(MintCert, SerialAndNonceDifferEveryTime) {
  TempDir tmp;
  const std::string key = tmp / "id";
  ASSERT_TRUE(NewEd25519Key(key));
  const auto& ca = Fixture("openssh-plain-ed25519");
  // Parses the certificate blob in order: type string, nonce, ed25519 public key, then the 64-bit
  // serial.
  auto mint = [&] {
    EXPECT_TRUE(MintCert(ca.path, key, "k"));
    const std::string line = ReadText(key + "-cert.pub");
    const std::string blob =
        sshkey::Base64Decode(line.substr(line.find(' ') + 1, line.size() - line.find(' ') - 2))
            .value();
    sshkey::Reader r(blob);
    (void)r.String();
    std::string nonce(r.String().value());
    (void)r.String();  // the ed25519 key
    return std::pair{nonce, r.U64().value()};
  };
  auto [nonce1, serial1] = mint();
  auto [nonce2, serial2] = mint();
  // The nonce is 32 bytes, and two mints of the same key must differ in both nonce and serial.
  EXPECT_EQ(nonce1.size(), 32u);
  EXPECT_NE(nonce1, nonce2);
  EXPECT_NE(serial1, serial2);
}

// Replacing an existing certificate keeps its mode, 0600 here. A new file takes the umask, so 022
// gives 0644.
TEST(MintCert, ReplacesTheCertificateAndKeepsItsMode) {
  TempDir tmp;
  const std::string key = tmp / "id";
  ASSERT_TRUE(NewEd25519Key(key));
  WriteText(key + "-cert.pub", "old\n");
  ::chmod((key + "-cert.pub").c_str(), 0600);
  ASSERT_TRUE(MintCert(Fixture("openssh-plain-ecdsa256").path, key, "k"));
  EXPECT_TRUE(ReadText(key + "-cert.pub").starts_with("ssh-ed25519-cert-v01@openssh.com "));
  EXPECT_EQ(ModeOf(key + "-cert.pub"), 0600u);

  const std::string fresh = tmp / "fresh";
  ASSERT_TRUE(NewEd25519Key(fresh));
  // The umask is set explicitly so the expected 0644 does not depend on the runner, and it is
  // restored right after.
  const mode_t old_mask = ::umask(022);
  EXPECT_TRUE(MintCert(Fixture("openssh-plain-ecdsa256").path, fresh, "k"));
  ::umask(old_mask);
  EXPECT_EQ(ModeOf(fresh + "-cert.pub"), 0644u);
}

// Before each case the user key's certificate path is rewritten with "earlier\n", and it must
// survive every failure. When both the CA and the user key are missing, the CA is reported.
TEST(MintCert, Failures) {
  TempDir tmp;
  const std::string key = tmp / "id";
  ASSERT_TRUE(NewEd25519Key(key));
  const std::string missing_ca = tmp / "no-ca";
  const std::string dir_ca = tmp / "dir-ca";
  fs::create_directory(dir_ca);
  const std::string pub_ca = tmp / "pub-ca";
  WriteText(pub_ca, Fixture("openssh-plain-ed25519").line + "\n");
  const std::string garbage_ca = tmp / "garbage-ca";
  WriteText(garbage_ca, "not a key\n");
  const std::string plain_ca = Fixture("openssh-plain-ed25519").path;
  const std::string missing_key = tmp / "no-key";
  static const struct {
    const char* what;
    std::string ca, key, text;
    ErrKind kind;
  } kCases[] = {
      {"no CA", missing_ca, key,
       "no user CA at " + missing_ca +
           " — run 'olvek init', which offers to make one and register it",
       ErrKind::kNotFound},
      {"CA and user key both missing: the CA is reported", missing_ca, missing_key,
       "no user CA at " + missing_ca +
           " — run 'olvek init', which offers to make one and register it",
       ErrKind::kNotFound},
      {"CA unreadable", dir_ca, key, "read " + dir_ca + ": is a directory", ErrKind::kSys},
      {"public key as CA, no agent", pub_ca, key,
       "user CA " + pub_ca +
           " has no private half here and SSH_AUTH_SOCK is not set, so no agent was asked — add "
           "the key to ssh-agent with 'ssh-add " +
           pub_ca + "'",
       ErrKind::kNone},
      {"neither a private nor a public key", garbage_ca, key,
       "parse user CA " + garbage_ca + ": no private key found", ErrKind::kNone},
      {"user key missing", plain_ca, missing_key,
       "open " + missing_key + ": no such file or directory", ErrKind::kNotFound},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    WriteText(key + "-cert.pub", "earlier\n");
    auto st = MintCert(c.ca, c.key, "k");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.text);
    // ErrKind::kNone in a case means only the text is compared, not the kind.
    EXPECT_TRUE(c.kind == ErrKind::kNone || st.error().Is(c.kind));
    EXPECT_EQ(ReadText(key + "-cert.pub"), "earlier\n");
  }
}

// A passphrase-protected CA with a pipe instead of a terminal fails at once. Nothing is written to
// err, the error has no cause, and the pipe is never read.
TEST(MintCert, ProtectedCAWithoutATerminalReadsNothing) {
  TempDir tmp;
  const std::string key = tmp / "id";
  ASSERT_TRUE(NewEd25519Key(key));
  for (const char* name : {"openssh-aes256-ctr-ed25519", "pem-sshkeygen-rsa"}) {
    SCOPED_TRACE(name);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // 14 is the byte length of "correct horse\n"; the later read must get all 14 back.
    ASSERT_EQ(::write(p[1], "correct horse\n", 14), 14);
    std::ostringstream err;
    const std::string ca = Fixture(name).path;
    auto st = MintCert(ca, key, "k", TerminalAsker(p[0], err));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              "user CA " + ca + " is passphrase-protected; run interactively to enter it");
    EXPECT_EQ(st.error().cause(), nullptr);
    EXPECT_EQ(err.str(), "");
    char buf[32];
    // The read returning 14 shows MintCert consumed none of the pipe's bytes.
    EXPECT_EQ(::read(p[0], buf, sizeof buf), 14) << "the pipe must be left unread";
    ::close(p[0]);
    ::close(p[1]);
  }
}

// The prompt "passphrase for <ca>: " plus a newline reaches err in every case. A wrong passphrase
// gives kWrongPassphrase, an immediate end of input gives kEof with text "EOF", and a CR LF ending
// is accepted.
TEST(MintCert, PassphraseOnTheTerminal) {
  TempDir tmp;
  const std::string key = tmp / "id";
  ASSERT_TRUE(NewEd25519Key(key));
  static const struct {
    const char* ca;
    std::string typed, text;
    ErrKind kind;
  } kCases[] = {
      {"openssh-aes256-cbc-ecdsa256", "wrong horse\n", "parse user CA {}: incorrect passphrase",
       ErrKind::kWrongPassphrase},
      {"pem-openssl-aes256-rsa", "wrong horse\n", "parse user CA {}: incorrect passphrase",
       ErrKind::kWrongPassphrase},
      {"openssh-aes256-ctr-rsa", "\x04", "EOF", ErrKind::kEof},  // end of input at once
      {"openssh-aes256-ctr-rsa", "correct horse\r\n", "", ErrKind::kNone},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.ca) + " " + c.typed);
    const std::string ca = Fixture(c.ca).path;
    std::ostringstream err;
    Pty pty;
    pty.TypeWhenEchoOff(c.typed);
    auto st = MintCert(ca, key, "k", TerminalAsker(pty.slave(), err));
    EXPECT_EQ(err.str(), "passphrase for " + ca + ": \n");
    if (c.text.empty()) {
      EXPECT_TRUE(st) << st.error().text();
      continue;
    }
    ASSERT_FALSE(st);
    std::string want = c.text;
    // "{}" is replaced by the CA path, which is known only at run time.
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, ca);
    EXPECT_EQ(st.error().text(), want);
    EXPECT_TRUE(st.error().Is(c.kind));
  }
}

// A protected PEM CA whose ".pub" is another key: the certificate would name
// a CA that the plane does not know, so nothing is signed or written.
TEST(MintCert, ProtectedCAWithAStalePublicHalfIsRefused) {
  TempDir tmp;
  const std::string key = tmp / "id";
  ASSERT_TRUE(NewEd25519Key(key));
  const std::string ca = tmp / "ca";
  fs::copy_file(Fixture("pem-sshkeygen-rsa").path, ca);
  WriteText(ca + ".pub", Fixture("openssh-plain-ed25519").line + "\n");
  WriteText(key + "-cert.pub", "earlier\n");
  std::ostringstream err;
  Pty pty;
  pty.TypeWhenEchoOff(std::string(olvek::testing::kFixturePass) + "\n");
  auto st = MintCert(ca, key, "k", TerminalAsker(pty.slave(), err));
  ASSERT_FALSE(st);
  // The error names the CA and the ssh-keygen -y call that remakes its .pub, and the earlier
  // certificate stays as it was.
  EXPECT_EQ(st.error().text(), "user CA " + ca + " is not the key in " + ca + ".pub — make " + ca +
                                   ".pub again with 'ssh-keygen -y -f " + ca + "'");
  EXPECT_EQ(ReadText(key + "-cert.pub"), "earlier\n");
}

// The name part is the passwd name when present and non-empty. Failing that, USER is used only
// when HOME is also non-empty, and otherwise "olvek". It is followed by "@" and the host, or by
// nothing when there is no host.
TEST(KeyID, UserAndHost) {
  static const struct {
    std::optional<std::string> pw;
    std::string user, home;
    std::optional<std::string> host;
    std::string want;
  } kCases[] = {
      {"alice", "bob", "/home/bob", "box", "alice@box"},
      {std::nullopt, "bob", "/home/bob", "box", "bob@box"},  // no passwd entry: USER with HOME
      {std::nullopt, "bob", "", "box", "olvek@box"},         // USER alone is not trusted
      {std::nullopt, "", "/home/x", "box", "olvek@box"},
      {"", "bob", "/home/bob", "box", "olvek@box"},  // an empty name
      {"alice", "", "", std::nullopt, "alice@"},     // no host name
      {std::nullopt, "", "", std::nullopt, "olvek@"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ComposeKeyID(c.pw, c.user, c.home, c.host), c.want);
  }
  char host[256] = {};
  // The last byte is kept zero so the name stays terminated even if gethostname truncates it;
  // KeyID must end in "@" and this host's name.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_TRUE(KeyID().ends_with(std::string("@") + host)) << KeyID();
}

}  // namespace
}  // namespace olvek::connect
