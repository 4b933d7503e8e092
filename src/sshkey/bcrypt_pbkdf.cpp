#include "sshkey/bcrypt_pbkdf.h"

#include <algorithm>
#include <cstring>

#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

// The KDF is nearly all of the time it takes to unlock a protected key; keep
// it optimised in debug builds as well.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O2")
#endif

namespace olvek::sshkey {

namespace {

constexpr uint32_t kInit[18 + 4 * 256] = {
#include "sshkey/bf_init.inc"
};

// Blowfish state: the P-array and the four S-boxes.
struct Blowfish {
  uint32_t P[18];
  uint32_t S[4][256];

  void Init() { std::memcpy(this, kInit, sizeof kInit); }

  inline uint32_t F(uint32_t x) const {
    return ((S[0][x >> 24] + S[1][(x >> 16) & 0xff]) ^ S[2][(x >> 8) & 0xff]) + S[3][x & 0xff];
  }

  inline void Encipher(uint32_t& xl, uint32_t& xr) const {
    uint32_t l = xl ^ P[0];
    uint32_t r = xr;
    r ^= F(l) ^ P[1];  l ^= F(r) ^ P[2];
    r ^= F(l) ^ P[3];  l ^= F(r) ^ P[4];
    r ^= F(l) ^ P[5];  l ^= F(r) ^ P[6];
    r ^= F(l) ^ P[7];  l ^= F(r) ^ P[8];
    r ^= F(l) ^ P[9];  l ^= F(r) ^ P[10];
    r ^= F(l) ^ P[11]; l ^= F(r) ^ P[12];
    r ^= F(l) ^ P[13]; l ^= F(r) ^ P[14];
    r ^= F(l) ^ P[15]; l ^= F(r) ^ P[16];
    xl = r ^ P[17];
    xr = l;
  }

  // Mix `key` into P, then re-encrypt the whole state, XOR-ing each block
  // with the next 8 bytes of `data` first when `data` is given (the
  // "expandstate" of eksblowfish; without data it is "expand0state").
  template <bool kWithData>
  void Expand(const uint8_t* data, const uint8_t* key) {
    // Both inputs here are SHA-512 digests: 64 bytes, 16 words, so the
    // cyclic byte stream of the definition is a cyclic word stream.
    uint32_t kw[16];
    for (int i = 0; i < 16; ++i) kw[i] = Load(key + 4 * i);
    for (int i = 0; i < 18; ++i) P[i] ^= kw[i & 15];
    uint32_t dw[16];
    if constexpr (kWithData)
      for (int i = 0; i < 16; ++i) dw[i] = Load(data + 4 * i);
    uint32_t l = 0, r = 0;
    int j = 0;
    auto step = [&](uint32_t& a, uint32_t& b) {
      if constexpr (kWithData) {
        l ^= dw[j];
        r ^= dw[j + 1];
        j = (j + 2) & 15;
      }
      Encipher(l, r);
      a = l;
      b = r;
    };
    for (int i = 0; i < 18; i += 2) step(P[i], P[i + 1]);
    for (auto& box : S)
      for (int k = 0; k < 256; k += 2) step(box[k], box[k + 1]);
  }

  static uint32_t Load(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  }
};

constexpr size_t kHashSize = 32;

// One bcrypt hash of the digests `sha2pass` and `sha2salt` into `out`.
void BcryptHash(Blowfish& bf, const uint8_t sha2pass[64], const uint8_t sha2salt[64],
                uint8_t out[kHashSize]) {
  static constexpr char kMagic[] = "OxychromaticBlowfishSwatDynamite";
  bf.Init();
  bf.Expand<true>(sha2salt, sha2pass);
  for (int i = 0; i < 64; ++i) {
    bf.Expand<false>(nullptr, sha2salt);
    bf.Expand<false>(nullptr, sha2pass);
  }
  uint32_t cdata[8];
  for (int i = 0; i < 8; ++i) cdata[i] = Blowfish::Load(reinterpret_cast<const uint8_t*>(kMagic) + 4 * i);
  for (int i = 0; i < 64; ++i)
    for (int k = 0; k < 8; k += 2) bf.Encipher(cdata[k], cdata[k + 1]);
  // The words go out little-endian.
  for (int i = 0; i < 8; ++i) {
    out[4 * i + 3] = static_cast<uint8_t>(cdata[i] >> 24);
    out[4 * i + 2] = static_cast<uint8_t>(cdata[i] >> 16);
    out[4 * i + 1] = static_cast<uint8_t>(cdata[i] >> 8);
    out[4 * i + 0] = static_cast<uint8_t>(cdata[i]);
  }
  OPENSSL_cleanse(cdata, sizeof cdata);
}

// Clears its bytes when it goes out of scope.
template <class T>
struct Wiped {
  T v{};
  ~Wiped() { OPENSSL_cleanse(&v, sizeof v); }
};

}  // namespace

Status BcryptPBKDF(std::string_view pass, std::string_view salt, uint32_t rounds,
                   std::span<uint8_t> out) {
  if (rounds < 1) return Fail("bcrypt_pbkdf: rounds must be at least 1");
  if (out.empty() || out.size() > 32 * kHashSize) return Fail("bcrypt_pbkdf: bad output length");
  if (salt.empty() || salt.size() > (1u << 20)) return Fail("bcrypt_pbkdf: bad salt length");

  const size_t keylen = out.size();
  const size_t stride = (keylen + kHashSize - 1) / kHashSize;
  size_t amt = (keylen + stride - 1) / stride;

  Wiped<Blowfish> bf;
  Wiped<uint8_t[64]> sha2pass, sha2salt;
  Wiped<uint8_t[kHashSize]> tmp, block;
  SHA512(reinterpret_cast<const uint8_t*>(pass.data()), pass.size(), sha2pass.v);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md) return Fail("bcrypt_pbkdf: out of memory");

  size_t remaining = keylen;
  for (uint32_t count = 1; remaining > 0; ++count) {
    const uint8_t cnt[4] = {static_cast<uint8_t>(count >> 24), static_cast<uint8_t>(count >> 16),
                            static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    if (EVP_DigestInit_ex(md.get(), EVP_sha512(), nullptr) != 1 ||
        EVP_DigestUpdate(md.get(), salt.data(), salt.size()) != 1 ||
        EVP_DigestUpdate(md.get(), cnt, sizeof cnt) != 1 ||
        EVP_DigestFinal_ex(md.get(), sha2salt.v, nullptr) != 1)
      return Fail("bcrypt_pbkdf: sha512 failed");
    BcryptHash(bf.v, sha2pass.v, sha2salt.v, tmp.v);
    std::memcpy(block.v, tmp.v, kHashSize);
    for (uint32_t r = 1; r < rounds; ++r) {
      SHA512(tmp.v, kHashSize, sha2salt.v);
      BcryptHash(bf.v, sha2pass.v, sha2salt.v, tmp.v);
      for (size_t k = 0; k < kHashSize; ++k) block.v[k] ^= tmp.v[k];
    }
    // Spread the block over the output: byte i goes to i*stride + count-1.
    amt = std::min(amt, remaining);
    size_t i = 0;
    for (; i < amt; ++i) {
      const size_t dest = i * stride + (count - 1);
      if (dest >= keylen) break;
      out[dest] = block.v[i];
    }
    remaining -= i;
  }
  return {};
}

}  // namespace olvek::sshkey
