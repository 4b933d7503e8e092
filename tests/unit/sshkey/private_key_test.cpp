#include "sshkey/private_key.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "sshkey/container.h"
#include "sshkey/keytools.h"
#include "sshkey/wire.h"

namespace olvek::sshkey {
namespace {

using namespace std::literals;
using olvek::testing::KeyCase;
using olvek::testing::KeyCases;
using olvek::testing::ReadText;
using olvek::testing::RunCmd;
using olvek::testing::ShellQuote;

using olvek::testing::Fixture;

std::optional<std::string_view> PassOf(const KeyCase& c) {
  if (c.pass.empty()) return std::nullopt;
  return c.pass;
}

// The armour each form's name promises, so that a fixture that came out in
// another form than meant does not pass unnoticed.
std::string ExpectedArmour(const std::string& name) {
  if (name.starts_with("openssh-")) return "OPENSSH PRIVATE KEY";
  if (name.starts_with("pkcs8-")) return "PRIVATE KEY";
  if (name.ends_with("-rsa")) return "RSA PRIVATE KEY";
  if (name.ends_with("-dsa")) return "DSA PRIVATE KEY";
  return "EC PRIVATE KEY";
}

TEST(ParsePrivateKey, EveryFormGivesThePublicKeyOfTheRealTools) {
  ASSERT_GE(KeyCases().size(), 30u);
  for (const auto& c : KeyCases()) {
    SCOPED_TRACE(c.name);
    const std::string text = ReadText(c.path);
    EXPECT_TRUE(text.starts_with("-----BEGIN " + ExpectedArmour(c.name) + "-----\n"))
        << text.substr(0, 40);
    EXPECT_EQ(text.find("ENCRYPTED") != std::string::npos || c.clear_public, !c.pass.empty());
    auto key = ParsePrivateKey(text, PassOf(c));
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(key->public_key().AuthorizedLine(), c.line);
    EXPECT_EQ(key->public_key().Fingerprint(), c.fingerprint);
  }
}

TEST(ParsePrivateKey, ProtectedKeys) {
  for (const auto& c : KeyCases()) {
    if (c.pass.empty()) continue;
    SCOPED_TRACE(c.name);
    const std::string text = ReadText(c.path);

    auto missing = ParsePrivateKey(text);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrKind::kPassphraseMissing) << missing.error().text();

    auto wrong = ParsePrivateKey(text, "wrong horse"sv);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), ErrKind::kWrongPassphrase) << wrong.error().text();
    auto empty = ParsePrivateKey(text, ""sv);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), ErrKind::kWrongPassphrase) << empty.error().text();

    // Only the OpenSSH container carries its public key in clear.
    auto clear = ClearPublicKey(text);
    EXPECT_EQ(clear.has_value(), c.clear_public);
    if (clear) {
      EXPECT_EQ(clear->AuthorizedLine(), c.line);
    }
  }
}

TEST(ParsePrivateKey, ClearPublicKeyNeedsNoKnownCipher) {
  auto c = testing::Split(ReadText(Fixture("openssh-aes256-ctr-ed25519").path));
  c.cipher = "rijndael-cbc@lysator.liu.se";  // an alias that OpenSSH dropped
  // Whatever follows the private section may be the tag of such a cipher.
  for (const std::string tail : {"", "0123456789abcdef"}) {
    SCOPED_TRACE(tail.size());
    c.tail = tail;
    const std::string text = testing::Join(c);
    EXPECT_EQ(ClearPublicKey(text).value().AuthorizedLine(),
              Fixture("openssh-aes256-ctr-ed25519").line);
    EXPECT_EQ(ParsePrivateKey(text).error().kind(), ErrKind::kPassphraseMissing);
    EXPECT_EQ(ParsePrivateKey(text, std::string_view(testing::kFixturePass)).error().text(),
              "invalid openssh private key: unsupported cipher \"rijndael-cbc@lysator.liu.se\"");
  }
}

