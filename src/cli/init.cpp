/*
 * Runs `olvek init` as three confirmed steps. InitCommand parses --token and hands the settings
 * and config path to GuidedInit. GuidedInit loads the current file, proves the token with
 * InitIdentity, settles and offers to register the CA with InitCA, drops the token, then lets
 * InitConfig show and write what ComposeNext built. CheckGateToStore is only consulted once the
 * user agrees to write. Text from the plane and from paths is shown through TerminalSafeLine.
 */
#include "cli/init.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <utility>

#include <fmt/format.h>

#include "api/client/client.h"
#include "base/files.h"
#include "base/strings.h"
#include "cli/ca.h"
#include "cli/command.h"
#include "connect/checks.h"
#include "connect/keypair.h"
#include "connect/mint.h"
#include "connect/quote.h"
#include "settings/plane.h"
#include "sshkey/authorized_keys.h"
#include "version/version.h"

namespace olvek::cli {
namespace {

// Names, labels, e-mail, tenant and gate come from the plane: each is shown
// escaped within its line (TerminalSafeLine), so that none can start a line
// that looks like one of ours.
std::string LabelOf(const api::types::UserCA& ca) {
  // An empty label shows as "(no label)".
  return TerminalSafeLine(settings::FirstNonEmpty({ca.label, "(no label)"}));
}

// Step 1, the gate report: what connections will use, and why.
void ReportGate(Prompter& p, const settings::Settings& e, const api::types::Me& me) {
  // The cases are tried in order: a pin that differs from the plane's gate is reported and kept; a
  // plane gate is shown, even when it equals the pin; a pin is kept when the plane names none; the
  // hosted plane assumes kHostedGate; else the user is told how to set one.
  if (!e.gate.value.empty() && !me.ssh_gate.empty() && e.gate.value != me.ssh_gate) {
    p.Sayf("  {} pins {}; this plane names {} \u2014 keeping your pin.", GatePinnedBy(e),
           TerminalSafeLine(e.gate.value), TerminalSafeLine(me.ssh_gate));
  } else if (!me.ssh_gate.empty()) {
    p.Sayf("  This plane's SSH gate is {}.", TerminalSafeLine(me.ssh_gate));
  } else if (!e.gate.value.empty()) {
    p.Sayf("  This plane names no SSH gate; {} is set here and is kept.",
           TerminalSafeLine(e.gate.value));
  } else if (settings::IsHostedPlane(e.url.value)) {
    p.Sayf("  This plane names no SSH gate, so the hosted {} is assumed.", version::kHostedGate);
  } else {
    p.Say("  This plane names no SSH gate \u2014 its gate is off, or it predates");
    p.Say("  the servers that always name one. `olvek ssh` cannot reach a");
    p.Say("  guest without one: set ssh_gate_domain on the server, or");
    p.Say("  OLVEK_GATE here.");
  }
}

// Step 2, the registration offer for a key the plane does not know yet.
Result<std::string> OfferRegistration(Prompter& p, const api::Client& c, const api::types::Me& me,
                                      const CAKey& ca) {
  const std::string fp = ca.key.Fingerprint();
  // Declining still returns the key's path, so step 3 stores it even though nothing is registered.
  if (!p.Confirm("Register this key's public half with {}?", TerminalSafeLine(me.tenant))) {
    p.Say("  Skipped \u2014 nothing registered.");
    return ca.path;
  }
  // The answer defaults to connect::KeyID() when the user just presses enter.
  const std::string label = p.Ask("label for it:", connect::KeyID());
  // The tenant argument is empty, the same as for ListUserCAs in InitCA; an upload error ends init
  // with nothing registered.
  OLVEK_TRY(c.UploadUserCA("", ca.key.AuthorizedLine() + "\n", label));
  p.Sayf("  Registered {} as {}. olvek holds the public half only.", fp, Quote(label));
  return ca.path;
}

// True when something is at `path`, following links.
bool Exists(const std::string& path) {
  // stat follows links, so a dangling link counts as nothing there.
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// `path` as a word to paste into a shell: as it is when the shell would read
// it so, else quoted.
std::string ShellWord(const std::string& path) {
  // Only these characters pass unquoted; anything else, such as a space in "/home/dev/my key", and
  // the empty string go through ShellQuote.
  const bool plain = !path.empty() && path.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789/._+,:@%=-_") == std::string::npos;
  return plain ? path : connect::ShellQuote(path);
}

// CAPublicKey, for a key that is there but whose public half is neither in
// the file nor in `path`.pub: a passphrase-protected PEM key.  Not of kind
// not_found, so that nobody offers to generate a key over it.
Error ErrProtectedWithoutPub(const std::string& path) {
  // The path appears as it is in the prose but shell-quoted inside the command, so the command can
  // be pasted.
  return Error(fmt::format(
      "{} is a passphrase-protected key whose public half cannot be read without {}.pub: create "
      "that file with `ssh-keygen -y -f {} > {}` (it asks for the passphrase) and try again",
      path, path, ShellWord(path), ShellWord(path + ".pub")));
}

// FindLocalCA, when the user has a key elsewhere: ask for its path until one
// loads or the user gives up.
Result<LocalCA> NameExistingKey(Prompter& p) {
  // Loops until a path loads, the answer is empty, or the user declines another try, in which case
  // the last load error is returned.
  for (;;) {
    std::string named = p.Ask("path to it (the private key, or its .pub):", "");
    if (named.empty()) return Fail("no path given");
    // ExpandHome lets the user type "~/..." as in a shell.
    auto ca = CAPublicKey(ExpandHome(named));
    if (ca) return LocalCA{std::move(ca->key), std::move(ca->path)};
    p.Sayf("  {}", TerminalSafeLine(ca.error().text()));
    if (!p.Confirm("Name a different path?")) return Fail(std::move(ca).error());
  }
}

// FindLocalCA, when the user has no key: offer to generate one at `path`.
Result<LocalCA> OfferNewKey(Prompter& p, const std::string& path) {
  p.Say("  A new ed25519 CA would be written, and nothing else touched:");
  const std::string shown = TerminalSafeLine(path);
  p.Sayf("    {}      private, mode 0600 \u2014 olvek never sees this half", shown);
  p.Sayf("    {}.pub  public, mode 0644 \u2014 this is the half that gets registered", shown);
  // Declining gives no key and the original path; InitCA then skips registration.
  if (!p.Confirm("Generate it?")) return LocalCA{std::nullopt, path};
  OLVEK_ASSIGN_OR_RETURN(sshkey::PublicKey key, connect::NewEd25519Key(path));
  p.Sayf("  Wrote {} and {}.pub.", shown, shown);
  return LocalCA{std::move(key), path};
}

}  // namespace

Status InitCommand(const Words& words, Io& io) {
  std::string token;
  // Any word other than --token <value> or -h/--help is a usage error, and so is a trailing
  // --token with no value; of repeated --token words, the last wins.
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--token" && i + 1 < words.size()) {
      // Each path that drops or replaces the string wipes it first, so an earlier token does not
      // linger in freed memory.
      Wipe(token);
      token = words[++i];
    } else if (w == "-h" || w == "--help") {
      Wipe(token);
      io.out << kInitUsage << '\n';
      return {};
    } else {
      Wipe(token);
      return Fail(std::string(kInitUsage));
    }
  }
  // From here the token lives only inside a Secret.
  Secret tok(std::move(token));
  OLVEK_ASSIGN_OR_RETURN(settings::Settings e, settings::FromEnv());
  OLVEK_ASSIGN_OR_RETURN(std::string cfg_path, settings::ConfigPath());
  return GuidedInit(e, cfg_path, std::move(tok), io.in, io.out, io.http);
}

