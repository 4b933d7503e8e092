/*
 * Finds, reads, decodes, encodes and writes the olvek configuration file. ConfigPath picks
 * $OLVEK_CONFIG, else ~/.olvek/config.json; LoadConfig reads that path and decodes it with
 * DecodeConfig; SaveConfig encodes with EncodeConfig and replaces the file. ConfigFromDisk chains
 * ConfigPath and LoadConfig, so its callers get either a Config or the first error of the two.
 */
#include "cli/config.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli/env.h"

namespace olvek::cli {

Result<std::string> ConfigPath() {
  std::string p = Getenv("OLVEK_CONFIG");
  if (!p.empty()) return p;
  OLVEK_ASSIGN_OR_RETURN(std::string home, HomeDir());
  return JoinPath(home, ".olvek/config.json");
}

Result<Config> LoadConfig(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) {
    // A missing file is an empty Config, not an error, so a first run starts from nothing; any
    // other read error is returned as it is.
    if (text.error().kind() == ErrKind::not_found) return Config{};
    return Fail(std::move(text).error());
  }
  auto c = DecodeConfig(*text);
  if (!c) {
    // The wrap keeps the decode error as its cause, so checks on its kind still see it, while the
    // text names the path and how to recover.
    return Fail(Error::Wrap(
        fmt::format("{}: not readable as an olvek config (delete it and run 'olvek init'): {}",
                    path, c.error().text()),
        c.error()));
  }
  return c;
}

Result<Config> DecodeConfig(std::string_view text) {
  Config c;
  std::vector<json::Field> fields = {
      {"url", &c.URL}, {"gate", &c.Gate}, {"tenant", &c.Tenant}, {"ca", &c.CA}, {"key", &c.Key}};
  // Each listed key fills its field; only whitespace may follow the object, so trailing text after
  // it is a decode error.
  OLVEK_TRY(json::DecodeObject(text, fields, json::Rest::whitespace_only));
  return c;
}

std::string EncodeConfig(const Config& c) {
  json::ObjectEncoder enc(json::Layout::indented);
  // Empty fields are left out of the file; decoding then leaves them empty, so a save and a load
  // give back the same Config.
  if (!c.URL.empty()) enc.Str("url", c.URL);
  if (!c.Gate.empty()) enc.Str("gate", c.Gate);
  if (!c.Tenant.empty()) enc.Str("tenant", c.Tenant);
  if (!c.CA.empty()) enc.Str("ca", c.CA);
  if (!c.Key.empty()) enc.Str("key", c.Key);
  return enc.Finish();
}

Status SaveConfig(const std::string& path, const Config& c) {
  // The directory is made with mode 0700 first, so that the replace has somewhere to create its
  // temporary file.
  OLVEK_TRY(MkdirAll(DirName(path), 0700));
  return AtomicReplace(path, EncodeConfig(c), ".config-", ".json");
}

Result<Config> ConfigFromDisk() {
  OLVEK_ASSIGN_OR_RETURN(std::string path, ConfigPath());
  return LoadConfig(path);
}

}  // namespace olvek::cli
