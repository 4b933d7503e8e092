/*
 * Tests reading certificates in four ways. ParseCertificateText is run on certificates ssh-keygen
 * signs from fixture keys. ParseCertificateBlob is run on blobs with one field replaced, and the
 * search for the certificate line is run inside larger texts. The key-type table is checked
 * against the certificate types. BlobOf and FieldsOf take a key line apart, SecurityKeyLine builds
 * a security-key line from a plain one, and SignWithSshKeygen returns the certificate ssh-keygen
 * writes into a temporary directory. Cases in one test share a TempDir, so each signing overwrites
 * the files of the one before.
 */
#include "sshkey/cert_read.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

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
using olvek::testing::WriteText;

using olvek::testing::Fixture;

// The blob of a line "type base64 [comment]".
std::string BlobOf(const std::string& line) {
  const size_t start = line.find(' ') + 1;
  // The base64 runs from the first blank to the next blank or line end; with neither,
  // find_first_of gives npos and substr takes the rest of the line.
  auto blob = Base64Decode(line.substr(start, line.find_first_of(" \n", start) - start));
  // Undecodable base64 gives an empty blob, so later comparisons fail rather than the helper
  // stopping the test.
  return blob ? *blob : "";
}

// The fields of a plain public-key blob after its type string.
std::string FieldsOf(const std::string& blob) {
  Reader r(blob);
  (void)r.String();
  // Everything after the type string, still in wire form, so it can be placed under another type
  // word.
  return std::string(r.rest());
}

// A security key's public line, made from a plain key of the matching kind:
// the same fields, then the application string.
std::string SecurityKeyLine(const std::string& sk_type, const std::string& plain_line) {
  Writer w;
  // A security-key blob is the plain key's fields under the sk type word, followed by the
  // application string, here "ssh:".
  w.String(sk_type).Raw(FieldsOf(BlobOf(plain_line))).String("ssh:");
  return sk_type + " " + Base64Encode(w.data());
}

// Sign the public key `line` with the fixture CA `ca` using ssh-keygen's
// `options`; the certificate file's text.
std::string SignWithSshKeygen(const TempDir& tmp, const std::string& line, const std::string& ca,
                              const std::string& options) {
  const std::string pub = tmp / "user.pub";
  WriteText(pub, line + "\n");
  // No TZ is set; the cases end their -V times with Z to mark them as UTC.
  auto r = RunCmd("ssh-keygen -q -s " + ShellQuote(Fixture(ca).path) + " " + options + " " +
                  ShellQuote(pub));
  EXPECT_EQ(r.status, 0) << r.out;
  return ReadText(tmp / "user-cert.pub");
}

// Stands for an empty list of critical options or extensions, as in a host certificate or one
// signed without -O.
const std::vector<std::string> kNone;
// k2031 - k2030 is 31536000 seconds, 365 days, and kDay is one day in seconds.
constexpr uint64_t k2030 = 1893456000, k2031 = 1924992000, kDay = 86400;