Status GuidedInit(const settings::Settings& e, const std::string& cfg_path, Secret token, int in,
                  std::ostream& out, api::HTTPClient* http) {
  Prompter p(in, out);
  // The current file is loaded before any question or request, so a file that cannot be read ends
  // init before it asks anything.
  OLVEK_ASSIGN_OR_RETURN(settings::Config cur, settings::LoadConfig(cfg_path));
  OLVEK_ASSIGN_OR_RETURN(Identity id, InitIdentity(p, e, std::move(token), http));
  OLVEK_ASSIGN_OR_RETURN(std::string ca_path, InitCA(p, e, id.token.str(), id.me, http));
  // Step 3 needs no token, so it is cleared before the user is asked to write.
  id.token = Secret();  // the token is not needed any more
  // CheckGateToStore is evaluated now but only takes effect inside InitConfig, after the user
  // agrees to write.
  OLVEK_TRY(
      InitConfig(p, cfg_path, cur, ComposeNext(e, id.me, ca_path), CheckGateToStore(e, id.me)));
  p.Say("\nDone. `olvek ssh <vm>` from here \u2014 no environment needed.");
  return {};
}

Result<Identity> InitIdentity(Prompter& p, const settings::Settings& e, Secret token,
                              api::HTTPClient* http) {
  const std::string url = TerminalSafeLine(e.url.value);
  p.Sayf("Step 1/3: prove your identity against {}", url);
  // ReadToken returns the token to use and a description of its source, which the messages below
  // name.
  settings::Token given = settings::ReadToken(std::move(token));
  token = std::move(given.secret);
  std::string_view source = given.source;
  // A token that was given still needs a yes before it is sent; declining ends init.
  if (!token.empty()) {
    p.Sayf("  Using the token from {} to call GET {}/api/v1/me.", source, url);
    if (!p.Confirm("Ask the plane who this token is?"))
      return Fail("declined \u2014 init has nothing to go on without an identity");
  } else {
    p.Say("  A personal access token, minted in the console under Settings \u2192");
    p.Say("  Personal access tokens. It is used once, to ask the plane who you");
    p.Say("  are, and is not stored.");
    OLVEK_ASSIGN_OR_RETURN(token, p.AskSecret("token:"));
    if (token.empty()) return Fail("no token \u2014 init needs one to learn your tenant");
    source = "the prompt";
  }

  // The client gets its own copy, so `token` stays usable for step 2.
  auto me = api::Client(e.url.value, Secret(token.str()), http).Me();
  if (!me) {
    Error cause = std::move(me).error();
    std::string text = fmt::format(
        "the token from {} did not authenticate against {} \u2014 a token belongs to the plane "
        "that minted it, so check this is the right one for this server: {}",
        source, url, cause.text());
    // The wrap keeps the client's error as its cause, so its kind stays visible.
    return Fail(Error::Wrap(std::move(text), std::move(cause)));
  }
  // Steps 2 and 3 depend on the tenant, so a token without one ends init here.
  if (me->tenant.empty()) return Fail("that token resolves to no tenant");
  p.Sayf("  {}, tenant {}.", TerminalSafeLine(settings::FirstNonEmpty({me->email, "signed in"})),
         TerminalSafeLine(me->tenant));
  ReportGate(p, e, *me);
  return Identity{std::move(*me), std::move(token)};
}

