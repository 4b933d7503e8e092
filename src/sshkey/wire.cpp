/*
 * Implements the reader, writers and base64 codec declared in wire.h. Reader keeps a view and an
 * offset, and every typed read ends in Bytes, which checks the length left before taking anything.
 * String, CString and PositiveMPInt save the offset first and put it back when they refuse, so a
 * failed read consumes nothing. BasicWriter appends big-endian words and length-prefixed fields to
 * its buffer and is built only for std::string and SecretBytes. Encode and Decode are templates on
 * the output buffer, so the same code fills plain strings or wiping storage.
 */
#include "sshkey/wire.h"

#include <array>

#include <fmt/format.h>

namespace olvek::sshkey {

namespace {

// The text names both counts, e.g. a U32 with two bytes left gives "need 4 bytes, have 2".
std::unexpected<Error> Short(size_t want, size_t have) {
  return Fail(fmt::format("truncated data: need {} bytes, have {}", want, have));
}

}  // namespace

// The view points into the constructor's data with no copy, and the position moves only when
// enough bytes remain.
Result<std::string_view> Reader::Bytes(size_t n) {
  if (n > left()) return Short(n, left());
  std::string_view v = data_.substr(pos_, n);
  pos_ += n;
  return v;
}

Result<uint8_t> Reader::U8() {
  OLVEK_ASSIGN_OR_RETURN(auto b, Bytes(1));
  return static_cast<uint8_t>(b[0]);
}

// Each byte shifts the accumulator left by 8, so bytes 01 02 03 04 give 0x01020304.
Result<uint32_t> Reader::U32() {
  OLVEK_ASSIGN_OR_RETURN(auto b, Bytes(4));
  uint32_t v = 0;
  for (char c : b) v = (v << 8) | static_cast<uint8_t>(c);
  return v;
}

Result<uint64_t> Reader::U64() {
  OLVEK_ASSIGN_OR_RETURN(auto b, Bytes(8));
  uint64_t v = 0;
  for (char c : b) v = (v << 8) | static_cast<uint8_t>(c);
  return v;
}

Result<std::string_view> Reader::String() {
  const size_t start = pos_;
  OLVEK_ASSIGN_OR_RETURN(uint32_t n, U32());
  // The length is checked here, after its 4-byte prefix is consumed, so that the prefix can be
  // given back and the error can name the string's size.
  if (n > left()) {
    const size_t have = left();
    pos_ = start;
    return Fail(fmt::format("truncated data: string of {} bytes, {} left", n, have));
  }
  return Bytes(n);
}

Result<std::string_view> Reader::CString() {
  const size_t start = pos_;
  OLVEK_ASSIGN_OR_RETURN(auto s, String());
  // A NUL inside is refused and the whole string, length included, is given back.
  if (s.find('\0') != std::string_view::npos) {
    pos_ = start;
    return Fail("string holds a NUL byte");
  }
  return s;
}

Result<std::string_view> Reader::PositiveMPInt() {
  const size_t start = pos_;
  OLVEK_ASSIGN_OR_RETURN(auto s, String());
  // An empty string is the encoding of zero and is returned as the empty magnitude.
  if (s.empty()) return s;
  const auto first = static_cast<uint8_t>(s[0]);
  // A set top bit on the first byte means a negative two's-complement value.
  if (first & 0x80) {
    pos_ = start;
    return Fail("negative integer");
  }
  if (first == 0) {
    // A leading zero is allowed only to shield a set top bit: 00 80 gives magnitude 80, while 00
    // 7f or a lone 00 is refused, since zero must be empty.
    if (s.size() == 1 || !(static_cast<uint8_t>(s[1]) & 0x80)) {
      pos_ = start;
      return Fail("integer with a needless leading zero");
    }
    s.remove_prefix(1);
  }
  return s;
}

template <class Buffer>
BasicWriter<Buffer>& BasicWriter<Buffer>::U8(uint8_t v) {
  out_.push_back(static_cast<char>(v));
  return *this;
}

template <class Buffer>
BasicWriter<Buffer>& BasicWriter<Buffer>::U32(uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<char>(v >> shift));
  return *this;
}

