// The prompter over real descriptors: pipes for typed-ahead and piped
// answers, a pseudo-terminal for the no-echo read.

#include "cli/prompter.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pty.h"

namespace olvek::cli {
namespace {

using olvek::testing::TestPty;

// A pipe whose read end is the prompter's input; everything is written (and
// the write end closed) before the prompter reads.
class PipeInput {
 public:
  // Writes the whole text and then closes the write end, so the prompter reads the text followed
  // by end-of-input; with an empty text, the first read already sees end-of-input.
  explicit PipeInput(const std::string& text) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    rd_ = fds[0];
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
  }
  ~PipeInput() { ::close(rd_); }
  int fd() const { return rd_; }

 private:
  int rd_ = -1;
};

// Only "y" or "yes" counts as yes, in any case and with surrounding blanks or a trailing CR
// stripped. A missing newline still counts, and only the first line is read, so "no\nyes\n" is a
// no.
TEST(Confirm, Answers) {
  static const struct {
    const char* input;
    bool yes;
  } kCases[] = {
      {"y\n", true},        {"yes\n", true},   {"Y\n", true},     {"YES\n", true},
      {"  yes \t\n", true}, {"yes", true},     {"yes\r\n", true}, {"\n", false},
      {"n\n", false},       {"yeah\n", false}, {"ye s\n", false}, {"no\nyes\n", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.input << '"');
    PipeInput in(c.input);
    std::ostringstream out;
    Prompter p(in.fd(), out);
    EXPECT_EQ(p.Confirm("Write it?"), c.yes);
    // No newline follows the prompt here, because the Enter that ended the answer already moved
    // the cursor.
    EXPECT_EQ(out.str(), "  Write it? [y/N] ");
  }
}

// At end of input the prompter writes the newline itself so the next output starts on a fresh
// line; "{}" in the question takes the following argument.
TEST(Confirm, EndOfInputIsNoOnAFreshLine) {
  PipeInput in("");
  std::ostringstream out;
  Prompter p(in.fd(), out);
  EXPECT_FALSE(p.Confirm("Register this key's public half with {}?", "acme"));
  EXPECT_EQ(out.str(), "  Register this key's public half with acme? [y/N] \n");
}

// An empty line and end-of-input both give the default. An empty default drops the brackets from
// the prompt. Stripping also covers non-ASCII white space such as U+00A0 and U+3000.
TEST(Ask, DefaultAndStripping) {
  static const struct {
    const char* input;
    const char* def;
    const char* prompt;
    const char* answer;
  } kCases[] = {
      {"\n", "me@host", "  label for it: [me@host] ", "me@host"},
      {"", "me@host", "  label for it: [me@host] ", "me@host"},
      {"  laptop ca \n", "me@host", "  label for it: [me@host] ", "laptop ca"},
      {"tail-without-newline", "d", "  label for it: [d] ", "tail-without-newline"},
      {"\n", "", "  label for it: ", ""},
      {"", "", "  label for it: ", ""},
      {"\u00a0x\u3000\n", "", "  label for it: ", "x"},  // Unicode white space
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    PipeInput in(c.input);
    std::ostringstream out;
    Prompter p(in.fd(), out);
    EXPECT_EQ(p.Ask("label for it:", c.def), c.answer);
    EXPECT_EQ(out.str(), c.prompt);
  }
}

// Percent signs and braces inside arguments, questions and defaults come out literally instead of
// being read as format directives.
TEST(Prompter, PercentAndBracesInQuestionsAndValues) {
  PipeInput in("\n\n");
  std::ostringstream out;
  Prompter p(in.fd(), out);
  p.Sayf("  {}", "100% {done}");
  EXPECT_EQ(p.Ask("50% {x}?", "d%s"), "d%s");
  EXPECT_EQ(out.str(), "  100% {done}\n  50% {x}? [d%s] ");
}

// Say and Sayf only write and never read, so a descriptor of -1 does no harm; each call ends its
// line with a newline.
TEST(Prompter, ReportLines) {
  std::ostringstream out;
  Prompter p(-1, out);
  p.Sayf("\nStep {}/3: write {}", 3, "/h/.olvek/config.json");
  p.Say("  Written.");
  // Control characters from a plane's answer do not reach the terminal raw.
  p.Sayf("  {}, tenant {}.", "a\x1b[2Jb", "t");
  EXPECT_EQ(out.str(),
            "\nStep 3/3: write /h/.olvek/config.json\n  Written.\n  a\\x1b[2Jb, tenant t.\n");
}

// Each question takes exactly one line, and the rest stays buffered for later questions. A piped
// secret is stripped like any other answer, and the empty third line picks up the default "dflt".
TEST(Prompter, AnswersTypedAheadStayForLaterQuestions) {
  PipeInput in("  tok-1  \nyes\n\nmy label\nn\n");
  std::ostringstream out;
  Prompter p(in.fd(), out);
  auto tok = p.AskSecret("token:");
  ASSERT_TRUE(tok.has_value()) << tok.error().text();
  EXPECT_EQ(tok->str(), "tok-1");
  EXPECT_TRUE(p.Confirm("Generate it?"));
  EXPECT_EQ(p.Ask("path:", "dflt"), "dflt");
  EXPECT_EQ(p.Ask("label for it:", "x"), "my label");
  EXPECT_FALSE(p.Confirm("Write it?"));
  // Input is used up here, so this answer is a no and is followed by the newline shown at the end.
  EXPECT_FALSE(p.Confirm("Again?"));  // input used up
  EXPECT_EQ(out.str(),
            "  token:   Generate it? [y/N]   path: [dflt]   label for it: [x]   Write it? [y/N] "
            "  Again? [y/N] \n");
}

// kSize-2 blanks plus "y\n" fill exactly kSize bytes, so the first line ends on a buffer boundary;
// the label, at 3*kSize+17 bytes, spans four fills.
TEST(Prompter, LinesLongerThanTheBuffer) {
  const std::string label(3 * LineReader::kSize + 17, 'x');
  PipeInput in(std::string(LineReader::kSize - 2, ' ') + "y\n" + label + "\nyes\n");
  std::ostringstream out;
  Prompter p(in.fd(), out);
  EXPECT_TRUE(p.Confirm("Q?"));
  EXPECT_EQ(p.Ask("label:", ""), label);
  EXPECT_TRUE(p.Confirm("Q?"));
}

// An empty line gives an empty secret, while end-of-input with no bytes at all is an error of kind
// kEof.
TEST(Secret, PipedAnswers) {
  static const struct {
    const char* input;
    const char* answer;  // null: the end-of-input error
  } kCases[] = {
      {"  s3cret \n", "s3cret"},
      {"s3cret", "s3cret"},
      {"\n", ""},
      {"", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    PipeInput in(c.input);
    std::ostringstream out;
    Prompter p(in.fd(), out);
    auto got = p.AskSecret("token:");
    EXPECT_EQ(out.str(), "  token: ");
    if (c.answer == nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), "EOF");
      EXPECT_TRUE(got.error().Is(ErrKind::kEof));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(got->str(), c.answer);
    }
  }
}

