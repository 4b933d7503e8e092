// Installing olvek's ssh settings for the user: the settings in their own
// file (~/.ssh/olvek.conf) and one Include line for it at the top of
// ~/.ssh/config, and taking both out again so that the user's file is what
// it was before, byte for byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace olvek::connect {

// The first line of a ~/.ssh/config that the installation created, above
// its Include line: the removal deletes a file that holds nothing else.
inline constexpr std::string_view kCreatedMark =
    "# Made by \"olvek ssh-config --install\"; \"olvek ssh-config --uninstall\" removes it.";

// Where the installation writes, for the home directory `home` ($HOME) of a
// user whose home in the password database is `db_home`.
struct IncludePaths {
  std::string ssh_dir;   // <home>/.ssh
  std::string config;    // <home>/.ssh/config
  std::string settings;  // <home>/.ssh/olvek.conf
  // The Include line, without line end: "Include ~/.ssh/olvek.conf" when
  // both homes are the same directory (ssh expands "~" from the password
  // database), else the settings file's absolute path.
  std::string line;
  // Every form of the line that an installation may have written (the
  // other home may have been in force then): what the removal takes out.
  std::vector<std::string> forms;
};

// The paths for `home` and `db_home` (empty: the user has no entry).
// Fails when the absolute path would be needed and holds what an Include
// line reads as a pattern, token or quote.
Result<IncludePaths> PathsFor(const std::string& home, const std::string& db_home);

// PathsFor this user: $HOME, and the home in the password database, which
// is where ssh expands "~".
Result<IncludePaths> UserIncludePaths();

// The text of a ~/.ssh/config with the Include line `line` added at the
// top, before any Host or Match line, the rest kept byte for byte; nullopt
// when `line` already stands before the first Host or Match line.  `text`
// is nullopt for a file that is not there.  The added line ends as the
// file's first line does (CRLF or LF).  Fails, saying why, for a file that
// holds a NUL byte, that has `line` only after a Host or Match line, or
// whose new text would not give the old back through RemoveInclude.
Result<std::optional<std::string>> AddInclude(const std::optional<std::string>& text,
                                              std::string_view line);

// The text without every line that is exactly one of `forms` (whatever its
// line end), and without a first line that is kCreatedMark; nullopt when
// what remains is empty and the mark was there: the file was not there
// before.
std::optional<std::string> RemoveInclude(std::string_view text,
                                         const std::vector<std::string>& forms);

// Install `settings_text` at paths.settings (new: 0600; an existing file
// keeps its mode less write for group and others) and the Include line in
// paths.config (new: 0600 in a new 0700 ~/.ssh; an existing file keeps its
// mode and every other byte).  Each file is replaced in one step, and the
// settings file comes first, so the Include never names a missing file.
// Refuses a ~/.ssh/config or olvek.conf that is a symbolic link owned by
// another user, or that is not a regular file, before writing anything.
Status InstallInclude(const IncludePaths& paths, std::string_view settings_text);

// Take out what InstallInclude put in: the Include line (the file itself
// when the installation created it and nothing else is in it), then the
// settings file.  Nothing installed is no error.  The same refusals.
Status UninstallInclude(const IncludePaths& paths);

}  // namespace olvek::connect
