#include "sshkey/openssh_key.h"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/secret.h"
#include "sshkey/bcrypt_pbkdf.h"
#include "sshkey/cipher.h"
#include "sshkey/key_types.h"
#include "sshkey/private_key.h"
#include "sshkey/wire.h"

namespace olvek::sshkey {

namespace {

using detail::Cipher;
using detail::FindCipher;

constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kBeginLine = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
constexpr std::string_view kEndLine = "-----END OPENSSH PRIVATE KEY-----\n";

// The fields of the outer container: views into the decoded bytes.
struct Container {
  std::string_view cipher_name, kdf, kdfopts, pub, priv;
  std::string_view tag;            // the bytes after the private section
  const Cipher* cipher = nullptr;  // null for a cipher we do not know
};

std::unexpected<Error> Invalid(std::string_view what) {
  return Fail(fmt::format("invalid openssh private key: {}", what));
}

std::unexpected<Error> Invalid(const Error& cause) { return Invalid(cause.text()); }

Result<SecretBytes> Decode(std::string_view body) {
  auto raw = Base64DecodeSecret(body, /*skip_space=*/true);
  if (!raw) return Invalid(raw.error());
  return raw;
}

// After the private section comes the authentication tag of the cipher, if
// it has one.  Under a cipher we do not know, the public key can still be
// read: whatever follows is taken for its tag.
Status CheckTag(const Container& c) {
  if (!c.cipher) return {};
  if (c.tag.size() < c.cipher->tag_len) return Fail("authentication tag is cut short");
  if (c.tag.size() > c.cipher->tag_len)
    return Fail(c.cipher->tag_len ? "trailing data after the authentication tag"
                                  : "trailing data after the private section");
  return {};
}

Result<Container> Split(std::string_view raw) {
  Reader r(raw);
  auto magic = r.Bytes(kMagic.size());
  if (!magic || *magic != kMagic) return Invalid("bad magic");
  Container c;
  auto read = [&]() -> Status {
    OLVEK_ASSIGN_OR_RETURN(c.cipher_name, r.CString());
    OLVEK_ASSIGN_OR_RETURN(c.kdf, r.CString());
    OLVEK_ASSIGN_OR_RETURN(c.kdfopts, r.String());
    OLVEK_ASSIGN_OR_RETURN(uint32_t n, r.U32());
    if (n != 1) return Fail(fmt::format("{} keys in one file (exactly one is supported)", n));
    OLVEK_ASSIGN_OR_RETURN(c.pub, r.String());
    OLVEK_ASSIGN_OR_RETURN(c.priv, r.String());
    c.cipher = FindCipher(c.cipher_name);
    c.tag = r.rest();
    return CheckTag(c);
  };
  if (auto st = read(); !st) return Invalid(st.error());
  return c;
}

// Decrypt the private section of a protected container into `out`.
Status Decrypt(const Container& c, std::string_view pass, uint32_t max_rounds, SecretBytes& out) {
  const Cipher* cipher = c.cipher;
  if (!cipher || !cipher->decrypt)
    return Invalid(fmt::format("unsupported cipher {}", Shown(c.cipher_name)));
  if (c.kdf != "bcrypt") return Invalid(fmt::format("unsupported kdf {}", Shown(c.kdf)));
  Reader opts(c.kdfopts);
  auto salt = opts.String();
  auto rounds = opts.U32();
  if (!salt || !rounds || !opts.empty()) return Invalid("malformed bcrypt options");
  if (salt->empty() || salt->size() > 1024) return Invalid("bad bcrypt salt length");
  if (*rounds < 1 || *rounds > max_rounds)
    return Invalid(fmt::format("bcrypt rounds {} out of range (1 to {})", *rounds, max_rounds));
  if (c.priv.empty() || c.priv.size() % cipher->block != 0)
    return Invalid("encrypted section is not a whole number of cipher blocks");

  SecretBytes key_iv(cipher->key_len + cipher->iv_len);
  OLVEK_TRY(
      BcryptPBKDF(pass, *salt, *rounds,
                  std::span<uint8_t>(reinterpret_cast<uint8_t*>(key_iv.data()), key_iv.size())));
  return cipher->decrypt(*cipher, key_iv, c.priv, c.tag, out);
}

// Decode the (decrypted) private section.  `is_protected` says whether
// differing check words mean a wrong passphrase or a damaged file.
Result<PrivateKey> ReadPrivateSection(std::string_view sect, size_t block, bool is_protected,
                                      std::string_view pub_blob) {
  Reader r(sect);
  auto c1 = r.U32();
  auto c2 = r.U32();
  if (!c1 || !c2) return Invalid("truncated private section");
  if (*c1 != *c2) {
    if (is_protected) return Fail("incorrect passphrase", ErrKind::kWrongPassphrase);
    return Invalid("check words differ");
  }
  auto type = r.CString();
  if (!type) return Invalid(type.error());
  const KeyType* kt = FindKeyType(*type);
  if (!kt) return Invalid(fmt::format("unsupported key type {}", Shown(*type)));
  auto pkey = kt->funcs->read_private(*kt, r);
  if (!pkey) return Invalid(pkey.error());
  auto key = PrivateKey::AdoptPkey(std::move(*pkey));
  if (!key) return Invalid(key.error());
  if (key->public_key().type() != kt->name) return Invalid("key type does not match its fields");
  auto comment = r.String();
  if (!comment) return Invalid(comment.error());
  // Padding: 1, 2, 3 ... up to (not including) one cipher block.
  const std::string_view pad = r.rest();
  if (pad.size() >= block) return Invalid("trailing data after the key");
  for (size_t i = 0; i < pad.size(); ++i)
    if (static_cast<uint8_t>(pad[i]) != i + 1) return Invalid("bad padding");
  if (key->public_key().blob() != pub_blob)
    return Invalid("public key does not match the private key");
  return key;
}

// `raw` in base64 lines of 64 characters between the armour lines.
Secret Armour(std::string_view raw) {
  constexpr size_t kLineBytes = 48;  // 64 characters of base64
  const size_t lines = (raw.size() + kLineBytes - 1) / kLineBytes;
  SecretBytes text;
  text.reserve(kBeginLine.size() + (raw.size() + 2) / 3 * 4 + lines + kEndLine.size());
  text.append(kBeginLine);
  for (size_t i = 0; i < raw.size(); i += kLineBytes) {
    Base64Append(raw.substr(i, kLineBytes), text);
    text.push_back('\n');
  }
  text.append(kEndLine);
  return Secret(std::string(text.view()));
}

}  // namespace

namespace detail {

Result<PublicKey> OpenSSHPublicKey(std::string_view body) {
  OLVEK_ASSIGN_OR_RETURN(SecretBytes raw, Decode(body));
  OLVEK_ASSIGN_OR_RETURN(Container c, Split(raw));
  auto key = PublicKey::FromBlob(c.pub);
  if (!key) return Invalid(key.error());
  return key;
}

std::optional<std::string> OpenSSHPublicBlob(std::string_view body) {
  auto raw = Base64DecodeSecret(body, /*skip_space=*/true);
  if (!raw) return std::nullopt;
  auto c = Split(*raw);
  if (!c) return std::nullopt;
  Reader pub(c->pub);
  auto type = pub.CString();
  if (!type || !FindKeyType(*type)) return std::nullopt;
  if (c->cipher_name != "none") return std::string(c->pub);
  // In clear, the private section (after its two check words) opens with
  // the key's type and public fields, as the blob does, for every key type
  // whose private fields start with its public ones: all but RSA, whose
  // blob puts e before n.
  if (c->kdf != "none" || !c->kdfopts.empty() || c->priv.size() % c->cipher->block != 0)
    return std::nullopt;
  Reader priv(c->priv);
  auto c1 = priv.U32();
  auto c2 = priv.U32();
  if (!c1 || !c2 || *c1 != *c2 || !priv.rest().starts_with(c->pub)) return std::nullopt;
  return std::string(c->pub);
}

Result<PrivateKey> ParseOpenSSH(std::string_view body, std::optional<std::string_view> passphrase,
                                uint32_t max_rounds) {
  OLVEK_ASSIGN_OR_RETURN(SecretBytes raw, Decode(body));
  return ParseOpenSSHContainer(raw, passphrase, max_rounds);
}

Result<PrivateKey> ParseOpenSSHContainer(std::string_view raw,
                                         std::optional<std::string_view> passphrase,
                                         uint32_t max_rounds) {
  OLVEK_ASSIGN_OR_RETURN(Container c, Split(raw));
  if (c.cipher_name == "none") {
    const size_t block = c.cipher->block;
    if (c.kdf != "none" || !c.kdfopts.empty()) return Invalid("kdf without a cipher");
    if (c.priv.size() % block != 0)
      return Invalid(fmt::format("private section is not a multiple of {} bytes", block));
    return ReadPrivateSection(c.priv, block, false, c.pub);
  }
  if (!passphrase)
    return Fail("this private key is passphrase protected", ErrKind::kPassphraseMissing);
  SecretBytes plain;
  OLVEK_TRY(Decrypt(c, *passphrase, std::min(max_rounds, kMaxBcryptRounds), plain));
  return ReadPrivateSection(plain, c.cipher->block, true, c.pub);
}

}  // namespace detail

Result<Secret> MarshalOpenSSH(const PrivateKey& key, std::string_view comment) {
  if (!key.pkey()) return Fail("no key to encode");
  uint32_t check = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) != 1)
    return Fail("reading the secure random source failed");
  const KeyType& kt = key.public_key().key_type();
  const size_t block = FindCipher("none")->block;
  SecretWriter priv;
  priv.U32(check).U32(check).String(kt.name);
  OLVEK_TRY(kt.funcs->write_private(kt, key.pkey(), priv));
  priv.String(comment);
  for (uint8_t i = 1; priv.data().size() % block != 0; ++i) priv.U8(i);

  SecretWriter out;
  out.Raw(kMagic).String("none").String("none").String("").U32(1).String(key.public_key().blob());
  out.String(priv.data());
  return Armour(out.data());
}

}  // namespace olvek::sshkey
