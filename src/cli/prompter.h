// The question-and-answer record of `olvek init`: report lines and questions
// go to one writer, answers are read line by line from one descriptor
// through one buffer, so that text typed ahead of a question stays there for
// the next one.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/secret.h"

namespace olvek::cli {

// A buffered line reader over a file descriptor.  Bytes handed out are
// wiped from the buffer, so an answer (a token) leaves no copy behind here.
class LineReader {
 public:
  static constexpr size_t kSize = 4096;

  explicit LineReader(int fd) : fd_(fd) {}
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Append to `line` the input up to and including the next line end.  When
  // the input ends (kind eof, "EOF") or a read fails before a line end, the
  // error is returned and `line` holds whatever arrived before it.
  std::optional<Error> ReadLine(std::string& line);

  // The number of bytes read from the descriptor and not yet handed out.
  size_t Buffered() const { return end_ - start_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  char buf_[kSize];
  size_t start_ = 0;
  size_t end_ = 0;
};

class Prompter {
 public:
  // Answers come from descriptor `in`; everything is written to `out`.
  Prompter(int in, std::ostream& out) : reader_(in), raw_(in), out_(out) {}

  // Write one report line: the formatted text and a line end.
  template <class... A>
  void Sayf(fmt::format_string<A...> f, A&&... a) {
    Say(fmt::format(f, std::forward<A>(a)...));
  }
  void Say(std::string_view line);

  // Ask a yes/no question whose default is no.  End of input or a read
  // error counts as no, after a line end has been written.
  template <class... A>
  bool Confirm(fmt::format_string<A...> f, A&&... a) {
    return ConfirmText(fmt::format(f, std::forward<A>(a)...));
  }

  // Ask for one line of text, stripped of surrounding white space; an empty
  // answer or end of input gives `def`.
  std::string Ask(std::string_view question, std::string_view def);

  // Ask for one line that is not echoed.  On a terminal with nothing read
  // ahead, echo is switched off for the read, a line end is written after
  // it and the answer is taken exactly as typed; otherwise the buffered line
  // is taken, stripped.  No text before the end of input gives the read's
  // error ("EOF").
  Result<Secret> AskSecret(std::string_view question);

 private:
  bool ConfirmText(std::string_view question);
  // Write `text` and flush, so that a question is on screen before the read.
  // Control characters (which a plane's answer might carry) are shown as
  // escapes.  Write errors are ignored.
  void Write(std::string_view text);

  LineReader reader_;
  int raw_;
  std::ostream& out_;
};

}  // namespace olvek::cli
