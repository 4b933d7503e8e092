#include "sshkey/bcrypt_pbkdf.h"

#include <gtest/gtest.h>

#include <vector>

#include "sshkey/keytools.h"
#include "sshkey/wire.h"

namespace olvek::sshkey {
namespace {

using namespace std::string_literals;
using olvek::testing::RunCmd;
using olvek::testing::ShellQuote;

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Every case against an independent implementation: the kdf of
// python3-bcrypt (OpenBSD's code).
TEST(BcryptPBKDF, AgreesWithPythonBcrypt) {
  if (RunCmd("/usr/bin/python3 -c 'import bcrypt'").status != 0)
    OLVEK_SKIP_OR_FAIL_MISSING("python3-bcrypt");
  static const struct {
    std::string pass, salt;
    uint32_t rounds;
    size_t len;
  } kCases[] = {
      {"password", "salt", 4, 32},
      {"password", "salt", 1, 48},                    // one round; two output blocks interleaved
      {"p", "\x01", 2, 16},                           // one-byte passphrase and salt
      {"correct horse", "0123456789abcdef", 16, 48},  // what a default ssh-keygen key uses
      {std::string(100, 'p'), std::string(40, 's'), 3, 64},
      {"password", "salt", 2, 65},              // three blocks: a pair and a single
      {"\xff\x00\x80 binary"s, "salt", 2, 33},  // an odd length: the last block is short
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pass + " / " + std::to_string(c.rounds) + " / " + std::to_string(c.len));
    std::vector<uint8_t> out(c.len);
    ASSERT_TRUE(BcryptPBKDF(c.pass, c.salt, c.rounds, out));
    const std::string script =
        "import base64,bcrypt,sys; print(bcrypt.kdf(base64.b64decode(sys.argv[1]), "
        "base64.b64decode(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), True).hex())";
    auto r = RunCmd("/usr/bin/python3 -c " + ShellQuote(script) + " " +
                    ShellQuote(Base64Encode(c.pass)) + " " + ShellQuote(Base64Encode(c.salt)) +
                    " " + std::to_string(c.len) + " " + std::to_string(c.rounds));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Hex(out) + "\n", r.out);
  }
}

TEST(BcryptPBKDF, RefusesArgumentsOutOfRange) {
  std::vector<uint8_t> out(32), none, huge(1025);
  EXPECT_FALSE(BcryptPBKDF("p", "salt", 0, out));
  EXPECT_FALSE(BcryptPBKDF("p", "", 1, out));
  EXPECT_FALSE(BcryptPBKDF("p", "salt", 1, none));
  EXPECT_FALSE(BcryptPBKDF("p", "salt", 1, huge));
}

}  // namespace
}  // namespace olvek::sshkey
