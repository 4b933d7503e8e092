// Taking an OpenSSH private-key file apart and putting it back together, so
// that a test can change exactly one field of a real key.
#pragma once

#include <string>

#include "sshkey/wire.h"

namespace olvek::testing {

struct Container {
  std::string magic = std::string("openssh-key-v1\0", 15);
  std::string cipher, kdf, kdfopts;
  uint32_t nkeys = 1;
  std::string pub, priv;
  std::string tail;  // what follows the private section: a cipher's authentication tag
};

inline std::string Unarmour(const std::string& text) {
  const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  const size_t b = text.find(begin) + begin.size();
  const size_t e = text.find("-----END OPENSSH PRIVATE KEY-----");
  return sshkey::Base64Decode(text.substr(b, e - b), true).value();
}

inline std::string Armour(const std::string& raw) {
  std::string b64 = sshkey::Base64Encode(raw), out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
  return out + "-----END OPENSSH PRIVATE KEY-----\n";
}

inline Container Split(const std::string& text) {
  const std::string raw = Unarmour(text);
  sshkey::Reader r(raw);
  Container c;
  c.magic = std::string(r.Bytes(15).value());
  c.cipher = r.String().value();
  c.kdf = r.String().value();
  c.kdfopts = r.String().value();
  c.nkeys = r.U32().value();
  c.pub = r.String().value();
  c.priv = r.String().value();
  c.tail = r.rest();
  return c;
}

inline std::string JoinRaw(const Container& c) {
  sshkey::Writer w;
  w.Raw(c.magic).String(c.cipher).String(c.kdf).String(c.kdfopts).U32(c.nkeys).String(c.pub).String(
      c.priv);
  w.Raw(c.tail);
  return w.Take();
}

inline std::string Join(const Container& c) { return Armour(JoinRaw(c)); }

}  // namespace olvek::testing
