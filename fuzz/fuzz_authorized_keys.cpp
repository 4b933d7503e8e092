// libFuzzer harness: authorized_keys text and public key blobs.  No crash;
// a key that parses gives a line that parses back to the same key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sshkey/authorized_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto ak = olvek::sshkey::ParseAuthorizedKeys(text)) {
    auto back = olvek::sshkey::ParseAuthorizedKeys(ak->key.AuthorizedLine());
    if (!back || !(back->key == ak->key) || !back->comment.empty()) abort();
    (void)ak->key.Fingerprint();
  }
  if (auto key = olvek::sshkey::PublicKey::FromBlob(text)) {
    if (key->blob() != text) abort();
  }
  return 0;
}
