// The libcurl transport.  One easy handle for the whole process: libcurl
// keeps its connections in the handle, so every request of a run to the same
// plane goes over one connection and one TLS handshake.

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <memory>

#include <curl/curl.h>

#include "api/client/http.h"
#include "base/secret.h"
#include "base/strings.h"

namespace olvek::api {

namespace {

constexpr long kTimeoutMs = 30'000;
constexpr long kMaxRedirects = 10;
// Debian's hashed certificate directory: OpenSSL looks a certificate up by
// its subject's hash there when a chain needs it, instead of parsing the
// whole bundle on every run.
constexpr const char* kSystemCertDir = "/etc/ssl/certs";

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::unique_ptr<CURL, EasyDeleter>& Handle() {
  static std::unique_ptr<CURL, EasyDeleter> handle;
  return handle;
}

// curl words its messages as sentences; ours start in lower case and end
// without a line break.
std::string CurlText(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return LowerFirst(std::move(s));
}

// The state of one exchange, seen by the header and body callbacks.
struct Exchange {
  const BodyLimit* limit = nullptr;
  // The response whose headers are being read.
  int64_t status = 0;
  bool has_location = false;
  // Set once the headers of the answer that ends the exchange (not an
  // interim 1xx, not a redirect being followed) are complete.
  bool final = false;
  size_t max_body = 0;
  bool stopped = false;  // the body limit was reached and reading stopped
  std::string body;
};

bool IsFollowedRedirect(int64_t status, bool has_location) {
  return has_location &&
         (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
}

size_t OnHeader(char* data, size_t size, size_t n, void* arg) {
  auto* ex = static_cast<Exchange*>(arg);
  std::string_view line(data, size * n);
  if (StartsWith(line, "HTTP/")) {
    // A new response begins: "HTTP/1.1 200 OK" or "HTTP/2 200".
    ex->status = 0;
    ex->has_location = false;
    ex->final = false;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos)
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        ex->status = ex->status * 10 + (line[i] - '0');
  } else if (line.size() > 9 && ToLowerASCII(line.substr(0, 9)) == "location:") {
    ex->has_location = true;
  } else if (TrimASCII(line).empty()) {
    if (ex->status >= 200 && !IsFollowedRedirect(ex->status, ex->has_location)) {
      ex->final = true;
      ex->max_body = (*ex->limit)(ex->status);
    }
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* arg) {
  auto* ex = static_cast<Exchange*>(arg);
  size_t len = size * n;
  if (!ex->final) return len;  // the body of a response that is not the answer
  size_t room = ex->max_body - ex->body.size();
  if (len >= room) {
    ex->body.append(data, room);
    ex->stopped = true;
    return 0;  // stop reading; libcurl ends the exchange here
  }
  ex->body.append(data, len);
  return len;
}

// Every socket libcurl opens is closed on exec, so ssh inherits none.
int OnSocket(void*, curl_socket_t fd, curlsocktype) {
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) return CURL_SOCKOPT_ERROR;
  return CURL_SOCKOPT_OK;
}

// True when `dir` holds at least one certificate link by subject hash
// ("9d6523ce.0"), the names under which OpenSSL looks certificates up.
bool IsHashedDir(const char* dir) {
  DIR* d = opendir(dir);
  if (!d) return false;
  bool found = false;
  while (const dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    size_t dot = name.find('.');
    if (dot != 8 || name.size() == 9) continue;
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (std::all_of(name.begin(), name.begin() + 8, hex) &&
        std::all_of(name.begin() + 9, name.end(), digit)) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

// The trust store: SSL_CERT_FILE and SSL_CERT_DIR, as OpenSSL itself reads
// them, replace the system store; without either, the hashed system
// directory alone.
void SetTrustStore(CURL* h) {
  std::string file = Getenv("SSL_CERT_FILE");
  std::string dir = Getenv("SSL_CERT_DIR");
  if (file.empty() && dir.empty()) {
    if (IsHashedDir(kSystemCertDir)) {
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, kSystemCertDir);
    }
    return;  // otherwise libcurl's built-in defaults (the bundle file)
  }
  curl_easy_setopt(h, CURLOPT_CAINFO, file.empty() ? nullptr : file.c_str());
  curl_easy_setopt(h, CURLOPT_CAPATH, dir.empty() ? nullptr : dir.c_str());
}

class CurlClient final : public HTTPClient {
 public:
  Result<HTTPResponse> Send(const HTTPRequest& req, const BodyLimit& limit) override;
};

Result<HTTPResponse> CurlClient::Send(const HTTPRequest& req, const BodyLimit& limit) {
  auto& handle = Handle();
  if (!handle) {
    handle.reset(curl_easy_init());
    if (!handle) return Fail("cannot initialise libcurl");
  }
  CURL* h = handle.get();
  curl_easy_reset(h);  // keeps the connection cache

  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return Fail("out of memory");
  if (CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, req.url.c_str(), 0); uc != CURLUE_OK)
    return Fail(CurlText(curl_url_strerror(uc)));
  char* scheme = nullptr;
  bool https = false;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    https = ToLowerASCII(scheme) == "https";
    curl_free(scheme);
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::vector<std::string> lines;  // wiped afterwards: one carries the token
  auto add_header = [&](std::string line) {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (l) {
      (void)headers.release();
      headers.reset(l);
    }
    lines.push_back(std::move(line));
  };
  for (const auto& [name, value] : req.headers) add_header(name + ": " + value);
  const bool get = req.method == "GET" && !req.body;
  // libcurl would announce a larger body with "Expect: 100-continue" and
  // wait for the server's go-ahead; send it straight away.
  if (!get) add_header("Expect:");
  // Without a body of ours, libcurl's own form type must not go out either.
  if (!get && !req.body) add_header("Content-Type:");

  char errbuf[CURL_ERROR_SIZE] = {};
  Exchange ex;
  ex.limit = &limit;

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CURLU, url.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Never from https down to plain http.  libcurl sends our Authorization
  // header only to the host (and port and scheme) of the first request.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, OnSocket);
  SetTrustStore(h);
  if (get) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // The body from memory with its length declared (Content-Length, never
    // chunked); an empty one when there is none, so that libcurl never
    // falls back to reading standard input.
    static const char kNoBody[] = "";
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body ? req.body->data() : kNoBody);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(req.body ? req.body->size() : 0));
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // A proxy's answer to CONNECT is not the plane's answer.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);

  CURLcode rc = curl_easy_perform(h);

  // Nothing of this exchange may point into our stack after it.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_CURLU, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  for (auto& l : lines) Wipe(l);

  std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.stopped)) {
    if (!ex.final) return Fail(CurlText(why));
    HTTPResponse resp{ex.status, std::move(ex.body), Error(CurlText(why))};
    return resp;
  }
  if (!ex.final) return Fail("the exchange ended without an answer");
  return HTTPResponse{ex.status, std::move(ex.body), std::nullopt};
}

}  // namespace

HTTPClient& DefaultHTTPClient() {
  static CurlClient client;
  return client;
}

void ShutdownTransport() { Handle().reset(); }

}  // namespace olvek::api
