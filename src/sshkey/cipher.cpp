#include "sshkey/cipher.h"

#include <array>
#include <cstring>

#include <openssl/crypto.h>

#include "sshkey/ossl.h"

namespace olvek::sshkey::detail {

namespace {

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* Bytes(SecretBytes& s) { return reinterpret_cast<unsigned char*>(s.data()); }

std::unexpected<Error> WrongPassphrase() { return Fail("incorrect passphrase", ErrKind::kWrongPassphrase); }
std::unexpected<Error> DecryptFailed() { return Fail("decrypting the private key failed"); }

// CBC, CTR and GCM through libcrypto.  GCM takes its 12-byte IV from the
// key material, authenticates no additional data, and has its tag checked
// when the decryption ends.
Status EvpDecrypt(const Cipher& c, std::string_view key_iv, std::string_view in, std::string_view tag,
                  SecretBytes& out) {
  const EVP_CIPHER* evp = c.evp();
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!evp || !ctx || EVP_CIPHER_get_key_length(evp) != static_cast<int>(c.key_len) ||
      EVP_DecryptInit_ex(ctx.get(), evp, nullptr, nullptr, nullptr) != 1)
    return DecryptFailed();
  if (c.tag_len > 0 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(c.iv_len), nullptr) != 1)
    return DecryptFailed();
  if (EVP_CIPHER_CTX_get_iv_length(ctx.get()) != static_cast<int>(c.iv_len) ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key_iv), Bytes(key_iv) + c.key_len) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    return DecryptFailed();
  out.resize(in.size());
  int n1 = 0;
  if (EVP_DecryptUpdate(ctx.get(), Bytes(out), &n1, Bytes(in), static_cast<int>(in.size())) != 1)
    return DecryptFailed();
  if (c.tag_len > 0) {
    std::array<unsigned char, 16> t{};
    if (tag.size() != c.tag_len || tag.size() > t.size()) return DecryptFailed();
    std::memcpy(t.data(), tag.data(), tag.size());
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()), t.data()) != 1)
      return DecryptFailed();
  }
  int n2 = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), Bytes(out) + n1, &n2) != 1)
    return c.tag_len > 0 ? WrongPassphrase() : DecryptFailed();
  if (static_cast<size_t>(n1) + static_cast<size_t>(n2) != out.size()) return DecryptFailed();
  return {};
}

constexpr std::array<Cipher, 3> kCiphers = {{
    {"none", 8, 0, 0, 0, nullptr, nullptr},
    {"aes256-ctr", 16, 32, 16, 0, EVP_aes_256_ctr, EvpDecrypt},
    {"aes256-cbc", 16, 32, 16, 0, EVP_aes_256_cbc, EvpDecrypt},
}};

}  // namespace

const Cipher* FindCipher(std::string_view name) {
  for (const Cipher& c : kCiphers)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace olvek::sshkey::detail
