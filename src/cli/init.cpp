#include "cli/init.h"

#include <unistd.h>

#include <map>
#include <utility>

#include <fmt/format.h>

#include "api/client/client.h"
#include "base/files.h"
#include "base/strings.h"
#include "cli/mint.h"
#include "cli/runners.h"
#include "cli/sshcmd.h"
#include "sshkey/authorized_keys.h"
#include "version/version.h"

namespace olvek::cli {
namespace {

// A client for the token's requests; the caller wipes its token after use.
api::Client PlaneClient(const Env& e, const std::string& token, api::HTTPClient* http) {
  api::Client c;
  c.BaseURL = e.URL;
  c.Token = token;
  c.HTTP = http;
  return c;
}

std::string LabelOf(const api::types::UserCA& ca) {
  return firstNonEmpty({ca.Label, "(no label)"});
}

// Step 1, the gate report: what connections will use, and why.
void ReportGate(Prompter& p, const Env& e, const api::types::Me& me) {
  if (!e.Gate.empty() && !me.SSHGate.empty() && e.Gate != me.SSHGate) {
    p.sayf("  {} pins {}; this plane names {} \u2014 keeping your pin.", gatePinnedBy(), e.Gate,
           me.SSHGate);
  } else if (!me.SSHGate.empty()) {
    p.sayf("  This plane's SSH gate is {}.", me.SSHGate);
  } else if (!e.Gate.empty()) {
    p.sayf("  This plane names no SSH gate; {} is set here and is kept.", e.Gate);
  } else if (hostedPlane(e.URL)) {
    p.sayf("  This plane names no SSH gate, so the hosted {} is assumed.", version::kHostedGate);
  } else {
    p.say("  This plane names no SSH gate \u2014 its gate is off, or it predates");
    p.say("  the servers that always name one. `olvek ssh` cannot reach a");
    p.say("  guest without one: set ssh_gate_domain on the server, or");
    p.say("  OLVEK_GATE here.");
  }
}

// Step 2, the registration offer for a key the plane does not know yet.
Result<std::string> OfferRegistration(Prompter& p, api::Client& c, const api::types::Me& me,
                                      const CAKey& ca) {
  const std::string fp = ca.key.Fingerprint();
  if (!p.confirm("Register this key's public half with {}?", me.Tenant)) {
    p.say("  Skipped \u2014 nothing registered.");
    return ca.path;
  }
  c.UserCALabel = p.ask("label for it:", keyID());
  OLVEK_TRY(c.UploadUserCA("", ca.key.AuthorizedLine() + "\n"));
  p.sayf("  Registered {} as {}. olvek holds the public half only.", fp, Quote(c.UserCALabel));
  return ca.path;
}

// localCA, when the user has a key elsewhere: ask for its path until one
// loads or the user gives up.
Result<LocalCA> NameExistingKey(Prompter& p) {
  for (;;) {
    std::string named = p.ask("path to it (the private key, or its .pub):", "");
    if (named.empty()) return Fail("no path given");
    auto ca = caPublicKey(expandHome(named));
    if (ca) return LocalCA{std::move(ca->key), std::move(ca->path)};
    p.sayf("  {}", ca.error().text());
    if (!p.confirm("Name a different path?")) return Fail(std::move(ca).error());
  }
}

// localCA, when the user has no key: offer to generate one at `path`.
Result<LocalCA> OfferNewKey(Prompter& p, const std::string& path) {
  p.say("  A new ed25519 CA would be written, and nothing else touched:");
  p.sayf("    {}      private, mode 0600 \u2014 olvek never sees this half", path);
  p.sayf("    {}.pub  public, mode 0644 \u2014 this is the half that gets registered", path);
  if (!p.confirm("Generate it?")) return LocalCA{std::nullopt, path};
  OLVEK_ASSIGN_OR_RETURN(sshkey::PublicKey key, newEd25519Key(path));
  p.sayf("  Wrote {} and {}.pub.", path, path);
  return LocalCA{std::move(key), path};
}

}  // namespace

Status runInit(const Words& words, std::ostream& out) {
  std::string token;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--token" && i + 1 < words.size()) {
      Wipe(token);
      token = words[++i];
    } else if (w == "-h" || w == "--help") {
      Wipe(token);
      out << kInitUsage << '\n';
      return {};
    } else {
      Wipe(token);
      return Fail(std::string(kInitUsage));
    }
  }
  Secret tok(std::move(token));
  OLVEK_ASSIGN_OR_RETURN(Env e, FromEnv());
  OLVEK_ASSIGN_OR_RETURN(std::string cfgPath, ConfigPath());
  return RunInit(e, cfgPath, std::move(tok), STDIN_FILENO, out);
}