template <class Buffer>
BasicWriter<Buffer>& BasicWriter<Buffer>::U64(uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<char>(v >> shift));
  return *this;
}

template <class Buffer>
BasicWriter<Buffer>& BasicWriter<Buffer>::String(std::string_view s) {
  U32(static_cast<uint32_t>(s.size()));
  out_.append(s);
  return *this;
}

template <class Buffer>
BasicWriter<Buffer>& BasicWriter<Buffer>::MPInt(std::string_view mag) {
  while (!mag.empty() && mag[0] == '\0') mag.remove_prefix(1);
  const bool pad = !mag.empty() && (static_cast<uint8_t>(mag[0]) & 0x80);
  U32(static_cast<uint32_t>(mag.size() + (pad ? 1 : 0)));
  if (pad) out_.push_back('\0');
  out_.append(mag);
  return *this;
}

template <class Buffer>
BasicWriter<Buffer>& BasicWriter<Buffer>::Raw(std::string_view s) {
  out_.append(s);
  return *this;
}

// These explicit instantiations supply the definitions that the header's extern template
// declarations leave out.
template class BasicWriter<std::string>;
template class BasicWriter<SecretBytes>;

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

template <class Buffer>
void Encode(std::string_view data, bool pad, Buffer& out) {
  // Four characters are reserved for each started 3-byte group, the padded size.
  out.reserve(out.size() + (data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(data[k])); };
  auto put = [&](uint32_t sextet) { out.push_back(kAlphabet[sextet & 63]); };
  // Each full group gives 24 bits that split into four 6-bit indices; put masks each with 63.
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    put(v >> 18);
    put(v >> 12);
    put(v >> 6);
    put(v);
  }
  const size_t rest = data.size() - i;
  // One trailing byte gives two characters and two give three, e.g. the single byte 'M' encodes as
  // "TQ" plus "==".
  if (rest == 1) {
    const uint32_t v = byte(i) << 16;
    put(v >> 18);
    put(v >> 12);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    put(v >> 18);
    put(v >> 12);
    put(v >> 6);
    if (pad) out.push_back('=');
  }
}

// Every byte outside the alphabet maps to -1, '=' included, since padding is counted apart before
// the lookup.
constexpr std::array<int8_t, 256> kDecode = [] {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

template <class Buffer>
Result<Buffer> Decode(std::string_view text, bool skip_space) {
  Buffer out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;     // sextets in acc
  int padding = 0;  // '=' seen
  for (char c : text) {
    if (skip_space && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int8_t v = kDecode[static_cast<uint8_t>(c)];
    // A data character after any '=' is refused, so padding can only close the text.
    if (v < 0 || padding > 0) return Fail("illegal base64 data");
    acc = acc << 6 | static_cast<uint32_t>(v);
    // Each four sextets yield three bytes, and the accumulator starts over.
    if (++have == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      have = 0;
    }
  }
  // Only a whole group, or a final group of 2 or 3 sextets completed by
  // exactly the padding it needs, is well formed.
  if (have == 1 || (have == 0 && padding != 0) || (have > 0 && padding != 4 - have))
    return Fail("illegal base64 data");
  // Two sextets hold 12 bits of which only 8 are data, so the low 4 must be zero; three hold 18
  // bits with the low 2 required zero, which refuses non-canonical endings.
  if (have == 2) {
    if (acc & 0xf) return Fail("illegal base64 data");
    out.push_back(static_cast<char>(acc >> 4));
  } else if (have == 3) {
    if (acc & 0x3) return Fail("illegal base64 data");
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  Encode(data, true, out);
  return out;
}

std::string Base64EncodeRaw(std::string_view data) {
  std::string out;
  Encode(data, false, out);
  return out;
}

void Base64Append(std::string_view data, SecretBytes& out) { Encode(data, true, out); }

Result<std::string> Base64Decode(std::string_view text, bool skip_space) {
  return Decode<std::string>(text, skip_space);
}

Result<SecretBytes> Base64DecodeSecret(std::string_view text, bool skip_space) {
  return Decode<SecretBytes>(text, skip_space);
}

}  // namespace olvek::sshkey
