// The ssh command line: the proxy hop through the gate, the pin, the key,
// and the connect name, each word as the program that reads it expects.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "settings/env.h"

namespace olvek::connect {

// The login on the gate and on every guest.
inline constexpr char kLogin[] = "ubuntu";

// `s` quoted for a POSIX shell.
std::string ShellQuote(std::string_view s);

// `s` with every "%" doubled, so that ssh's expansion of "%" tokens gives
// back `s`.
std::string PercentEscape(std::string_view s);

// `s` as one value of an OpenSSH option: as it is when it holds no blank,
// quote or backslash (and does not begin with "#"), else in double quotes
// with backslash escapes for '"' and '\'.
std::string ConfigQuote(std::string_view s);

// `path` as the value of an ssh option that names a file (IdentityFile,
// CertificateFile, UserKnownHostsFile): "%" doubled, then ConfigQuote.
std::string OptionPath(std::string_view path);

// The rule of PlainName, as error texts state it.
inline constexpr char kPlainNameRule[] =
    "may hold only letters, digits, \".\", \"-\" and \"_\", and must not begin with \"-\"";

// True when `name` holds only letters, digits, ".", "-" and "_" and does
// not begin with "-": a connect name that reaches a shell as one plain word.
bool PlainName(std::string_view name);

// The gate's host: `gate` without its port (and without the brackets of an
// address with a port).
std::string GateHost(std::string_view gate);

// The value of ssh's ProxyCommand option that goes through the gate of `e`
// with its key and pin, asking the gate (-W) for the name as given (%n) at
// the destination's port (%p).
std::string ProxyCommand(const settings::Settings& e);

// The argument vector for ssh (first word "ssh").
std::vector<std::string> SSHArgv(const settings::Settings& e, std::string_view vm,
                                 const std::vector<std::string>& extra);

// Refuse a gate that the shell of the proxy command would read as anything
// but one plain host:port word, naming where it came from.
Status CheckGate(const settings::Setting& gate);

// Refuse a gate or connect name of `resolved` that the shell of the proxy
// command would read as anything but one plain word, naming where the value
// came from.
Status CheckShellSafe(const settings::Settings& resolved, std::string_view vm);

}  // namespace olvek::connect