Status RunInit(const Env& e, const std::string& cfgPath, Secret token, int in, std::ostream& out,
               api::HTTPClient* http) {
  Prompter p(in, out);
  OLVEK_ASSIGN_OR_RETURN(Config cur, LoadConfig(cfgPath));
  OLVEK_ASSIGN_OR_RETURN(Identity id, initIdentity(p, e, std::move(token), http));
  OLVEK_ASSIGN_OR_RETURN(std::string caPath, initCA(p, e, id.token.str(), id.me, http));
  id.token = Secret();  // the token is not needed any more
  OLVEK_TRY(initConfig(p, cfgPath, cur, composeNext(e, id.me, caPath)));
  p.say("\nDone. `olvek ssh <vm>` from here \u2014 no environment needed.");
  return {};
}

Result<Identity> initIdentity(Prompter& p, const Env& e, Secret token, api::HTTPClient* http) {
  p.sayf("Step 1/3: prove your identity against {}", e.URL);
  std::string source;
  if (!token.empty()) {
    source = "--token";
  } else {
    std::string env = Getenv("OLVEK_TOKEN");
    token = Secret(std::move(env));
    Wipe(env);
    if (!token.empty()) source = "OLVEK_TOKEN";
  }
  if (!source.empty()) {
    p.sayf("  Using the token from {} to call GET {}/api/v1/me.", source, e.URL);
    if (!p.confirm("Ask the plane who this token is?"))
      return Fail("declined \u2014 init has nothing to go on without an identity");
  } else {
    p.say("  A personal access token, minted in the console under Settings \u2192");
    p.say("  Personal access tokens. It is used once, to ask the plane who you");
    p.say("  are, and is not stored.");
    OLVEK_ASSIGN_OR_RETURN(token, p.secret("token:"));
    if (token.empty()) return Fail("no token \u2014 init needs one to learn your tenant");
    source = "the prompt";
  }

  api::Client c = PlaneClient(e, token.str(), http);
  auto me = c.Me();
  Wipe(c.Token);
  if (!me) {
    Error cause = std::move(me).error();
    std::string text = fmt::format(
        "the token from {} did not authenticate against {} \u2014 a token belongs to the plane "
        "that minted it, so check this is the right one for this server: {}",
        source, e.URL, cause.text());
    return Fail(Error::Wrap(std::move(text), std::move(cause)));
  }
  if (me->Tenant.empty()) return Fail("that token resolves to no tenant");
  p.sayf("  {}, tenant {}.", firstNonEmpty({me->Email, "signed in"}), me->Tenant);
  ReportGate(p, e, *me);
  return Identity{std::move(*me), std::move(token)};
}

std::string gatePinnedBy() {
  return SettingSource("OLVEK_GATE");
}

Config composeNext(const Env& e, const api::types::Me& me, const std::string& caPath) {
  Config next;
  next.URL = e.URL;
  next.Gate = gateFor(firstNonEmpty({e.Gate, me.SSHGate}), e.URL).value_or("");
  next.Tenant = me.Tenant;
  next.CA = caPath;
  next.Key = e.Key;
  return next;
}

Result<std::string> initCA(Prompter& p, const Env& e, const std::string& token,
                           const api::types::Me& me, api::HTTPClient* http) {
  p.sayf("\nStep 2/3: the SSH CA for tenant {}", me.Tenant);
  api::Client c = PlaneClient(e, token, http);
  struct WipeToken {
    api::Client& c;
    ~WipeToken() { Wipe(c.Token); }
  } wipe{c};

  auto listed = c.ListUserCAs("");
  if (!listed) {
    Error cause = std::move(listed).error();
    std::string text = fmt::format("listing the CAs registered for {}: {}", me.Tenant, cause.text());
    return Fail(Error::Wrap(std::move(text), std::move(cause)));
  }
  std::map<std::string, api::types::UserCA> byFP;
  for (const auto& ca : *listed) byFP[ca.Fingerprint] = ca;

  if (!listed->empty()) {
    p.sayf("  {} has {} registered:", me.Tenant, listed->size());
    for (const auto& ca : *listed) p.sayf("    {}  {}", ca.Fingerprint, LabelOf(ca));
  } else {
    p.sayf("  {} has none registered. Until it does, a VM created for it would", me.Tenant);
    p.say("  trust no certificate at all \u2014 which is why create refuses one.");
  }

  OLVEK_ASSIGN_OR_RETURN(LocalCA local, localCA(p, e.CA));
  if (!local.key) {
    p.say("  Skipped \u2014 no signing key settled. `olvek ssh` cannot mint a cert until there is "
          "one.");
    return e.CA;
  }
  CAKey ca{std::move(*local.key), std::move(local.path)};
  const std::string fp = ca.key.Fingerprint();
  if (auto it = byFP.find(fp); it != byFP.end()) {
    p.sayf("  Already done: {} is registered as {}.", fp, LabelOf(it->second));
    return ca.path;
  }
  if (!listed->empty()) {
    p.sayf("  The key at {} is {} \u2014 not one of the above.", ca.path, fp);
    p.say("  Certs it signs would be refused by every guest of this tenant.");
  }
  return OfferRegistration(p, c, me, ca);
}

