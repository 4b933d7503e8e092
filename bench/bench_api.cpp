// The API client's costs.
//
// In process: encoding a request record and decoding answers.
//
// Against a running sandbox plane (OLVEK_BENCH_SANDBOX = its state
// directory; bench/api_cpu.sh sets everything up): one request on a fresh
// transport, as every run of olvek makes it (TLS handshake, trust store
// loading, request), for each kind of trust store, and one request on a kept
// connection.  The trust stores: OLVEK_BENCH_HASHED_DIR (the system's
// certificates plus the sandbox CA, hashed) and OLVEK_BENCH_BUNDLE (the same
// certificates as one file) show what a whole bundle costs against a hashed
// directory; the sandbox's single CA file is the floor.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "api/client/client.h"
#include "api/types/types.h"

namespace {

using namespace olvek;

void BmEncodeCreateVm(benchmark::State& state) {
  api::types::CreateVMRequest req{.host_id = "host-1",
                                  .name = "web1",
                                  .image_url = "https://img.example/noble.img",
                                  .cloud_init = std::string(4096, 'c'),
                                  .vcpus = 2,
                                  .mem_mb = 2048,
                                  .disk_gb = 20,
                                  .volume_claims = {{"a", "b"}}};
  for (auto _ : state) benchmark::DoNotOptimize(api::types::Encode(req));
}
BENCHMARK(BmEncodeCreateVm);

void BmDecodeUserCaList(benchmark::State& state) {
  std::string body = "[";
  for (int i = 0; i < state.range(0); ++i)
    body += std::string(i ? "," : "") +
            R"({"fingerprint":"SHA256:K/0o7cfyyPgZZmeGmiHXhri5cEMiICAi0ic+ysOh/Qc",)"
            R"("label":"dev@laptop","pubkey":"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIC6MuzH",)"
            R"("created_at":"2026-12-15T13:20:45Z"})";
  body += "]";
  for (auto _ : state) {
    std::vector<api::types::UserCA> cas;
    benchmark::DoNotOptimize(api::types::Decode(body, cas));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BmDecodeUserCaList)->Arg(1)->Arg(100);

// The sandbox's settings, or an empty object when no sandbox is given.
const nlohmann::json& Sandbox() {
  static const nlohmann::json kSettings = [] {
    const char* dir = std::getenv("OLVEK_BENCH_SANDBOX");
    if (!dir) return nlohmann::json();
    std::ifstream in(std::string(dir) + "/sandbox.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return nlohmann::json::parse(ss.str(), nullptr, false);
  }();
  return kSettings;
}

enum class Trust { kSingleFile, kHashedDir, kBundleFile, kSystemDefault };

// Point the transport at one trust store; false when it is not available.
bool UseTrust(Trust t) {
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  switch (t) {
    case Trust::kSingleFile:
      setenv("SSL_CERT_FILE", Sandbox()["ssl_cert_file"].get<std::string>().c_str(), 1);
      return true;
    case Trust::kHashedDir:
      if (!std::getenv("OLVEK_BENCH_HASHED_DIR")) return false;
      setenv("SSL_CERT_DIR", std::getenv("OLVEK_BENCH_HASHED_DIR"), 1);
      return true;
    case Trust::kBundleFile:
      if (!std::getenv("OLVEK_BENCH_BUNDLE")) return false;
      setenv("SSL_CERT_FILE", std::getenv("OLVEK_BENCH_BUNDLE"), 1);
      return true;
    case Trust::kSystemDefault:
      return true;
  }
  return false;
}

api::Client SandboxClient() {
  return api::Client(Sandbox()["url"].get<std::string>(),
                     Secret(Sandbox()["token"].get<std::string>()));
}

// One GET /api/v1/me on a fresh transport per iteration.  With the system
// default store the sandbox's certificate is not trusted: the request fails
// after the same handshake and chain lookup, which is what is measured.
void BmFreshRequest(benchmark::State& state) {
  if (!Sandbox().is_object()) return state.SkipWithError("OLVEK_BENCH_SANDBOX is not set");
  const auto trust = static_cast<Trust>(state.range(0));
  if (!UseTrust(trust)) return state.SkipWithError("trust store not prepared");
  api::Client c = SandboxClient();
  for (auto _ : state) {
    api::ShutdownTransport();
    auto me = c.Me();
    if (static_cast<bool>(me) != (trust != Trust::kSystemDefault))
      return state.SkipWithError(me ? "unexpected success" : me.error().text().c_str());
  }
  api::ShutdownTransport();
}
BENCHMARK(BmFreshRequest)
    ->ArgName("trust")
    ->Arg(static_cast<int>(Trust::kSingleFile))
    ->Arg(static_cast<int>(Trust::kHashedDir))
    ->Arg(static_cast<int>(Trust::kBundleFile))
    ->Arg(static_cast<int>(Trust::kSystemDefault))
    ->Unit(benchmark::kMillisecond);

// The second and later requests of a run: the connection is kept.
void BmReusedConnection(benchmark::State& state) {
  if (!Sandbox().is_object()) return state.SkipWithError("OLVEK_BENCH_SANDBOX is not set");
  UseTrust(Trust::kSingleFile);
  api::Client c = SandboxClient();
  api::ShutdownTransport();
  if (!c.Me()) return state.SkipWithError("first request failed");
  for (auto _ : state)
    if (!c.Me()) return state.SkipWithError("request failed");
  api::ShutdownTransport();
}
BENCHMARK(BmReusedConnection)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
