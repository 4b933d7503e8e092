// The certificate beside the user key may be someone else's: a company CA's
// certificate for the same key.  olvek replaces only its own.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "sshkey/cert_read.h"
#include "sshkey/keys.h"

namespace olvek::connect {

// The file where ssh looks for the certificate of the key at `key_path`:
// key_path + "-cert.pub".
std::string CertPathFor(const std::string& key_path);

// The error kind of a still-valid certificate from another CA in the way.
inline constexpr ErrKind kForeignCert{"foreign certificate"};

// CheckCertReplaceable tells whether olvek may write a certificate at
// `cert_path`: yes when nothing is there, when the file holds no certificate
// that can be read, when the certificate there expired at or before `now`
// (seconds since the epoch), when `user_ca` signed it, or when it has the
// shape of MintCert's certificates (see OfOlvekShape), whichever CA signed
// it, so that olvek's own certificates from an earlier CA go too.  Any other
// certificate that is still valid, or not valid yet, is refused with kind
// foreign_cert, in one line that names the file, the other CA's fingerprint
// and the expiry (UTC), and says to give olvek a key of its own.  A file that
// is there but cannot be read is that read failure.  Nothing is written.
Status CheckCertReplaceable(const std::string& cert_path, const sshkey::PublicKey& user_ca,
                            int64_t now);

// True when `cert` has the shape of every certificate MintCert makes: a
// user certificate for the one principal names::kLogin, valid for exactly
// kCertBackdate + kCertLifetime seconds, with no critical options and the
// default extensions.  Another issuer's certificate hardly ever has it.
bool OfOlvekShape(const sshkey::Certificate& cert);

// True when `cert` is someone else's: not signed by the configured CA
// (`by_this_ca`) and not of olvek's shape.  The guard keeps such a
// certificate while it is valid.
bool IsForeignCert(const sshkey::Certificate& cert, bool by_this_ca);

// The refusal for the foreign certificate `cert` at `cert_path`: the file,
// the other CA's fingerprint, the expiry, and what to do.
std::string ForeignCertText(const std::string& cert_path, const sshkey::Certificate& cert);

// `t` (seconds since the epoch) as "2026-12-31T23:59:59Z"; "forever" for
// UINT64_MAX, the certificate format's "no end".
std::string CertTime(uint64_t t);

}  // namespace olvek::connect
