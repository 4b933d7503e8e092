// Running a command's runner in process, as the command table would.
#pragma once

#include <sstream>

#include "cli/command.h"

namespace olvek::cli {

// Run `run` on `words` with `out` for results, no input, and the plane's
// default transport; what it writes to the error stream is dropped.
inline Status RunWith(Runner run, const Words& words, std::ostream& out) {
  std::ostringstream err;
  Io io{.in = -1, .out = out, .err = err};
  return run(words, io);
}

}  // namespace olvek::cli
