/*
 * Decides whether olvek may overwrite the certificate file beside a user key. CheckCertReplaceable
 * reads and parses that file and lets a missing, unparseable or expired certificate go. It then
 * asks IsForeignCert, which keeps a certificate only when the configured CA did not sign it and it
 * lacks the shape OfOlvekShape checks for. ForeignCertText and CertTime build the one-line
 * refusal.
 */
#include "connect/cert_guard.h"

#include <time.h>

#include <limits>

#include <fmt/format.h>

#include "base/files.h"
#include "connect/mint.h"
#include "names/names.h"
#include "sshkey/cert.h"
#include "sshkey/cert_read.h"

namespace olvek::connect {

std::string CertPathFor(const std::string& key_path) { return key_path + "-cert.pub"; }

bool OfOlvekShape(const sshkey::Certificate& cert) {
  // valid_before >= valid_after is tested before the subtraction, so the unsigned difference
  // cannot wrap.
  return cert.type == sshkey::kUserCert &&
         cert.principals == std::vector<std::string>{names::kLogin} &&
         cert.valid_before >= cert.valid_after &&
         cert.valid_before - cert.valid_after ==
             static_cast<uint64_t>(kCertBackdate + kCertLifetime) &&
         cert.critical_options.empty() && cert.extensions == sshkey::kDefaultUserExtensions;
}

std::string CertTime(uint64_t t) {
  // Gives a UTC time. A value beyond time_t, or one gmtime_r cannot convert, also reads as
  // "forever".
  if (t == std::numeric_limits<uint64_t>::max()) return "forever";
  struct tm tm{};
  const time_t tt = static_cast<time_t>(t);
  if (t > static_cast<uint64_t>(std::numeric_limits<time_t>::max()) || !::gmtime_r(&tt, &tm))
    return "forever";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Status CheckCertReplaceable(const std::string& cert_path, const sshkey::PublicKey& user_ca,
                            int64_t now) {
  auto text = ReadFile(cert_path);
  if (!text) {
    // A missing file has nothing to protect. Any other read failure is returned to the caller.
    if (text.error().Is(ErrKind::kNotFound)) return {};
    return std::unexpected(std::move(text).error());
  }
  auto cert = sshkey::ParseCertificateText(*text);
  // A file that does not parse as a certificate may be overwritten.
  if (!cert) return {};
  // Valid while valid_after <= now < valid_before, as ssh and sshd count.
  if (now >= 0 && cert->valid_before <= static_cast<uint64_t>(now)) return {};
  if (!IsForeignCert(*cert, cert->signature_key == user_ca.blob())) return {};
  return Fail(ForeignCertText(cert_path, *cert), kForeignCert);
}

bool IsForeignCert(const sshkey::Certificate& cert, bool by_this_ca) {
  return !by_this_ca && !OfOlvekShape(cert);
}

std::string ForeignCertText(const std::string& cert_path, const sshkey::Certificate& cert) {
  return fmt::format(
      "refusing to replace {}: it holds a certificate from another CA ({}) valid until {}; "
      "set OLVEK_KEY (or \"key\" in the config file) to a key of olvek's own, such as {}",
      cert_path, sshkey::BlobFingerprint(cert.signature_key), CertTime(cert.valid_before),
      JoinPath(DirName(cert_path), "olvek_id_ed25519"));
}

}  // namespace olvek::connect
