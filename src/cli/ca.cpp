#include "cli/ca.h"

#include <fmt/format.h>

#include "api/client/client.h"
#include "base/files.h"
#include "base/secret.h"
#include "base/strings.h"
#include "settings/env.h"
#include "sshkey/authorized_keys.h"

namespace olvek::cli {

Status CaCommand(const Words& words, Io& io) {
  if (words.empty() || words[0] != "upload") return Fail(std::string(kCAUsage));
  const size_t n = words.size() - 1;
  if (n != 1 && n != 2) return Fail(std::string(kCAUsage));
  // A tenant word wins over OLVEK_TENANT, even when it is empty.
  std::string tenant = n == 2 ? words[1] : Getenv("OLVEK_TENANT");
  const std::string& file = words[n];

  OLVEK_ASSIGN_OR_RETURN(Secret token, settings::RequireToken());
  OLVEK_ASSIGN_OR_RETURN(settings::Settings env, settings::FromEnv());

  const api::Client plane(env.url.value, std::move(token), io.http);
  OLVEK_ASSIGN_OR_RETURN(std::string line, UploadUserCA(plane, tenant, file));
  io.out << line << '\n';
  return {};
}

namespace {

// True when `line` begins a private key in any armour: PEM and PKCS #8
// ("-----BEGIN ... PRIVATE KEY-----"), OpenSSH's, the SSH2 form ("---- BEGIN
// SSH2 ENCRYPTED PRIVATE KEY ----"), or a PuTTY key file.  Looked for
// anywhere in the line, so that indentation, a byte order mark or a public
// key line before it cannot hide it.
bool BeginsPrivateKey(std::string_view line) {
  const size_t begin = line.find("BEGIN");
  return (begin != std::string_view::npos &&
          line.find("PRIVATE KEY", begin) != std::string_view::npos) ||
         line.find("PuTTY-User-Key-File-") != std::string_view::npos;
}

}  // namespace

Status RefusePrivateKey(std::string_view path, std::string_view text) {
  bool found = false;
  // A line ends at LF, CR or both, whichever the file's writer used.
  while (!found && !text.empty()) {
    const size_t end = text.find_first_of("\r\n");
    found = BeginsPrivateKey(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  if (!found) return {};
  return Fail(fmt::format(
      "{}: holds a private key, which never leaves this machine \u2014 give the public half "
      "(the .pub file)",
      path));
}

Result<std::string> UploadUserCA(const api::Client& plane, const std::string& tenant,
                                 const std::string& pub_file) {
  OLVEK_ASSIGN_OR_RETURN(std::string text, ReadFile(pub_file, kKeyFile));
  auto key = sshkey::ParseAuthorizedKeys(text);
  if (!key) {
    Error cause = std::move(key).error();
    std::string msg = fmt::format("{}: not an SSH public key: {}", pub_file, cause.text());
    return Fail(Error::Wrap(std::move(msg), std::move(cause)));
  }
  OLVEK_TRY(RefusePrivateKey(pub_file, text));

  // Only the key that was read goes, never the file's other bytes: whatever
  // the refusal above missed cannot reach the plane.
  std::string line = key->key.AuthorizedLine();
  if (!key->comment.empty()) line += " " + key->comment;
  line += "\n";
  OLVEK_TRY(plane.UploadUserCA(tenant, line));

  std::string fp = key->key.Fingerprint();
  if (tenant.empty()) return fmt::format("registered user CA {}", fp);
  return fmt::format("registered user CA {} for tenant {}", fp, tenant);
}

}  // namespace olvek::cli