TEST(ParsePrivateKey, FixturesCoverEveryCipherOfSsh) {
  auto r = RunCmd("ssh -Q cipher");
  ASSERT_EQ(r.status, 0) << r.out;
  size_t n = 0;
  for (size_t p = 0, nl; (nl = r.out.find('\n', p)) != std::string::npos; p = nl + 1, ++n) {
    const std::string cipher = r.out.substr(p, nl - p);
    EXPECT_NE(std::find(testing::kFixtureCiphers.begin(), testing::kFixtureCiphers.end(), cipher),
              testing::kFixtureCiphers.end())
        << cipher;
  }
  EXPECT_GT(n, 0u);
}

// A key that ssh-keygen protected with each cipher, changed in one place at
// a time.  The sizes are those of OpenSSH's cipher table.
TEST(ParsePrivateKey, EveryCipherChecksItsSectionAndTag) {
  static const struct {
    const char* cipher;
    size_t block, tag;
  } kCiphers[] = {
      {"3des-cbc", 8, 0},
      {"aes128-cbc", 16, 0},
      {"aes192-cbc", 16, 0},
      {"aes256-cbc", 16, 0},
      {"aes128-ctr", 16, 0},
      {"aes192-ctr", 16, 0},
      {"aes256-ctr", 16, 0},
      {"aes128-gcm@openssh.com", 16, 16},
      {"aes256-gcm@openssh.com", 16, 16},
      {"chacha20-poly1305@openssh.com", 8, 16},
  };
  const std::string_view pass = testing::kFixturePass;
  const std::string wrong = "incorrect passphrase";
  for (const auto& k : kCiphers) {
    for (const char* type : {"ed25519", "rsa"}) {
      const KeyCase& f = Fixture(std::string("openssh-") + k.cipher + "-" + type);
      SCOPED_TRACE(f.name);
      const std::string text = ReadText(f.path);
      const auto c = testing::Split(text);
      EXPECT_EQ(c.cipher, k.cipher);
      EXPECT_EQ(c.priv.size() % k.block, 0u);
      EXPECT_EQ(c.tail.size(), k.tag);
      EXPECT_EQ(ParsePrivateKey(text).error().kind(), ErrKind::kPassphraseMissing);
      EXPECT_EQ(ClearPublicKey(text).value().AuthorizedLine(), f.line);
      auto key = ParsePrivateKey(text, pass);
      ASSERT_TRUE(key) << key.error().text();
      EXPECT_EQ(key->public_key().AuthorizedLine(), f.line);
      EXPECT_TRUE(key->Sign("data"));

      auto edit = [&](auto&& change) {
        testing::Container d = c;
        change(d);
        return testing::Join(d);
      };
      struct Damage {
        const char* what;
        std::string text, error;
        ErrKind kind;
      };
      std::vector<Damage> damages = {
          {"first encrypted byte flipped", edit([](auto& d) { d.priv[0] ^= 1; }), wrong,
           ErrKind::kWrongPassphrase},
          {"section not whole blocks", edit([](auto& d) { d.priv.pop_back(); }),
           "invalid openssh private key: encrypted section is not a whole number of cipher blocks",
           ErrKind::kNone},
          {"a byte after the section and tag", edit([](auto& d) { d.tail += 'x'; }),
           k.tag ? "invalid openssh private key: trailing data after the authentication tag"
                 : "invalid openssh private key: trailing data after the private section",
           ErrKind::kNone},
      };
      if (k.tag) {
        damages.push_back({"tag flipped", edit([](auto& d) { d.tail.back() ^= 1; }), wrong,
                           ErrKind::kWrongPassphrase});
        damages.push_back({"tag cut short", edit([](auto& d) { d.tail.pop_back(); }),
                           "invalid openssh private key: authentication tag is cut short",
                           ErrKind::kNone});
      }
      for (const auto& d : damages) {
        SCOPED_TRACE(d.what);
        auto bad = ParsePrivateKey(d.text, pass);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().text(), d.error);
        EXPECT_EQ(bad.error().kind(), d.kind);
      }
    }
  }
}

