#include "sshkey/bcrypt_pbkdf.h"

#include <algorithm>
#include <cstring>

#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

// The KDF is nearly all of the time it takes to unlock a protected key; keep
// it optimised in debug builds as well.
#if defined(__GNUC__) && !defined(__clang__) && !defined(__OPTIMIZE__)
#pragma GCC optimize("O2")
#endif

namespace olvek::sshkey {

namespace {

constexpr uint32_t kInit[18 + 4 * 256] = {
#include "sshkey/bf_init.inc"
};

// Blowfish state: the P-array and the four S-boxes.
struct Blowfish {
  uint32_t p[18];
  uint32_t s[4][256];

  void Init() { std::memcpy(this, kInit, sizeof kInit); }

  inline uint32_t F(uint32_t x) const {
    return ((s[0][x >> 24] + s[1][(x >> 16) & 0xff]) ^ s[2][(x >> 8) & 0xff]) + s[3][x & 0xff];
  }
};

inline uint32_t Load(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Encrypt one block in each of `L` independent states, round by round side
// by side: each Blowfish round waits on its table loads, and interleaving
// lets the processor overlap the lanes.
template <size_t L>
inline void Encipher(Blowfish* const* bf, uint32_t* xl, uint32_t* xr) {
  uint32_t l[L], r[L];
  for (size_t k = 0; k < L; ++k) {
    l[k] = xl[k] ^ bf[k]->p[0];
    r[k] = xr[k];
  }
  for (int i = 1; i <= 16; i += 2) {
    for (size_t k = 0; k < L; ++k) r[k] ^= bf[k]->F(l[k]) ^ bf[k]->p[i];
    for (size_t k = 0; k < L; ++k) l[k] ^= bf[k]->F(r[k]) ^ bf[k]->p[i + 1];
  }
  for (size_t k = 0; k < L; ++k) {
    xl[k] = r[k] ^ bf[k]->p[17];
    xr[k] = l[k];
  }
}

// Mix each lane's `key` into its P, then re-encrypt its whole state, XOR-ing
// each block with the next 8 bytes of the lane's `data` first when data is
// given (the "expandstate" of eksblowfish; without data "expand0state").
// Keys and data here are SHA-512 digests: 64 bytes, 16 words, so the cyclic
// byte stream of the definition is a cyclic word stream.
template <size_t L, bool kWithData>
void Expand(Blowfish* const* bf, const uint8_t* const* data, const uint8_t* const* key) {
  uint32_t dw[L][16];
  for (size_t k = 0; k < L; ++k) {
    for (int i = 0; i < 18; ++i) bf[k]->p[i] ^= Load(key[k] + 4 * (i & 15));
    if constexpr (kWithData)
      for (int i = 0; i < 16; ++i) dw[k][i] = Load(data[k] + 4 * i);
  }
  uint32_t l[L] = {}, r[L] = {};
  int j = 0;
  auto step = [&](auto&& dest) {
    if constexpr (kWithData) {
      for (size_t k = 0; k < L; ++k) {
        l[k] ^= dw[k][j];
        r[k] ^= dw[k][j + 1];
      }
      j = (j + 2) & 15;
    }
    Encipher<L>(bf, l, r);
    for (size_t k = 0; k < L; ++k) {
      uint32_t* d = dest(k);
      d[0] = l[k];
      d[1] = r[k];
    }
  };
  for (int i = 0; i < 18; i += 2) step([&](size_t k) { return &bf[k]->p[i]; });
  for (int b = 0; b < 4; ++b)
    for (int i = 0; i < 256; i += 2) step([&](size_t k) { return &bf[k]->s[b][i]; });
}

constexpr size_t kHashSize = 32;

// Clears its bytes when it goes out of scope.
template <class T>
struct Wiped {
  T v{};
  ~Wiped() { OPENSSL_cleanse(&v, sizeof v); }
};

// One bcrypt hash per lane of the digests `sha2pass` and `sha2salt[k]` into
// `out[k]`.
template <size_t L>
void BcryptHash(Blowfish* const* bf, const uint8_t* sha2pass, const uint8_t* const* sha2salt,
                uint8_t* const* out) {
  static constexpr char kMagic[] = "OxychromaticBlowfishSwatDynamite";
  const uint8_t* pass[L];
  for (size_t k = 0; k < L; ++k) {
    bf[k]->Init();
    pass[k] = sha2pass;
  }
  Expand<L, true>(bf, sha2salt, pass);
  for (int i = 0; i < 64; ++i) {
    Expand<L, false>(bf, nullptr, sha2salt);
    Expand<L, false>(bf, nullptr, pass);
  }
  Wiped<uint32_t[L][8]> cdata;
  for (size_t k = 0; k < L; ++k)
    for (int i = 0; i < 8; ++i)
      cdata.v[k][i] = Load(reinterpret_cast<const uint8_t*>(kMagic) + 4 * i);
  for (int i = 0; i < 64; ++i) {
    for (int w = 0; w < 8; w += 2) {
      uint32_t l[L], r[L];
      for (size_t k = 0; k < L; ++k) {
        l[k] = cdata.v[k][w];
        r[k] = cdata.v[k][w + 1];
      }
      Encipher<L>(bf, l, r);
      for (size_t k = 0; k < L; ++k) {
        cdata.v[k][w] = l[k];
        cdata.v[k][w + 1] = r[k];
      }
    }
  }
  // The words go out little-endian.
  for (size_t k = 0; k < L; ++k)
    for (int i = 0; i < 8; ++i) {
      const uint32_t c = cdata.v[k][i];
      out[k][4 * i + 0] = static_cast<uint8_t>(c);
      out[k][4 * i + 1] = static_cast<uint8_t>(c >> 8);
      out[k][4 * i + 2] = static_cast<uint8_t>(c >> 16);
      out[k][4 * i + 3] = static_cast<uint8_t>(c >> 24);
    }
}

// The output blocks of bcrypt_pbkdf are independent of each other.  Compute
// `L` of them (for counts first..first+L-1) side by side into `blocks`.
template <size_t L>
Status Blocks(const uint8_t* sha2pass, std::string_view salt, uint32_t rounds, uint32_t first,
              EVP_MD_CTX* md, uint8_t (*blocks)[kHashSize]) {
  Wiped<Blowfish[L]> bf;
  Wiped<uint8_t[L][64]> sha2salt;
  Wiped<uint8_t[L][kHashSize]> tmp;
  Blowfish* st[L];
  const uint8_t* saltp[L];
  uint8_t* tmpp[L];
  for (size_t k = 0; k < L; ++k) {
    st[k] = &bf.v[k];
    saltp[k] = sha2salt.v[k];
    tmpp[k] = tmp.v[k];
    const uint32_t count = first + static_cast<uint32_t>(k);
    const uint8_t cnt[4] = {static_cast<uint8_t>(count >> 24), static_cast<uint8_t>(count >> 16),
                            static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    if (EVP_DigestInit_ex(md, EVP_sha512(), nullptr) != 1 ||
        EVP_DigestUpdate(md, salt.data(), salt.size()) != 1 ||
        EVP_DigestUpdate(md, cnt, sizeof cnt) != 1 ||
        EVP_DigestFinal_ex(md, sha2salt.v[k], nullptr) != 1)
      return Fail("bcrypt_pbkdf: sha512 failed");
  }
  BcryptHash<L>(st, sha2pass, saltp, tmpp);
  for (size_t k = 0; k < L; ++k) std::memcpy(blocks[k], tmp.v[k], kHashSize);
  for (uint32_t r = 1; r < rounds; ++r) {
    for (size_t k = 0; k < L; ++k) SHA512(tmp.v[k], kHashSize, sha2salt.v[k]);
    BcryptHash<L>(st, sha2pass, saltp, tmpp);
    for (size_t k = 0; k < L; ++k)
      for (size_t i = 0; i < kHashSize; ++i) blocks[k][i] ^= tmp.v[k][i];
  }
  return {};
}

}  // namespace

Status BcryptPBKDF(std::string_view pass, std::string_view salt, uint32_t rounds,
                   std::span<uint8_t> out) {
  if (rounds < 1) return Fail("bcrypt_pbkdf: rounds must be at least 1");
  if (out.empty() || out.size() > 32 * kHashSize) return Fail("bcrypt_pbkdf: bad output length");
  if (salt.empty() || salt.size() > (1u << 20)) return Fail("bcrypt_pbkdf: bad salt length");

  // Output byte i of block `count` goes to i*stride + count-1: there are
  // `stride` blocks, and each fills every stride-th byte.
  const size_t keylen = out.size();
  const size_t stride = (keylen + kHashSize - 1) / kHashSize;
  const size_t amt = (keylen + stride - 1) / stride;

  Wiped<uint8_t[64]> sha2pass;
  Wiped<uint8_t[32][kHashSize]> blocks;
  SHA512(reinterpret_cast<const uint8_t*>(pass.data()), pass.size(), sha2pass.v);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md) return Fail("bcrypt_pbkdf: out of memory");
  size_t done = 0;
  for (; done + 2 <= stride; done += 2)
    OLVEK_TRY(Blocks<2>(sha2pass.v, salt, rounds, static_cast<uint32_t>(done + 1), md.get(),
                        &blocks.v[done]));
  if (done < stride)
    OLVEK_TRY(Blocks<1>(sha2pass.v, salt, rounds, static_cast<uint32_t>(done + 1), md.get(),
                        &blocks.v[done]));

  for (size_t count = 1; count <= stride; ++count)
    for (size_t i = 0; i < amt; ++i) {
      const size_t dest = i * stride + (count - 1);
      if (dest >= keylen) break;
      out[dest] = blocks.v[count - 1][i];
    }
  return {};
}

}  // namespace olvek::sshkey
