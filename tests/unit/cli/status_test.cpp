// olvek status's spans of time, as people read them.
#include <gtest/gtest.h>

#include "cli/status.h"

namespace olvek::cli {
namespace {

TEST(SpanText, TwoUnitsAtMost) {
  const struct {
    int64_t seconds;
    const char* text;
  } cases[] = {
      {-5, "0s"},
      {0, "0s"},
      {59, "59s"},
      {60, "1m 0s"},
      {1799, "29m 59s"},
      {3599, "59m 59s"},
      {3600, "1h 0m"},
      {86399, "23h 59m"},
      {86400, "1d 0h"},
      {90061, "1d 1h"},
      {400 * 86400, "400d 0h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(SpanText(c.seconds), c.text);
  }
}

}  // namespace
}  // namespace olvek::cli
