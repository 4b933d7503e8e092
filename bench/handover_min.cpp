// The floor under `olvek ssh`: a program that only makes the two requests
// of a connection (GET /api/v1/me with a token, GET /api/v1/ssh-ca without)
// through libcurl over one connection, and exits.  Usage:
//   handover_min <base-url> <token>
// Trust comes from SSL_CERT_FILE / SSL_CERT_DIR, as for olvek.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <curl/curl.h>

static size_t Sink(char*, size_t size, size_t n, void*) { return size * n; }

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: handover_min <base-url> <token>\n");
    return 2;
  }
  const std::string base = argv[1];
  const std::string auth = std::string("Authorization: Bearer ") + argv[2];
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();
  if (const char* f = std::getenv("SSL_CERT_FILE")) curl_easy_setopt(h, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR")) curl_easy_setopt(h, CURLOPT_CAPATH, d);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Sink);
  int rc = 0;
  curl_slist* hdrs = curl_slist_append(nullptr, auth.c_str());
  curl_easy_setopt(h, CURLOPT_URL, (base + "/api/v1/me").c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  if (curl_easy_perform(h) != CURLE_OK) rc = 1;
  curl_easy_setopt(h, CURLOPT_URL, (base + "/api/v1/ssh-ca").c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  if (curl_easy_perform(h) != CURLE_OK) rc = 1;
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  curl_global_cleanup();
  return rc;
}
