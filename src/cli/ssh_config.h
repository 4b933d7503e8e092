// olvek ssh-config: an OpenSSH client configuration through which plain
// `ssh <tenant>.<vm>` (and scp, sftp, rsync, git, editors) reaches a VM
// through the gate, and the step it runs before each connection.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command.h"
#include "settings/env.h"

namespace olvek::cli {

inline constexpr std::string_view kSshConfigUsage =
    "usage: olvek ssh-config [--multiplex[=<duration>]] [--install | --uninstall]";

// The word after "ssh-config" that asks for the preparation step.
inline constexpr std::string_view kPrepareWord = "--prepare";

// Shared connections in the settings: ControlMaster auto, the sockets in
// `control_dir` (absolute; the preparation makes it, 0700), and
// ControlPersist `persist`.
struct Multiplex {
  std::string control_dir;
  std::string persist;
};

// SSHConfigText returns the configuration for the settled settings `e`
// (tenant and gate resolved and checked, paths absolute).  `olvek` is the
// absolute path of the program that the configuration runs before each
// connection.  It fails when a value holds what an OpenSSH configuration
// cannot carry there (a double quote or a control character anywhere, "${"
// in a path that ssh expands), naming the setting to change.  With `mux`,
// connections are shared.
Result<std::string> SSHConfigText(const settings::Settings& e, std::string_view olvek,
                                  const Multiplex* mux = nullptr);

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
