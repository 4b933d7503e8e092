/*
 * Builds and signs OpenSSH certificates. SignCertificate writes the fields in order: the type
 * word, a random nonce, the certified key's own fields, serial, type, key id, packed principals,
 * validity, empty critical options, extensions, an empty reserved field and the CA key. It then
 * has the Signer sign exactly those bytes and appends the signature. KeySigner adapts an in-memory
 * private key to a Signer.
 */
#include "sshkey/cert.h"

#include <array>

#include <openssl/rand.h>

#include "sshkey/wire.h"

namespace olvek::sshkey {

std::string_view CertTypeFor(const PublicKey& key) { return key.key_type().cert_name; }

Result<uint64_t> RandomU64() {
  std::array<unsigned char, 8> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
    return Fail("reading the secure random source failed");
  uint64_t v = 0;
  // The bytes are combined big-endian: {1,0,0,0,0,0,0,0} gives 1 << 56.
  for (unsigned char c : b) v = v << 8 | c;
  return v;
}

Signer KeySigner(const PrivateKey& key) {
  return {key.public_key(), [key](std::string_view data) { return key.Sign(data); }};
}

Result<std::string> SignCertificate(const CertFields& f, const Signer& ca) {
  if (!f.key.valid()) return Fail("no key to certify");
  if (!ca.public_key.valid() || !ca.sign) return Fail("no CA key to sign with");
  std::array<unsigned char, 32> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
    return Fail("reading the secure random source failed");

  // The certified key's fields are those of its blob after the type string.
  Reader kr(f.key.blob());
  (void)kr.String();

  // The principals are concatenated strings, written below as one string.
  Writer principals;
  for (const auto& p : f.principals) principals.String(p);
  Writer extensions;
  // Each extension is a name followed by an empty data string.
  for (const auto& e : f.extensions) extensions.String(e).String("");

  Writer w;
  w.String(CertTypeFor(f.key))
      .String(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()))
      .Raw(kr.rest())
      .U64(f.serial)
      .U32(f.type)
      .String(f.key_id)
      .String(principals.data())
      .U64(f.valid_after)
      .U64(f.valid_before)
      .String("")  // critical options
      .String(extensions.data())
      .String("")  // reserved
      .String(ca.public_key.blob());
  // The signature covers every byte written so far and is appended last.
  OLVEK_ASSIGN_OR_RETURN(std::string sig, ca.sign(w.data()));
  w.String(sig);
  return w.Take();
}

}  // namespace olvek::sshkey