std::string GatePinnedBy(const settings::Settings& e) {
  return settings::Origin(e.gate, "OLVEK_GATE");
}

Status CheckGateToStore(const settings::Settings& e, const api::types::Me& me) {
  // A pin in the settings wins; else the gate the plane names, with its source marked as the
  // plane.
  settings::Setting gate = e.gate;
  if (gate.value.empty()) gate = {me.ssh_gate, settings::Source::kPlane};
  if (gate.value.empty()) return {};  // the hosted gate, or none to store
  return connect::CheckGate(gate);
}

settings::Config ComposeNext(const settings::Settings& e, const api::types::Me& me,
                             const std::string& ca_path) {
  settings::Config next;
  next.url = e.url.value;
  // The pin, else the plane's gate, goes to GateFor; an empty result means no gate is stored.
  next.gate = settings::GateFor(settings::FirstNonEmpty({e.gate.value, me.ssh_gate}), e.url.value)
                  .value_or("");
  next.tenant = me.tenant;
  next.ca = ca_path;
  next.key = e.key.value;
  return next;
}

Result<std::string> InitCA(Prompter& p, const settings::Settings& e, const std::string& token,
                           const api::types::Me& me, api::HTTPClient* http) {
  const std::string tenant = TerminalSafeLine(me.tenant);
  p.Sayf("\nStep 2/3: the SSH CA for tenant {}", tenant);
  api::Client c(e.url.value, Secret(token), http);

  // A listing error ends init before any local key is looked at or made.
  auto listed = c.ListUserCAs("");
  if (!listed) {
    Error cause = std::move(listed).error();
    std::string text = fmt::format("listing the CAs registered for {}: {}", tenant, cause.text());
    return Fail(Error::Wrap(std::move(text), std::move(cause)));
  }
  std::map<std::string, api::types::UserCA> by_fp;
  // Indexed by fingerprint for the lookup below; a fingerprint listed twice keeps its last entry.
  for (const auto& ca : *listed) by_fp[ca.fingerprint] = ca;

  if (!listed->empty()) {
    p.Sayf("  {} has {} registered:", tenant, listed->size());
    for (const auto& ca : *listed)
      p.Sayf("    {}  {}", TerminalSafeLine(ca.fingerprint), LabelOf(ca));
  } else {
    p.Sayf("  {} has none registered. Until it does, a VM created for it would", tenant);
    p.Say("  trust no certificate at all \u2014 which is why create refuses one.");
  }

  OLVEK_ASSIGN_OR_RETURN(LocalCA local, FindLocalCA(p, e.ca.value));
  // No key means the user declined to make one: the configured path is returned unchanged, and
  // step 3 still runs.
  if (!local.key) {
    p.Say(
        "  Skipped \u2014 no signing key settled. `olvek ssh` cannot mint a cert until there is "
        "one.");
    return e.ca.value;
  }
  CAKey ca{std::move(*local.key), std::move(local.path)};
  const std::string fp = ca.key.Fingerprint();
  // A key already registered needs no offer.
  if (auto it = by_fp.find(fp); it != by_fp.end()) {
    p.Sayf("  Already done: {} is registered as {}.", fp, LabelOf(it->second));
    return ca.path;
  }
  // The warning is shown only when other CAs exist; with none, the offer follows directly.
  if (!listed->empty()) {
    p.Sayf("  The key at {} is {} \u2014 not one of the above.", TerminalSafeLine(ca.path), fp);
    p.Say("  Certs it signs would be refused by every guest of this tenant.");
  }
  return OfferRegistration(p, c, me, ca);
}

