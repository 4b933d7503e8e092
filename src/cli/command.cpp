#include "cli/command.h"

#include <cstring>
#include <new>

#include <fmt/format.h>

#include "base/strings.h"
#include "version/version.h"

namespace olvek::cli {
namespace {

constexpr Command kCommands[] = {
    {"init", InitCommand, "olvek init [--token <pat>]"},
    {"vm", VmCommand, "olvek vm create --host <host-id> [options]"},
    {"ssh", SshCommand, "olvek ssh <vm> [ssh args / remote command...]"},
    {"ssh-config", SshConfigCommand,
     "olvek ssh-config [--multiplex[=<duration>]] [--install | --uninstall]"},
    {"status", StatusCommand, "olvek status [--json] [--offline]"},
    {"ca", CaCommand, "olvek ca upload [<tenant>] <ca-public-key-file>"},
    {"--version", VersionCommand, "olvek --version"},
};

Status Dispatch(const Words& args, Io& io) {
  if (args.empty()) return Fail(ErrUsage());
  for (const Command& c : kCommands)
    if (args[0] == c.word) return c.run(Words(args.begin() + 1, args.end()), io);
  return Fail(ErrUsage());
}

}  // namespace

std::span<const Command> Commands() { return kCommands; }

Error ErrUsage() { return Error("bad usage", kUsage); }

void HideSecretArgs(std::span<char*> args) {
  if (args.empty() || std::string_view(args[0]) != "init") return;
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (std::string_view(args[i]) != "--token") continue;
    char* value = args[++i];
    std::memset(value, 'x', std::strlen(value));
  }
}

std::string UsageText() {
  std::string text = "usage:\n";
  for (const Command& c : kCommands) text += fmt::format("  {}\n", c.usage);
  return text +
         "\n"
         "init is the guided first run: it proves a token, settles your tenant's SSH CA,\n"
         "and writes ~/.olvek/config.json, confirming every step before it acts.\n"
         "\n"
         "env: all optional \u2014 each OLVEK_* variable overrides the config file, which\n"
         "     overrides the hosted defaults at " +
         version::kHostedDomain +
         ". init, vm create, and ca need\n"
         "     OLVEK_TOKEN (a PAT) unless one is given another way; ca's tenant is optional "
         "(argument,\n"
         "     else OLVEK_TENANT, else the token's own). OLVEK_TENANT disambiguates a user\n"
         "     CA registered in more than one tenant, and OLVEK_GATE pins the gate the\n"
         "     plane would otherwise name itself. OLVEK_CA, OLVEK_KEY, OLVEK_KNOWN_HOSTS\n"
         "     default under ~/.ssh; OLVEK_CONFIG moves the config file.";
}

Status VersionCommand(const Words&, Io& io) {
  io.out << version::kVersion << '\n';
  return {};
}

namespace {

// The line for an allocation that failed anywhere in a command.
constexpr char kOutOfMemory[] =
    "olvek: out of memory: free some memory or raise the limit (ulimit -v) and try again\n";

// Main without its guard against running out of memory.
int Run(const Words& args, Io& io) {
  Status result = Dispatch(args, io);
  io.out.flush();
  if (result) return 0;
  const Error& err = result.error();
  if (err.Is(kUsage)) {
    io.err << UsageText() << '\n' << std::flush;
    return 2;
  }
  // Text from the plane may reach this line: show control characters as
  // escapes so that a hostile answer cannot drive the terminal.
  io.err << "olvek: " << TerminalSafe(err.text()) << '\n' << std::flush;
  return 1;
}

}  // namespace

int Main(const Words& args, Io& io) {
  try {
    return Run(args, io);
  } catch (const std::bad_alloc&) {
    // What was built for the failed step is gone again; a line of fixed
    // text needs no more memory.
    io.out.flush();
    io.err << kOutOfMemory << std::flush;
    return 1;
  }
}

}  // namespace olvek::cli
