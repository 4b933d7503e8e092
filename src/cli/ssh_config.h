// olvek ssh-config: print the OpenSSH client settings for the tenant's VMs
// (connect/ssh_config.h), and run the step they run before each connection.
#pragma once

#include <string_view>

#include "base/error.h"
#include "cli/command.h"

namespace olvek::cli {

inline constexpr std::string_view kSshConfigUsage = "usage: olvek ssh-config";

// The words after "ssh-config --prepare": --url, --ca, --key and
// --known-hosts with their values, in any order, then the host name as
// given to ssh.  Refuses a host name that is not plain, then makes sure the
// key pair, a certificate with 5 minutes or more to go and the pin exist,
// asking for a protected CA's passphrase on the controlling terminal.
Status PrepareCommand(const Words& words, Io& io);

}  // namespace olvek::cli