TEST(ParseCertificateText, ReadsWhatSshKeygenSigned) {
  TempDir tmp;
  const std::string ed = Fixture("openssh-plain-ed25519").line;
  const std::string ec256 = Fixture("openssh-plain-ecdsa256").line;
  const struct {
    const char* what;
    std::string line;  // the certified key
    const char* ca;
    std::string options;
    // The certificate's own type word, which the parser keeps as a string.
    const char* cert_type;
    uint32_t type;
    std::string key_id;
    std::vector<std::string> principals;
    // "-V always:forever" gives 0 and UINT64_MAX, and "-z 18446744073709551615" is UINT64_MAX
    // itself, so the full 64-bit range must survive parsing.
    uint64_t serial, valid_after, valid_before;
    // In the options case "-O clear" drops the default user extensions, leaving permit-pty as the
    // one extension, while force-command and source-address land among the critical options.
    std::vector<std::string> critical, extensions;
  } cases[] = {
      {"ed25519 by ed25519",
       ed,
       "openssh-plain-ed25519",
       "-I id-1 -n alice,bob -z 42 -V 20300101000000Z:20310101000000Z",
       "ssh-ed25519-cert-v01@openssh.com",
       kUserCert,
       "id-1",
       {"alice", "bob"},
       42,
       k2030,
       k2031,
       kNone,
       kDefaultUserExtensions},
      {"rsa by ecdsa, options",
       Fixture("openssh-plain-rsa").line,
       "openssh-plain-ecdsa256",
       "-I 'with blank' -n u -O clear -O permit-pty -O force-command=/bin/true "
       "-O source-address=10.0.0.0/8 -V 20300101000000Z:20310101000000Z",
       "ssh-rsa-cert-v01@openssh.com",
       kUserCert,
       "with blank",
       {"u"},
       0,
       k2030,
       k2031,
       {"force-command", "source-address"},
       {"permit-pty"}},
      {"ecdsa384 host by rsa",
       Fixture("openssh-plain-ecdsa384").line,
       "openssh-plain-rsa",
       "-h -I host -n host.example -z 18446744073709551615 -V 20300101000000Z:20310101000000Z",
       "ecdsa-sha2-nistp384-cert-v01@openssh.com",
       kHostCert,
       "host",
       {"host.example"},
       UINT64_MAX,
       k2030,
       k2031,
       kNone,
       kNone},
      {"ecdsa521 forever",
       Fixture("openssh-plain-ecdsa521").line,
       "openssh-plain-ed25519",
       "-I f -V always:forever",
       "ecdsa-sha2-nistp521-cert-v01@openssh.com",
       kUserCert,
       "f",
       {},
       0,
       0,
       UINT64_MAX,
       kNone,
       kDefaultUserExtensions},
      {"ecdsa256",
       ec256,
       "openssh-plain-ecdsa521",
       "-I e -n u -V 20300101000000Z:20310101000000Z",
       "ecdsa-sha2-nistp256-cert-v01@openssh.com",
       kUserCert,
       "e",
       {"u"},
       0,
       k2030,
       k2031,
       kNone,
       kDefaultUserExtensions},
      {"dsa",
       Fixture("openssh-plain-dsa").line,
       "openssh-plain-ed25519",
       "-I d -n u -V 20300101000000Z:20310101000000Z",
       "ssh-dss-cert-v01@openssh.com",
       kUserCert,
       "d",
       {"u"},
       0,
       k2030,
       k2031,
       kNone,
       kDefaultUserExtensions},
      // One of each certified key type by a CA of another type, one day long.
      {"ed25519 by ed25519, one principal",
       ed,
       "openssh-plain-ed25519",
       "-I me@host -n ubuntu -z 42 -V 20300101000000Z:20300102000000Z",
       "ssh-ed25519-cert-v01@openssh.com",
       kUserCert,
       "me@host",
       {"ubuntu"},
       42,
       k2030,
       k2030 + kDay,
       kNone,
       kDefaultUserExtensions},
      {"rsa by ecdsa384, three principals",
       Fixture("openssh-plain-rsa").line,
       "openssh-plain-ecdsa384",
       "-I rsa -n a,b,c -z 1 -V 20300101000000Z:20300102000000Z",
       "ssh-rsa-cert-v01@openssh.com",
       kUserCert,
       "rsa",
       {"a", "b", "c"},
       1,
       k2030,
       k2030 + kDay,
       kNone,
       kDefaultUserExtensions},
      {"ecdsa256 by rsa",
       ec256,
       "openssh-plain-rsa",
       "-I ec -n ubuntu -z 7 -V 20300101000000Z:20300102000000Z",
       "ecdsa-sha2-nistp256-cert-v01@openssh.com",
       kUserCert,
       "ec",
       {"ubuntu"},
       7,
       k2030,
       k2030 + kDay,
       kNone,
       kDefaultUserExtensions},
      {"ecdsa384 user by ed25519",
       Fixture("openssh-plain-ecdsa384").line,
       "openssh-plain-ed25519",
       "-I ec384 -n x -z 8 -V 20300101000000Z:20300102000000Z",
       "ecdsa-sha2-nistp384-cert-v01@openssh.com",
       kUserCert,
       "ec384",
       {"x"},
       8,
       k2030,
       k2030 + kDay,
       kNone,
       kDefaultUserExtensions},
      {"ecdsa521 by ecdsa256",
       Fixture("openssh-plain-ecdsa521").line,
       "openssh-plain-ecdsa256",
       "-I ec521 -n y -z 9 -V 20300101000000Z:20300102000000Z",
       "ecdsa-sha2-nistp521-cert-v01@openssh.com",
       kUserCert,
       "ec521",
       {"y"},
       9,
       k2030,
       k2030 + kDay,
       kNone,
       kDefaultUserExtensions},
      {"dsa by ed25519, a serial",
       Fixture("openssh-plain-dsa").line,
       "openssh-plain-ed25519",
       "-I dsa -n z -z 10 -V 20300101000000Z:20300102000000Z",
       "ssh-dss-cert-v01@openssh.com",
       kUserCert,
       "dsa",
       {"z"},
       10,
       k2030,
       k2030 + kDay,
       kNone,
       kDefaultUserExtensions},
      {"ed25519 host",
       ed,
       "openssh-plain-ed25519",
       "-h -I host -n h.example -z 11 -V 20300101000000Z:20300102000000Z",
       "ssh-ed25519-cert-v01@openssh.com",
       kHostCert,
       "host",
       {"h.example"},
       11,
       k2030,
       k2030 + kDay,
       kNone,
       kNone},
      {"no principals",
       ed,
       "openssh-plain-ed25519",
       "-I nobody -z 12 -V 20300101000000Z:20300102000000Z",
       "ssh-ed25519-cert-v01@openssh.com",
       kUserCert,
       "nobody",
       {},
       12,
       k2030,
       k2030 + kDay,
       kNone,
       kDefaultUserExtensions},
      {"security key, ed25519",
       SecurityKeyLine("sk-ssh-ed25519@openssh.com", ed),
       "openssh-plain-ed25519",
       "-I sk -n u -V 20300101000000Z:20310101000000Z",
       "sk-ssh-ed25519-cert-v01@openssh.com",
       kUserCert,
       "sk",
       {"u"},
       0,
       k2030,
       k2031,
       kNone,
       kDefaultUserExtensions},
      {"security key, ecdsa",
       SecurityKeyLine("sk-ecdsa-sha2-nistp256@openssh.com", ec256),
       "openssh-plain-ed25519",
       "-I sk -n u -V 20300101000000Z:20310101000000Z",
       "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com",
       kUserCert,
       "sk",
       {"u"},
       0,
       k2030,
       k2031,
       kNone,
       kDefaultUserExtensions},
  };
  // Every case signs into the same directory, overwriting user.pub and user-cert.pub from the case
  // before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = SignWithSshKeygen(tmp, c.line, c.ca, c.options);
    auto cert = ParseCertificateText(text);
    ASSERT_TRUE(cert) << cert.error().text() << "\n" << text;
    EXPECT_EQ(cert->cert_type, c.cert_type);
    // key_type is the certified key's own type word, the first word of its line, separate from the
    // certificate type.
    EXPECT_EQ(cert->key_type, c.line.substr(0, c.line.find(' ')));
    EXPECT_EQ(cert->key, BlobOf(c.line));
    EXPECT_EQ(cert->type, c.type);
    EXPECT_EQ(cert->key_id, c.key_id);
    EXPECT_EQ(cert->principals, c.principals);
    EXPECT_EQ(cert->serial, c.serial);
    EXPECT_EQ(cert->valid_after, c.valid_after);
    EXPECT_EQ(cert->valid_before, c.valid_before);
    EXPECT_EQ(cert->critical_options, c.critical);
    EXPECT_EQ(cert->extensions, c.extensions);
    EXPECT_EQ(cert->signature_key, BlobOf(Fixture(c.ca).line));
    // The CA blob's fingerprint must equal the fixture's, tying the stored signature key to the CA
    // that signed.
    EXPECT_EQ(BlobFingerprint(cert->signature_key), Fixture(c.ca).fingerprint);
  }
}

