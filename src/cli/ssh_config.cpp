#include "cli/ssh_config.h"

#include <string>
#include <utility>

#include "base/files.h"
#include "base/term.h"
#include "connect/prepare.h"
#include "connect/ssh_config.h"
#include "settings/env.h"

namespace olvek::cli {
namespace {

constexpr char kPrepareUsage[] =
    "usage: olvek ssh-config --prepare --url <url> --ca <path> --key <path> --known-hosts <path> "
    "<host>";

Status PrintConfig(Io& io) {
  OLVEK_ASSIGN_OR_RETURN(settings::Settings configured, settings::FromEnv());
  OLVEK_ASSIGN_OR_RETURN(std::string olvek, ProgramPath());
  OLVEK_ASSIGN_OR_RETURN(std::string text,
                         connect::SSHConfigFor(std::move(configured), olvek, io.http));
  io.out << text;
  return {};
}

}  // namespace

Status PrepareCommand(const Words& words, Io& io) {
  settings::Settings e;
  std::pair<const char*, std::string*> options[] = {{"--url", &e.url.value},
                                                    {"--ca", &e.ca.value},
                                                    {"--key", &e.key.value},
                                                    {"--known-hosts", &e.known_hosts.value}};
  if (words.size() != 2 * std::size(options) + 1) return Fail(kPrepareUsage);
  for (size_t i = 0; i + 1 < words.size(); i += 2) {
    bool known = false;
    for (auto& [option, value] : options) {
      if (words[i] != option) continue;
      if (!value->empty() || words[i + 1].empty()) return Fail(kPrepareUsage);
      *value = words[i + 1];
      known = true;
    }
    if (!known) return Fail(kPrepareUsage);
  }
  OLVEK_TRY(connect::CheckPrepareHost(words.back()));
  ControllingTerminal tty;
  connect::PrepareIo pio{.ask = tty.Asker(), .err = &io.err, .http = io.http};
  return connect::PrepareCredentials(e, connect::Reuse::kWhileFresh, pio);
}

Status SshConfigCommand(const Words& words, Io& io) {
  if (words.empty()) return PrintConfig(io);
  if (words[0] == "-h" || words[0] == "--help") {
    io.out << kSshConfigUsage << '\n';
    return {};
  }
  if (words[0] == connect::kPrepareWord)
    return PrepareCommand(Words(words.begin() + 1, words.end()), io);
  return Fail(std::string(kSshConfigUsage));
}

}  // namespace olvek::cli
