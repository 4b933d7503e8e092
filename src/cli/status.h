// olvek status: where the settings, the credentials and the plane stand, and
// what to do about each problem.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "connect/inspect.h"
#include "settings/env.h"

namespace olvek::cli {

struct StatusReport {
  settings::Settings configured;  // the settings before tenant and gate are settled
  connect::Survey survey;
  std::vector<std::string> problems;
  int64_t now = 0;  // seconds since the epoch
};

// The problems that would stop `olvek ssh` (or plain ssh through `olvek
// ssh-config`), one line each that says what to do.  An expired or missing
// certificate, a missing key or pin are none: the next connection makes
// them.
std::vector<std::string> StatusProblems(const settings::Settings& configured,
                                        const connect::Survey& survey, int64_t now);

// The report for people: aligned "name: value" lines under a few headings,
// times in local time with the time left.  Text from files and from the
// plane is escaped.
std::string StatusText(const StatusReport& r);

// The report as one JSON object (see the manual page), with a final line feed.
std::string StatusJson(const StatusReport& r);

// A span of seconds as people say it: "45s", "29m 12s", "3h 5m", "2d 4h".
std::string SpanText(int64_t seconds);

}  // namespace olvek::cli
