// One connection to a VM: settle the plane, prepare key, certificate and
// pin, and hand over to OpenSSH.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "connect/io.h"
#include "settings/env.h"

namespace olvek::connect {

// Resolve tenant and gate, refuse names a shell would split, make sure the
// key pair exists, mint a certificate, pin the plane's host CA and replace
// the process with ssh to `vm`, followed by `extra`.  Returns only on
// failure (or when `io.exec` returns).
Status ConnectToVm(settings::Settings e, const std::string& vm,
                   const std::vector<std::string>& extra, const ConnectIo& io);

}  // namespace olvek::connect
