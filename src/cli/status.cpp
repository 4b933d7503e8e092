// olvek status [--json] [--offline]: the runner and the problems it finds.
#include "cli/status.h"

#include <fmt/format.h>

#include "cli/command.h"
#include "connect/cert_guard.h"
#include "connect/checks.h"
#include "connect/exec.h"
#include "connect/keypair.h"
#include "connect/mint.h"

namespace olvek::cli {
namespace {

constexpr char kStatusUsage[] = "usage: olvek status [--json] [--offline]";

struct StatusOptions {
  bool json = false;
  bool offline = false;
  bool help = false;
};

// A help word does not stop parsing: "--help --bogus" still fails with the usage text.
Result<StatusOptions> ParseStatusWords(const Words& words) {
  StatusOptions o;
  for (const std::string& w : words) {
    if (w == "--json")
      o.json = true;
    else if (w == "--offline")
      o.offline = true;
    else if (w == "-h" || w == "--help")
      o.help = true;
    else
      return Fail(kStatusUsage);
  }
  return o;
}

void PlaneProblems(const settings::Settings& e, const connect::Survey& s,
                   std::vector<std::string>& out) {
  const connect::PlaneState& p = s.plane;
  // With no reachability value, no plane problem is reported.
  if (!p.reachable) return;
  // An unreachable plane gives one problem, and the checks that need its answers are skipped.
  if (!*p.reachable) {
    out.push_back(fmt::format(
        "the plane at {} does not answer: {} \u2014 check the URL (from {}) and the network",
        e.url.value, p.host_ca_error ? p.host_ca_error->text() : "",
        settings::Origin(e.url, "OLVEK_URL")));
    return;
  }
  if (p.host_ca_error) out.push_back(p.host_ca_error->text());
  const connect::PinState& pin = s.local.pin;
  // The pin is compared only when the plane gave a host CA and the pin file exists and was read
  // without error.
  if (p.host_ca && pin.present && !pin.error) {
    if (!pin.host_ca)
      out.push_back(fmt::format(
          "the pin at {} holds no host CA: the next olvek ssh writes it again", pin.path));
    else if (!(*pin.host_ca == *p.host_ca))
      out.push_back(
          "the plane's host CA changed since the pin was written: the next olvek ssh writes it "
          "again");
  }
  // Only an explicit false is reported.
  if (p.ca_registered == false) {
    // The tenant comes from the settings, else from the plane's identity, else it is empty.
    const std::string tenant = !e.tenant.value.empty()
                                   ? e.tenant.value
                                   : (p.identity ? p.identity->tenant : std::string());
    out.push_back(
        fmt::format("the user CA {} is not registered for tenant {}: guests will not trust its "
                    "certificates \u2014 register it with 'olvek init' or 'olvek ca upload'",
                    s.local.ca.public_key->Fingerprint(), tenant));
  }
}

}  // namespace

std::vector<std::string> StatusProblems(const settings::Settings& configured,
                                        const connect::Survey& s, int64_t now) {
  std::vector<std::string> out;
  const connect::Resolution& r = s.resolution;
  // A failed resolution and a settled result that the shell check refuses are both reported.
  if (r.error) out.push_back(r.error->text());
  if (r.settled)
    if (auto safe = connect::CheckShellSafe(*r.settled, "vm"); !safe)
      out.push_back(safe.error().text());

  const connect::LocalState& l = s.local;
  // A CA read error is reported in place of the missing-CA advice.
  if (l.ca_error)
    out.push_back(l.ca_error->text());
  else if (l.ca.where == connect::CAHalf::kMissing)
    out.push_back(fmt::format(
        "no user CA at {} \u2014 run 'olvek init', which offers to make one and register it{}",
        l.ca_path, l.ca.agent_note.empty() ? "" : fmt::format(" ({})", l.ca.agent_note)));
  if (l.key.error) out.push_back(l.key.error->text());
  // olvek makes a key only where neither half is: a lone public half stops it.
  if (!l.key.present)
    if (auto half = connect::CheckPrivateHalf(l.key.path); !half)
      out.push_back(half.error().text());
  // A certificate read error is listed before the foreign-certificate check.
  if (l.cert.error) out.push_back(l.cert.error->text());
  // The guard keeps someone else's certificate while it is valid.
  if (l.cert.cert && l.cert.foreign && now >= 0 &&
      l.cert.cert->valid_before > static_cast<uint64_t>(now))
    out.push_back(connect::ForeignCertText(l.cert.path, *l.cert.cert));
  if (l.pin.error) out.push_back(l.pin.error->text());
  PlaneProblems(configured, s, out);
  // ssh on PATH is checked even with --offline.
  if (!connect::LookSSH())
    out.emplace_back("ssh not found on PATH \u2014 install an OpenSSH client");
  return out;
}

Status StatusCommand(const Words& words, Io& io) {
  OLVEK_ASSIGN_OR_RETURN(StatusOptions o, ParseStatusWords(words));
  if (o.help) {
    io.out << kStatusUsage << '\n';
    return {};
  }
  OLVEK_ASSIGN_OR_RETURN(settings::Settings e, settings::FromEnv());
  // One clock reading serves both the problem list and the report.
  StatusReport r{.configured = e, .now = connect::UnixNow()};
  r.survey = connect::TakeSurvey(e, o.offline, io.http);
  r.problems = StatusProblems(e, r.survey, r.now);
  // The report is written and flushed even when problems follow.
  io.out << (o.json ? StatusJson(r) : StatusText(r)) << std::flush;
  if (r.problems.empty()) return {};
  const size_t n = r.problems.size();
  // One problem gives "1 problem found", three give "3 problems found".
  return Fail(fmt::format("{} problem{} found", n, n == 1 ? "" : "s"));
}

}  // namespace olvek::cli
