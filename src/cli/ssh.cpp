// olvek ssh: connect to a VM through the gate with a fresh certificate.
#include <utility>

#include "base/process.h"
#include "base/term.h"
#include "cli/command.h"
#include "connect/connect.h"
#include "settings/env.h"

namespace olvek::cli {
namespace {

constexpr char kSshUsage[] = "usage: olvek ssh <vm> [ssh args / remote command...]";

}  // namespace

Status SshCommand(const Words& words, Io& io) {
  if (!words.empty() && (words[0] == "-h" || words[0] == "--help")) {
    io.out << kSshUsage << '\n';
    return {};
  }
  if (words.empty()) return Fail(kSshUsage);
  // Before anything of ours is opened: what is open now is inherited, and
  // ssh inherits it in turn.
  RememberInheritedFds();
  OLVEK_ASSIGN_OR_RETURN(settings::Settings e, settings::FromEnv());
  connect::ConnectIo cio{
      .prepare = {.ask = TerminalAsker(io.in, io.err), .err = &io.err, .http = io.http}};
  return connect::ConnectToVm(std::move(e), words[0], Words(words.begin() + 1, words.end()), cio);
}

}  // namespace olvek::cli
