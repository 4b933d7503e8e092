// Minting: a short-lived user certificate for the user's key, signed by the
// user CA.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/term.h"

namespace olvek::connect {

// MintCert signs a user certificate for the key at `key_path` with the CA
// key at `ca_path` and writes it to key_path + "-cert.pub", mode 0644.  A
// protected CA key's passphrase comes from `ask`; without `ask`, or when it
// has nobody to ask, such a key is an error that says to run interactively.  Principal "ubuntu", valid from 60 s
// before now to 1800 s after, the five default extensions, key id `key_id`.
Status MintCert(const std::string& ca_path, const std::string& key_path, const std::string& key_id,
                const AskSecret& ask = {});

// KeyID returns the user's login name, "@" and the host name.
std::string KeyID();

// The rule of KeyID over what the platform told: the passwd entry's name,
// the USER and HOME variables, and the host name (nullopt where the lookup
// failed).
std::string ComposeKeyID(const std::optional<std::string>& pw_name, const std::string& user_env,
                         const std::string& home_env, const std::optional<std::string>& host);

}  // namespace olvek::connect