Result<LocalCA> FindLocalCA(Prompter& p, const std::string& path) {
  auto ca = CAPublicKey(path);
  if (ca) return LocalCA{std::move(ca->key), std::move(ca->path)};
  const Error& err = ca.error();
  // Only these two kinds are recoverable; any other error, including the protected-key error
  // without a .pub (which is not of kind not_found), ends init without an offer to generate.
  if (err.Is(kNoPrivateHalf))
    p.Sayf("  {}.", TerminalSafeLine(err.text()));
  else if (err.Is(ErrKind::kNotFound))
    p.Sayf("  There is no signing key at {}.", TerminalSafeLine(path));
  else
    return Fail(std::move(ca).error());

  if (p.Confirm("Do you already have a CA key, elsewhere on this machine?"))
    return NameExistingKey(p);
  return OfferNewKey(p, path);
}

Result<CAKey> CAPublicKey(const std::string& path) {
  // A path without ".pub" is read as the private key itself.
  if (!EndsWith(path, ".pub")) {
    auto key = connect::UserPublicKey(path);
    // Not found, yet the key is there: what is missing is its .pub.
    if (!key && key.error().Is(ErrKind::kNotFound) && Exists(path))
      return Fail(ErrProtectedWithoutPub(path));
    if (!key) return Fail(std::move(key).error());
    return CAKey{std::move(*key), path};
  }
  OLVEK_ASSIGN_OR_RETURN(std::string text, ReadFile(path, kKeyFile));
  auto parsed = sshkey::ParseAuthorizedKeys(text);
  if (!parsed) {
    Error cause = std::move(parsed).error();
    std::string msg = fmt::format("{}: not an SSH public key: {}", path, cause.text());
    return Fail(Error::Wrap(std::move(msg), std::move(cause)));
  }
  OLVEK_TRY(RefusePrivateKey(path, text));
  // Dropping the four characters of ".pub": "/k/ca.pub" gives "/k/ca".
  std::string priv = path.substr(0, path.size() - 4);
  // The private half must load, which shows that it is there; the key returned is the one parsed
  // from the .pub file.
  auto proof = connect::UserPublicKey(priv);
  if (!proof) {
    // Only a not_found error becomes kNoPrivateHalf, which FindLocalCA answers with an offer;
    // other errors pass through.
    if (!proof.error().Is(ErrKind::kNotFound)) return Fail(std::move(proof).error());
    Error sentinel = ErrNoPrivateHalf();
    std::string msg = fmt::format("{}: {} \u2014 the private key would need to be at {}", path,
                                  sentinel.text(), priv);
    return Fail(Error::Wrap(std::move(msg), std::move(sentinel)));
  }
  return CAKey{std::move(parsed->key), std::move(priv)};
}

