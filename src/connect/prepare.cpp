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
#include "connect/ssh_argv.h"
#include "sshkey/cert.h"

namespace olvek::connect {
CertVerdict JudgeCert(const sshkey::Certificate& c, const sshkey::PublicKey& user,
                      const sshkey::PublicKey& ca, int64_t now) {
  if (c.type != sshkey::kUserCert) return CertVerdict::kNotUser;
  if (c.key != user.blob()) return CertVerdict::kOtherKey;
  if (c.signature_key != ca.blob()) return CertVerdict::kOtherCA;
  if (std::find(c.principals.begin(), c.principals.end(), kLogin) == c.principals.end())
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
  auto text = ReadFile(CertPathFor(e.key.value));
  if (!text) return false;
  auto cert = sshkey::ParseCertificateText(*text);
  if (!cert) return false;
  auto user = UserPublicKey(e.key.value);
  if (!user) return false;
  auto ca = UserPublicKey(e.ca.value);
  if (!ca) return false;
  return JudgeCert(*cert, *user, *ca, now) == CertVerdict::kFresh;
}

Status PrepareCredentials(const settings::Settings& e, Reuse reuse, const ConnectIo& io,
                          PinOutage outage) {
  OLVEK_ASSIGN_OR_RETURN(bool generated, EnsureKeypair(e.key.value));
  if (generated && io.err)
    *io.err << fmt::format("olvek: generated SSH key at {}\n", e.key.value) << std::flush;
  if (reuse == Reuse::kWhileFresh && CredentialsFresh(e, UnixNow())) return {};
  OLVEK_TRY(MintCert(e.ca.value, e.key.value, KeyID(), io.ask));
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
