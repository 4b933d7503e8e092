// What the preparation and the connection need from their surroundings, so
// that a test can replace each one and follow the whole flow without a
// terminal, a network or an exec.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "api/client/http.h"
#include "base/error.h"
#include "base/term.h"

namespace olvek::connect {

// What preparing the key pair, the certificate and the pin needs.
struct PrepareIo {
  // Where the CA's passphrase comes from (empty: nobody to ask).
  AskSecret ask;
  // Notices for the user ("olvek: generated SSH key at ...").
  std::ostream* err = nullptr;
  // The plane's transport (null: the process-wide one).
  api::HTTPClient* http = nullptr;
};

// Replaces the process with the program at `path` and `argv`.  Returns only
// on failure.
using ExecFn = std::function<Status(const std::string& path, std::vector<std::string> argv)>;

// What a connection needs: the preparation's seam and the hand-over.
struct ConnectIo {
  PrepareIo prepare;
  // Empty: ExecSSH.
  ExecFn exec;
};

}  // namespace olvek::connect
