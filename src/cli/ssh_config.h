// olvek ssh-config: print the OpenSSH client settings for the tenant's VMs
// (connect/ssh_config.h), and run the step they run before each connection.
#pragma once

#include <string_view>

#include "base/error.h"
#include "cli/command.h"

namespace olvek::cli {

inline constexpr std::string_view kSshConfigUsage =
    "usage: olvek ssh-config [--multiplex[=<duration>]] [--install | --uninstall]";

// The words after "ssh-config --prepare": --url, --ca, --key and
// --known-hosts with their values, and optionally --control-dir, in any
// order, then the host name as given to ssh.  Refuses a host name that is
// not plain, then makes the control directory, when given, and makes sure
// the key pair, a certificate with 5 minutes or more to go and the pin
// exist, asking for a protected CA's passphrase on the controlling
// terminal.  When the plane cannot answer for now, a pin already there
// serves (with one warning).
Status PrepareCommand(const Words& words, Io& io);

}  // namespace olvek::cli
