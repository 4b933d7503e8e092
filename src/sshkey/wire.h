// The SSH wire vocabulary (RFC 4251 section 5): bytes, 32/64-bit big-endian
// words, length-prefixed strings and multiple-precision integers, and the
// base64 that carries them in text files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"

namespace olvek::sshkey {

// Reader walks a byte string from the front.  Every read checks the bytes
// left before it touches them; a failed read leaves the position where it
// was.  Views returned point into the buffer given to the constructor.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  Result<uint8_t> U8();
  Result<uint32_t> U32();
  Result<uint64_t> U64();
  // A 32-bit length and that many bytes.
  Result<std::string_view> String();
  // A string that holds no NUL byte.
  Result<std::string_view> CString();
  // An mpint that must be zero or positive; returns its magnitude without
  // leading zero bytes (empty for zero).  A negative or non-minimal encoding
  // is refused.
  Result<std::string_view> PositiveMPInt();
  // `n` raw bytes.
  Result<std::string_view> Bytes(size_t n);

  size_t left() const { return data_.size() - pos_; }
  bool empty() const { return left() == 0; }
  std::string_view rest() const { return data_.substr(pos_); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// BasicWriter appends the same items to a growing buffer: a std::string
// (Writer), or SecretBytes (SecretWriter) for the fields of a private key,
// which leaves no copy behind as it grows.
template <class Buffer>
class BasicWriter {
 public:
  BasicWriter& U8(uint8_t v);
  BasicWriter& U32(uint32_t v);
  BasicWriter& U64(uint64_t v);
  BasicWriter& String(std::string_view s);
  // An mpint from the big-endian magnitude `mag` of a non-negative number
  // (leading zeros are dropped, a zero byte is put in front of a set top bit).
  BasicWriter& MPInt(std::string_view mag);
  BasicWriter& Raw(std::string_view s);

  const Buffer& data() const { return out_; }
  Buffer Take() { return std::move(out_); }

 private:
  Buffer out_;
};

using Writer = BasicWriter<std::string>;
using SecretWriter = BasicWriter<SecretBytes>;
extern template class BasicWriter<std::string>;
extern template class BasicWriter<SecretBytes>;

// Standard base64 with padding.
std::string Base64Encode(std::string_view data);
// Standard base64 without padding (the fingerprint form).
std::string Base64EncodeRaw(std::string_view data);
// Append the standard base64 of `data`, with padding, to `out`.
void Base64Append(std::string_view data, SecretBytes& out);
// Decode standard base64 with padding.  With `skip_space`, blanks, tabs,
// CR and LF anywhere are ignored (armoured files).
Result<std::string> Base64Decode(std::string_view text, bool skip_space = false);
// The same into wiping storage, for the body of a private key.
Result<SecretBytes> Base64DecodeSecret(std::string_view text, bool skip_space = false);

}  // namespace olvek::sshkey