// Each case changes exactly one field of a real key and names the reason.
TEST(ParsePrivateKey, DamagedContainers) {
  const std::string plain_text = ReadText(Fixture("openssh-plain-ed25519").path);
  const std::string prot_text = ReadText(Fixture("openssh-aes256-ctr-ed25519").path);
  const auto plain = testing::Split(plain_text);
  const auto prot = testing::Split(prot_text);
  auto edit = [](testing::Container c, auto&& f) {
    f(c);
    return testing::Join(c);
  };
  auto kdfopts = [](std::string salt, uint32_t rounds) {
    Writer w;
    w.String(salt).U32(rounds);
    return w.Take();
  };
  const std::string pass = testing::kFixturePass;
  static const struct {
    const char* what;
    std::string text;
    bool with_pass;
    std::string error;
  } kCases[] = {
      {"bad magic", edit(plain, [](auto& c) { c.magic[0] = 'O'; }), false,
       "invalid openssh private key: bad magic"},
      {"two keys", edit(plain, [](auto& c) { c.nkeys = 2; }), false,
       "invalid openssh private key: 2 keys in one file (exactly one is supported)"},
      {"kdf without cipher", edit(plain, [](auto& c) { c.kdf = "bcrypt"; }), false,
       "invalid openssh private key: kdf without a cipher"},
      {"check words differ", edit(plain, [](auto& c) { c.priv[0] ^= 1; }), false,
       "invalid openssh private key: check words differ"},
      {"bad padding", edit(plain, [](auto& c) { c.priv.back() ^= 0x40; }), false,
       "invalid openssh private key: bad padding"},
      {"section not a multiple of 8", edit(plain, [](auto& c) { c.priv.pop_back(); }), false,
       "invalid openssh private key: private section is not a multiple of 8 bytes"},
      {"public key of another key",
       edit(plain, [&](auto& c) { c.pub = GenerateEd25519().value().public_key().blob(); }), false,
       "invalid openssh private key: public key does not match the private key"},
      {"trailing bytes", testing::Armour(testing::JoinRaw(plain) + "x"), false,
       "invalid openssh private key: trailing data after the private section"},
      {"no end line", plain_text.substr(0, plain_text.find("-----END")), false,
       "invalid openssh private key: no end line"},
      {"rounds 0", edit(prot, [&](auto& c) { c.kdfopts = kdfopts("0123456789abcdef", 0); }), true,
       "invalid openssh private key: bcrypt rounds 0 out of range (1 to 2048)"},
      {"rounds 2049", edit(prot, [&](auto& c) { c.kdfopts = kdfopts("0123456789abcdef", 2049); }),
       true, "invalid openssh private key: bcrypt rounds 2049 out of range (1 to 2048)"},
      {"rounds 2^32-1",
       edit(prot, [&](auto& c) { c.kdfopts = kdfopts("0123456789abcdef", 0xffffffff); }), true,
       "invalid openssh private key: bcrypt rounds 4294967295 out of range (1 to 2048)"},
      {"empty salt", edit(prot, [&](auto& c) { c.kdfopts = kdfopts("", 4); }), true,
       "invalid openssh private key: bad bcrypt salt length"},
      {"kdf options cut short", edit(prot, [&](auto& c) { c.kdfopts.pop_back(); }), true,
       "invalid openssh private key: malformed bcrypt options"},
      {"unknown kdf", edit(prot, [](auto& c) { c.kdf = "scrypt"; }), true,
       "invalid openssh private key: unsupported kdf \"scrypt\""},
      {"encrypted section not whole blocks",
       edit(prot, [](auto& c) { c.priv.resize(c.priv.size() - 8); }), true,
       "invalid openssh private key: encrypted section is not a whole number of cipher blocks"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto key =
        c.with_pass ? ParsePrivateKey(c.text, std::string_view(pass)) : ParsePrivateKey(c.text);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text(), c.error);
    EXPECT_EQ(key.error().kind(), ErrKind::kNone);
  }
}

