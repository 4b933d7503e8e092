#include "connect/ssh_argv.h"

#include <fmt/format.h>

#include "connect/gate.h"
#include "connect/quote.h"
#include "names/names.h"

namespace olvek::connect {

std::string ProxyCommand(const settings::Settings& e, std::string_view ssh) {
  HostPort gate = GateParts(e.gate.value);
  // Each path passes several readers.  ssh expands "%" tokens in the proxy
  // command, in UserKnownHostsFile and in identity files; it splits option
  // values at blanks and reads quotes in them; and the proxy command is run
  // by a shell.  Quote for each, innermost first.
  const std::string pin_value = OptionPath(e.known_hosts.value);
  // ssh checks a -i path as given before it expands "%" in it, so a path
  // with "%" goes as an IdentityFile option instead.
  const bool key_as_option = e.key.value.find('%') != std::string::npos;
  const std::string key_value = OptionPath(e.key.value);
  std::string inner_key = "-i " + ShellQuote(e.key.value);
  if (key_as_option || e.key.value.find('\\') != std::string::npos)
    inner_key = "-o IdentityFile=" + ShellQuote(key_value);
  // A bracketed address is a glob pattern to the shell: quote it.
  std::string gate_word = std::string(names::kLogin) + "@" + gate.host;
  if (gate.host.find('[') != std::string::npos) gate_word = ShellQuote(gate_word);
  // %n is the name as given: ssh lower-cases the host before it fills in %h.
  return fmt::format(
      "{} -W %n:%p -o StrictHostKeyChecking=yes -o {} -o IdentitiesOnly=yes {} -p {} {}",
      PercentEscape(ShellQuote(ssh)), PercentEscape("UserKnownHostsFile=" + ShellQuote(pin_value)),
      PercentEscape(inner_key), gate.port, gate_word);
}

std::vector<std::string> SSHArgv(const settings::Settings& e, std::string_view ssh,
                                 std::string_view vm, const std::vector<std::string>& extra) {
  const bool key_as_option = e.key.value.find('%') != std::string::npos;
  std::vector<std::string> argv = {
      "ssh",
      "-o",
      "ProxyCommand=" + ProxyCommand(e, ssh),
      "-o",
      "StrictHostKeyChecking=yes",
      "-o",
      "UserKnownHostsFile=" + OptionPath(e.known_hosts.value),
      "-o",
      "IdentitiesOnly=yes",
      key_as_option ? "-o" : "-i",
      key_as_option ? "IdentityFile=" + OptionPath(e.key.value) : e.key.value,
      std::string(names::kLogin) + "@" + names::ConnectName(e.tenant.value, vm),
  };
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

}  // namespace olvek::connect