// The top-level fields of a certificate blob, in order.
enum Field {
  // Each value indexes `fields` in the test below, so this order must match kShape letter for
  // letter.
  kType,
  kNonce,
  kKey,
  kSerial,
  kCertType,
  kKeyId,
  kPrincipals,
  kValidAfter,
  kValidBefore,
  kCritical,
  kExtensions,
  kReserved,
  kSignatureKey,
  kSignature
};

// `s` as an SSH string.
std::string Str(std::string_view s) { return Writer().String(s).Take(); }

TEST(ParseCertificateBlob, EachBadFieldIsRefusedForItsOwnReason) {
  TempDir tmp;
  const std::string text =
      SignWithSshKeygen(tmp, Fixture("openssh-plain-ed25519").line, "openssh-plain-ed25519",
                        "-I id -n u -O force-command=x");
  // Only the first line is used, and BlobOf drops the comment ssh-keygen adds after the base64.
  const std::string good = BlobOf(text.substr(0, text.find('\n')));
  ASSERT_FALSE(good.empty()) << text;
  // Cut the good blob into its fields.
  std::vector<std::string> fields;
  {
    Reader r(good);
    // The shape fits an ed25519 certificate, whose key is one string, with fourteen letters, one
    // per Field value.
    constexpr char kShape[] = "sssQLssQQsssss";  // s: string, Q: u64, L: u32
    for (const char* k = kShape; *k; ++k) {
      const size_t before = r.left();
      bool ok = *k == 'Q'   ? r.U64().has_value()
                : *k == 'L' ? r.U32().has_value()
                            : r.String().has_value();
      ASSERT_TRUE(ok) << "field " << (k - kShape);
      // `before` is the byte count left at the field's start, so good.size() - before is its
      // offset and before - r.left() its length. With 100 bytes, a field starting with 90 left and
      // ending with 50 left is good.substr(10, 40).
      fields.push_back(good.substr(good.size() - before, before - r.left()));
    }
    // The fields must use up the whole blob, so joining them gives `good` back byte for byte.
    ASSERT_TRUE(r.empty());
  }
  ASSERT_TRUE(ParseCertificateBlob(good)) << text;
  // Joins the fields with one replaced, so the only fault left in the blob lies in that field.
  auto with = [&](size_t field, std::string value) {
    auto f = fields;
    f[field] = std::move(value);
    std::string out;
    for (const auto& x : f) out += x;
    return out;
  };
  // Principals are a string of strings, so Str(Str(...)) holds one principal. In the cut-short
  // case the outer string holds a length word of 5 and one byte after it, hence "string of 5
  // bytes, 1 left". A critical option needs a name string and a data string, so a name alone
  // leaves no bytes for the data's length word.
  const struct {
    const char* what;
    std::string blob, text;
  } cases[] = {
      {"cut one byte short", good.substr(0, good.size() - 1),
       "certificate: bad signature: truncated data: string of 83 bytes, 82 left"},
      {"one byte too many", good + "x", "certificate: 1 trailing bytes"},
      {"unknown certificate key type", with(kType, Str("ssh-foo-cert-v01@openssh.com")),
       "certificate: unknown type \"ssh-foo-cert-v01@openssh.com\""},
      {"a plain key's type", with(kType, Str("ssh-ed25519")),
       "certificate: unknown type \"ssh-ed25519\""},
      {"key too short", with(kKey, Str(std::string(31, 'k'))),
       "certificate: bad key: invalid ed25519 public key length"},
      {"neither user nor host", with(kCertType, Writer().U32(3).Take()),
       "certificate: unknown certificate type 3"},
      {"NUL in a principal", with(kPrincipals, Str(Str(std::string("a\0b", 3)))),
       "certificate: bad principals: string holds a NUL byte"},
      {"principals cut short", with(kPrincipals, Str(std::string("\0\0\0\x05u", 5))),
       "certificate: bad principals: truncated data: string of 5 bytes, 1 left"},
      {"critical option without data", with(kCritical, Str(Str("force-command"))),
       "certificate: bad critical options: truncated data: need 4 bytes, have 0"},
      {"empty signature key", with(kSignatureKey, Str("")),
       "certificate: bad signature key: empty"},
      {"empty signature", with(kSignature, Str("")), "certificate: bad signature: empty"},
      {"empty", "", "certificate: bad type: truncated data: need 4 bytes, have 0"},
  };
  // Each error names the failing field as a prefix, such as "bad principals:", followed by the
  // reader's own text. Cutting one byte leaves 82 of the signature's 83.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cert = ParseCertificateBlob(c.blob);
    ASSERT_FALSE(cert);
    EXPECT_EQ(cert.error().text(), c.text);
  }
}

