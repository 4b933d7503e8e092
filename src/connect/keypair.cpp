/*
 * Creates, checks and reads the user's key pair. EnsureKeypair generates one through NewEd25519Key
 * only when stat finds nothing at the path, and CheckPrivateHalf refuses a public half or
 * certificate that has no private key. UserPublicKey and UserPublicBlob read the public half
 * without a passphrase; when the private key is encrypted, PublicKeyOfText passes it on to
 * ProtectedPublicKey.
 */
#include "connect/keypair.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/files.h"
#include "base/secret.h"
#include "sshkey/authorized_keys.h"
#include "sshkey/private_key.h"

namespace olvek::connect {

Result<bool> EnsureKeypair(const std::string& key_path) {
  struct stat st{};
  // Any successful stat counts as a present key, even a directory or a link to an existing file.
  if (::stat(key_path.c_str(), &st) == 0) return false;
  // Failures other than ENOENT, such as a permission error or a link loop, are reported, not taken
  // as absence.
  if (errno != ENOENT) return Fail(Error::Sys("stat", key_path, errno));
  auto key = NewEd25519Key(key_path);
  if (!key) {
    // Another process made the key after the status check (or a dangling
    // link sits at the path): leave it be.
    if (key.error().Is(ErrKind::kAlreadyExists)) return false;
    return std::unexpected(std::move(key).error());
  }
  return true;
}

Result<bool> CheckPrivateHalf(const std::string& key_path) {
  struct stat st{};
  if (::stat(key_path.c_str(), &st) == 0) return true;
  if (errno != ENOENT) return Fail(Error::Sys("stat", key_path, errno));
  for (const char* suffix : {".pub", "-cert.pub"}) {
    const std::string half = key_path + suffix;
    // lstat is used here, so a dangling link at a public half still counts as there; the first one
    // found is named in the error.
    if (::lstat(half.c_str(), &st) != 0) continue;
    return Fail(fmt::format(
        "{} is there without its private key {} \u2014 set OLVEK_KEY to the private key's path, "
        "or to a path with no key for olvek to make one",
        half, key_path));
  }
  // Neither half is there, so the caller may generate a pair.
  return false;
}

Result<sshkey::PublicKey> NewEd25519Key(const std::string& path, sshkey::PublicKey* written) {
  OLVEK_ASSIGN_OR_RETURN(sshkey::PrivateKey key, sshkey::GenerateEd25519());
  OLVEK_ASSIGN_OR_RETURN(Secret pem, sshkey::MarshalOpenSSH(key));
  OLVEK_TRY(MkdirAll(DirName(path), 0700));
  // The exclusive write of the private key comes before the .pub write, so a second generator
  // fails here and never overwrites the first one's public half.
  OLVEK_TRY(WriteFileExclusive(path, pem.str(), 0600));
  const sshkey::PublicKey& pub = key.public_key();
  // *written is set before the .pub write, so the caller learns the key even when that write
  // fails.
  if (written) *written = pub;
  OLVEK_TRY(WriteFileReplace(path + ".pub", pub.AuthorizedLine() + "\n", 0644));
  return pub;
}

namespace {

// UserPublicKey of the key at `path` whose text is `text`.
Result<sshkey::PublicKey> PublicKeyOfText(const std::string& path, const Secret& text) {
  auto key = sshkey::ParsePrivateKey(text.str());
  if (key) return key->public_key();
  // Only a missing passphrase falls through to the protected path; any other parse failure is
  // wrapped with the path, and the original error stays reachable.
  if (!key.error().Is(ErrKind::kPassphraseMissing))
    return Fail(Error::Wrap(fmt::format("parse {}: {}", path, key.error().text()), key.error()));

  return ProtectedPublicKey(path, text.str());
}

}  // namespace

Result<sshkey::PublicKey> UserPublicKey(const std::string& path) {
  OLVEK_ASSIGN_OR_RETURN(std::string raw, ReadFile(path, kKeyFile));
  return PublicKeyOfText(path, Secret(std::move(raw)));
}

Result<std::string> UserPublicBlob(const std::string& path) {
  OLVEK_ASSIGN_OR_RETURN(std::string raw, ReadFile(path, kKeyFile));
  const Secret text(std::move(raw));
  // When the key text yields no cleartext blob, the full parse below gives the same blob.
  if (std::optional<std::string> blob = sshkey::PublicBlobInClear(text.str())) return *blob;
  OLVEK_ASSIGN_OR_RETURN(sshkey::PublicKey key, PublicKeyOfText(path, text));
  return key.blob();
}

Result<sshkey::PublicKey> ProtectedPublicKey(const std::string& path, std::string_view text) {
  if (auto clear = sshkey::ClearPublicKey(text)) return *clear;
  auto pub_text = ReadFile(path + ".pub", kKeyFile);
  if (!pub_text)
    return Fail(Error::Wrap(fmt::format("{} is passphrase-encrypted and {}.pub is unreadable: {}",
                                        path, path, pub_text.error().text()),
                            pub_text.error()));
  auto ak = sshkey::ParseAuthorizedKeys(*pub_text);
  if (!ak)
    return Fail(Error::Wrap(fmt::format("parse {}.pub: {}", path, ak.error().text()), ak.error()));
  return ak->key;
}

}  // namespace olvek::connect
