// libFuzzer harness: the private-key readers under the armour and the
// base64, so that mutations reach the fields instead of dying in the
// decoder.  The first byte picks the form and the rest is its body:
//   0  the decoded OpenSSH container, read without a passphrase
//   1  the same, read with the passphrase "x" (one bcrypt round at most:
//      the KDF is slow under the sanitizers)
//   2  PKCS #1 DER   3  SEC 1 DER   4  OpenSSL DSA DER   5  PKCS #8 DER
// Whatever the input, no crash.  A key that parses signs (keys up to 4096
// bits: bigger ones are legitimate but slow), and encodes to an OpenSSH
// container that reads back as the same key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <openssl/err.h>

#include "sshkey/openssh_key.h"
#include "sshkey/pem_key.h"
#include "sshkey/private_key.h"

namespace {

namespace sshkey = olvek::sshkey;

constexpr std::string_view kDERForms[] = {"RSA PRIVATE KEY", "EC PRIVATE KEY", "DSA PRIVATE KEY",
                                          "PRIVATE KEY"};
constexpr uint32_t kMaxRounds = 1;
constexpr int kMaxSigningBits = 4096;

void Check(const olvek::Result<sshkey::PrivateKey>& key) {
  if (!key) return;
  if (EVP_PKEY_get_bits(key->pkey()) <= kMaxSigningBits) (void)key->Sign("fuzz");
  auto again = sshkey::MarshalOpenSSH(*key);
  if (!again) return;  // a form the writer does not cover
  auto back = sshkey::ParsePrivateKey(again->str());
  if (!back || !(back->public_key() == key->public_key())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t form = data[0] % (2 + std::size(kDERForms));
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (form == 0) {
    Check(sshkey::detail::ParseOpenSSHContainer(body, std::nullopt, kMaxRounds));
  } else if (form == 1) {
    Check(sshkey::detail::ParseOpenSSHContainer(body, std::string_view("x"), kMaxRounds));
  } else {
    Check(sshkey::detail::ParseDER(kDERForms[form - 2], body));
  }
  ERR_clear_error();
  return 0;
}