TEST(ParseCertificateText, FindsTheCertificateLineAsSshDoes) {
  TempDir tmp;
  const std::string text = SignWithSshKeygen(tmp, Fixture("openssh-plain-ed25519").line,
                                             "openssh-plain-rsa", "-I lines -n u");
  const std::string line = text.substr(0, text.find('\n'));  // ssh-keygen adds a comment
  const std::string type = line.substr(0, line.find(' '));
  // The base64 is the text between the type word and the next blank.
  const std::string base64 =
      line.substr(type.size() + 1, line.find(' ', type.size() + 1) - type.size() - 1);
  const std::string plain = Fixture("openssh-plain-ed25519").line;
  const std::string blob = Base64Decode(base64).value();
  // Dropping the last 200 bytes keeps the base64 decodable but makes the blob run out of data
  // while being read.
  const std::string cut = blob.substr(0, blob.size() - 200);
  const struct {
    const char* what;
    std::string text;
    bool found;
  } cases[] = {
      {"as written", text, true},
      {"with a comment", line + " user@host trailing words\n", true},
      {"comments, blank lines, CRLF, blanks around", "# mine\r\n\r\n  \t" + line + "  \r\n", true},
      {"a plain key line first", plain + "\n" + line + "\n", true},
      {"an undecodable line first", type + " !!!\n" + line + "\n", true},
      {"tab between type and blob", type + "\t" + base64, true},
      {"type word that is not the blob's", "ssh-rsa-cert-v01@openssh.com " + base64 + "\n", false},
      {"only a plain key", plain + "\n", false},
      {"only the blob", base64 + "\n", false},
      {"commented out", "#" + line + "\n", false},
      {"empty", "", false},
      {"the type word alone", type, false},
      {"bad base64", type + " " + base64.substr(1), false},
      {"a blob cut short", type + " " + Base64Encode(cut), false},
      {"an unknown certificate type",
       "ssh-foo-cert-v01@openssh.com " +
           Base64Encode(Writer().String("ssh-foo-cert-v01@openssh.com").data()),
       false},
      {"a key blob under a certificate word", type + " " + plain.substr(plain.find(' ') + 1),
       false},
  };
  // Every failure here reports the single text "no certificate found", from an empty text to a bad
  // blob. A line that fails to parse is passed over and the search goes on, as the cases with a
  // plain or undecodable line first show.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cert = ParseCertificateText(c.text);
    if (!c.found) {
      ASSERT_FALSE(cert);
      EXPECT_EQ(cert.error().text(), "no certificate found");
      continue;
    }
    ASSERT_TRUE(cert) << cert.error().text();
    // The key id and the RSA CA's blob show the certificate found is the ssh-keygen one and not
    // another line.
    EXPECT_EQ(cert->key_id, "lines");
    EXPECT_EQ(cert->signature_key, BlobOf(Fixture("openssh-plain-rsa").line));
  }
}

