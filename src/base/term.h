// The terminal: the is-a-terminal test and a line read with echo off.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"

namespace olvek {

bool IsTerminal(int fd);

// Read one line from the terminal `fd` with echo switched off (restored on
// every way out, and on SIGINT/SIGTERM/SIGTSTP), without the line end.  Input
// typed ahead is kept: this line may already be waiting, and what follows it
// stays queued for the next read.  End of input before any byte gives an
// error of kind eof, text "EOF".
Result<Secret> ReadNoEcho(int fd);

// Ask someone for a secret: show `prompt`, return the answer.  nullopt when
// there is nobody to ask.
using AskSecret = std::function<Result<std::optional<Secret>>(std::string_view prompt)>;

// An AskSecret that asks on the terminal `in`: the prompt, and the line end
// after the answer, go to `err`; nullopt when `in` is no terminal.
AskSecret TerminalAsker(int in, std::ostream& err);

}  // namespace olvek
