#include "api/client/client.h"

#include <fmt/format.h>

#include "base/secret.h"
#include "base/strings.h"
#include "sshkey/authorized_keys.h"

namespace olvek::api {

namespace {

constexpr size_t kErrorBodyLimit = 4096;

// Field values may not carry control characters (a line break would start
// a header of its own); tab is allowed.
bool ValidHeaderValue(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

Error Prefixed(std::string_view method, std::string_view path, std::string_view what,
               Error cause) {
  std::string text = fmt::format("client: {} {}: {}{}", method, path, what, cause.text());
  return Error::Wrap(std::move(text), std::move(cause));
}

}  // namespace

Status Client::Do(std::string_view method, std::string_view path, const Encoder& in,
                  const Decoder& out) const {
  HTTPRequest req;
  req.method = std::string(method);
  if (in) {
    Result<std::string> body = in();
    if (!body) return Fail(Prefixed(method, path, "encoding request: ", std::move(body).error()));
    req.body = std::move(*body);
  }

  std::string_view base = base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  req.url = fmt::format("{}{}", base, path);

  if (req.body) req.headers.emplace_back("Content-Type", "application/json");
  if (!token.empty()) {
    if (!ValidHeaderValue(token))
      return Fail(Prefixed(method, path, "",
                           Error("invalid header field value for \"Authorization\"")));
    req.headers.emplace_back("Authorization", "Bearer " + token);
  }

  HTTPClient& http = transport ? *transport : DefaultHTTPClient();
  const bool decode = static_cast<bool>(out);
  Result<HTTPResponse> resp = http.Send(req, [decode](int64_t status) -> size_t {
    if (status < 200 || status > 299) return kErrorBodyLimit;
    return decode ? kWholeBody : 0;
  });
  for (auto& [name, value] : req.headers) Wipe(value);
  if (!resp) return Fail(Prefixed(method, path, "", std::move(resp).error()));

  if (resp->status >= 200 && resp->status <= 299) {
    if (!decode) return {};
    Status st = out(resp->body);
    if (st) return {};
    // A body cut short reports why it was cut, not where the JSON ended.
    Error cause = resp->read_error ? *resp->read_error : std::move(st).error();
    return Fail(Prefixed(method, path, "decoding response: ", std::move(cause)));
  }

  std::string_view body = resp->body;
  if (body.size() > kErrorBodyLimit) body = body.substr(0, kErrorBodyLimit);
  return Fail(Error::Api(ApiPayload{std::string(method), std::string(path), resp->status,
                                    std::string(TrimUnicode(body))}));
}

Result<types::Me> Client::Me() const {
  types::Me me;
  OLVEK_TRY(Do("GET", "/api/v1/me", nullptr,
               [&me](std::string_view body) { return types::Decode(body, me); }));
  return me;
}

Result<std::string> Client::FetchSSHCALine() const {
  types::SSHCAResponse ca;
  Status st = Do("GET", "/api/v1/ssh-ca", nullptr,
                 [&ca](std::string_view body) { return types::Decode(body, ca); });
  if (!st) {
    const ApiPayload* api = st.error().FindApi();
    if (api && api->status == 404) return Fail(GateOffError(std::move(st).error()));
    return Fail(std::move(st).error());
  }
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
  OLVEK_TRY(Do("GET", UserCAPath(tenant), nullptr,
               [&cas](std::string_view body) { return types::Decode(body, cas); }));
  return cas;
}

Status Client::UploadUserCA(std::string_view tenant, std::string_view ca_line) const {
  types::UserCARequest req{std::string(ca_line), user_ca_label};
  return Do("POST", UserCAPath(tenant),
            [&req]() -> Result<std::string> { return types::Encode(req); }, nullptr);
}

Result<types::CreateVMResponse> Client::CreateVM(const types::CreateVMRequest& req) const {
  types::CreateVMResponse vm;
  OLVEK_TRY(Do("POST", "/api/v1/vms",
               [&req]() -> Result<std::string> { return types::Encode(req); },
               [&vm](std::string_view body) { return types::Decode(body, vm); }));
  return vm;
}

Error GateOffError(Error cause) {
  return Error::Wrap("ssh-ca gate is not enabled on this olvek server", std::move(cause),
                     ErrKind::kGateOff);
}

std::string EscapeSegment(std::string_view tenant) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "-._~$&+:=@";
  std::string out;
  out.reserve(tenant.size());
  for (unsigned char c : tenant) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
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
  if (tenant.empty()) return "/api/v1/user-cas";
  return "/api/v1/tenants/" + EscapeSegment(tenant) + "/user-cas";
}

}  // namespace olvek::api