// The certificate type of each row of the key-type table is the one
// ssh-keygen writes for a key of that type, and reads back as a certificate
// for exactly that key type; no two rows share one.  A new row without a
// fixture key fails here.
TEST(KeyTypeTable, AgreesWithTheCertificateTypes) {
  TempDir tmp;
  for (const KeyType& kt : KeyTypes()) {
    SCOPED_TRACE(kt.name);
    // Pointer equality means the lookup by certificate name lands on this very row, so no earlier
    // row shares its certificate name.
    EXPECT_EQ(FindKeyTypeByCert(kt.cert_name), &kt);
    const testing::KeyCase* fixture = nullptr;
    // Only plain fixtures count, and the type word must be followed by a blank so a type name is
    // not matched as the prefix of a longer one. When several fixtures match, the last one is
    // used.
    for (const auto& c : KeyCases())
      if (c.name.starts_with("openssh-plain-") && c.line.starts_with(std::string(kt.name) + " "))
        fixture = &c;
    ASSERT_NE(fixture, nullptr) << "no fixture key of this type";
    // The CA is always the ed25519 fixture, so only the certified key's type varies from row to
    // row.
    const std::string text =
        SignWithSshKeygen(tmp, fixture->line, "openssh-plain-ed25519", "-I t -n u");
    auto cert = ParseCertificateText(text);
    ASSERT_TRUE(cert) << cert.error().text();
    EXPECT_EQ(cert->cert_type, kt.cert_name);
    EXPECT_EQ(cert->key_type, kt.name);
    EXPECT_EQ(cert->key, BlobOf(fixture->line));
    auto key = PublicKey::FromBlob(cert->key);
    ASSERT_TRUE(key) << key.error().text();
    // The certified key read back from the certificate must map again to this row's certificate
    // name.
    EXPECT_EQ(CertTypeFor(*key), kt.cert_name);
  }
}

}  // namespace
}  // namespace olvek::sshkey
