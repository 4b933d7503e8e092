// What ssh needs on disk before it starts: the user's key pair, a
// certificate for it from the user CA, and the pin of the plane's host CA.
// `olvek ssh` and the step that the printed ssh configuration runs before
// each connection share it, so that every rule here holds for both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "connect/io.h"
#include "settings/env.h"
#include "sshkey/cert_read.h"
#include "sshkey/keys.h"

namespace olvek::connect {

// Whether a certificate already beside the key may serve.
enum class Reuse {
  kNever,       // mint and fetch the pin on every call
  kWhileFresh,  // leave everything alone while CredentialsFresh holds
};

// What a preparation does when it mints and the plane cannot give the host
// CA for now (api::PlaneUnavailable: no connection, the time limit, a 5xx).
enum class PinOutage {
  kFail,     // the preparation fails
  kKeepPin,  // a pin already there stays, with one warning on io.err
};

// How many seconds a certificate must still be valid to be used as it is.
// A minted one is valid for 30 minutes, so a steady stream of connections
// mints once in 25.
inline constexpr int64_t kFreshFor = 300;

// PrepareCredentials refuses a public half or certificate beside e.key
// without its private key (CheckPrivateHalf), and with no key to use yet,
// a CA that is nowhere (CAPublicKey's "no user CA" error), before anything
// is written.  It makes sure that the key pair at e.key exists (generating it, with the
// notice "olvek: generated SSH key at <path>" on io.err), then signs a
// certificate for it with the CA at e.ca and rewrites the pin at
// e.known_hosts from the plane at e.url.  With kWhileFresh and fresh
// credentials it stops after the key pair: no request to the plane, no file
// written.  With kKeepPin, a plane that cannot answer for now leaves a valid
// pin file as it is: the warning "olvek: warning: cannot refresh the host CA
// pin (<why>); keeping <path>" goes to io.err and the preparation succeeds;
// without such a pin it fails as with kFail.  Tenant and gate are not used.
Status PrepareCredentials(const settings::Settings& e, Reuse reuse, const PrepareIo& io,
                          PinOutage outage = PinOutage::kFail);

// Why a certificate cannot serve as it is, or kFresh.
enum class CertVerdict {
  kFresh,
  kNotUser,      // a host certificate
  kOtherKey,     // it certifies another key than the user's
  kOtherCA,      // another CA signed it
  kNoLogin,      // it does not name the login
  kNotYetValid,  // its validity starts after now
  kExpiring,     // less than kFreshFor seconds left
};

// JudgeCert tells whether certificate `c` serves the user's key (public-key
// blob `user`) for the login at time `now` (seconds since the epoch) with at
// least kFreshFor seconds to go, and was signed by the CA whose public-key
// blob is `ca`.
CertVerdict JudgeCert(const sshkey::Certificate& c, std::string_view user, std::string_view ca,
                      int64_t now);

// JudgeCertFiles is JudgeCert for the certificate beside the key at
// `key_path`, that key and the CA key at `ca_path`, all read from disk.
// Nothing when a file is missing or cannot be read or parsed.  Keys are
// compared as blobs (UserPublicBlob): no libcrypto key is built.
std::optional<CertVerdict> JudgeCertFiles(const std::string& key_path, const std::string& ca_path,
                                          int64_t now);

// CredentialsFresh is true when the pin file at e.known_hosts is there and
// not empty, and the certificate beside e.key gets kFresh for the key at
// e.key and the CA at e.ca.  Reading only: any file that is missing or
// cannot be read or parsed (a CA whose public half needs a passphrase
// among them) makes it false.
bool CredentialsFresh(const settings::Settings& e, int64_t now);

}  // namespace olvek::connect
