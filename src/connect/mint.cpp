/*
 * Mints a user certificate. MintCert loads the CA through LoadCA with CheckCertReplaceable as its
 * guard, so a foreign certificate that is still valid stops it early. It then reads the user's
 * public key, signs fixed fields with a random serial and replaces the -cert.pub file. KeyID
 * collects the passwd name, USER, HOME and the host name for ComposeKeyID.
 */
#include "connect/mint.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"
#include "connect/cert_guard.h"
#include "connect/keypair.h"
#include "connect/user_ca.h"
#include "names/names.h"
#include "sshkey/cert.h"
#include "sshkey/wire.h"

namespace olvek::connect {
Status MintCert(const std::string& ca_path, const std::string& key_path, const std::string& key_id,
                const AskSecret& ask, const std::string& auth_sock) {
  // One timestamp serves both the guard's expiry check and the validity window, so the two agree.
  const int64_t now = UnixNow();
  const std::string cert_path = CertPathFor(key_path);
  auto guard = [&](const sshkey::PublicKey& ca_key) {
    return CheckCertReplaceable(cert_path, ca_key, now);
  };
  OLVEK_ASSIGN_OR_RETURN(sshkey::Signer ca, LoadCA(ca_path, auth_sock, ask, guard));
  OLVEK_ASSIGN_OR_RETURN(sshkey::PublicKey user, UserPublicKey(key_path));
  OLVEK_ASSIGN_OR_RETURN(uint64_t serial, sshkey::RandomU64());

  sshkey::CertFields f;
  f.key = user;
  f.serial = serial;
  f.type = sshkey::kUserCert;
  f.key_id = key_id;
  f.principals = {names::kLogin};
  // Example: now = 1000 gives valid_after 940 and valid_before 2800.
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
  // An empty name from either source becomes "olvek"; with no passwd entry, an empty HOME and a
  // failed host lookup the result is "olvek@".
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
  // The buffer is zeroed and one byte less than its size is passed, so a truncated name still ends
  // in a NUL.
  if (::gethostname(name, sizeof name - 1) == 0) host = name;
  return ComposeKeyID(pw_name, Getenv("USER"), Getenv("HOME"), host);
}

}  // namespace olvek::connect