std::string ExpandHome(const std::string& path) {
  // "~user/..." and other paths are returned unchanged; "~/x" joins HOME with "/x".
  if (path != "~" && !StartsWith(path, "~/")) return path;
  auto home = HomeDir();
  if (!home) return path;
  return JoinPath(*home, path.substr(1));
}

Error ErrNoPrivateHalf() { return Error("the public half alone cannot sign", kNoPrivateHalf); }

std::vector<std::string> ConfigLines(const settings::Config& cur, const settings::Config& next) {
  // A table of member pointers gives all five lines in one fixed order.
  static const struct {
    const char* name;
    const std::string settings::Config::* field;
  } kFields[] = {{"url", &settings::Config::url},
                 {"gate", &settings::Config::gate},
                 {"tenant", &settings::Config::tenant},
                 {"ca", &settings::Config::ca},
                 {"key", &settings::Config::key}};
  std::vector<std::string> lines;
  for (const auto& f : kFields) {
    // The tenant and the gate may come from the plane.
    const std::string& was = cur.*f.field;
    const std::string& now = next.*f.field;
    // The name is padded to 7 columns, so "url" gives "    url     <value>".
    std::string line = fmt::format("    {:<7} {}", f.name, TerminalSafeLine(now));
    // The "(was ...)" note appears only when an old value existed and differs; a newly set field
    // has no note.
    if (!was.empty() && was != now) line += fmt::format("  (was {})", TerminalSafeLine(was));
    lines.push_back(std::move(line));
  }
  return lines;
}

Status InitConfig(Prompter& p, const std::string& path, const settings::Config& cur,
                  const settings::Config& next, Status storable) {
  p.Sayf("\nStep 3/3: write {}", TerminalSafeLine(path));
  for (const std::string& line : ConfigLines(cur, next)) p.Say(line);
  // An identical file needs no question and no write, and `storable` is not consulted.
  if (cur == next) {
    p.Say("  Already done: the file says exactly this.");
    return {};
  }
  // The plane warning appears only when the file already named a different URL.
  if (!cur.url.empty() && cur.url != next.url) {
    p.Sayf("  This moves the laptop to a different plane: {} \u2192 {}.", TerminalSafeLine(cur.url),
           TerminalSafeLine(next.url));
    p.Say("  The tenant and CA above belong to the new one.");
  }
  if (!p.Confirm("Write it?")) {
    p.Say("  Skipped \u2014 the file is unchanged.");
    return {};
  }
  // A gate error surfaces only after the user said yes, and the file is left untouched.
  OLVEK_TRY(std::move(storable));
  OLVEK_TRY(settings::SaveConfig(path, next));
  p.Say("  Written.");
  return {};
}

}  // namespace olvek::cli
