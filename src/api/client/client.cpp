/*
 * Builds one HTTP request per plane operation from the base URL, a path, an optional encoded body
 * and a bearer token, sends it through the transport, and turns the outcome into a Status whose
 * errors are prefixed with method and path. AnswerSink sits between the transport and the caller:
 * it streams a 2xx body into a JSON reader and keeps a bounded prefix of any other. The typed
 * operations each pair Do with a reader for their result type. The free functions classify errors
 * and build the user-CA path for a tenant.
 */
#include "api/client/client.h"

#include <fmt/format.h>

#include "api/client/url.h"
#include "base/secret.h"
#include "base/strings.h"
#include "sshkey/authorized_keys.h"

namespace olvek::api {

namespace {

// Field values may not carry control characters (a line break would start
// a header of its own); tab is allowed.
bool ValidHeaderValue(std::string_view v) {
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// `what` is joined straight to the cause's text, so it carries its own ": " or is empty; for
// example "client: GET /api/v1/me: encoding request: " followed by the cause.
Error Prefixed(std::string_view method, std::string_view path, std::string_view what, Error cause,
               ErrKind kind = ErrKind::kNone) {
  std::string text = fmt::format("client: {} {}: {}{}", method, path, what, cause.text());
  return Error::Wrap(std::move(text), std::move(cause), kind);
}

// The answer's body as the transport hands it over: a success into the
// caller's reader, up to the end of its first value; a refusal's first
// kErrorBodyLimit bytes kept for the error.
class AnswerSink final : public BodySink {
 public:
  explicit AnswerSink(json::ValueReader* reader) : reader_(reader) {}

  // Returns false only for a success with no reader, which tells the transport the body is not
  // wanted; a refusal's body is always taken.
  bool Start(int64_t status) override {
    success_ = status >= 200 && status <= 299;
    return !success_ || reader_ != nullptr;
  }

  bool Take(std::string_view bytes) override {
    if (!success_) {
      // Once the kept text reaches kErrorBodyLimit this returns false, so the subtraction cannot
      // go below zero. For example, with 4000 bytes kept and 200 offered, 96 are appended and
      // reading stops.
      refusal_.append(bytes.substr(0, kErrorBodyLimit - refusal_.size()));
      return refusal_.size() < kErrorBodyLimit;
    }
    // The reader is fed at most the bytes left under kMaxAnswerBytes. A finished value stops
    // reading without error. Only a value still open when the cap cuts a chunk marks too_long; a
    // chunk that ends exactly at the cap lets the next call see zero room.
    const size_t room = kMaxAnswerBytes - taken_;
    const std::string_view part = bytes.substr(0, room);
    reader_->Feed(part);
    taken_ += part.size();
    if (reader_->done()) return false;
    if (part.size() < bytes.size()) {
      too_long_ = true;
      return false;
    }
    return true;
  }

  bool too_long() const { return too_long_; }
  const std::string& refusal() const { return refusal_; }

 private:
  json::ValueReader* reader_;
  bool success_ = false;
  bool too_long_ = false;
  size_t taken_ = 0;
  std::string refusal_;
};

// Wipes the request's header values (one carries the token) on every way
// out.
struct WipeHeaders {
  HTTPRequest& req;
  ~WipeHeaders() {
    for (auto& [name, value] : req.headers) Wipe(value);
  }
};

}  // namespace

Status Client::Do(std::string_view method, std::string_view path, const Encoder& in,
                  json::ValueReader* out) const {
  HTTPRequest req;
  // Declared before any header is added, so the token's copy in the request is wiped on each
  // return below.
  WipeHeaders wipe{req};
  req.method = std::string(method);
  if (in) {
    Result<std::string> body = in();
    if (!body) return Fail(Prefixed(method, path, "encoding request: ", std::move(body).error()));
    req.body = std::move(*body);
  }

  std::string_view base = base_url_;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  req.url = fmt::format("{}{}", base, path);
  // Nothing goes out to a URL that cannot be read whole, nor in the clear
  // to another machine.
  Result<CurlURL> url = ParseURL(req.url);
  if (!url) return Fail(Prefixed(method, path, "", std::move(url).error()));
  if (Status st = CheckPlainHTTP(url->get(), base); !st)
    return Fail(Prefixed(method, path, "", std::move(st).error()));

  if (req.body) req.headers.emplace_back("Content-Type", "application/json");
  if (!token_.empty()) {
    if (!ValidHeaderValue(token_.str()))
      return Fail(
          Prefixed(method, path, "", Error("invalid header field value for \"Authorization\"")));
    std::string value;
    // 7 is the length of "Bearer ".
    value.reserve(7 + token_.str().size());
    value.append("Bearer ").append(token_.str());
    req.headers.emplace_back("Authorization", std::move(value));
    Wipe(value);  // what a short string leaves behind when moved
  }

  HTTPClient& http = transport_ ? *transport_ : DefaultHTTPClient();
  AnswerSink sink(out);
  Result<HTTPResponse> resp = http.Send(req, sink);
  // A send that produced no response is marked kUnreachable, which PlaneUnavailable reports as
  // transient.
  if (!resp) return Fail(Prefixed(method, path, "", std::move(resp).error(), kUnreachable));

  if (resp->status >= 200 && resp->status <= 299) {
    // Without a reader the sink refused the body, so the status alone decides.
    if (!out) return {};
    if (sink.too_long())
      return Fail(Prefixed(method, path, "decoding response: ",
                           Error(fmt::format("the answer's first JSON value does not end within "
                                             "its first {} bytes \u2014 check that the URL is "
                                             "the plane's",
                                             kMaxAnswerBytes))));
    // Read before Finish. A reader still unfinished when the transport reported a read error means
    // the body was cut short.
    const bool cut = !out->done() && resp->read_error;
    Status st = out->Finish();
    if (st) return {};
    // A body cut short reports why it was cut, not where the JSON ended.
    if (cut)
      return Fail(Prefixed(method, path, "decoding response: ", *resp->read_error, kUnreachable));
    return Fail(Prefixed(method, path, "decoding response: ", std::move(st).error()));
  }

  // Any status outside 200..299, including 1xx and 3xx that reach here, becomes an ApiError with
  // the kept prefix trimmed.
  return Fail(ApiError(ApiPayload(std::string(method), std::string(path), resp->status,
                                  std::string(TrimUnicode(sink.refusal())))));
}

Result<types::Me> Client::Me() const {
  types::Me me;
  json::ValueReader reader = types::ReaderFor(me);
  OLVEK_TRY(Do("GET", "/api/v1/me", nullptr, &reader));
  return me;
}

Result<std::string> Client::FetchSSHCALine() const {
  types::SSHCAResponse ca;
  json::ValueReader reader = types::ReaderFor(ca);
  Status st = Do("GET", "/api/v1/ssh-ca", nullptr, &reader);
  if (!st) {
    const ApiPayload* api = FindApi(st.error());
    // Only a 404 refusal means the gate is off; every other failure passes through unchanged.
    if (api && api->status == 404) return Fail(GateOffError(std::move(st).error()));
    return Fail(std::move(st).error());
  }
  // Parsed only to check that it holds a key; the text returned is ca.ca as received, not the
  // parsed form.
  auto key = sshkey::ParseAuthorizedKeys(ca.ca);
  if (!key) {
    Error cause = std::move(key).error();
    std::string text = "client: parsing ssh CA key: " + cause.text();
    return Fail(Error::Wrap(std::move(text), std::move(cause)));
  }
  return ca.ca;
}

Result<std::vector<types::UserCA>> Client::ListUserCAs(std::string_view tenant) const {
  std::vector<types::UserCA> cas;
  json::ValueReader reader = types::ReaderFor(cas);
  OLVEK_TRY(Do("GET", UserCAPath(tenant), nullptr, &reader));
  return cas;
}

Status Client::UploadUserCA(std::string_view tenant, std::string_view ca_line,
                            std::string_view label) const {
  types::UserCARequest req{std::string(ca_line), std::string(label)};
  // The encoder captures req by reference and is called inside Do, while req is still in scope.
  return Do(
      "POST", UserCAPath(tenant), [&req]() -> Result<std::string> { return types::Encode(req); },
      nullptr);
}

Result<types::CreateVMResponse> Client::CreateVM(const types::CreateVMRequest& req) const {
  types::CreateVMResponse vm;
  json::ValueReader reader = types::ReaderFor(vm);
  OLVEK_TRY(Do(
      "POST", "/api/v1/vms", [&req]() -> Result<std::string> { return types::Encode(req); },
      &reader));
  return vm;
}

bool PlaneUnavailable(const Error& err) {
  if (err.Is(kUnreachable)) return true;
  const ApiPayload* api = FindApi(err);
  // A 5xx refusal counts as unavailable; 4xx and decode failures do not.
  return api && api->status >= 500 && api->status <= 599;
}

Error GateOffError(Error cause) {
  return Error::Wrap("ssh-ca gate is not enabled on this olvek server", std::move(cause), kGateOff);
}

Error ApiError(ApiPayload payload) {
  // The body is the plane's text: shown escaped, on this one line.
  Error e(fmt::format("client: {} {}: {}: {}", payload.method, payload.path, payload.status,
                      TerminalSafeLine(payload.body)),
          kApiStatus);
  // Attaching the payload as detail lets FindApi recover the status and body from any error that
  // wraps this one.
  return std::move(e).WithDetail(std::make_shared<const ApiPayload>(std::move(payload)));
}

std::string EscapeSegment(std::string_view tenant) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "-._~$&+:=@";
  std::string out;
  out.reserve(tenant.size());
  for (char ch : tenant) {
    const auto c = static_cast<unsigned char>(ch);
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Each other byte is written as two upper-case hex digits, high nibble first: "a b/c" becomes
    // "a%20b%2Fc", '/' being 0x2F.
    if (alnum || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string UserCAPath(std::string_view tenant) {
  // An empty tenant selects the token's own tenant and needs no escaping.
  if (tenant.empty()) return "/api/v1/user-cas";
  return "/api/v1/tenants/" + EscapeSegment(tenant) + "/user-cas";
}

}  // namespace olvek::api
