/*
 * Makes and reads SSH keys and mints short-lived user certificates. EnsureKeypair generates an
 * ed25519 key through NewEd25519Key only when nothing is at the path. UserPublicKey gets a private
 * key's public half, with fallbacks for encrypted keys. MintCert unlocks the CA through LoadCA,
 * signs a certificate for the user key and writes it beside that key. KeyID gathers the user and
 * host names for ComposeKeyID.
 */
#include "cli/mint.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/secret.h"
#include "base/strings.h"
#include "base/term.h"
#include "sshkey/authorized_keys.h"
#include "sshkey/cert.h"
#include "sshkey/private_key.h"
#include "sshkey/wire.h"

namespace olvek::cli {


Status EnsureKeypair(const std::string& key_path) {
  struct stat st {};
  // Anything at the path, key or not, counts as present; only ENOENT leads to generation.
  if (::stat(key_path.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return Fail(Error::Sys("stat", key_path, errno));
  auto key = NewEd25519Key(key_path);
  if (!key) {
    // Another process made the key after the status check (or a dangling
    // link sits at the path): leave it be.
    if (key.error().Is(ErrKind::kAlreadyExists)) return {};
    return std::unexpected(std::move(key).error());
  }
  (void)WriteAll(2, fmt::format("olvek: generated SSH key at {}\n", key_path));
  return {};
}

Result<sshkey::PublicKey> NewEd25519Key(const std::string& path, sshkey::PublicKey* written) {
  OLVEK_ASSIGN_OR_RETURN(sshkey::PrivateKey key, sshkey::GenerateEd25519());
  OLVEK_ASSIGN_OR_RETURN(Secret pem, sshkey::MarshalOpenSSH(key));
  OLVEK_TRY(MkdirAll(DirName(path), 0700));
  // The exclusive write makes an existing file fail the call rather than be replaced, which
  // EnsureKeypair relies on when another process wins the race.
  OLVEK_TRY(WriteFileExclusive(path, pem.str(), 0600));
  const sshkey::PublicKey& pub = key.public_key();
  // `*written` is set before the .pub write, so a caller still has the public key when only that
  // write fails.
  if (written) *written = pub;
  OLVEK_TRY(WriteFileReplace(path + ".pub", pub.AuthorizedLine() + "\n", 0644));
  return pub;
}

Result<sshkey::PublicKey> UserPublicKey(const std::string& path) {
  OLVEK_ASSIGN_OR_RETURN(std::string raw, ReadFile(path));
  // The file holds private key material, so its text is kept in a Secret.
  Secret text(std::move(raw));
  auto key = sshkey::ParsePrivateKey(text.str());
  if (key) return key->public_key();
  // Only a missing passphrase gets the fallbacks; any other parse error is wrapped with the path.
  if (!key.error().Is(ErrKind::kPassphraseMissing))
    return Fail(Error::Wrap(fmt::format("parse {}: {}", path, key.error().text()), key.error()));

  // The clear public part inside the key file is tried first; only without it is the .pub file
  // read.
  if (auto clear = sshkey::ClearPublicKey(text.str())) return *clear;
  auto pub_text = ReadFile(path + ".pub");
  if (!pub_text)
    return Fail(Error::Wrap(fmt::format("{} is passphrase-encrypted and {}.pub is unreadable: {}",
                                        path, path, pub_text.error().text()),
                            pub_text.error()));
  auto ak = sshkey::ParseAuthorizedKeys(*pub_text);
  if (!ak) return Fail(Error::Wrap(fmt::format("parse {}.pub: {}", path, ak.error().text()), ak.error()));
  return ak->key;
}

namespace {

// Read and unlock the CA key at `caPath`.
Result<sshkey::PrivateKey> LoadCA(const std::string& ca_path, MintIO io) {
  auto raw = ReadFile(ca_path);
  if (!raw) {
    // A missing CA gets a hint to run init; other read errors pass through unchanged.
    if (raw.error().Is(ErrKind::kNotFound))
      return Fail(Error::Wrap(
          fmt::format("no user CA at {} — run 'olvek init', which offers to make one and register it",
                      ca_path),
          raw.error()));
    return std::unexpected(std::move(raw).error());
  }
  Secret text(std::move(*raw));
  auto parse_failed = [&](const Error& cause) {
    return Fail(Error::Wrap(fmt::format("parse user CA {}: {}", ca_path, cause.text()), cause));
  };
  auto ca = sshkey::ParsePrivateKey(text.str());
  if (ca) return ca;
  if (!ca.error().Is(ErrKind::kPassphraseMissing)) return parse_failed(ca.error());
  // Without a terminal on io.in it fails instead of waiting for a passphrase that cannot be typed.
  if (!IsTerminal(io.in))
    return Fail(fmt::format("user CA {} is passphrase-protected; run interactively to enter it", ca_path));

  (void)WriteAll(io.err, fmt::format("passphrase for {}: ", ca_path));
  // The newline after the prompt is written before the read result is checked, so the terminal
  // line ends even when reading fails.
  auto pass = ReadNoEcho(io.in);
  (void)WriteAll(io.err, "\n");
  if (!pass) return std::unexpected(std::move(pass).error());
  // One attempt only: a wrong passphrase is reported as a parse failure.
  ca = sshkey::ParsePrivateKey(text.str(), pass->str());
  if (!ca) return parse_failed(ca.error());
  return ca;
}

}  // namespace

Status MintCert(const std::string& ca_path, const std::string& key_path, const std::string& key_id) {
  return MintCert(ca_path, key_path, key_id, MintIO{});
}

Status MintCert(const std::string& ca_path, const std::string& key_path, const std::string& key_id,
                MintIO io) {
  OLVEK_ASSIGN_OR_RETURN(sshkey::PrivateKey ca, LoadCA(ca_path, io));
  OLVEK_ASSIGN_OR_RETURN(sshkey::PublicKey user, UserPublicKey(key_path));
  // Each certificate gets a random serial.
  OLVEK_ASSIGN_OR_RETURN(uint64_t serial, sshkey::RandomU64());

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  sshkey::CertFields f;
  f.key = user;
  f.serial = serial;
  f.type = sshkey::kUserCert;
  f.key_id = key_id;
  // The certificate names the single principal "ubuntu".
  f.principals = {"ubuntu"};
  // Valid from 60 seconds before now to 1800 seconds after: now = 1000 gives 940 to 2800, so a
  // guest whose clock is slightly behind still accepts it.
  f.valid_after = static_cast<uint64_t>(now - 60);
  f.valid_before = static_cast<uint64_t>(now + 1800);
  f.extensions = sshkey::kDefaultUserExtensions;
  OLVEK_ASSIGN_OR_RETURN(std::string blob, sshkey::SignCertificate(f, ca));

  // The line's type name follows the user key's type; it goes beside the key, so ~/.ssh/id_ed25519
  // gets ~/.ssh/id_ed25519-cert.pub.
  const std::string line = fmt::format("{} {}\n", sshkey::CertTypeFor(user), sshkey::Base64Encode(blob));
  return WriteFileReplace(key_path + "-cert.pub", line, 0644);
}

std::string ComposeKeyID(const std::optional<std::string>& pw_name, const std::string& user_env,
                         const std::string& home_env, const std::optional<std::string>& host) {
  std::string user;
  // A passwd name wins, even an empty one; $USER is used only when $HOME is set; an empty result
  // becomes "olvek". No passwd entry, USER=dev, HOME=/home/dev and host "box" give "dev@box"; no
  // host gives "dev@".
  if (pw_name)
    user = *pw_name;
  else if (!home_env.empty())
    user = user_env;
  if (user.empty()) user = "olvek";
  return user + "@" + host.value_or("");
}

std::string KeyID() {
  std::optional<std::string> pw_name;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A failed lookup, or no entry for the uid, leaves pw_name unset, so ComposeKeyID falls back to
  // the environment.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found)
    pw_name = found->pw_name ? found->pw_name : "";

  std::optional<std::string> host;
  char name[256] = {};
  // Reading at most 255 bytes into a zeroed buffer keeps a terminating NUL even when the name is
  // cut short.
  if (::gethostname(name, sizeof name - 1) == 0) host = name;
  return ComposeKeyID(pw_name, Getenv("USER"), Getenv("HOME"), host);
}

}  // namespace olvek::cli
