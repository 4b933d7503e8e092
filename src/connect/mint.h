// Minting: a short-lived user certificate for the user's key, signed by the
// user CA.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/term.h"

namespace olvek::connect {

// The shape of every certificate that MintCert makes: one principal, the
// login (names::kLogin), valid from kCertBackdate seconds before the moment
// of minting to kCertLifetime seconds after, the default extensions, no
// critical options.
inline constexpr int64_t kCertBackdate = 60;
inline constexpr int64_t kCertLifetime = 1800;

// MintCert signs a user certificate for the key at `key_path` with the user
// CA at `ca_path` and writes it to key_path + "-cert.pub" (mode 0644 when
// new, replaced in one step).  The CA signs through the agent at
// `auth_sock` when that holds it, else from its key file (see LoadCA); a
// protected CA key's passphrase comes from `ask`; without `ask`, or when it
// has nobody to ask, such a key is an error that says to run interactively.
// The certificate has the shape above and key id `key_id`.  One there that
// someone else issued and that has not expired is never replaced:
// CheckCertReplaceable refuses it as soon as the CA's public half is known
// (before a passphrase is asked for when it can be), and nothing is written.
Status MintCert(const std::string& ca_path, const std::string& key_path, const std::string& key_id,
                const AskSecret& ask = {}, const std::string& auth_sock = "");

// The time now, in seconds since the epoch.
int64_t UnixNow();

// KeyID returns the user's login name, "@" and the host name.
std::string KeyID();

// The rule of KeyID over what the platform told: the passwd entry's name,
// the USER and HOME variables, and the host name (nullopt where the lookup
// failed).
std::string ComposeKeyID(const std::optional<std::string>& pw_name, const std::string& user_env,
                         const std::string& home_env, const std::optional<std::string>& host);

}  // namespace olvek::connect
