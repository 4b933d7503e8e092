#include "sshkey/cipher.h"

#include <array>
#include <cstring>

#include <openssl/crypto.h>

#include "sshkey/ossl.h"

namespace olvek::sshkey::detail {

namespace {

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* Bytes(SecretBytes& s) { return reinterpret_cast<unsigned char*>(s.data()); }

std::unexpected<Error> WrongPassphrase() {
  return Fail("incorrect passphrase", ErrKind::kWrongPassphrase);
}
std::unexpected<Error> DecryptFailed() { return Fail("decrypting the private key failed"); }

// CBC, CTR and GCM through libcrypto.  GCM takes its 12-byte IV from the
// key material, authenticates no additional data, and has its tag checked
// when the decryption ends.
Status EvpDecrypt(const Cipher& c, std::string_view key_iv, std::string_view in,
                  std::string_view tag, SecretBytes& out) {
  const EVP_CIPHER* evp = c.evp();
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!evp || !ctx || EVP_CIPHER_get_key_length(evp) != static_cast<int>(c.key_len) ||
      EVP_DecryptInit_ex(ctx.get(), evp, nullptr, nullptr, nullptr) != 1)
    return DecryptFailed();
  if (c.tag_len > 0 && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN,
                                           static_cast<int>(c.iv_len), nullptr) != 1)
    return DecryptFailed();
  if (EVP_CIPHER_CTX_get_iv_length(ctx.get()) != static_cast<int>(c.iv_len) ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key_iv), Bytes(key_iv) + c.key_len) !=
          1 ||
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
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()),
                            t.data()) != 1)
      return DecryptFailed();
  }
  int n2 = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), Bytes(out) + n1, &n2) != 1)
    return c.tag_len > 0 ? WrongPassphrase() : DecryptFailed();
  if (static_cast<size_t>(n1) + static_cast<size_t>(n2) != out.size()) return DecryptFailed();
  return {};
}

// The original ChaCha20 (64-bit block counter, 64-bit nonce) of `in` under
// `key`, from block `counter`, nonce 0.  libcrypto's ChaCha20 takes a
// 32-bit little-endian counter and a 96-bit nonce; the original's counter
// is the low word and the first nonce word, which stay small here.
Status Chacha20(const unsigned char* key, uint8_t counter, std::string_view in,
                unsigned char* out) {
  std::array<unsigned char, 16> iv{};
  iv[0] = counter;
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, key, iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &n, Bytes(in), static_cast<int>(in.size())) != 1 ||
      static_cast<size_t>(n) != in.size())
    return DecryptFailed();
  return {};
}

// chacha20-poly1305@openssh.com (OpenSSH's PROTOCOL.chacha20poly1305) for
// one message with sequence number 0 and no length field: the first 32
// bytes of key material are the main key; the Poly1305 key is the
// keystream of block 0; the payload is encrypted from block 1; the tag
// covers the encrypted payload.  The other 32 bytes, the key of the packet
// length, have no use here.
Status ChachaPolyDecrypt(const Cipher& c, std::string_view key_iv, std::string_view in,
                         std::string_view tag, SecretBytes& out) {
  constexpr size_t kKeyBytes = 32, kTagBytes = 16;
  if (key_iv.size() != c.key_len || c.key_len < kKeyBytes || tag.size() != kTagBytes)
    return DecryptFailed();
  static constexpr std::array<char, kKeyBytes> kZeros{};
  const unsigned char* key = Bytes(key_iv);
  SecretBytes poly_key(kKeyBytes);
  OLVEK_TRY(Chacha20(key, 0, std::string_view(kZeros.data(), kZeros.size()), Bytes(poly_key)));

  MacPtr mac(EVP_MAC_fetch(nullptr, "POLY1305", nullptr));
  MacCtxPtr mctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
  std::array<unsigned char, kTagBytes> want{};
  size_t len = 0;
  if (!mctx || EVP_MAC_init(mctx.get(), Bytes(poly_key), poly_key.size(), nullptr) != 1 ||
      EVP_MAC_update(mctx.get(), Bytes(in), in.size()) != 1 ||
      EVP_MAC_final(mctx.get(), want.data(), &len, want.size()) != 1 || len != want.size())
    return DecryptFailed();
  if (CRYPTO_memcmp(want.data(), tag.data(), want.size()) != 0) return WrongPassphrase();

  out.resize(in.size());
  return Chacha20(key, 1, in, Bytes(out));
}

constexpr std::array<Cipher, 11> kCiphers = {{
    {"none", 8, 0, 0, 0, nullptr, nullptr},
    {"3des-cbc", 8, 24, 8, 0, EVP_des_ede3_cbc, EvpDecrypt},
    {"aes128-cbc", 16, 16, 16, 0, EVP_aes_128_cbc, EvpDecrypt},
    {"aes192-cbc", 16, 24, 16, 0, EVP_aes_192_cbc, EvpDecrypt},
    {"aes256-cbc", 16, 32, 16, 0, EVP_aes_256_cbc, EvpDecrypt},
    {"aes128-ctr", 16, 16, 16, 0, EVP_aes_128_ctr, EvpDecrypt},
    {"aes192-ctr", 16, 24, 16, 0, EVP_aes_192_ctr, EvpDecrypt},
    {"aes256-ctr", 16, 32, 16, 0, EVP_aes_256_ctr, EvpDecrypt},
    {"aes128-gcm@openssh.com", 16, 16, 12, 16, EVP_aes_128_gcm, EvpDecrypt},
    {"aes256-gcm@openssh.com", 16, 32, 12, 16, EVP_aes_256_gcm, EvpDecrypt},
    {"chacha20-poly1305@openssh.com", 8, 64, 0, 16, nullptr, ChachaPolyDecrypt},
}};

}  // namespace

const Cipher* FindCipher(std::string_view name) {
  for (const Cipher& c : kCiphers)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace olvek::sshkey::detail
