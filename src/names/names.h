// Naming rules shared with the plane and the gate: the connect name, the
// characters a name may hold, and the one login.
#pragma once

#include <string>
#include <string_view>

namespace olvek::names {

// The login on the gate and on every guest, and so the one principal of
// every certificate olvek signs.
inline constexpr char kLogin[] = "ubuntu";

// The name by which the gate finds a VM: tenant, ".", VM name, joined as they
// are (no check, no case change, no trimming).
std::string ConnectName(std::string_view tenant, std::string_view name);

// True for the characters a plain name may hold: letters, digits, ".", "-"
// and "_".  Nothing among them is special to sh, to its globbing or to ssh's
// own parsing.
bool PlainChar(char c);

// The rule of PlainName, as error texts state it.
inline constexpr char kPlainNameRule[] =
    "may hold only letters, digits, \".\", \"-\" and \"_\", and must not begin with \"-\"";

// True when `name` holds only plain characters and does not begin with "-":
// a name that reaches a shell as one plain word.
bool PlainName(std::string_view name);

}  // namespace olvek::names
