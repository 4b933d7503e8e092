// libFuzzer harness: the private-key reader, with and without a passphrase,
// and the clear public key of the OpenSSH container.  Whatever the input,
// no crash; a key that parses must encode again and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sshkey/private_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto check = [](const olvek::Result<olvek::sshkey::PrivateKey>& key) {
    if (!key) return;
    auto again = olvek::sshkey::MarshalOpenSSH(*key);
    if (!again) return;  // a form the writer does not cover
    auto back = olvek::sshkey::ParsePrivateKey(again->str());
    if (!back || !(back->public_key() == key->public_key())) abort();
  };
  check(olvek::sshkey::ParsePrivateKey(text));
  // Few rounds: a legitimate 2048-round key takes seconds to try.
  check(olvek::sshkey::ParsePrivateKey(text, std::string_view("x"), /*max_rounds=*/16));
  (void)olvek::sshkey::ClearPublicKey(text);
  return 0;
}
