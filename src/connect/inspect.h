// Where the credentials of a connection stand, read without changing
// anything: the user CA, the user key, the certificate beside it, the host CA
// pin, and what the plane says about them.  Nothing here writes a file,
// generates a key or asks for a passphrase.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/client/http.h"
#include "api/types/types.h"
#include "base/error.h"
#include "base/secret.h"
#include "connect/pin.h"
#include "connect/user_ca.h"
#include "settings/env.h"
#include "sshkey/cert_read.h"
#include "sshkey/keys.h"

namespace olvek::connect {

// "file", "protected", "agent", "missing".
std::string_view CAHalfName(CAHalf where);

// The user key: its public half, or nothing yet, or why it cannot be read.
struct KeyState {
  std::string path;
  bool present = false;
  std::optional<sshkey::PublicKey> public_key;
  std::optional<Error> error;  // present, yet its public half cannot be had
};

// The certificate beside the user key.
struct CertState {
  std::string path;
  std::optional<sshkey::Certificate> cert;  // the file holds a certificate
  std::optional<Error> error;               // the file is there but cannot be read
  // Whether the configured CA signed it; nullopt when the CA's public half
  // is not known.
  std::optional<bool> by_this_ca;
  // Someone else's: the foreign-certificate guard would keep it while it is
  // valid (see CheckCertReplaceable).
  bool foreign = false;
};

// The host CA pin.
struct PinState {
  std::string path;
  bool present = false;
  std::optional<sshkey::PublicKey> host_ca;  // the key of its @cert-authority line
  std::optional<Error> error;                // there, but cannot be read
};

struct LocalState {
  std::string ca_path;
  CALocation ca;
  std::optional<Error> ca_error;  // LocateCA's failure
  KeyState key;
  CertState cert;
  PinState pin;
};

// InspectLocal reads the CA, key, certificate and pin files that `e` names.
LocalState InspectLocal(const settings::Settings& s);

// What the plane answered; each member is nullopt where nothing was asked.
struct PlaneState {
  // GET /api/v1/ssh-ca, without the token: false when no answer came at
  // all (then nothing else is asked).
  std::optional<bool> reachable;
  std::optional<sshkey::PublicKey> host_ca;
  std::optional<Error> host_ca_error;  // a transport failure or a refusal
  // GET /api/v1/me with the token.
  std::optional<api::types::Me> identity;
  std::optional<Error> identity_error;
  // GET on the user-CA path: whether the CA's fingerprint is there.
  std::optional<bool> ca_registered;
  std::optional<Error> ca_list_error;
};

// Tenant and gate as olvek ssh would settle them (settings::ResolvePlane).
struct Resolution {
  std::optional<settings::Settings> settled;
  std::optional<Error> error;
  // Settling them needs the token's identity, and the plane was not asked
  // (offline, or it did not answer).
  bool needs_plane = false;
};

// Everything that olvek status reports.
struct Survey {
  LocalState local;
  bool offline = false;
  PlaneState plane;  // all nullopt when offline
  Resolution resolution;
};

// TakeSurvey inspects the files that `s` names and, unless `offline`, asks
// the plane at s.url over `http` (null: the process-wide transport): the host
// CA without credentials; when OLVEK_TOKEN is set, the token's identity; when
// that succeeded and the CA's public half is known, the tenant's user CAs.
// At most these three requests are sent, each once, over one connection:
// the identity that settling tenant and gate needs is the same answer.  When
// the first gets no answer at all, nothing more is asked.  Offline, no
// request is made.
Survey TakeSurvey(const settings::Settings& s, bool offline, api::HTTPClient* http = nullptr);

}  // namespace olvek::connect
