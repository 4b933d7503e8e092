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
#include "names/names.h"
#include "sshkey/cert.h"
#include "sshkey/private_key.h"
#include "sshkey/wire.h"

namespace olvek::connect {
namespace {

// A check of the CA that is about to sign, given its public half: here,
// CheckCertReplaceable for one certificate path and moment.
using VetCA = std::function<Status(const sshkey::PublicKey&)>;

// Read and unlock the CA key at `ca_path`, asking `ask` for its passphrase
// when it is protected.  `vet` sees the CA's public half as soon as it is
// known: before the passphrase is asked for when the file (or its ".pub")
// tells it in clear, else once the key is unlocked.  Its failure is returned.
Result<sshkey::PrivateKey> LoadCA(const std::string& ca_path, const AskSecret& ask,
                                  const VetCA& vet) {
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
  Secret text(std::move(*raw));
  auto parse_failed = [&](const Error& cause) {
    return Fail(Error::Wrap(fmt::format("parse user CA {}: {}", ca_path, cause.text()), cause));
  };
  auto ca = sshkey::ParsePrivateKey(text.str());
  if (ca) {
    OLVEK_TRY(vet(ca->public_key()));
    return ca;
  }
  if (!ca.error().Is(ErrKind::kPassphraseMissing)) return parse_failed(ca.error());
  // Refuse before asking, where the public half can be had without a passphrase.
  auto clear = ProtectedPublicKey(ca_path, text.str());
  if (clear) OLVEK_TRY(vet(*clear));
  std::optional<Secret> pass;
  if (ask) {
    OLVEK_ASSIGN_OR_RETURN(pass, ask(fmt::format("passphrase for {}: ", ca_path)));
  }
  if (!pass)
    return Fail(
        fmt::format("user CA {} is passphrase-protected; run interactively to enter it", ca_path));
  ca = sshkey::ParsePrivateKey(text.str(), pass->str());
  if (!ca) return parse_failed(ca.error());
  if (!clear || !(*clear == ca->public_key())) OLVEK_TRY(vet(ca->public_key()));
  return ca;
}

}  // namespace

Status MintCert(const std::string& ca_path, const std::string& key_path, const std::string& key_id,
                const AskSecret& ask) {
  const int64_t now = UnixNow();
  const std::string cert_path = CertPathFor(key_path);
  auto vet = [&](const sshkey::PublicKey& ca_key) {
    return CheckCertReplaceable(cert_path, ca_key, now);
  };
  OLVEK_ASSIGN_OR_RETURN(sshkey::PrivateKey ca, LoadCA(ca_path, ask, vet));
  OLVEK_ASSIGN_OR_RETURN(sshkey::PublicKey user, UserPublicKey(key_path));
  OLVEK_ASSIGN_OR_RETURN(uint64_t serial, sshkey::RandomU64());

  sshkey::CertFields f;
  f.key = user;
  f.serial = serial;
  f.type = sshkey::kUserCert;
  f.key_id = key_id;
  f.principals = {names::kLogin};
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
