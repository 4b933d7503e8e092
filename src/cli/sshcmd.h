// Connecting to a VM: plane resolution, gate choice, the ssh command line and
// the hand-over to OpenSSH.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/env.h"

namespace olvek::cli {

// True when `url`, after removing at most one trailing "/", is the hosted
// plane's URL byte for byte.
bool IsHostedPlane(std::string_view url);

// The gate to use: `named` when not empty; else the hosted gate on the
// hosted plane; else the no-gate error naming `url` as passed.
Result<std::string> GateFor(std::string_view named, std::string_view url);

// Settle Tenant and Gate of `e` from the settings, the hosted plane's known
// gate or the identity of OLVEK_TOKEN.
Result<Env> ResolvePlane(Env e);

// `s` quoted for a POSIX shell.
std::string ShellQuote(std::string_view s);

// The argument vector for ssh (first word "ssh").
std::vector<std::string> SSHArgv(const Env& e, std::string_view vm,
                                 const std::vector<std::string>& extra);

// Refuse a gate or connect name of `resolved` that the shell of the proxy
// command would read as anything but one plain word.  `settings` is what the
// user configured before resolution; it tells where each value came from.
Status CheckShellSafe(const Env& settings, const Env& resolved, std::string_view vm);

// The path of "ssh" on PATH; relative candidates are refused.
Result<std::string> LookSSH();

// Prepare key, certificate and pin, then replace the process with ssh.
// Returns only on failure.
Status ConnectToVm(Env e, const std::string& vm, const std::vector<std::string>& extra);

}  // namespace olvek::cli
