#include "connect/mint.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/secret.h"
#include "base/strings.h"
#include "connect/cert_guard.h"
#include "connect/keypair.h"
#include "sshkey/cert.h"
#include "sshkey/private_key.h"
#include "sshkey/wire.h"

namespace olvek::connect {
namespace {

// The user CA as its file shows it: the text (wiped when done), the key when
// it needs no passphrase, and the public half as soon as it is known.
struct CAFile {
  std::string path;
  Secret text;
  std::optional<sshkey::PrivateKey> key;
  std::optional<sshkey::PublicKey> public_key;
};

std::unexpected<Error> ParseFailed(const std::string& ca_path, const Error& cause) {
  return Fail(Error::Wrap(fmt::format("parse user CA {}: {}", ca_path, cause.text()), cause));
}

// Read the CA file and everything it tells without a passphrase: the key
// itself when unprotected, else the public half in clear (the OpenSSH
// container's, or the ".pub" beside it) where there is one.
Result<CAFile> ReadCA(const std::string& ca_path) {
  auto raw = ReadFile(ca_path, kKeyFile);
  if (!raw) {
    if (raw.error().Is(ErrKind::kNotFound))
      return Fail(Error::Wrap(
          fmt::format(
              "no user CA at {} — run 'olvek init', which offers to make one and register it",
              ca_path),
          raw.error()));
    return std::unexpected(std::move(raw).error());
  }
  CAFile ca{ca_path, Secret(std::move(*raw)), std::nullopt, std::nullopt};
  auto key = sshkey::ParsePrivateKey(ca.text.str());
  if (key) {
    ca.public_key = key->public_key();
    ca.key = std::move(*key);
    return ca;
  }
  if (!key.error().Is(ErrKind::kPassphraseMissing)) return ParseFailed(ca_path, key.error());
  if (auto clear = ProtectedPublicKey(ca_path, ca.text.str())) ca.public_key = *clear;
  return ca;
}

// Make sure `ca.key` is there, asking `ask` for the passphrase of a
// protected key.  A key that is not the public half already known (a stale
// ".pub") is refused: that half is the one the plane was given.
Status Unlock(CAFile& ca, const AskSecret& ask) {
  if (ca.key) return {};
  std::optional<Secret> pass;
  if (ask) {
    OLVEK_ASSIGN_OR_RETURN(pass, ask(fmt::format("passphrase for {}: ", ca.path)));
  }
  if (!pass)
    return Fail(
        fmt::format("user CA {} is passphrase-protected; run interactively to enter it", ca.path));
  auto key = sshkey::ParsePrivateKey(ca.text.str(), pass->str());
  if (!key) return ParseFailed(ca.path, key.error());
  if (ca.public_key && !(*ca.public_key == key->public_key()))
    return Fail(
        fmt::format("user CA {} is not the key in {}.pub — make {}.pub again with "
                    "'ssh-keygen -y -f {}'",
                    ca.path, ca.path, ca.path, ca.path));
  ca.public_key = key->public_key();
  ca.key = std::move(*key);
  return {};
}

// The user CA at `ca_path` as a Signer, in a straight line: its public half,
// then `guard` on that half, then the private half (asking `ask` for a
// passphrase when it is protected).  Only a protected key whose public half
// is nowhere in clear is unlocked first, since that is the one way to learn
// it.
Result<sshkey::Signer> LoadCA(const std::string& ca_path, const AskSecret& ask,
                              const std::function<Status(const sshkey::PublicKey&)>& guard) {
  OLVEK_ASSIGN_OR_RETURN(CAFile ca, ReadCA(ca_path));
  if (!ca.public_key) OLVEK_TRY(Unlock(ca, ask));
  OLVEK_TRY(guard(*ca.public_key));
  OLVEK_TRY(Unlock(ca, ask));
  return sshkey::KeySigner(*ca.key);
}

}  // namespace

Status MintCert(const std::string& ca_path, const std::string& key_path, const std::string& key_id,
                const AskSecret& ask) {
  const int64_t now = UnixNow();
  const std::string cert_path = CertPathFor(key_path);
  auto guard = [&](const sshkey::PublicKey& ca_key) {
    return CheckCertReplaceable(cert_path, ca_key, now);
  };
  OLVEK_ASSIGN_OR_RETURN(sshkey::Signer ca, LoadCA(ca_path, ask, guard));
  OLVEK_ASSIGN_OR_RETURN(sshkey::PublicKey user, UserPublicKey(key_path));
  OLVEK_ASSIGN_OR_RETURN(uint64_t serial, sshkey::RandomU64());

  sshkey::CertFields f;
  f.key = user;
  f.serial = serial;
  f.type = sshkey::kUserCert;
  f.key_id = key_id;
  f.principals = {kCertPrincipal};
  f.valid_after = static_cast<uint64_t>(now - kCertBackdate);
  f.valid_before = static_cast<uint64_t>(now + kCertLifetime);
  f.extensions = sshkey::kDefaultUserExtensions;
  OLVEK_ASSIGN_OR_RETURN(std::string blob, sshkey::SignCertificate(f, ca));

  const std::string line =
      fmt::format("{} {}\n", sshkey::CertTypeFor(user), sshkey::Base64Encode(blob));
  return WriteFileReplace(cert_path, line, 0644);
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string ComposeKeyID(const std::optional<std::string>& pw_name, const std::string& user_env,
                         const std::string& home_env, const std::optional<std::string>& host) {
  std::string user;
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
  struct passwd pw{};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found)
    pw_name = found->pw_name ? found->pw_name : "";

  std::optional<std::string> host;
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0) host = name;
  return ComposeKeyID(pw_name, Getenv("USER"), Getenv("HOME"), host);
}

}  // namespace olvek::connect
