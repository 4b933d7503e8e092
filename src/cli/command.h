// The command table: each command's word, runner and usage line.  One table
// drives both dispatch and the main usage text.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/client/http.h"
#include "base/error.h"

namespace olvek::cli {

using Words = std::vector<std::string>;

// What every command reads and writes.
struct Io {
  int in = 0;                       // answers and passphrases come from this descriptor
  std::ostream& out;                // results
  std::ostream& err;                // notices, prompts and the error line
  api::HTTPClient* http = nullptr;  // the plane's transport; null: the process-wide one
};

// A runner takes the words after its command word.  None ends the process
// (the hand-over to ssh replaces it instead).
using Runner = Status (*)(const Words& words, Io& io);

struct Command {
  std::string_view word;
  Runner run;
  std::string_view usage;  // its line in the main usage text
};

// Every command, in the order of the usage text.
std::span<const Command> Commands();

// The main usage text, without a final line break.
std::string UsageText();

// Overwrite with "x", in place, each argument of `args` (the words after the
// program's name, as the process received them) that holds a secret: the
// value after init's --token.  Call it once they have been copied into
// Words, so that the secret leaves /proc/PID/cmdline and ps.
void HideSecretArgs(std::span<char*> args);

// The kind of the sentinel "bad usage", which Main answers with the usage text.
inline constexpr ErrKind kUsage{"bad usage"};
// The sentinel "bad usage".
Error ErrUsage();

// Run the command line `args` (without the program's name): pick the runner
// of the first word, and turn its result into what the user sees on io.err
// and the exit status (0; 1 for an error; 2 for bad usage, with the usage
// text).
int Main(const Words& args, Io& io);

// The runners.
Status InitCommand(const Words& words, Io& io);
Status VmCommand(const Words& words, Io& io);
Status SshCommand(const Words& words, Io& io);
Status SshConfigCommand(const Words& words, Io& io);
Status CaCommand(const Words& words, Io& io);
Status StatusCommand(const Words& words, Io& io);
Status VersionCommand(const Words& words, Io& io);

}  // namespace olvek::cli
