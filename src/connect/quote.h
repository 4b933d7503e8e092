// The quoting layers between olvek and the programs that read its words:
// the shell that runs a proxy or prepare command, ssh's "%" tokens, and the
// value syntax of an OpenSSH option.  Each function quotes for one reader;
// a word that passes several readers is quoted for each, innermost first.
#pragma once

#include <string>
#include <string_view>

namespace olvek::connect {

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

}  // namespace olvek::connect