// A failed read comes back as an error with the system message. A later Confirm on the same
// descriptor answers no and ends the line, as it does at end of input.
TEST(Secret, ReadErrorIsReturned) {
  std::ostringstream out;
  Prompter p(-1, out);  // a closed descriptor: the read itself fails
  auto got = p.AskSecret("token:");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "read: bad file descriptor");
  EXPECT_FALSE(p.Confirm("Q?"));
  EXPECT_EQ(out.str(), "  token:   Q? [y/N] \n");
}

// On a terminal, echo is off only while the secret is read and is back on afterwards. The answer
// keeps its blanks, and the prompter adds the newline that the hidden Enter did not show.
TEST(Secret, TerminalHidesTheAnswerAndKeepsItsBlanks) {
  TestPty pty;
  ASSERT_TRUE(pty.EchoOn());
  std::ostringstream out;
  Prompter p(pty.slave(), out);
  // AskSecret blocks until a line arrives, so it runs on another thread while this one types.
  auto answer = std::async(std::launch::async, [&] { return p.AskSecret("token:"); });
  // Type only once echo is off: text typed earlier would be echoed.
  for (int i = 0; i < 500 && pty.EchoOn(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(pty.EchoOn());
  pty.Type(" s3cret \n");
  auto got = answer.get();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->str(), " s3cret ");
  EXPECT_EQ(out.str(), "  token: \n");
  EXPECT_TRUE(pty.EchoOn());
  EXPECT_EQ(pty.Echoed().find("s3cret"), std::string::npos);
}

TEST(Secret, TerminalAnswerAlreadyBufferedIsTakenFromTheBuffer) {
  TestPty pty;
  // Since both lines come in one read, the secret comes from the prompter's buffer; it is
  // stripped, and no newline follows its prompt.
  pty.MakeRaw();  // one read delivers both lines, so the second waits in the buffer
  pty.Type("y\n  s3cret  \n");
  std::ostringstream out;
  Prompter p(pty.slave(), out);
  EXPECT_TRUE(p.Confirm("Go?"));
  auto got = p.AskSecret("token:");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->str(), "s3cret");
  EXPECT_EQ(out.str(), "  Go? [y/N]   token: ");
}

}  // namespace
}  // namespace olvek::cli
