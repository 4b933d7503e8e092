// The terminal: the is-a-terminal test and a line read with echo off.
#pragma once

#include "base/error.h"
#include "base/secret.h"

namespace olvek {

bool IsTerminal(int fd);

// Read one line from the terminal `fd` with echo switched off (restored on
// every way out, and on SIGINT/SIGTERM/SIGTSTP), without the line end.  End
// of input before any byte gives an error of kind eof, text "EOF".
Result<Secret> ReadNoEcho(int fd);

}  // namespace olvek
