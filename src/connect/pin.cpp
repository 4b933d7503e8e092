/*
 * Builds, reads back and writes the known-hosts pin that trusts one host CA for every host.
 * PinLine turns the plane's CA text into a "@cert-authority *" line. WriteHostCAPin fetches that
 * text without credentials, builds the line and replaces the pin file with it. PinnedHostCA scans
 * a known-hosts text for the first such line with a key that parses, and CheckPinFile applies that
 * scan to a file on disk.
 */
#include "connect/pin.h"

#include <fmt/format.h>

#include "api/client/client.h"
#include "base/files.h"
#include "base/strings.h"
#include "sshkey/sshkey.h"

namespace olvek::connect {

Result<std::string> PinLine(std::string_view ca_text) {
  auto parsed = sshkey::ParseAuthorizedKeys(ca_text);
  if (!parsed)
    return Fail(
        Error::Wrap(fmt::format("fetch host CA: not an SSH public key: {}", parsed.error().text()),
                    parsed.error()));
  std::string line = "@cert-authority * " + parsed->key.AuthorizedLine();
  // A comment in the CA text is kept after the key, so the line reads "<type> <base64>[
  // <comment>]".
  if (!parsed->comment.empty()) line += " " + parsed->comment;
  line += "\n";
  return line;
}

Result<sshkey::PublicKey> PinnedHostCA(std::string_view text) {
  constexpr std::string_view kMarker = "@cert-authority";
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = TrimASCII(text.substr(0, nl));
    // A last line without "\n" leaves npos, so the next loop test ends the scan.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.starts_with(kMarker)) continue;
    line.remove_prefix(kMarker.size());
    // The marker must be followed by a blank, so a word such as "@cert-authorityX" is skipped.
    if (line.empty() || (line[0] != ' ' && line[0] != '\t')) continue;
    line = TrimASCII(line);
    const size_t hosts_end = line.find_first_of(" \t");
    if (hosts_end == std::string_view::npos) continue;
    // The rest after the hosts field, leading blank included, is parsed as the key; a line whose
    // key fails to parse is skipped and the scan goes on.
    if (auto key = sshkey::ParseAuthorizedKeys(line.substr(hosts_end))) return key->key;
  }
  return Fail("no @cert-authority line");
}

Status CheckPinFile(const std::string& path) {
  OLVEK_ASSIGN_OR_RETURN(std::string text, ReadFile(path, kKeyFile));
  if (!PinnedHostCA(text)) return Fail(fmt::format("{} holds no host CA pin", path));
  return {};
}

Status WriteHostCAPin(const std::string& base_url, const std::string& path, api::HTTPClient* http) {
  api::Client client(base_url, Secret(), http);
  OLVEK_ASSIGN_OR_RETURN(std::string ca_text, client.FetchSSHCALine());
  OLVEK_ASSIGN_OR_RETURN(std::string line, PinLine(ca_text));
  OLVEK_TRY(MkdirAll(DirName(path), 0700));
  // The pin is a trust anchor: nobody but its owner may write it.
  return WriteFileReplace(path, line, 0644, KeptMode::kWithoutGroupOtherWrite);
}

}  // namespace olvek::connect
