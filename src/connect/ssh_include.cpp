/*
 * Adds and removes the Include line that makes ~/.ssh/config read olvek's settings file. PathsFor
 * picks the line to write and the forms to recognise. AddInclude puts the line at the top of the
 * config text, or builds a marked text when there is none, and proves it by taking the line out
 * again with RemoveInclude. InstallInclude and UninstallInclude run CheckWritable on both paths,
 * read the config, and then replace or remove files; the settings file is written before the
 * config, so a failed write leaves the config as it was.
 */
#include "connect/ssh_include.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"
#include "connect/quote.h"

namespace olvek::connect {
namespace {

constexpr std::string_view kTildeSettings = "~/.ssh/olvek.conf";

// One line of a file: its text and its line end ("\n", "\r\n" or "" for a
// last line without one).
struct Line {
  std::string_view text;
  std::string_view end;
};

// Each end keeps its "\r" so that joining text and end gives back the input bytes; "a\r\nb" splits
// into {"a","\r\n"} and {"b",""}.
std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back({text, ""});
      break;
    }
    size_t cut = nl;
    // A lone "\n" at offset 0 has no byte before it to check.
    if (cut > 0 && text[cut - 1] == '\r') --cut;
    lines.push_back({text.substr(0, cut), text.substr(cut, nl + 1 - cut)});
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Whether the line opens a Host or Match block, as ssh reads its keyword:
// case aside, after blanks, up to a blank or "=".
bool OpensBlock(std::string_view line) {
  const size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return false;
  line.remove_prefix(start);
  // With no blank or "=", the whole rest is the keyword; "Host=web" gives "host".
  const std::string keyword = ToLowerASCII(line.substr(0, line.find_first_of(" \t=")));
  return keyword == "host" || keyword == "match";
}

// A character that an Include argument may hold as it is: ssh hands the
// argument to glob(3), and newer clients also expand "%" tokens and "${}"
// in it.  Blanks are quoted.
bool IncludeSafe(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8
  if (c < 0x20 || c == 0x7f) return false;
  return std::string_view("*?[]\\\"'$%{}#").find(static_cast<char>(c)) == std::string_view::npos;
}

bool SameDirectory(const std::string& a, const std::string& b) {
  // Two spellings of one path compare equal after cleaning. Otherwise device and inode decide, so
  // a symbolic link to the same directory matches; if either stat fails, the result is false.
  if (CleanPath(a) == CleanPath(b)) return true;
  struct stat sa{}, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Refuses a path that the installation must not write through: a symbolic
// link owned by another user (someone else decides where it leads), or
// anything but a regular file at the end of it.  A missing file passes.
Status CheckWritable(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(Error::Sys("lstat", path, errno));
  }
  if (S_ISLNK(st.st_mode)) {
    if (st.st_uid != ::geteuid())
      return Fail(fmt::format(
          "refusing {}: it is a symbolic link owned by uid {}, not by you \u2014 remove it or "
          "edit the file it leads to by hand",
          Quote(path), st.st_uid));
    // stat follows the user's own link, so the regular-file test below applies to its target; a
    // dangling link is refused.
    if (::stat(path.c_str(), &st) != 0)
      return Fail(fmt::format(
          "refusing {}: it is a symbolic link to {} \u2014 create the file it leads to first",
          Quote(path), errno == ENOENT ? "nothing" : ErrnoText(errno)));
  }
  if (!S_ISREG(st.st_mode))
    return Fail(fmt::format("refusing {}: it is not a regular file", Quote(path)));
  return {};
}

Result<std::optional<std::string>> ReadIfThere(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().Is(ErrKind::kNotFound)) return std::optional<std::string>();
  return Fail(std::move(text).error());
}

}  // namespace

Result<IncludePaths> UserIncludePaths() {
  OLVEK_ASSIGN_OR_RETURN(std::string home, HomeDir());
  const struct passwd* pw = ::getpwuid(::getuid());
  // With no database entry or no home in it, db_home is empty and the tilde form cannot be chosen.
  return PathsFor(home, pw && pw->pw_dir ? std::string(pw->pw_dir) : std::string());
}

Result<IncludePaths> PathsFor(const std::string& home, const std::string& db_home) {
  IncludePaths p;
  p.ssh_dir = JoinPath(home, ".ssh");
  p.config = JoinPath(p.ssh_dir, "config");
  p.settings = JoinPath(p.ssh_dir, "olvek.conf");
  const std::string tilde = fmt::format("Include {}", kTildeSettings);
  const bool safe = std::all_of(p.settings.begin(), p.settings.end(),
                                [](char c) { return IncludeSafe(static_cast<unsigned char>(c)); });
  const std::string absolute = "Include " + ConfigQuote(p.settings);
  // The tilde form is used only when HOME is the database home, since that is the only home whose
  // "~" names p.settings; otherwise the quoted absolute path must be free of pattern, token and
  // quote characters.
  if (!db_home.empty() && SameDirectory(home, db_home)) {
    p.line = tilde;
  } else if (safe) {
    p.line = absolute;
  } else {
    return Fail(fmt::format(
        "cannot name {} in an Include line: ssh would read a character of it as a pattern, "
        "a token or a quote \u2014 set HOME to the home directory that ssh uses ({})",
        Quote(p.settings),
        db_home.empty() ? "none: you have no entry in the user database" : Quote(db_home)));
  }
  // Both forms are recognised for removal, so uninstall finds the line whichever form was written.
  p.forms = {tilde};
  if (safe) p.forms.push_back(absolute);
  return p;
}

