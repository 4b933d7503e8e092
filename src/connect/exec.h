// Handing over to OpenSSH: find the system's ssh and replace the process
// with it.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace olvek::connect {

// The path of "ssh" on PATH; relative candidates are refused.
Result<std::string> LookSSH();

// LookSSH, with the error the user sees: "ssh not found on PATH — install an
// OpenSSH client".
Result<std::string> FindSSH();

// Close what the process holds that ssh must not inherit (libcurl's
// connections, descriptors opened here), then replace the process with the
// program at `path` and argument vector `argv`, in the same environment.
// Returns only on failure.
Status ExecSSH(const std::string& path, std::vector<std::string> argv);

}  // namespace olvek::connect