Result<LocalCA> localCA(Prompter& p, const std::string& path) {
  auto ca = caPublicKey(path);
  if (ca) return LocalCA{std::move(ca->key), std::move(ca->path)};
  const Error& err = ca.error();
  if (err.Is(ErrKind::no_private_half)) p.sayf("  {}.", err.text());
  else if (err.Is(ErrKind::not_found)) p.sayf("  There is no signing key at {}.", path);
  else return Fail(std::move(ca).error());

  if (p.confirm("Do you already have a CA key, elsewhere on this machine?"))
    return NameExistingKey(p);
  return OfferNewKey(p, path);
}

Result<CAKey> caPublicKey(const std::string& path) {
  if (!EndsWith(path, ".pub")) {
    OLVEK_ASSIGN_OR_RETURN(sshkey::PublicKey key, userPublicKey(path));
    return CAKey{std::move(key), path};
  }
  OLVEK_ASSIGN_OR_RETURN(std::string text, ReadFile(path));
  auto parsed = sshkey::ParseAuthorizedKeys(text);
  if (!parsed) {
    Error cause = std::move(parsed).error();
    std::string msg = fmt::format("{}: not an SSH public key: {}", path, cause.text());
    return Fail(Error::Wrap(std::move(msg), std::move(cause)));
  }
  std::string priv = path.substr(0, path.size() - 4);
  auto proof = userPublicKey(priv);
  if (!proof) {
    if (!proof.error().Is(ErrKind::not_found)) return Fail(std::move(proof).error());
    Error sentinel = errNoPrivateHalf();
    std::string msg = fmt::format("{}: {} \u2014 the private key would need to be at {}", path,
                                  sentinel.text(), priv);
    return Fail(Error::Wrap(std::move(msg), std::move(sentinel)));
  }
  return CAKey{std::move(parsed->key), std::move(priv)};
}

std::string expandHome(const std::string& path) {
  if (path != "~" && !StartsWith(path, "~/")) return path;
  auto home = HomeDir();
  if (!home) return path;
  return JoinPath(*home, path.substr(1));
}

Error errNoPrivateHalf() {
  return Error("the public half alone cannot sign", ErrKind::no_private_half);
}

std::vector<std::string> configLines(const Config& cur, const Config& next) {
  const struct {
    const char* name;
    const std::string Config::*field;
  } kFields[] = {{"url", &Config::URL},
                 {"gate", &Config::Gate},
                 {"tenant", &Config::Tenant},
                 {"ca", &Config::CA},
                 {"key", &Config::Key}};
  std::vector<std::string> lines;
  for (const auto& f : kFields) {
    const std::string& was = cur.*f.field;
    const std::string& now = next.*f.field;
    std::string line = fmt::format("    {:<7} {}", f.name, now);
    if (!was.empty() && was != now) line += fmt::format("  (was {})", was);
    lines.push_back(std::move(line));
  }
  return lines;
}

Status initConfig(Prompter& p, const std::string& path, const Config& cur, const Config& next) {
  p.sayf("\nStep 3/3: write {}", path);
  for (const std::string& line : configLines(cur, next)) p.say(line);
  if (cur == next) {
    p.say("  Already done: the file says exactly this.");
    return {};
  }
  if (!cur.URL.empty() && cur.URL != next.URL) {
    p.sayf("  This moves the laptop to a different plane: {} \u2192 {}.", cur.URL, next.URL);
    p.say("  The tenant and CA above belong to the new one.");
  }
  if (!p.confirm("Write it?")) {
    p.say("  Skipped \u2014 the file is unchanged.");
    return {};
  }
  OLVEK_TRY(SaveConfig(path, next));
  p.say("  Written.");
  return {};
}

}  // namespace olvek::cli
