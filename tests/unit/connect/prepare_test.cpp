// The preparation before ssh starts: when a certificate may serve as it is,
// and what a preparation asks and writes.
#include "connect/prepare.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/client/http.h"
#include "connect/cert_guard.h"
#include "connect/keypair.h"
#include "connect/mint.h"
#include "fake_http.h"
#include "mint_helpers.h"
#include "names/names.h"
#include "sshkey/cert.h"
#include "sshkey/private_key.h"
#include "sshkey/wire.h"

namespace olvek::connect {
namespace {

using olvek::testing::ReadText;
using olvek::testing::RunCmd;
using olvek::testing::ShellQuote;
using olvek::testing::TempDir;
using olvek::testing::WriteText;
using sshkey::Certificate;
using sshkey::PublicKey;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

PublicKey NewKey() { return sshkey::GenerateEd25519().value().public_key(); }

TEST(JudgeCert, EachRuleOnItsOwn) {
  const PublicKey user = NewKey(), ca = NewKey(), other = NewKey();
  constexpr int64_t kNow = 1'800'000'000;
  auto base = [&] {
    Certificate c;
    c.type = sshkey::kUserCert;
    c.key = user.blob();
    c.signature_key = ca.blob();
    c.principals = {names::kLogin};
    c.valid_after = kNow - 60;
    c.valid_before = kNow + 1800;
    return c;
  };
  const struct {
    const char* what;
    std::function<void(Certificate&)> change;
    CertVerdict want;
  } cases[] = {
      {"as minted", [](Certificate&) {}, CertVerdict::kFresh},
      {"exactly 5 minutes left", [](Certificate& c) { c.valid_before = kNow + kFreshFor; },
       CertVerdict::kFresh},
      {"a second less", [](Certificate& c) { c.valid_before = kNow + kFreshFor - 1; },
       CertVerdict::kExpiring},
      {"expired", [](Certificate& c) { c.valid_before = kNow - 1; }, CertVerdict::kExpiring},
      {"valid from now on", [](Certificate& c) { c.valid_after = kNow; }, CertVerdict::kFresh},
      {"valid from a second later", [](Certificate& c) { c.valid_after = kNow + 1; },
       CertVerdict::kNotYetValid},
      {"forever", [](Certificate& c) { c.valid_before = UINT64_MAX; }, CertVerdict::kFresh},
      {"another CA", [&](Certificate& c) { c.signature_key = other.blob(); },
       CertVerdict::kOtherCA},
      {"another key", [&](Certificate& c) { c.key = other.blob(); }, CertVerdict::kOtherKey},
      {"a host certificate", [](Certificate& c) { c.type = sshkey::kHostCert; },
       CertVerdict::kNotUser},
      {"no principal", [](Certificate& c) { c.principals = {}; }, CertVerdict::kNoLogin},
      {"another principal", [](Certificate& c) { c.principals = {"root"}; }, CertVerdict::kNoLogin},
      {"the login among others", [](Certificate& c) { c.principals = {"root", names::kLogin}; },
       CertVerdict::kFresh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Certificate cert = base();
    c.change(cert);
    EXPECT_EQ(JudgeCert(cert, user.blob(), ca.blob(), kNow), c.want);
  }
}

// The verdict on the files as it was reached when every key was built as a
// libcrypto key: the reference the blob comparison must agree with.
std::optional<CertVerdict> VerdictOfKeyObjects(const std::string& key, const std::string& ca,
                                               int64_t now) {
  auto cert = sshkey::ParseCertificateText(ReadText(CertPathFor(key)));
  auto user = UserPublicKey(key);
  auto ca_key = UserPublicKey(ca);
  if (!cert || !user || !ca_key) return std::nullopt;
  return JudgeCert(*cert, user->blob(), ca_key->blob(), now);
}

// Real certificates from ssh-keygen, for each form the user's key and the
// CA may take: every verdict the same as building the keys gives.
TEST(JudgeCertFiles, SameVerdictsAsKeyObjects) {
  const struct {
    const char* form;
    const char* keygen;  // ssh-keygen options that make the key
    bool protect;        // given a passphrase after signing
  } forms[] = {
      {"ed25519", "-t ed25519", false},
      {"ecdsa", "-t ecdsa -b 256", false},
      {"rsa", "-t rsa -b 2048", false},
      {"rsa in PEM", "-t rsa -b 2048 -m PEM", false},
      {"ecdsa in PKCS #8", "-t ecdsa -b 384 -m PKCS8", false},
      {"protected ed25519", "-t ed25519", true},
  };
  const struct {
    const char* what;
    const char* sign;  // ssh-keygen -s options
    const char* key;   // the key signed: "id" or "other"
    const char* ca;    // the signing CA: "ca" or "other_ca"
    CertVerdict want;
  } cases[] = {
      {"fresh", "-n ubuntu -V -1m:+1h", "id", "ca", CertVerdict::kFresh},
      {"expiring", "-n ubuntu -V -1m:+2m", "id", "ca", CertVerdict::kExpiring},
      {"expired", "-n ubuntu -V -2h:-1h", "id", "ca", CertVerdict::kExpiring},
      {"another key", "-n ubuntu -V -1m:+1h", "other", "ca", CertVerdict::kOtherKey},
      {"another CA", "-n ubuntu -V -1m:+1h", "id", "other_ca", CertVerdict::kOtherCA},
      {"no principal ubuntu", "-n root,admin -V -1m:+1h", "id", "ca", CertVerdict::kNoLogin},
      {"not yet valid", "-n ubuntu -V +1h:+2h", "id", "ca", CertVerdict::kNotYetValid},
      {"a host certificate", "-h -n ubuntu -V -1m:+1h", "id", "ca", CertVerdict::kNotUser},
  };
  const int64_t now = Now();
  for (const auto& f : forms) {
    SCOPED_TRACE(f.form);
    TempDir tmp;
    for (const char* name : {"id", "other", "ca", "other_ca"}) {
      auto r = RunCmd(
          fmt::format("ssh-keygen -q {} -N '' -C '' -f {}", f.keygen, ShellQuote(tmp / name)));
      ASSERT_EQ(r.status, 0) << r.out;
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      auto r = RunCmd(fmt::format("ssh-keygen -q -s {} -I t {} {}.pub && cat {}-cert.pub >{}.new",
                                  ShellQuote(tmp / c.ca), c.sign, ShellQuote(tmp / c.key),
                                  ShellQuote(tmp / c.key), ShellQuote(tmp / "id-cert.pub")));
      ASSERT_EQ(r.status, 0) << r.out;
      std::filesystem::rename(tmp / "id-cert.pub.new", tmp / "id-cert.pub");
      if (f.protect) {
        for (const char* name : {"id", "ca"}) {
          r = RunCmd(
              fmt::format("ssh-keygen -q -p -a 2 -P '' -N pass -f {}", ShellQuote(tmp / name)));
          ASSERT_EQ(r.status, 0) << r.out;
        }
      }
      EXPECT_EQ(JudgeCertFiles(tmp / "id", tmp / "ca", now), c.want);
      EXPECT_EQ(JudgeCertFiles(tmp / "id", tmp / "ca", now),
                VerdictOfKeyObjects(tmp / "id", tmp / "ca", now));
      if (f.protect) {
        for (const char* name : {"id", "ca"}) {
          r = RunCmd(
              fmt::format("ssh-keygen -q -p -a 2 -P pass -N '' -f {}", ShellQuote(tmp / name)));
          ASSERT_EQ(r.status, 0) << r.out;
        }
      }
    }
  }
}

// The key in the clear envelope of an OpenSSH file in clear replaced by
// `pub_blob` (of the same length): an envelope that names another key than
// the private section holds.
std::string WithEnvelopeKey(const std::string& key_text, const std::string& own_blob,
                            const std::string& pub_blob) {
  const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  const std::string end = "-----END OPENSSH PRIVATE KEY-----\n";
  const size_t from = key_text.find(begin) + begin.size();
  std::string raw =
      sshkey::Base64Decode(key_text.substr(from, key_text.find(end) - from), true).value();
  raw.replace(raw.find(own_blob), own_blob.size(), pub_blob);
  return begin + sshkey::Base64Encode(raw) + "\n" + end;
}

// Key files whose blob cannot be trusted as bytes are read in full, and give
// the verdict (or none) that they gave before.
TEST(JudgeCertFiles, KeyFilesReadInFull) {
  TempDir tmp;
  for (const char* name : {"id", "other", "ca"}) {
    auto r = RunCmd("ssh-keygen -q -t ed25519 -N '' -C '' -f " + ShellQuote(tmp / name));
    ASSERT_EQ(r.status, 0) << r.out;
  }
  // A certificate for the other key, which the damaged envelope names.
  auto r = RunCmd(fmt::format("ssh-keygen -q -s {} -I t -n ubuntu -V -1m:+1h {}.pub && mv {} {}",
                              ShellQuote(tmp / "ca"), ShellQuote(tmp / "other"),
                              ShellQuote(tmp / "other-cert.pub"), ShellQuote(tmp / "id-cert.pub")));
  ASSERT_EQ(r.status, 0) << r.out;
  const auto blob = [&](const char* name) { return UserPublicKey(tmp / name).value().blob(); };
  const std::string swapped = WithEnvelopeKey(ReadText(tmp / "id"), blob("id"), blob("other"));
  const struct {
    const char* what;
    std::string key_text;
  } cases[] = {
      {"empty key file", ""},
      {"a public key where the private one should be", ReadText(tmp / "id.pub")},
      {"an envelope naming the certified key", swapped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(tmp / "id", c.key_text);
    EXPECT_EQ(JudgeCertFiles(tmp / "id", tmp / "ca", Now()), std::nullopt);
    EXPECT_EQ(VerdictOfKeyObjects(tmp / "id", tmp / "ca", Now()), std::nullopt);
  }
}

// Answers the pin request with a host CA line, anything else with 404.
class FakePlane : public olvek::testing::FakeHTTP {
 public:
  explicit FakePlane(const std::string& ca_line) {
    Route("", "/api/v1/ssh-ca", {.status = 200, .body = "{\"ca\":\"" + ca_line + "\"}"});
    otherwise = {.status = 404, .body = "{}"};
  }
};

// What tells a file's version apart: inode, modification time, bytes.
struct FileVersion {
  ino_t ino = 0;
  int64_t mtime_ns = 0;
  std::string bytes;
  bool operator==(const FileVersion&) const = default;
};

FileVersion VersionOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec, ReadText(path)};
}

class Prepare : public ::testing::Test {
 public:
  void SetUp() override {
    env.url.value = "https://plane.test";
    env.ca.value = tmp / "ca";
    env.key.value = tmp / "id";
    env.known_hosts.value = tmp / "kh";
    ASSERT_TRUE(NewEd25519Key(env.ca.value));
    ASSERT_TRUE(NewEd25519Key(tmp / "host_ca"));
    host_ca = ReadText(tmp / "host_ca.pub");
    host_ca.pop_back();
  }

