// libFuzzer harness: a certificate blob, and the text of a "-cert.pub" file,
// read back.  No crash; what a certificate says never holds more than the
// bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sshkey/cert_read.h"

namespace {

void CheckFits(const olvek::sshkey::Certificate& cert, size_t size) {
  size_t held = cert.key.size() + cert.key_id.size() + cert.signature_key.size();
  for (const auto& list : {&cert.principals, &cert.critical_options, &cert.extensions})
    for (const auto& s : *list) held += s.size();
  if (cert.signature_key.empty() || held > size) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto cert = olvek::sshkey::ParseCertificateBlob(bytes)) {
    CheckFits(*cert, size);
    (void)olvek::sshkey::BlobFingerprint(cert->signature_key);
  }
  // The key is rebuilt with its type name, never longer than the
  // certificate type that the blob holds; base64 text is longer still.
  if (auto cert = olvek::sshkey::ParseCertificateText(bytes)) CheckFits(*cert, size);
  return 0;
}
