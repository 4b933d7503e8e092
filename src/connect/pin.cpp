#include "connect/pin.h"

#include <fmt/format.h>

#include "api/client/client.h"
#include "base/files.h"
#include "sshkey/sshkey.h"

namespace olvek::connect {

Result<std::string> PinLine(std::string_view ca_text) {
  auto parsed = sshkey::ParseAuthorizedKeys(ca_text);
  if (!parsed)
    return Fail(
        Error::Wrap(fmt::format("fetch host CA: not an SSH public key: {}", parsed.error().text()),
                    parsed.error()));
  std::string line = "@cert-authority * " + parsed->key.AuthorizedLine();
  if (!parsed->comment.empty()) line += " " + parsed->comment;
  line += "\n";
  return line;
}

Status CheckPinFile(const std::string& path) {
  OLVEK_ASSIGN_OR_RETURN(std::string text, ReadFile(path, kKeyFile));
  constexpr std::string_view kMarker = "@cert-authority * ";
  std::string_view rest = text;
  if (rest.starts_with(kMarker)) rest.remove_prefix(kMarker.size());
  if (rest.size() == text.size() || !sshkey::ParseAuthorizedKeys(rest))
    return Fail(fmt::format("{} holds no host CA pin", path));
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