TEST(ParsePrivateKey, AbsurdLengthsAreRefusedWithoutAllocating) {
  Writer w;
  w.Raw("openssh-key-v1\0"s)
      .String("none")
      .String("none")
      .String("")
      .U32(1)
      .U32(0xffffffff)
      .Raw("abc");
  auto key = ParsePrivateKey(testing::Armour(w.data()));
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text(),
            "invalid openssh private key: truncated data: string of 4294967295 bytes, 3 left");

  // An RSA modulus of 2^31 bytes claimed inside the private section.
  auto c = testing::Split(ReadText(Fixture("openssh-plain-rsa").path));
  Reader r(c.priv);
  (void)r.U32();
  (void)r.U32();
  (void)r.String();
  const size_t at = c.priv.size() - r.left();
  c.priv.replace(at, 4, "\x80\0\0\0"s);
  EXPECT_FALSE(ParsePrivateKey(testing::Join(c)));
}

TEST(ParsePrivateKey, EveryTruncationAndBitFlipIsRefused) {
  const std::string raw = testing::Unarmour(ReadText(Fixture("openssh-plain-ed25519").path));
  for (size_t n = 0; n < raw.size(); ++n)
    ASSERT_FALSE(ParsePrivateKey(testing::Armour(raw.substr(0, n)))) << "length " << n;
  for (size_t i = 0; i < raw.size(); ++i) {
    for (int bit : {0, 7}) {
      std::string bad = raw;
      bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
      ASSERT_FALSE(ParsePrivateKey(testing::Armour(bad))) << "byte " << i << " bit " << bit;
    }
  }
  // PEM forms: cut anywhere, never a crash, never a key.
  const std::string pem = ReadText(Fixture("pem-plain-ecdsa256").path);
  for (size_t n = 0; n + 1 < pem.size(); n += 7)
    EXPECT_FALSE(ParsePrivateKey(pem.substr(0, n))) << n;
}

TEST(ParsePrivateKey, TextsThatHoldNoAcceptedKey) {
  const std::string dir = testing::FixtureDir();
  const std::string rsa = ShellQuote(Fixture("pem-plain-rsa").path);
  auto openssl = [&](const std::string& args) {
    auto r = RunCmd("openssl " + args);
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  };
  const std::string enc_pkcs8 = openssl("pkcs8 -topk8 -v2 aes256 -passout pass:x -in " + rsa);
  const std::string dsa_pkcs8 =
      openssl("pkcs8 -topk8 -nocrypt -in " + ShellQuote(Fixture("pem-plain-dsa").path));
  const std::string x25519 = openssl("genpkey -algorithm X25519");
  const std::string public_pem = openssl("pkey -pubout -in " + rsa);
  static const struct {
    const char* what;
    std::string text, error;
  } kCases[] = {
      {"empty", "", "no private key found"},
      {"public key line", Fixture("openssh-plain-ed25519").line + "\n", "no private key found"},
      {"garbage", "\x01\x02 hello\n", "no private key found"},
      {"unknown armour", "-----BEGIN FOO KEY-----\nAAAA\n-----END FOO KEY-----\n",
       "unsupported key format \"FOO KEY\""},
      {"public key PEM", public_pem, "unsupported key format \"PUBLIC KEY\""},
      {"encrypted PKCS #8", enc_pkcs8,
       "unsupported key format: encrypted PKCS #8 (use the OpenSSH format)"},
      {"DSA in PKCS #8", dsa_pkcs8, "unsupported PKCS #8 key type DSA"},
      {"X25519 in PKCS #8", x25519, "unsupported PKCS #8 key type X25519"},
      {"broken base64", "-----BEGIN RSA PRIVATE KEY-----\n!!!!\n-----END RSA PRIVATE KEY-----\n",
       "invalid RSA PRIVATE KEY armour"},
      {"RSA armour around an EC key",
       "-----BEGIN RSA PRIVATE KEY-----\n" +
           ReadText(Fixture("pem-plain-ecdsa256").path).substr(31),
       "invalid RSA PRIVATE KEY armour"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto key = ParsePrivateKey(c.text);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text(), c.error);
    EXPECT_EQ(key.error().kind(), ErrKind::kNone);
  }
}

