/*
 * Implements the buffered line reader and the prompter built on it. ReadLine hands out bytes
 * already in the buffer first and reads the descriptor again only when no line end is left there,
 * wiping each span it hands out. Every question goes out through Write, which flushes, and its
 * answer comes back through the same reader, so a line typed ahead is kept for the next question.
 * AskSecret leaves the buffer and turns echo off only when nothing is buffered and the descriptor
 * is a terminal.
 */
#include "cli/prompter.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "base/term.h"
#include "settings/env.h"

namespace olvek::cli {

LineReader::~LineReader() { WipeBytes(buf_, sizeof buf_); }

std::optional<Error> LineReader::ReadLine(std::string& line) {
  for (;;) {
    if (start_ < end_) {
      char* from = buf_ + start_;
      size_t avail = end_ - start_;
      const void* nl = std::memchr(from, '\n', avail);
      // For buffered "ab\ncd" (avail 5) the line end is at offset 2, so take is 3: "ab\n" is
      // appended and start_ becomes 3. With no line end the whole rest is taken and the loop reads
      // more.
      size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - from) + 1 : avail;
      line.append(from, take);
      WipeBytes(from, take);
      start_ += take;
      if (nl) return std::nullopt;
    }
    // The buffer is reset only once it is drained, so each read fills it from offset 0.
    start_ = end_ = 0;
    ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n < 0) {
      // A read cut short by a signal is retried, not reported.
      if (errno == EINTR) continue;
      return Error::Sys("read", "", errno);
    }
    // Any partial line already appended stays in `line` for the caller.
    if (n == 0) return Error("EOF", ErrKind::kEof);
    end_ = static_cast<size_t>(n);
  }
}

void Prompter::Write(std::string_view text) {
  out_ << TerminalSafe(text);
  out_.flush();
}

void Prompter::Say(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  Write(text);
}

bool Prompter::ConfirmText(std::string_view question) {
  Write(fmt::format("  {} [y/N] ", question));
  std::string line;
  std::optional<Error> err = reader_.ReadLine(line);
  // Only a failure with nothing received counts as no; a last line without a line end is still
  // judged.
  if (err && line.empty()) {
    Write("\n");
    return false;
  }
  std::string answer = ToLowerASCII(TrimUnicode(line));
  return answer == "y" || answer == "yes";
}

std::string Prompter::Ask(std::string_view question, std::string_view def) {
  if (!def.empty())
    Write(fmt::format("  {} [{}] ", question, def));
  else
    Write(fmt::format("  {} ", question));
  std::string line;
  (void)reader_.ReadLine(line);  // whatever arrived before an error is the answer
  return settings::FirstNonEmpty({std::string(TrimUnicode(line)), std::string(def)});
}

Result<Secret> Prompter::AskSecret(std::string_view question) {
  const std::string prompt = fmt::format("  {} ", question);
  Write(prompt);
  // Buffered bytes are the start of this answer, so the no-echo read is used only when there are
  // none.
  if (reader_.Buffered() == 0 && IsTerminal(raw_)) {
    Result<Secret> typed = ReadNoEcho(raw_, [&] { Write(prompt); });
    Write("\n");  // the user's Enter was not echoed
    return typed;
  }
  std::string line;
  line.reserve(LineReader::kSize);  // fewer reallocations: fewer stray copies
  std::optional<Error> err = reader_.ReadLine(line);
  if (err && line.empty()) return Fail(std::move(*err));
  Secret answer{std::string(TrimUnicode(line))};
  // The plain copy is wiped once the Secret holds the answer.
  Wipe(line);
  return answer;
}

}  // namespace olvek::cli
