/*
 * Checks how authorized_keys text becomes a public key with its comment and options, and how
 * malformed key blobs are refused. ParseAuthorizedKeys scans the text line by line and returns the
 * first line that decodes to a valid key. The tests rebuild the bare "type base64" line through
 * AuthorizedLine and compare it with the fixture line. Fixture lines and fingerprints come from
 * KeyCases and Fixture. Every failed parse must report the single text "no key found".
 */
#include "sshkey/authorized_keys.h"

#include <gtest/gtest.h>

#include "sshkey/keytools.h"
#include "sshkey/private_key.h"
#include "sshkey/wire.h"

namespace olvek::sshkey {
namespace {

using namespace std::string_literals;
using olvek::testing::KeyCases;

// The expected line of the fixture `name` ("type base64").
std::string LineOf(const std::string& name) { return olvek::testing::Fixture(name).line; }

TEST(PublicKey, LinesAndFingerprintsMatchSshKeygen) {
  for (const auto& c : KeyCases()) {
    SCOPED_TRACE(c.name);
    // Fixture lines carry no options or comment, so a round trip through the parser must give the
    // identical line back.
    auto ak = ParseAuthorizedKeys(c.line);
    ASSERT_TRUE(ak) << ak.error().text();
    EXPECT_EQ(ak->key.AuthorizedLine(), c.line);
    EXPECT_EQ(ak->key.Fingerprint(), c.fingerprint);
    // The key's type is the fixture line's first word, e.g. "ssh-ed25519" for the ed25519 fixture.
    EXPECT_EQ(ak->key.type(), c.line.substr(0, c.line.find(' ')));
  }
}

TEST(ParseAuthorizedKeys, TakesTheFirstLineThatHoldsAKey) {
  const std::string ed = LineOf("openssh-plain-ed25519");
  const std::string rsa = LineOf("openssh-plain-rsa");
  const std::string ec = LineOf("openssh-plain-ecdsa256");
  // The blob part is everything after the first blank, so cases can rebuild the line with a tab or
  // pair the blob with a wrong type word.
  const std::string ed_type = "ssh-ed25519", ed_blob = ed.substr(ed.find(' ') + 1);
  static const struct {
    const char* what;
    std::string text;
    std::string line, comment, options;
  } kCases[] = {
      {"bare line", ed, ed, "", ""},
      {"line end", ed + "\n", ed, "", ""},
      {"comment with inner blanks", ed + "  me@host  two  words \t\n", ed, "me@host  two  words",
       ""},
      {"tab between type and blob", ed_type + "\t" + ed_blob + "\tc", ed, "c", ""},
      {"CRLF", ed + " c\r\n", ed, "c", ""},
      {"Unicode white space around line and comment", "\u00a0" + ed + " \u2003c d\u00a0\n", ed,
       "c d", ""},
      {"cut at the first CR", ed + " before\rafter", ed, "before", ""},
      {"blank, comment and indented lines skipped", "\n   \n# " + rsa + "\n  \t" + ed + "\n", ed,
       "", ""},
      {"first key wins", rsa + " one\n" + ed + " two\n", rsa, "one", ""},
      {"garbage line passed over", "not a key at all\n" + ec + " x\n", ec, "x", ""},
      {"bad base64 passed over", ed_type + " AAAA!!!!\n" + rsa, rsa, "", ""},
      {"type word must match the blob", "ssh-rsa " + ed_blob + "\n" + ec, ec, "", ""},
      {"options", "no-pty,from=\"10.0.0.1\" " + ed + " c", ed, "c", "no-pty,from=\"10.0.0.1\""},
      {"quoted blank in options", "command=\"echo a b\",no-pty " + ed, ed, "",
       "command=\"echo a b\",no-pty"},
      {"escaped quote in options", "command=\"echo \\\" x\" " + ed, ed, "",
       "command=\"echo \\\" x\""},
      {"cert-authority", "cert-authority,principals=\"ubuntu\" " + ec + " ca", ec, "ca",
       "cert-authority,principals=\"ubuntu\""},
  };
  // AuthorizedLine drops options and comment, so the expected line stays the bare fixture line.
  // The comment loses its outer white space, Unicode blanks included, while options keep their
  // quotes and escapes exactly as written.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto ak = ParseAuthorizedKeys(c.text);
    ASSERT_TRUE(ak) << ak.error().text();
    EXPECT_EQ(ak->key.AuthorizedLine(), c.line);
    EXPECT_EQ(ak->comment, c.comment);
    EXPECT_EQ(ak->options, c.options);
  }
}

TEST(ParseAuthorizedKeys, NoKeyFound) {
  const std::string ed = LineOf("openssh-plain-ed25519");
  const std::string blob = ed.substr(ed.find(' ') + 1);
  // A private key file holds no "type base64" line, so it must be refused like any other text
  // without a key.
  const std::string private_key =
      testing::ReadText(testing::FixtureDir() + "/openssh-plain-ed25519");
  static const struct {
    const char* what;
    std::string text;
  } kCases[] = {
      {"empty", ""},
      {"comments and blanks", "# a\n\n   \n#" + ed + "\n"},
      {"type word alone", "ssh-ed25519\n"},
      {"blob without type word", blob},
      {"unknown type word", "ssh-foo " + blob},
      {"type word of another key", "ecdsa-sha2-nistp256 " + blob},
      {"blob cut short", "ssh-ed25519 " + blob.substr(0, blob.size() - 8)},
      {"a private key file", private_key},
      {"a key inside a quoted option only", "command=\"" + ed + "\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto ak = ParseAuthorizedKeys(c.text);
    ASSERT_FALSE(ak);
    // Every reason, from empty text to a truncated blob, shares this one message.
    EXPECT_EQ(ak.error().text(), "no key found");
  }
}

// Each blob differs from a valid one in one field.
TEST(PublicKeyFromBlob, RefusesMalformedBlobs) {
  auto blob_of = [](const std::string& name) {
    const std::string line = LineOf(name);
    return Base64Decode(line.substr(line.find(' ') + 1)).value();
  };
  const std::string ed = blob_of("openssh-plain-ed25519");
  const std::string ec = blob_of("openssh-plain-ecdsa256");
  const std::string rsa = blob_of("openssh-plain-rsa");
  // The untouched blobs must pass first, so each refusal below comes from its one changed field.
  ASSERT_TRUE(PublicKey::FromBlob(ed));
  ASSERT_TRUE(PublicKey::FromBlob(ec));
  ASSERT_TRUE(PublicKey::FromBlob(rsa));

  // Keeps every field after the type string and puts `type` in front, giving a blob whose body
  // belongs to another key type.
  auto with_type = [](const std::string& blob, const std::string& type) {
    Reader r(blob);
    (void)r.String();
    Writer w;
    w.String(type).Raw(r.rest());
    return w.Take();
  };
  std::string ec_off_curve = ec;
  ec_off_curve[ec_off_curve.size() - 1] ^= 1;  // last byte of y
  std::string ec_compressed = ec;
  // For nistp256 the point is the last field, 65 bytes of format byte, x and y, so this index is
  // its format byte; 0x02 marks a compressed point.
  ec_compressed[ec.size() - 65] = 0x02;  // the point's format byte
  Writer zero_exp;
  // An ssh-rsa blob holds the exponent before the modulus, and an empty mpint is zero.
  zero_exp.String("ssh-rsa").MPInt("").MPInt("\x01\x02"s);
  Writer short_ed;
  // An ed25519 public key is 32 bytes, so 31 is one short.
  short_ed.String("ssh-ed25519").String(std::string(31, 'k'));

  static const struct {
    const char* what;
    std::string blob;
  } kCases[] = {
      {"empty", ""},
      {"unknown type", with_type(ed, "ssh-foo")},
      {"ed25519 key of 31 bytes", short_ed.data()},
      {"trailing byte", ed + "x"},
      {"truncated", ed.substr(0, ed.size() - 1)},
      {"curve name of another type", with_type(ec, "ecdsa-sha2-nistp384")},
      {"point off the curve", ec_off_curve},
      {"compressed point", ec_compressed},
      {"rsa exponent zero", zero_exp.data()},
      {"rsa fields of an ed25519 type", with_type(rsa, "ssh-ed25519")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(PublicKey::FromBlob(c.blob));
  }
}

}  // namespace
}  // namespace olvek::sshkey
