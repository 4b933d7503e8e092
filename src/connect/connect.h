// One connection to a VM: settle the plane, prepare key, certificate and
// pin, and hand over to OpenSSH.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "api/client/http.h"
#include "base/error.h"
#include "base/term.h"
#include "settings/env.h"

namespace olvek::connect {

// What a connection needs from its surroundings.
struct ConnectIo {
  // Where the CA's passphrase comes from (empty: nobody to ask).
  AskSecret ask;
  // Notices for the user ("olvek: generated SSH key at ...").
  std::ostream* err = nullptr;
  // The plane's transport (null: the process-wide one).
  api::HTTPClient* http = nullptr;
  // Replaces the process with ssh (empty: ExecSSH).  Returns only on failure.
  std::function<Status(const std::string& path, std::vector<std::string> argv)> exec;
};

// Resolve tenant and gate, refuse names a shell would split, make sure the
// key pair exists, mint a certificate, pin the plane's host CA and replace
// the process with ssh to `vm`, followed by `extra`.  Returns only on
// failure (or when `io.exec` returns).
Status ConnectToVm(settings::Settings e, const std::string& vm,
                   const std::vector<std::string>& extra, const ConnectIo& io);

}  // namespace olvek::connect
