// The user's key pair: generated when missing, its public half read without
// a passphrase.
#pragma once

#include <string>

#include "base/error.h"
#include "sshkey/keys.h"

namespace olvek::connect {

// EnsureKeypair makes sure a private key exists at `key_path`: when nothing
// is there (by a status that follows links) it generates an Ed25519 pair with
// NewEd25519Key and returns true, so that the caller can tell the user.
// Anything already at the path, even a directory, counts as present; the
// ".pub" file is never looked at.  A key that another process created in
// between is no error, and false.
Result<bool> EnsureKeypair(const std::string& key_path);

// NewEd25519Key writes a new Ed25519 pair: the unprotected OpenSSH private
// key at `path` (missing directories 0700, exclusive create 0600, never
// following a link there) and "ssh-ed25519 <base64>\n" at path + ".pub"
// (0644, replaced if present).  It returns the public key.  When only the
// ".pub" write fails the private key exists: the error is returned and, if
// `written` is given, *written is set to the new public key all the same.
// A private key whose write fails part-way is removed again, so it never
// blocks the next run.
Result<sshkey::PublicKey> NewEd25519Key(const std::string& path,
                                        sshkey::PublicKey* written = nullptr);

// UserPublicKey returns the public half of the private key file at `path`,
// never asking for a passphrase: a protected OpenSSH key gives the key it
// carries in clear, other protected forms fall back to path + ".pub".  Read
// failures pass unchanged (kind not_found stays reachable through every
// wrapping).
Result<sshkey::PublicKey> UserPublicKey(const std::string& path);

}  // namespace olvek::connect