TEST(MarshalOpenSSH, EveryTypeReadsBackInSshKeygen) {
  testing::TempDir tmp;
  for (const auto& c : KeyCases()) {
    if (c.name.find("plain") == std::string::npos && !c.name.starts_with("pkcs8-")) continue;
    SCOPED_TRACE(c.name);
    auto key = ParsePrivateKey(ReadText(c.path)).value();
    const std::string text = MarshalOpenSSH(key).value().str();
    EXPECT_EQ(ParsePrivateKey(text).value().public_key(), key.public_key());
    const std::string path = tmp / c.name;
    testing::WriteText(path, text);
    chmod(path.c_str(), 0600);
    auto r = RunCmd("ssh-keygen -y -f " + ShellQuote(path));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, c.line + "\n");
  }
}

// What a key signs, its public half verifies, in every family: the wire
// form of a signature decodes back to what libcrypto checks.
TEST(PublicKeyVerify, EveryTypeChecksItsOwnSignatureAndNoOther) {
  for (const auto& c : KeyCases()) {
    if (c.name.find("plain") == std::string::npos) continue;
    SCOPED_TRACE(c.name);
    auto key = ParsePrivateKey(ReadText(c.path)).value();
    const std::string sig = key.Sign("data").value();
    const PublicKey& pub = key.public_key();
    EXPECT_TRUE(pub.Verify("data", sig));
    auto other = pub.Verify("datb", sig);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text(), "a signature that does not verify");
    auto cut = pub.Verify("data", sig.substr(0, sig.size() - 1));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().text(), "a signature that does not parse");
  }
}

TEST(MarshalOpenSSH, Ed25519FileLayout) {
  auto key = GenerateEd25519().value();
  const std::string text = MarshalOpenSSH(key).value().str();
  EXPECT_NE(MarshalOpenSSH(key).value().str(), text) << "check words must be random";

  // Armour: begin line, base64 in 64-column lines, end line, final newline.
  ASSERT_TRUE(text.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  ASSERT_TRUE(text.ends_with("\n-----END OPENSSH PRIVATE KEY-----\n"));
  std::vector<std::string> lines;
  for (size_t p = 0, nl; (nl = text.find('\n', p)) != std::string::npos; p = nl + 1)
    lines.push_back(text.substr(p, nl - p));
  ASSERT_GE(lines.size(), 4u);
  for (size_t i = 1; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 64u) << i;
  EXPECT_LE(lines[lines.size() - 2].size(), 64u);

  const auto c = testing::Split(text);
  EXPECT_EQ(c.cipher, "none");
  EXPECT_EQ(c.kdf, "none");
  EXPECT_EQ(c.kdfopts, "");
  EXPECT_EQ(c.nkeys, 1u);
  EXPECT_EQ(c.pub, key.public_key().blob());
  Reader r(c.priv);
  const uint32_t check1 = r.U32().value();
  EXPECT_EQ(r.U32().value(), check1);  // two equal check words
  EXPECT_EQ(r.String().value(), "ssh-ed25519");
  const std::string pk(r.String().value());
  EXPECT_EQ(pk.size(), 32u);
  const std::string sk(r.String().value());
  ASSERT_EQ(sk.size(), 64u);
  EXPECT_EQ(sk.substr(32), pk);
  EXPECT_EQ(r.String().value(), "");  // comment
  const std::string pad(r.rest());
  EXPECT_EQ(c.priv.size() % 8, 0u);
  EXPECT_LT(pad.size(), 8u);
  for (size_t i = 0; i < pad.size(); ++i) EXPECT_EQ(pad[i], static_cast<char>(i + 1));
}

}  // namespace
}  // namespace olvek::sshkey
