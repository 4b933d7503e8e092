#include "connect/prepare.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "api/client/client.h"
#include "base/files.h"
#include "connect/cert_guard.h"
#include "connect/keypair.h"
#include "connect/mint.h"
#include "connect/pin.h"
#include "connect/user_ca.h"
#include "names/names.h"
#include "sshkey/cert.h"

namespace olvek::connect {
CertVerdict JudgeCert(const sshkey::Certificate& c, std::string_view user, std::string_view ca,
                      int64_t now) {
  if (c.type != sshkey::kUserCert) return CertVerdict::kNotUser;
  if (c.key != user) return CertVerdict::kOtherKey;
  if (c.signature_key != ca) return CertVerdict::kOtherCA;
  if (std::find(c.principals.begin(), c.principals.end(), names::kLogin) == c.principals.end())
    return CertVerdict::kNoLogin;
  const uint64_t at = static_cast<uint64_t>(std::max<int64_t>(now, 0));
  if (c.valid_after > at) return CertVerdict::kNotYetValid;
  if (c.valid_before < at + kFreshFor) return CertVerdict::kExpiring;
  return CertVerdict::kFresh;
}

bool CredentialsFresh(const settings::Settings& e, int64_t now) {
  struct stat st{};
  if (::stat(e.known_hosts.value.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
    return false;
  return JudgeCertFiles(e.key.value, e.ca.value, now) == CertVerdict::kFresh;
}

std::optional<CertVerdict> JudgeCertFiles(const std::string& key_path, const std::string& ca_path,
                                          int64_t now) {
  auto text = ReadFile(CertPathFor(key_path));
  if (!text) return std::nullopt;
  // The certified key is only compared, byte for byte, with the user's:
  // building it as a libcrypto key first would tell nothing more.
  auto cert = sshkey::ParseCertificateText(*text, sshkey::CertKeyCheck::kFields);
  if (!cert) return std::nullopt;
  auto user = UserPublicBlob(key_path);
  if (!user) return std::nullopt;
  // The CA may live in ssh-agent with only its public half on disk: what the
  // key file does not tell in clear comes from where minting finds it.
  auto ca = UserPublicBlob(ca_path);
  if (!ca) {
    auto pub = CAPublicKey(ca_path);
    if (!pub) return std::nullopt;
    ca = pub->blob();
  }
  return JudgeCert(*cert, *user, *ca, now);
}

Status PrepareCredentials(const settings::Settings& e, Reuse reuse, const PrepareIo& io,
                          PinOutage outage) {
  OLVEK_ASSIGN_OR_RETURN(const bool have_key, CheckPrivateHalf(e.key.value));
  if (!have_key) {
    // A key made for a CA that is not there would be made for nothing: a
    // run that cannot mint leaves no new key behind.
    auto ca = CAPublicKey(e.ca.value);
    if (!ca && ca.error().Is(ErrKind::kNotFound)) return std::unexpected(std::move(ca).error());
    OLVEK_ASSIGN_OR_RETURN(bool generated, EnsureKeypair(e.key.value));
    if (generated && io.err)
      *io.err << fmt::format("olvek: generated SSH key at {}\n", e.key.value) << std::flush;
  }
  if (reuse == Reuse::kWhileFresh && CredentialsFresh(e, UnixNow())) return {};
  OLVEK_TRY(MintCert(e.ca.value, e.key.value, KeyID(), io.ask, AuthSock()));
  Status pinned = WriteHostCAPin(e.url.value, e.known_hosts.value, io.http);
  if (pinned || outage != PinOutage::kKeepPin || !api::PlaneUnavailable(pinned.error()) ||
      !CheckPinFile(e.known_hosts.value))
    return pinned;
  // The host CA changes rarely, and the pin already there is the one the
  // last connections trusted: minting needs no plane, so access holds.
  if (io.err)
    *io.err << fmt::format("olvek: warning: cannot refresh the host CA pin ({}); keeping {}\n",
                           pinned.error().text(), e.known_hosts.value)
            << std::flush;
  return {};
}

}  // namespace olvek::connect
