// The certificate beside the user key: another CA's is never replaced,
// olvek's own always is.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "connect/cert_guard.h"
#include "connect/keypair.h"
#include "connect/mint.h"
#include "mint_helpers.h"
#include "sshkey/cert_read.h"

namespace olvek::connect {
namespace {

namespace fs = std::filesystem;
using olvek::testing::KeyCase;
using olvek::testing::KeyCases;
using olvek::testing::Pty;
using olvek::testing::ReadText;
using olvek::testing::RunCmd;
using olvek::testing::ShellQuote;
using olvek::testing::TempDir;
using olvek::testing::WriteText;

using olvek::testing::Fixture;

// Loads a fixture's public half through UserPublicKey. On failure it records a test failure and
// still returns a default PublicKey, so callers always get a value.
sshkey::PublicKey PublicOf(const std::string& fixture) {
  auto key = UserPublicKey(Fixture(fixture).path);
  EXPECT_TRUE(key) << key.error().text();
  return key ? *key : sshkey::PublicKey();
}

// Sign the ".pub" of `key` with the fixture CA `ca` through ssh-keygen,
// which writes key + "-cert.pub"; return that file's text.
std::string Issue(const std::string& key, const std::string& ca, const std::string& options) {
  // Fixture and .pub paths are shell-quoted, but options goes in raw so one string can carry
  // several ssh-keygen flags.
  auto r = RunCmd("ssh-keygen -q -s " + ShellQuote(Fixture(ca).path) + " " + options + " " +
                  ShellQuote(key + ".pub"));
  EXPECT_EQ(r.status, 0) << r.out;
  // Reads from CertPathFor(key), so this also relies on that path being where ssh-keygen wrote key
  // + "-cert.pub".
  return ReadText(CertPathFor(key));
}

// Wall-clock seconds since the epoch, the scale CheckCertReplaceable takes for now.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Our CA and the company's.
constexpr char kOurs[] = "openssh-plain-ed25519";
// kCompany plays the other CA. Its fingerprint appears in every refusal text, so it must differ
// from each CA used as ours.
constexpr char kCompany[] = "openssh-plain-ecdsa384";  // no CA below shares its key
// These are the valid-after and valid-before of the 20300101000000Z:20310101000000Z window issued
// below; CertTime(k2031 - 1) is checked to print 2030-12-31T23:59:59Z.
constexpr int64_t k2030 = 1893456000, k2031 = 1924992000;

// The expected refusal names the certificate, the other CA's fingerprint and the expiry as
// CertTime prints it. It suggests a key of olvek's own in the certificate's directory.
std::string Refusal(const std::string& cert, const std::string& until) {
  return "refusing to replace " + cert + ": it holds a certificate from another CA (" +
         Fixture(kCompany).fingerprint + ") valid until " + until +
         "; set OLVEK_KEY (or \"key\" in the config file) to a key of olvek's own, such as " +
         fs::path(cert).parent_path().string() + "/olvek_id_ed25519";
}

// Another CA's certificate is refused for any now before its valid-before, even before it becomes
// valid. From valid-before onward it counts as expired and may be replaced, so k2031 itself is not
// refused.
TEST(CheckCertReplaceable, AnotherCAsCertificateUntilItExpires) {
  TempDir tmp;
  const std::string key = tmp / "id_ed25519";
  ASSERT_TRUE(NewEd25519Key(key));
  const std::string cert = CertPathFor(key);
  Issue(key, kCompany, "-I corp -n alice -V 20300101000000Z:20310101000000Z");
  static const struct {
    const char* what;
    int64_t now;
    bool refused;
  } kCases[] = {
      {"not valid yet", k2030 - 86400, true}, {"first second", k2030, true},
      {"last second", k2031 - 1, true},       {"expired at valid-before", k2031, false},
      {"long expired", k2031 + 86400, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // now is passed in rather than read from the clock, so each case places it exactly against the
    // issued window.
    auto st = CheckCertReplaceable(cert, PublicOf(kOurs), c.now);
    if (!c.refused) {
      EXPECT_TRUE(st) << st.error().text();
      continue;
    }
    ASSERT_FALSE(st);
    // The expiry in the text is always valid-before, whatever now is. The error carries
    // kForeignCert so callers can tell this refusal from other failures.
    EXPECT_EQ(st.error().text(), Refusal(cert, "2031-01-01T00:00:00Z"));
    EXPECT_TRUE(st.error().Is(kForeignCert));
  }
}

// Nothing, junk, an empty file, a plain public key and our CA's certificate may all be replaced.
// Another CA's certificate may be replaced only with olvek's shape: principal ubuntu, no critical
// option, a user certificate, and a -60s:+1800s window. A different principal, a critical option,
// a host certificate, one more second, or an unlimited window means refusal.
TEST(CheckCertReplaceable, WhatMayBeReplaced) {
  TempDir tmp;
  const std::string key = tmp / "id_ed25519";
  ASSERT_TRUE(NewEd25519Key(key));
  const std::string cert = CertPathFor(key);
  // One now serves all cases, so each relative window ssh-keygen issues around real time is judged
  // against the same instant.
  const int64_t now = Now();
  // What `make` leaves at the certificate path.
  const struct {
    const char* what;
    std::function<void()> make;
    bool refused;
  } cases[] = {
      {"nothing there", [] {}, false},
      {"not a certificate", [&] { WriteText(cert, "garbage\n"); }, false},
      {"empty", [&] { WriteText(cert, ""); }, false},
      {"a plain public key", [&] { WriteText(cert, ReadText(key + ".pub")); }, false},
      {"our CA's, valid", [&] { Issue(key, kOurs, "-I x -n alice -V -1d:+52w"); }, false},
      {"another CA's, of the shape olvek mints (olvek's own from an earlier CA)",
       [&] { Issue(key, kCompany, "-I x -n ubuntu -V -60s:+1800s"); }, false},
      {"another CA's, olvek's shape but another principal",
       [&] { Issue(key, kCompany, "-I x -n alice -V -60s:+1800s"); }, true},
      {"another CA's, olvek's shape but a critical option",
       [&] { Issue(key, kCompany, "-I x -n ubuntu -O force-command=/bin/true -V -60s:+1800s"); },
       true},
      {"another CA's, olvek's shape but a host certificate",
       [&] { Issue(key, kCompany, "-h -I x -n ubuntu -V -60s:+1800s"); }, true},
      {"another CA's, valid a second longer",
       [&] { Issue(key, kCompany, "-I x -n ubuntu -V -60s:+1801s"); }, true},
      {"another CA's, forever", [&] { Issue(key, kCompany, "-I x -n alice -V always:forever"); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared first, so "nothing there" really is empty and each Issue writes a fresh certificate.
    fs::remove(cert);
    c.make();
    const std::string before = ReadText(cert);
    auto st = CheckCertReplaceable(cert, PublicOf(kOurs), now);
    // The check only reads; the file must be unchanged byte for byte.
    EXPECT_EQ(ReadText(cert), before);
    if (!c.refused) {
      EXPECT_TRUE(st) << st.error().text();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kForeignCert));
    // The expected expiry comes from the issued certificate itself, because relative -V windows
    // depend on when the case ran.
    auto issued = sshkey::ParseCertificateText(before);
    ASSERT_TRUE(issued);
    EXPECT_EQ(st.error().text(), Refusal(cert, CertTime(issued->valid_before)));
  }

  // A file that cannot be read is no certificate to replace blindly.
  fs::remove(cert);
  // A directory at the certificate path makes the read fail. That error is returned instead of
  // being treated as nothing to replace.
  fs::create_directory(cert);
  auto st = CheckCertReplaceable(cert, PublicOf(kOurs), now);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "read " + cert + ": is a directory");
}

// Seconds print as UTC in ISO form; both UINT64_MAX and UINT64_MAX - 1 print as "forever".
TEST(CertTime, UtcAndForever) {
  EXPECT_EQ(CertTime(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(CertTime(static_cast<uint64_t>(k2031) - 1), "2030-12-31T23:59:59Z");
  EXPECT_EQ(CertTime(UINT64_MAX), "forever");
  EXPECT_EQ(CertTime(UINT64_MAX - 1), "forever") << "past what the calendar functions take";
}

// MintCert refuses before it writes anything, and before it asks for a
// passphrase when the CA's public half is in clear.
TEST(MintCert, NeverReplacesAnotherCAsValidCertificate) {
  // Each case reissues the other CA's year-long alice certificate and then mints over it with a
  // different CA. Every case must fail with kForeignCert and leave the file byte for byte.
  TempDir tmp;
  const std::string key = tmp / "id_ed25519";
  ASSERT_TRUE(NewEd25519Key(key));
  const std::string cert = CertPathFor(key);
  static const struct {
    const char* what;
    const char* ca;
    bool on_terminal;  // the passphrase is typed on a terminal (else a pipe holds it)
    bool prompted;
  } kCases[] = {
      {"plain CA", "openssh-plain-ecdsa256", false, false},
      {"protected CA with its public half in clear: no prompt", "openssh-aes256-ctr-ed25519", false,
       false},
      {"protected PEM CA without .pub: refused once unlocked", "pem-sshkeygen-rsa", true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string text = Issue(key, kCompany, "-I corp -n alice -V -1d:+52w");
    std::ostringstream err;
    Status st;
    // On a terminal, a pty types the fixture passphrase once echo is off. Otherwise the asker
    // reads a pipe whose write end is already closed, so it has nothing to read.
    if (c.on_terminal) {
      Pty pty;
      pty.TypeWhenEchoOff(std::string(olvek::testing::kFixturePass) + "\n");
      st = MintCert(Fixture(c.ca).path, key, "k", TerminalAsker(pty.slave(), err));
    } else {
      int p[2];
      ASSERT_EQ(::pipe(p), 0);
      ::close(p[1]);
      st = MintCert(Fixture(c.ca).path, key, "k", TerminalAsker(p[0], err));
      ::close(p[0]);
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kForeignCert)) << st.error().text();
    EXPECT_TRUE(st.error().text().starts_with("refusing to replace " + cert + ": "))
        << st.error().text();
    EXPECT_EQ(ReadText(cert), text) << "byte for byte";
    // Only the PEM CA, which has no .pub beside it, is expected to prompt; the refusal comes after
    // it is unlocked.
    EXPECT_EQ(err.str(), c.prompted ? "passphrase for " + Fixture(c.ca).path + ": \n" : "");
  }
}

// MintCert overwrites another CA's expired certificate, a valid one of our CA, and one it minted
// itself under an earlier CA, since that last has olvek's shape.
TEST(MintCert, ReplacesExpiredAndOwnCertificates) {
  TempDir tmp;
  const std::string key = tmp / "id_ed25519";
  ASSERT_TRUE(NewEd25519Key(key));
  const std::string cert = CertPathFor(key);
  const struct {
    const char* what;
    std::function<void()> before;
  } cases[] = {
      {"another CA's, expired",
       [&] { Issue(key, kCompany, "-I corp -n alice -V 20000101:20010101"); }},
      {"our CA's, valid for a year", [&] { Issue(key, kOurs, "-I corp -n alice -V -1d:+52w"); }},
      {"olvek's own from an earlier CA",
       [&] { ASSERT_TRUE(MintCert(Fixture(kCompany).path, key, "k")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    const std::string old = ReadText(cert);
    // The new certificate must differ from the old one and carry key id "k" and our CA's
    // fingerprint.
    auto st = MintCert(Fixture(kOurs).path, key, "k");
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_NE(ReadText(cert), old);
    auto v = olvek::testing::ShowCert(cert);
    EXPECT_EQ(v.key_id, "\"k\"");
    EXPECT_TRUE(v.signing_ca.find(Fixture(kOurs).fingerprint) != std::string::npos) << v.signing_ca;
  }
}

}  // namespace
}  // namespace olvek::connect
