/*
 * Dispatches a command line by its first word to one of four runners, passing the remaining words
 * and the output stream; an empty line or an unknown word yields the bad-usage error.
 */
#include <string_view>

#include "cli/runners.h"

namespace olvek::cli {
namespace {

using Runner = Status (*)(const Words&, std::ostream&);

struct Command {
  std::string_view word;
  Runner run;
};

constexpr Command kCommands[] = {
    {"init", InitCommand},
    {"ssh", SshCommand},
    {"vm", VmCommand},
    {"ca", CaCommand},
};

}  // namespace

Error ErrUsage() { return Error("bad usage", ErrKind::kUsage); }

// The runner's Status is returned as it is; turning it into text or an exit code is left to the
// caller.
Status Main(const Words& args, std::ostream& out) {
  if (args.empty()) return Fail(ErrUsage());
  for (const Command& c : kCommands)
    if (args[0] == c.word) return c.run(Words(args.begin() + 1, args.end()), out);
  return Fail(ErrUsage());
}

}  // namespace olvek::cli
