// The two forms of olvek status's report: aligned lines for people, one JSON
// object for programs.
#include <time.h>

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "cli/status.h"
#include "connect/cert_guard.h"
#include "sshkey/cert_read.h"

namespace olvek::cli {
namespace {

// The certificate format's "no end" value for valid_before. Both the text form and the JSON form
// test for it before they subtract from it or format it as a date.
constexpr uint64_t kForever = std::numeric_limits<uint64_t>::max();

// One setting as the report shows it.
struct Shown {
  // Empty means not set: WithSource prints "not set" for it, and SettingJson writes null for both
  // the value and the source.
  std::string value;  // "" when not set
  // Filled only from SourceName, which returns string literals, so a Shown can outlive the Setting
  // it came from.
  std::string_view source;
};

// Tenant and gate as olvek ssh would use them: settled where they could be,
// else as configured.
struct ShownSettings {
  Shown url, tenant, gate;
};

// The kDefault case breaks out of the switch, so it shares the final "default" with any value
// outside the four named cases.
std::string_view SourceName(settings::Source source) {
  switch (source) {
    case settings::Source::kEnv:
      return "env";
    case settings::Source::kConfig:
      return "config";
    case settings::Source::kPlane:
      return "plane";
    case settings::Source::kDefault:
      break;
  }
  return "default";
}

Shown Show(const settings::Setting& s) { return {s.value, SourceName(s.source)}; }

// The settled settings are the ones olvek ssh would use, so they win when resolution produced
// them. Otherwise the configured settings are shown, and their tenant and gate may still be empty.
ShownSettings ShowSettings(const StatusReport& r) {
  const settings::Settings& s =
      r.survey.resolution.settled ? *r.survey.resolution.settled : r.configured;
  return {.url = Show(s.url), .tenant = Show(s.tenant), .gate = Show(s.gate)};
}

// Gives nullopt for an unknown key, so each caller picks its own word ("unknown", "none") or
// writes a JSON null.
std::optional<std::string> Fingerprint(const std::optional<sshkey::PublicKey>& k) {
  if (!k) return std::nullopt;
  return k->Fingerprint();
}

// Whether the pin holds the plane's host CA; nullopt when either is unknown.
std::optional<bool> PinCurrent(const connect::Survey& s) {
  // The answer is unknown when the plane named no host CA, when there is no pin file, or when the
  // pin could not be read. A pin that was read but holds no host CA counts as not current (false),
  // not as unknown.
  if (!s.plane.host_ca || !s.local.pin.present || s.local.pin.error) return std::nullopt;
  return s.local.pin.host_ca && *s.local.pin.host_ca == *s.plane.host_ca;
}

// ---- for people ----------------------------------------------------------

class Lines {
 public:
  // A blank line separates each section from the one before it; the first heading has none above
  // it.
  void Heading(std::string_view h) {
    if (!text_.empty()) text_ += '\n';
    text_ += h;
    text_ += '\n';
  }
  // Text from files and from the plane goes through the one-line escaper.
  void Item(std::string_view name, std::string_view value) {
    // The name and its colon are padded together to 15 columns, so every value starts in the same
    // column whatever the length of the name.
    text_ += fmt::format("  {:<15}{}\n", fmt::format("{}:", name), TerminalSafeLine(value));
  }
  // Used for problem lines: indented like items, but with no name column.
  void Plain(std::string_view line) { text_ += fmt::format("  {}\n", TerminalSafeLine(line)); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Formats seconds since the epoch in the local zone, with the zone's abbreviation. A value beyond
// time_t, or one localtime_r cannot convert, reads as "forever". If strftime fails, the time falls
// back to CertTime's UTC form.
std::string LocalTime(uint64_t t) {
  if (t == kForever) return "forever";
  struct tm tm{};
  const time_t tt = static_cast<time_t>(t);
  if (t > static_cast<uint64_t>(std::numeric_limits<time_t>::max()) || !::localtime_r(&tt, &tm))
    return "forever";
  char buf[64];
  if (::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm) == 0) return connect::CertTime(t);
  return buf;
}

// Gives "value (source)", or the bare value when there is no source name.
std::string WithSource(const Shown& s) {
  if (s.value.empty()) return "not set";
  if (s.source.empty()) return s.value;
  return fmt::format("{} ({})", s.value, s.source);
}

void SettingsLines(const StatusReport& r, Lines& out) {
  const ShownSettings shown = ShowSettings(r);
  const connect::LocalState& l = r.survey.local;
  out.Heading("settings");
  out.Item("url", WithSource(shown.url));
  // An empty tenant that resolution would take from the plane is described as such rather than as
  // "not set". The gate below follows the same rule.
  if (shown.tenant.value.empty() && r.survey.resolution.needs_plane)
    out.Item("tenant", "from the plane, not asked");
  else
    out.Item("tenant", WithSource(shown.tenant));
  if (shown.gate.value.empty() && r.survey.resolution.needs_plane)
    out.Item("gate", "from the plane, not asked");
  else
    out.Item("gate", WithSource(shown.gate));
  // Paths are shown as configured, whether or not the files exist.
  out.Item("user CA", l.ca_path);
  out.Item("key", l.key.path);
  out.Item("certificate", l.cert.path);
  out.Item("pin", l.pin.path);
}

void CredentialLines(const StatusReport& r, Lines& out) {
  const connect::LocalState& l = r.survey.local;
  out.Heading("user CA");
  out.Item("fingerprint", Fingerprint(l.ca.public_key).value_or("unknown"));
  out.Item("private half", connect::CAHalfName(l.ca.where));

  out.Heading("key");
  if (l.key.public_key)
    out.Item("fingerprint", l.key.public_key->Fingerprint());
  else
    out.Item("fingerprint", l.key.present ? "unknown" : "none yet: olvek ssh makes one");

  out.Heading("certificate");
  const connect::CertState& c = l.cert;
  if (!c.cert) {
    out.Item("present", "no: olvek ssh mints one");
  } else {
    out.Item("present", "yes");
    out.Item("valid from", LocalTime(c.cert->valid_after));
    // Seconds until expiry, negative once the certificate has passed it. For example, with
    // valid_before 1000 and now 400, left is 600 and the line ends "(10m 0s left)". With now 1030,
    // left is -30 and the line ends "(expired 30s ago)". A certificate without an end gets no
    // suffix.
    const int64_t left =
        c.cert->valid_before == kForever ? 0 : static_cast<int64_t>(c.cert->valid_before) - r.now;
    std::string until = LocalTime(c.cert->valid_before);
    if (c.cert->valid_before != kForever)
      until += left > 0 ? fmt::format(" ({} left)", SpanText(left))
                        : fmt::format(" (expired {} ago)", SpanText(-left));
    out.Item("valid until", until);
    out.Item("principals", fmt::format("{}", fmt::join(c.cert->principals, ", ")));
    std::string by = sshkey::BlobFingerprint(c.cert->signature_key);
    // When it is unknown whether the configured CA signed the certificate, the line shows the
    // fingerprint alone.
    if (c.by_this_ca) by += *c.by_this_ca ? " (the configured CA)" : " (another CA)";
    out.Item("signed by", by);
    out.Item("issued by", c.foreign ? "someone else" : "olvek");
  }

  out.Heading("pin");
  out.Item("present", l.pin.present ? "yes" : "no: olvek ssh writes one");
  // A pin with no readable host CA shows "none".
  if (l.pin.present) out.Item("host CA", Fingerprint(l.pin.host_ca).value_or("none"));
}

// A nullopt answer means the question was not put to the plane; the caller supplies the word for
// that case.
std::string Answer(std::optional<bool> b, std::string_view unasked) {
  if (!b) return std::string(unasked);
  return *b ? "yes" : "no";
}

void PlaneLines(const StatusReport& r, Lines& out) {
  const connect::PlaneState& p = r.survey.plane;
  out.Heading("plane");
  // With --offline, the plane section stops after this one line.
  if (r.survey.offline) {
    out.Item("reachable", "not asked (--offline)");
    return;
  }
  out.Item("reachable", Answer(p.reachable, "not asked"));
  // A plane that was not reached, or not asked, ends the section. Identity, CA registration and
  // pin freshness would all be unknown.
  if (!p.reachable || !*p.reachable) return;
  if (p.identity)
    out.Item("identity", fmt::format("{} (tenant {})",
                                     p.identity->email.empty() ? "signed in" : p.identity->email,
                                     p.identity->tenant.empty() ? "none" : p.identity->tenant));
  else if (p.identity_error)
    out.Item("identity", "refused: " + p.identity_error->text());
  else
    out.Item("identity", "not asked: OLVEK_TOKEN is not set");
  std::string registered = Answer(p.ca_registered, "not asked");
  // Appends the plane's error to the answer, for example "not asked: <error text>".
  if (p.ca_list_error) registered += ": " + p.ca_list_error->text();
  out.Item("CA registered", registered);
  out.Item("pin current", Answer(PinCurrent(r.survey), "not asked"));
}

// ---- for programs --------------------------------------------------------

void OptStr(json::ObjectEncoder& o, std::string_view key, const std::optional<std::string>& v) {
  // A missing value still writes its key, as null, so the object always carries the same keys.
  if (v)
    o.Str(key, *v);
  else
    o.Null(key);
}

void OptBool(json::ObjectEncoder& o, std::string_view key, std::optional<bool> v) {
  if (v)
    o.Bool(key, *v);
  else
    o.Null(key);
}

std::string SettingJson(const Shown& s) {
  json::ObjectEncoder o(json::Layout::kCompact);
  // An unset setting gives null for both value and source. A set setting gives null for the source
  // only when no source name is known.
  if (s.value.empty()) return o.Null("value").Null("source").Finish();
  o.Str("value", s.value);
  OptStr(o, "source", s.source.empty() ? std::nullopt : std::optional<std::string>(s.source));
  return o.Finish();
}

std::string CertJson(const connect::CertState& c) {
  json::ObjectEncoder o(json::Layout::kCompact);
  o.Str("path", c.path).Bool("present", c.cert.has_value());
  if (!c.cert) {
    // An absent certificate writes the same keys as a present one, with nulls, so programs see one
    // fixed shape.
    for (const char* key : {"valid_after", "valid_before", "principals", "signed_by"}) o.Null(key);
    return o.Null("by_this_ca").Null("foreign").Finish();
  }
  o.Str("valid_after", connect::CertTime(c.cert->valid_after));
  // A certificate without an end is null here, where the text form says "forever".
  if (c.cert->valid_before == kForever)
    o.Null("valid_before");
  else
    o.Str("valid_before", connect::CertTime(c.cert->valid_before));
  o.StrList("principals", c.cert->principals);
  o.Str("signed_by", sshkey::BlobFingerprint(c.cert->signature_key));
  OptBool(o, "by_this_ca", c.by_this_ca);
  return o.Bool("foreign", c.foreign).Finish();
}

// Unlike the text form, this writes every key even when the plane was not reached, with unknown
// answers as null. The identity refusal text and the CA list error are not included.
std::string PlaneJson(const connect::Survey& s) {
  const connect::PlaneState& p = s.plane;
  json::ObjectEncoder o(json::Layout::kCompact);
  OptBool(o, "reachable", p.reachable);
  if (p.identity)
    o.Raw("identity", json::ObjectEncoder(json::Layout::kCompact)
                          .Str("email", p.identity->email)
                          .Str("tenant", p.identity->tenant)
                          .Finish());
  else
    o.Null("identity");
  OptBool(o, "ca_registered", p.ca_registered);
  OptBool(o, "pin_current", PinCurrent(s));
  return o.Finish();
}

}  // namespace

std::string SpanText(int64_t seconds) {
  // Negative spans clamp to zero. Only the two largest units are shown. For example, 3661 seconds
  // gives "1h 1m", 90061 gives "1d 1h", and 59 gives "59s".
  if (seconds < 0) seconds = 0;
  const int64_t d = seconds / 86400, h = seconds / 3600 % 24, m = seconds / 60 % 60,
                s = seconds % 60;
  if (d > 0) return fmt::format("{}d {}h", d, h);
  if (h > 0) return fmt::format("{}h {}m", h, m);
  if (m > 0) return fmt::format("{}m {}s", m, s);
  return fmt::format("{}s", s);
}

// Sections come in a fixed order: settings, credentials, plane. The problems section appears only
// when there are problems.
std::string StatusText(const StatusReport& r) {
  Lines out;
  SettingsLines(r, out);
  CredentialLines(r, out);
  PlaneLines(r, out);
  if (!r.problems.empty()) {
    out.Heading("problems");
    for (const std::string& p : r.problems) out.Plain(p);
  }
  return out.text();
}

std::string StatusJson(const StatusReport& r) {
  // Uses the same settled-or-configured choice as the text form. Each nested object is encoded on
  // its own and embedded raw.
  const ShownSettings shown = ShowSettings(r);
  const connect::LocalState& l = r.survey.local;
  json::ObjectEncoder o(json::Layout::kCompact);
  o.Raw("url", SettingJson(shown.url));
  o.Raw("tenant", SettingJson(shown.tenant));
  o.Raw("gate", SettingJson(shown.gate));
  {
    json::ObjectEncoder ca(json::Layout::kCompact);
    ca.Str("path", l.ca_path);
    OptStr(ca, "fingerprint", Fingerprint(l.ca.public_key));
    // "kind" is appended last, after path and fingerprint.
    o.Raw("ca", ca.Str("kind", connect::CAHalfName(l.ca.where)).Finish());
  }
  {
    json::ObjectEncoder key(json::Layout::kCompact);
    key.Str("path", l.key.path);
    OptStr(key, "fingerprint", Fingerprint(l.key.public_key));
    o.Raw("key", key.Finish());
  }
  o.Raw("certificate", CertJson(l.cert));
  {
    json::ObjectEncoder pin(json::Layout::kCompact);
    pin.Str("path", l.pin.path).Bool("present", l.pin.present);
    OptStr(pin, "fingerprint", Fingerprint(l.pin.host_ca));
    o.Raw("pin", pin.Finish());
  }
  o.Raw("plane", PlaneJson(r.survey));
  o.StrList("problems", r.problems);
  // The caller receives one complete line.
  return o.Finish() + "\n";
}

}  // namespace olvek::cli
