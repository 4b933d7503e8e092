#include "connect/inspect.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/client/client.h"
#include "base/files.h"
#include "base/strings.h"
#include "connect/cert_guard.h"
#include "connect/keypair.h"
#include "settings/plane.h"
#include "sshkey/authorized_keys.h"
#include "sshkey/private_key.h"

namespace olvek::connect {
namespace {

// Whether something is at `path` (following links): false only when the
// system says that nothing is.
bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

KeyState InspectKey(const std::string& path) {
  KeyState k{.path = path};
  k.present = Exists(path);
  if (!k.present) return k;
  auto pub = UserPublicKey(path);
  if (pub)
    k.public_key = std::move(*pub);
  else
    k.error = std::move(pub).error();
  return k;
}

CertState InspectCert(const std::string& key_path, const CALocation& ca) {
  CertState c{.path = CertPathFor(key_path)};
  auto text = ReadFile(c.path, kKeyFile);
  if (!text) {
    if (!text.error().Is(ErrKind::kNotFound)) c.error = std::move(text).error();
    return c;
  }
  // A file that holds no certificate is no certificate: olvek replaces it.
  auto cert = sshkey::ParseCertificateText(*text);
  if (!cert) return c;
  if (ca.public_key) c.by_this_ca = cert->signature_key == ca.public_key->blob();
  c.foreign = IsForeignCert(*cert, c.by_this_ca.value_or(false));
  c.cert = std::move(*cert);
  return c;
}

PinState InspectPin(const std::string& path) {
  PinState p{.path = path};
  auto text = ReadFile(path, kKeyFile);
  if (!text) {
    p.present = !text.error().Is(ErrKind::kNotFound);
    if (p.present) p.error = std::move(text).error();
    return p;
  }
  p.present = true;
  if (auto ca = PinnedHostCA(*text)) p.host_ca = std::move(*ca);
  return p;
}

// A transport for one run that sends each GET once: a second GET of the same
// URL gets the first one's answer again, or its failure.  So settling tenant
// and gate and reporting who the token is share one identity request.  It
// also notes whether any answer came back at all.
class OnceTransport : public api::HTTPClient {
 public:
  explicit OnceTransport(api::HTTPClient& inner) : inner_(inner) {}

  Result<api::HTTPResponse> Send(const api::HTTPRequest& req, api::BodySink& sink) override {
    if (req.method != "GET") return inner_.Send(req, sink);
    for (const Answer& a : answers_)
      if (a.url == req.url) {
        if (!a.response) return std::unexpected(a.response.error());
        api::DeliverBody(sink, a.response->status, a.body);
        return a.response;
      }
    Answer a{.url = req.url};
    Tee tee(sink, a.body);
    a.response = inner_.Send(req, tee);
    if (a.response) answered_ = true;
    answers_.push_back(a);
    return a.response;
  }
  bool answered() const { return answered_; }

 private:
  // Hands the body on and keeps what was taken of it.
  class Tee : public api::BodySink {
   public:
    Tee(api::BodySink& inner, std::string& kept) : inner_(inner), kept_(kept) {}
    bool Start(int64_t status) override { return inner_.Start(status); }
    bool Take(std::string_view bytes) override {
      kept_.append(bytes);
      return inner_.Take(bytes);
    }

   private:
    api::BodySink& inner_;
    std::string& kept_;
  };
  struct Answer {
    std::string url;
    Result<api::HTTPResponse> response;
    std::string body;
  };

  api::HTTPClient& inner_;
  std::vector<Answer> answers_;
  bool answered_ = false;
};

// A transport that sends nothing and notes that something was to be sent.
class NoTransport : public api::HTTPClient {
 public:
  Result<api::HTTPResponse> Send(const api::HTTPRequest&, api::BodySink&) override {
    wanted_ = true;
    return Fail("the plane was not asked");
  }
  bool wanted() const { return wanted_; }

 private:
  bool wanted_ = false;
};

// Tenant and gate as olvek ssh settles them, asking the plane over `http`.
Resolution Settle(const settings::Settings& s, api::HTTPClient& http) {
  Resolution r;
  auto settled = settings::ResolvePlane(s, &http);
  if (settled)
    r.settled = std::move(*settled);
  else
    r.error = std::move(settled).error();
  return r;
}

// The token's identity and, with the CA's public half, whether the CA is
// registered for `tenant` ("" for the token's own).
void AskAboutToken(const std::string& url, Secret token, std::string_view tenant,
                   const std::optional<sshkey::PublicKey>& ca, api::HTTPClient& http,
                   PlaneState& s) {
  const api::Client client(url, std::move(token), &http);
  auto me = client.Me();
  if (!me) {
    s.identity_error = std::move(me).error();
    return;
  }
  s.identity = std::move(*me);
  if (!ca) return;
  auto listed = client.ListUserCAs(tenant);
  if (!listed) {
    s.ca_list_error = std::move(listed).error();
    return;
  }
  const std::string fp = ca->Fingerprint();
  s.ca_registered = std::any_of(listed->begin(), listed->end(),
                                [&](const api::types::UserCA& u) { return u.fingerprint == fp; });
}

}  // namespace

std::string_view CAHalfName(CAHalf where) {
  switch (where) {
    case CAHalf::kFile:
      return "file";
    case CAHalf::kProtected:
      return "protected";
    case CAHalf::kAgent:
      return "agent";
    case CAHalf::kMissing:
      break;
  }
  return "missing";
}

LocalState InspectLocal(const settings::Settings& e) {
  LocalState s{.ca_path = e.ca.value};
  auto ca = LocateCA(e.ca.value, Getenv("SSH_AUTH_SOCK"));
  if (ca) {
    s.ca = std::move(*ca);
  } else {  // a file is there, but it cannot serve
    s.ca.where = CAHalf::kFile;
    s.ca_error = std::move(ca).error();
  }
  s.key = InspectKey(e.key.value);
  s.cert = InspectCert(e.key.value, s.ca);
  s.pin = InspectPin(e.known_hosts.value);
  return s;
}

Survey TakeSurvey(const settings::Settings& e, bool offline, api::HTTPClient* http) {
  Survey s{.local = InspectLocal(e), .offline = offline};
  if (!offline) {
    OnceTransport once(http ? *http : api::DefaultHTTPClient());
    const api::Client anonymous(e.url.value, Secret(), &once);
    auto ca_text = anonymous.FetchSSHCALine();
    s.plane.reachable = once.answered();
    if (ca_text) {
      if (auto parsed = sshkey::ParseAuthorizedKeys(*ca_text)) s.plane.host_ca = parsed->key;
    } else {
      s.plane.host_ca_error = std::move(ca_text).error();
    }
    if (once.answered()) {
      s.resolution = Settle(e, once);
      Secret token = settings::ReadToken().secret;
      if (!token.empty())
        AskAboutToken(e.url.value, std::move(token), e.tenant.value, s.local.ca.public_key, once,
                      s.plane);
      return s;
    }
  }
  NoTransport none;
  s.resolution = Settle(e, none);
  if (none.wanted()) s.resolution = Resolution{.needs_plane = true};
  return s;
}

}  // namespace olvek::connect
