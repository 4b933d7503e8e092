/*
 * Finds, reads, decodes, encodes and writes the configuration file. ConfigPath chooses the path.
 * LoadConfig reads the file within a one-MiB bound and decodes it through DecodeConfig. SaveConfig
 * writes EncodeConfig's text with a final line feed through a temporary file that replaces the old
 * one. ConfigFromDisk chains ConfigPath and LoadConfig.
 */
#include "settings/config.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace olvek::settings {
namespace {

// The file holds five short settings; a real one is a few hundred bytes.
constexpr ReadBound kConfigFile{kMiB, "a configuration file"};

}  // namespace

Result<std::string> ConfigPath() {
  std::string p = Getenv("OLVEK_CONFIG");
  // A set but empty OLVEK_CONFIG counts as unset; HomeDir is asked only then, so its failure
  // cannot affect an explicit path.
  if (!p.empty()) return p;
  OLVEK_ASSIGN_OR_RETURN(std::string home, HomeDir());
  return JoinPath(home, ".olvek/config.json");
}

Result<Config> LoadConfig(const std::string& path) {
  auto text = ReadFile(path, kConfigFile);
  if (!text) {
    // Only a missing file gives the empty Config; every other read error is returned as it is.
    if (text.error().kind() == ErrKind::kNotFound) return Config{};
    return Fail(std::move(text).error());
  }
  auto c = DecodeConfig(*text);
  if (!c) {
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
      {"url", &c.url}, {"gate", &c.gate}, {"tenant", &c.tenant}, {"ca", &c.ca}, {"key", &c.key}};
  // Only whitespace may follow the object; trailing text fails the decode, and LoadConfig then
  // adds the path and the advice to delete it.
  OLVEK_TRY(json::DecodeObject(text, fields, json::Rest::kWhitespaceOnly));
  return c;
}

std::string EncodeConfig(const Config& c) {
  json::ObjectEncoder enc(json::Layout::kIndented);
  // Empty settings are left out rather than written as empty strings.
  if (!c.url.empty()) enc.Str("url", c.url);
  if (!c.gate.empty()) enc.Str("gate", c.gate);
  if (!c.tenant.empty()) enc.Str("tenant", c.tenant);
  if (!c.ca.empty()) enc.Str("ca", c.ca);
  if (!c.key.empty()) enc.Str("key", c.key);
  return enc.Finish();
}

Status SaveConfig(const std::string& path, const Config& c) {
  // The directory comes first, 0700 for what it creates, so the temporary file of the replacement
  // has a place to go.
  OLVEK_TRY(MkdirAll(DirName(path), 0700));
  // Private whatever the umask or an earlier mode; a link at the path is
  // replaced, not written through; errors name the temporary file.
  return WriteFileReplace(path, EncodeConfig(c) + "\n",
                          ReplaceRules{.mode = 0600,
                                       .kept = KeptMode::kReset,
                                       .links = LinkRule::kReplaceLink,
                                       .temp_prefix = ".config-",
                                       .temp_suffix = ".json",
                                       .errors_name_temp = true});
}

Result<Config> ConfigFromDisk() {
  OLVEK_ASSIGN_OR_RETURN(std::string path, ConfigPath());
  return LoadConfig(path);
}

}  // namespace olvek::settings