  // One preparation; the requests it made.
  int Run(Reuse reuse, Status* status = nullptr) {
    FakePlane plane(host_ca);
    PrepareIo io{.err = &err, .http = &plane};
    Status st = PrepareCredentials(env, reuse, io);
    if (status)
      *status = st;
    else
      EXPECT_TRUE(st) << st.error().text();
    return static_cast<int>(plane.seen.size());
  }

  // A certificate for the key, by `ca_path`, valid from `from` to `to`
  // seconds after now.
  void WriteCert(const std::string& ca_path, int64_t from, int64_t to) {
    auto ca = sshkey::ParsePrivateKey(ReadText(ca_path)).value();
    sshkey::CertFields f;
    f.key = UserPublicKey(env.key.value).value();
    f.principals = {names::kLogin};
    f.valid_after = static_cast<uint64_t>(Now() + from);
    f.valid_before = static_cast<uint64_t>(Now() + to);
    const std::string blob = sshkey::SignCertificate(f, ca).value();
    WriteText(env.key.value + "-cert.pub",
              std::string(sshkey::CertTypeFor(f.key)) + " " + sshkey::Base64Encode(blob) + "\n");
  }

  std::pair<FileVersion, FileVersion> Files() {
    return {VersionOf(env.key.value + "-cert.pub"), VersionOf(env.known_hosts.value)};
  }

