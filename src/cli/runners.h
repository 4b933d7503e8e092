// The command runners.  Each takes the words after its command word and the
// writer of normal output, and returns an error value; none ends the process
// (the hand-over to ssh replaces it instead).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace olvek::cli {

using Words = std::vector<std::string>;

Status InitCommand(const Words& words, std::ostream& out);
Status SshCommand(const Words& words, std::ostream& out);
Status VmCommand(const Words& words, std::ostream& out);
Status CaCommand(const Words& words, std::ostream& out);

// Pick the runner of the command word; ErrKind::usage for no word or an
// unknown one.
Status Main(const Words& args, std::ostream& out);

// The sentinel "bad usage".
Error ErrUsage();

}  // namespace olvek::cli
