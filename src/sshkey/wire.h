// The SSH wire vocabulary (RFC 4251 section 5): bytes, 32/64-bit big-endian
// words, length-prefixed strings and multiple-precision integers, and the
// base64 that carries them in text files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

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

// Writer appends the same items to a growing string.
class Writer {
 public:
  Writer& U8(uint8_t v);
  Writer& U32(uint32_t v);
  Writer& U64(uint64_t v);
  Writer& String(std::string_view s);
  // An mpint from the big-endian magnitude `mag` of a non-negative number
  // (leading zeros are dropped, a zero byte is put in front of a set top bit).
  Writer& MPInt(std::string_view mag);
  Writer& Raw(std::string_view s);

  const std::string& data() const { return out_; }
  std::string& mutable_data() { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Standard base64 with padding.
std::string Base64Encode(std::string_view data);
// Standard base64 without padding (the fingerprint form).
std::string Base64EncodeRaw(std::string_view data);
// Decode standard base64 with padding.  With `skip_space`, blanks, tabs,
// CR and LF anywhere are ignored (armoured files).
Result<std::string> Base64Decode(std::string_view text, bool skip_space = false);

}  // namespace olvek::sshkey