  TempDir tmp;
  settings::Settings env;
  std::string host_ca;
  std::ostringstream err;
};

TEST_F(Prepare, FirstRunMakesEverythingThenFreshIsLeftAlone) {
  EXPECT_EQ(Run(Reuse::kWhileFresh), 1);
  EXPECT_EQ(err.str(), "olvek: generated SSH key at " + env.key.value + "\n");
  EXPECT_EQ(ReadText(env.known_hosts.value), "@cert-authority * " + host_ca + "\n");
  EXPECT_TRUE(CredentialsFresh(env, Now()));
  EXPECT_FALSE(CredentialsFresh(env, Now() + 1800 - kFreshFor + 1)) << "25 minutes on, it is due";

  const auto before = Files();
  EXPECT_EQ(Run(Reuse::kWhileFresh), 0);
  EXPECT_EQ(Files(), before) << "no file written while fresh";
  // olvek ssh mints and fetches whatever is there.
  EXPECT_EQ(Run(Reuse::kNever), 1);
  EXPECT_NE(Files().first.bytes, before.first.bytes);
}

// A public half (or its certificate) whose private key lives elsewhere is
// never written over: the preparation refuses, naming the file, before
// anything is written or asked of the plane.
TEST_F(Prepare, APublicHalfWithoutItsPrivateKeyIsLeftAlone) {
  ASSERT_TRUE(NewEd25519Key(tmp / "elsewhere"));
  const struct {
    const char* what;
    std::vector<std::string> halves;  // suffixes placed beside the key path
    std::string named;                // the file the error names
  } cases[] = {
      {"public half", {".pub"}, ".pub"},
      {"certificate", {"-cert.pub"}, "-cert.pub"},
      {"both", {".pub", "-cert.pub"}, ".pub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* suffix : {".pub", "-cert.pub"})
      std::filesystem::remove(env.key.value + suffix);
    for (const auto& suffix : c.halves)
      std::filesystem::copy_file(tmp / "elsewhere.pub", env.key.value + suffix);
    const FileVersion pub = VersionOf(env.key.value + c.halves[0]);
    for (Reuse reuse : {Reuse::kNever, Reuse::kWhileFresh}) {
      Status st;
      EXPECT_EQ(Run(reuse, &st), 0);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(),
                env.key.value + c.named + " is there without its private key " + env.key.value +
                    " \u2014 set OLVEK_KEY to the private key's path, or to a path with no key "
                    "for olvek to make one");
      EXPECT_FALSE(std::filesystem::exists(env.key.value));
      EXPECT_FALSE(std::filesystem::exists(env.known_hosts.value));
      EXPECT_EQ(VersionOf(env.key.value + c.halves[0]), pub);
      EXPECT_EQ(err.str(), "");
    }
  }
  // A dangling link as the public half counts as one.
  for (const char* suffix : {".pub", "-cert.pub"}) std::filesystem::remove(env.key.value + suffix);
  std::filesystem::create_symlink(tmp / "gone", env.key.value + ".pub");
  Status st;
  Run(Reuse::kNever, &st);
  EXPECT_FALSE(st);
  EXPECT_FALSE(std::filesystem::exists(env.key.value));
}

TEST_F(Prepare, WhatMakesItMintAgain) {
  ASSERT_EQ(Run(Reuse::kNever), 1);
  ASSERT_TRUE(NewEd25519Key(tmp / "other_ca"));
  const struct {
    const char* what;
    std::function<void(Prepare&)> make;
    bool minted;
  } cases[] = {
      {"fresh from the CA", [](Prepare& p) { p.WriteCert(p.env.ca.value, -60, 600); }, false},
      {"expired", [](Prepare& p) { p.WriteCert(p.env.ca.value, -3600, -60); }, true},
      {"4 minutes left", [](Prepare& p) { p.WriteCert(p.env.ca.value, -60, 240); }, true},
      {"valid from tomorrow", [](Prepare& p) { p.WriteCert(p.env.ca.value, 86400, 90000); }, true},
      {"expired, from another CA", [](Prepare& p) { p.WriteCert(p.tmp / "other_ca", -3600, -60); },
       true},
      {"no certificate", [](Prepare& p) { std::filesystem::remove(p.env.key.value + "-cert.pub"); },
       true},
      {"not a certificate",
       [](Prepare& p) { WriteText(p.env.key.value + "-cert.pub", "garbage\n"); }, true},
      {"no pin",
       [](Prepare& p) {
         p.WriteCert(p.env.ca.value, -60, 600);
         std::filesystem::remove(p.env.known_hosts.value);
       },
       true},
      {"an empty pin",
       [](Prepare& p) {
         p.WriteCert(p.env.ca.value, -60, 600);
         WriteText(p.env.known_hosts.value, "");
       },
       true},
      {"for a key that was replaced",
       [](Prepare& p) {
         p.WriteCert(p.env.ca.value, -60, 600);
         std::filesystem::remove(p.env.key.value);
         ASSERT_TRUE(NewEd25519Key(p.env.key.value));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make(*this);
    const auto before = Files();
    EXPECT_EQ(Run(Reuse::kWhileFresh), c.minted ? 1 : 0);
    if (c.minted) {
      EXPECT_NE(Files().first.bytes, before.first.bytes);
      EXPECT_TRUE(CredentialsFresh(env, Now()));
    } else {
      EXPECT_EQ(Files(), before);
    }
  }
}

TEST_F(Prepare, AProtectedCAIsAskedForOnlyWhenDue) {
  ASSERT_EQ(Run(Reuse::kNever), 1);
  const std::string pass = olvek::testing::kFixturePass;
  auto r = RunCmd("ssh-keygen -q -p -a 4 -P '' -N " + ShellQuote(pass) + " -f " +
                  ShellQuote(env.ca.value));
  ASSERT_EQ(r.status, 0) << r.out;
  // Fresh: the CA's public half is read in clear, nobody is asked.
  EXPECT_EQ(Run(Reuse::kWhileFresh), 0);
  // Due, with nobody to ask: the error of a run without a terminal.
  WriteText(env.key.value + "-cert.pub", "");
  Status st;
  EXPECT_EQ(Run(Reuse::kWhileFresh, &st), 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "user CA " + env.ca.value + " is passphrase-protected; run interactively to enter it");
}

using olvek::testing::FakeHTTP;

// A plane that answers every request with `status` and `body`.
std::function<void(FakeHTTP&)> Answering(int64_t status, std::string body) {
  return [=](FakeHTTP& plane) { plane.otherwise = {status, body, "", std::nullopt}; };
}

// When a due preparation cannot fetch the host CA: which failures keep the
// pin that is there (ssh-config), which still end the connection.
TEST_F(Prepare, APlaneOutageKeepsThePinOnlyForWhatIsAnOutage) {
  const struct {
    const char* what;
    std::function<void(FakeHTTP&)> script;
    bool kept;
  } cases[] = {
      {"no connection",
       [](FakeHTTP& p) {
         p.FailWith("Failed to connect to plane.test port 443: Connection refused");
       },
       true},
      {"the time limit",
       [](FakeHTTP& p) {
         p.FailWith("Operation timed out after 30000 milliseconds with 0 bytes received");
       },
       true},
      {"an answer cut short",
       [](FakeHTTP& p) { p.Answer(200, "{\"ca\":\"ssh-ed", Error("Operation timed out")); }, true},
      {"500", Answering(500, "{\"error\":\"internal\"}"), true},
      {"503 without a body", Answering(503, ""), true},
      {"404: the gate is off", Answering(404, "{}"), false},
      {"401", Answering(401, "{\"error\":\"no\"}"), false},
      {"429", Answering(429, ""), false},
      {"200 that is not JSON", Answering(200, "<html>"), false},
      {"200 without a key", Answering(200, "{\"ca\":\"not a key\"}"), false},
  };
  ASSERT_EQ(Run(Reuse::kNever), 1);
  const std::string pin = ReadText(env.known_hosts.value);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (PinOutage outage : {PinOutage::kKeepPin, PinOutage::kFail}) {
      WriteText(env.key.value + "-cert.pub", "");  // due
      err.str("");
      FakeHTTP plane;
      c.script(plane);
      PrepareIo io{.err = &err, .http = &plane};
      Status st = PrepareCredentials(env, Reuse::kWhileFresh, io, outage);
      const bool keep = c.kept && outage == PinOutage::kKeepPin;
      EXPECT_EQ(bool(st), keep) << (st ? "" : st.error().text());
      EXPECT_EQ(ReadText(env.known_hosts.value), pin);
      const std::string said = err.str();
      if (keep) {
        EXPECT_TRUE(
            said.starts_with("olvek: warning: cannot refresh the host CA pin (client: "
                             "GET /api/v1/ssh-ca: "))
            << said;
        EXPECT_TRUE(said.ends_with("); keeping " + env.known_hosts.value + "\n")) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1);
        EXPECT_TRUE(CredentialsFresh(env, Now())) << "minted; the next run asks nothing";
      } else {
        EXPECT_EQ(said, "");
      }
    }
  }
}

TEST_F(Prepare, AnOutageWithoutAUsablePinStillFails) {
  ASSERT_EQ(Run(Reuse::kNever), 1);
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"no pin", [&] { std::filesystem::remove(env.known_hosts.value); }},
      {"an empty pin", [&] { WriteText(env.known_hosts.value, ""); }},
      {"not a pin", [&] { WriteText(env.known_hosts.value, "garbage\n"); }},
      {"a plain known-hosts line",
       [&] { WriteText(env.known_hosts.value, "* " + host_ca + "\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    WriteText(env.key.value + "-cert.pub", "");
    err.str("");
    FakeHTTP plane;
    Answering(502, "")(plane);
    PrepareIo io{.err = &err, .http = &plane};
    Status st = PrepareCredentials(env, Reuse::kWhileFresh, io, PinOutage::kKeepPin);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "client: GET /api/v1/ssh-ca: 502: ");
    EXPECT_EQ(err.str(), "");
  }
}

}  // namespace
}  // namespace olvek::connect