Result<std::optional<std::string>> AddInclude(const std::optional<std::string>& text,
                                              std::string_view line) {
  // A new config begins with kCreatedMark, so RemoveInclude can tell that olvek made it and report
  // it empty when only the line remains.
  if (!text) return std::string(kCreatedMark) + "\n" + std::string(line) + "\n";
  if (text->find('\0') != std::string::npos) return Fail("it holds a NUL byte");
  const std::vector<Line> lines = SplitLines(*text);
  bool in_block = false;
  for (const Line& l : lines) {
    // Already present before any block: the empty optional tells the caller that the config needs
    // no rewrite.
    if (l.text == line) {
      if (!in_block) return std::optional<std::string>();
      return Fail(fmt::format(
          "it reads olvek's settings after a Host or Match line, where ssh uses them only for "
          "the hosts of that block \u2014 delete the line \"{}\" and run this again",
          line));
    }
    in_block = in_block || OpensBlock(l.text);
  }
  // The added line takes the first line's ending, so a CRLF file stays CRLF.
  const std::string_view end = !lines.empty() && lines[0].end == "\r\n" ? "\r\n" : "\n";
  std::string added = std::string(line) + std::string(end) + *text;
  // What is added must come out again, leaving the user's bytes.
  const std::optional<std::string> back = RemoveInclude(added, {std::string(line)});
  if (!back || *back != *text) return Fail("olvek could not read back the lines it would add");
  return std::optional<std::string>(std::move(added));
}

std::optional<std::string> RemoveInclude(std::string_view text,
                                         const std::vector<std::string>& forms) {
  const std::vector<Line> lines = SplitLines(text);
  std::string out;
  out.reserve(text.size());
  const bool created = !lines.empty() && lines[0].text == kCreatedMark;
  for (size_t i = created ? 1 : 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    // Only exact matches are dropped: an indented or commented copy stays.
    if (std::find(forms.begin(), forms.end(), l.text) != forms.end()) continue;
    out.append(l.text).append(l.end);
  }
  // nullopt means the file held only olvek's mark and line, and can go.
  if (created && out.empty()) return std::nullopt;
  return out;
}

Status InstallInclude(const IncludePaths& paths, std::string_view settings_text) {
  OLVEK_TRY(CheckWritable(paths.config));
  OLVEK_TRY(CheckWritable(paths.settings));
  OLVEK_ASSIGN_OR_RETURN(std::optional<std::string> old, ReadIfThere(paths.config));
  Result<std::optional<std::string>> added = AddInclude(old, paths.line);
  if (!added) {
    Error why = std::move(added).error();
    std::string text = fmt::format("refusing {}: {}", Quote(paths.config), why.text());
    return Fail(Error::Wrap(std::move(text), std::move(why)));
  }
  OLVEK_TRY(MkdirAll(paths.ssh_dir, 0700));
  OLVEK_TRY(
      WriteFileReplace(paths.settings, settings_text, 0600, KeptMode::kWithoutGroupOtherWrite));
  // The line was already in place: only the settings file was rewritten.
  if (!*added) return {};
  return WriteFileReplace(paths.config, **added, 0600, KeptMode::kAsIs);
}

Status UninstallInclude(const IncludePaths& paths) {
  OLVEK_TRY(CheckWritable(paths.config));
  OLVEK_TRY(CheckWritable(paths.settings));
  OLVEK_ASSIGN_OR_RETURN(std::optional<std::string> old, ReadIfThere(paths.config));
  if (old) {
    const std::optional<std::string> kept = RemoveInclude(*old, paths.forms);
    struct stat st{};
    const bool link = ::lstat(paths.config.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    // A symbolic link is not unlinked; it takes the else branch and gets empty text written
    // instead.
    if (!kept && !link) {
      if (::unlink(paths.config.c_str()) != 0 && errno != ENOENT)
        return Fail(Error::Sys("remove", paths.config, errno));
    } else if (kept != old) {
      OLVEK_TRY(WriteFileReplace(paths.config, kept.value_or(""), 0600, KeptMode::kAsIs));
    }
  }
  // A settings file that is already gone counts as removed, so running uninstall twice succeeds.
  if (::unlink(paths.settings.c_str()) != 0 && errno != ENOENT)
    return Fail(Error::Sys("remove", paths.settings, errno));
  return {};
}

}  // namespace olvek::connect
