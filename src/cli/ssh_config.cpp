/*
 * Reads the words of `olvek ssh-config` and dispatches them. A first word of --prepare goes to
 * PrepareCommand, --uninstall removes the include, and any other accepted request builds the
 * configuration text from the environment settings, then prints it or installs it as an include.
 * PrepareCommand fills a settings value from fixed option and value pairs, checks the host and
 * hands the result to connect::PrepareCredentials.
 */
#include "cli/ssh_config.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"
#include "base/term.h"
#include "connect/multiplex.h"
#include "connect/prepare.h"
#include "connect/ssh_config.h"
#include "connect/ssh_include.h"
#include "settings/env.h"

namespace olvek::cli {
namespace {

constexpr char kPrepareUsage[] =
    "usage: olvek ssh-config --prepare --url <url> --ca <path> --key <path> --known-hosts <path> "
    "[--control-dir <path>] <host>";

// What the words after "ssh-config" ask for.
struct Request {
  // With no action word the text is printed.
  enum { kPrint, kInstall, kUninstall } action = kPrint;
  std::optional<std::string> persist;  // --multiplex
};

// Each of the action words and --multiplex is taken once; a second occurrence reaches the usage
// error. "--install --uninstall" fails on its second word, and "--multiplexer" fails because the
// character after the prefix is neither the end nor "=".
Result<Request> ParseWords(const Words& words) {
  Request r;
  bool acted = false;
  constexpr std::string_view kMultiplex = "--multiplex";
  for (const std::string& w : words) {
    if ((w == "--install" || w == "--uninstall") && !acted) {
      r.action = w == "--install" ? Request::kInstall : Request::kUninstall;
      acted = true;
    } else if (w.starts_with(kMultiplex) && !r.persist &&
               (w.size() == kMultiplex.size() || w[kMultiplex.size()] == '=')) {
      // A bare "--multiplex" takes the default duration; "--multiplex=10m" takes "10m", and
      // "--multiplex=" leaves an empty text for ValidPersist to judge.
      r.persist = w.size() == kMultiplex.size() ? std::string(connect::kDefaultPersist)
                                                : w.substr(kMultiplex.size() + 1);
      if (!connect::ValidPersist(*r.persist))
        return Fail(fmt::format(
            "--multiplex: {} is not a duration \u2014 give one as ssh's ControlPersist takes it, "
            "more than 0: 10m, 90s, 1h30m",
            Quote(*r.persist)));
    } else {
      return Fail(std::string(kSshConfigUsage));
    }
  }
  // A multiplex duration means nothing when the include is being removed, so the pair is refused.
  if (r.action == Request::kUninstall && r.persist) return Fail(std::string(kSshConfigUsage));
  return r;
}

Status PrintConfig(const Request& r, Io& io) {
  OLVEK_ASSIGN_OR_RETURN(settings::Settings configured, settings::FromEnv());
  OLVEK_ASSIGN_OR_RETURN(std::string olvek, ProgramPath());
  OLVEK_ASSIGN_OR_RETURN(std::string text,
                         connect::SSHConfigFor(std::move(configured), olvek, io.http,
                                               r.persist ? &*r.persist : nullptr));
  if (r.action == Request::kPrint) {
    io.out << text;
    return {};
  }
  // Install writes the same text that print would have shown.
  OLVEK_ASSIGN_OR_RETURN(connect::IncludePaths paths, connect::UserIncludePaths());
  return connect::InstallInclude(paths, text);
}

}  // namespace

Status PrepareCommand(const Words& words, Io& io) {
  settings::Settings e;
  std::string control_dir;
  std::pair<const char*, std::string*> options[] = {{"--url", &e.url.value},
                                                    {"--ca", &e.ca.value},
                                                    {"--key", &e.key.value},
                                                    {"--known-hosts", &e.known_hosts.value},
                                                    {"--control-dir", &control_dir}};
  // Every option but the last, which only shared connections add.
  const size_t needed = 2 * (std::size(options) - 1) + 1;
  // needed is 2 * 4 + 1 = 9: four option and value pairs and the host; with --control-dir it is
  // 11.
  if (words.size() != needed && words.size() != needed + 2) return Fail(kPrepareUsage);
  // Pairs are read up to the last word, which is the host: for 9 words i runs 0, 2, 4, 6.
  for (size_t i = 0; i + 1 < words.size(); i += 2) {
    bool known = false;
    for (auto& [option, value] : options) {
      if (words[i] != option) continue;
      // A value that is already filled means its option appeared twice; an empty value is refused
      // as well.
      if (!value->empty() || words[i + 1].empty()) return Fail(kPrepareUsage);
      *value = words[i + 1];
      known = true;
    }
    // A word that matches no option name refuses the whole line.
    if (!known) return Fail(kPrepareUsage);
  }
  // The host is checked before any directory is made or any credential is touched.
  OLVEK_TRY(connect::CheckPrepareHost(words.back()));
  // Nine words that include --control-dir leave one required option unset, which is caught here.
  if (e.url.value.empty() || e.ca.value.empty() || e.key.value.empty() ||
      e.known_hosts.value.empty())
    return Fail(kPrepareUsage);
  // The control directory is made only when one is given.
  if (!control_dir.empty()) OLVEK_TRY(connect::EnsureControlDir(control_dir));
  ControllingTerminal tty;
  connect::PrepareIo pio{.ask = tty.Asker(), .err = &io.err, .http = io.http};
  // Per the header, a certificate with at least 5 minutes left is reused, and a pin already there
  // serves when the plane cannot answer.
  return connect::PrepareCredentials(e, connect::Reuse::kWhileFresh, pio,
                                     connect::PinOutage::kKeepPin);
}

Status SshConfigCommand(const Words& words, Io& io) {
  if (!words.empty() && (words[0] == "-h" || words[0] == "--help")) {
    io.out << kSshConfigUsage << '\n';
    return {};
  }
  // --prepare counts only as the first word; anywhere else ParseWords refuses it.
  if (!words.empty() && words[0] == connect::kPrepareWord)
    return PrepareCommand(Words(words.begin() + 1, words.end()), io);
  OLVEK_ASSIGN_OR_RETURN(Request r, ParseWords(words));
  // Print and install both take the PrintConfig path.
  if (r.action != Request::kUninstall) return PrintConfig(r, io);
  OLVEK_ASSIGN_OR_RETURN(connect::IncludePaths paths, connect::UserIncludePaths());
  return connect::UninstallInclude(paths);
}

}  // namespace olvek::cli
