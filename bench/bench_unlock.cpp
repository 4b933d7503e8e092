// Unlocking a protected CA key and minting a certificate.
//
//   bench_unlock --unlock KEY PASS   unlock KEY once and print its public key,
//                                    the counterpart of `ssh-keygen -y -P PASS
//                                    -f KEY` for a paired hyperfine run
//   bench_unlock [benchmark flags]   the Google Benchmark cases below
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "base/files.h"
#include "connect/keypair.h"
#include "connect/mint.h"
#include "sshkey/sshkey.h"

namespace {

using namespace olvek;

int UnlockOnce(const char* path, const char* pass) {
  auto text = ReadFile(path);
  if (!text) {
    fprintf(stderr, "%s\n", text.error().text().c_str());
    return 1;
  }
  auto key = sshkey::ParsePrivateKey(*text, std::string_view(pass));
  if (!key) {
    fprintf(stderr, "%s\n", key.error().text().c_str());
    return 1;
  }
  printf("%s\n", key->public_key().AuthorizedLine().c_str());
  return 0;
}

// A scratch directory with an Ed25519 CA and user key pair.
struct Scratch {
  std::string dir, ca, key;
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "olvek-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    ca = dir + "/ca";
    key = dir + "/id";
    if (!connect::NewEd25519Key(ca) || !connect::NewEd25519Key(key)) abort();
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
};

// The whole of MintCert: read the CA and the user key, sign, write.
void BmMintCert(benchmark::State& state) {
  Scratch s;
  for (auto _ : state)
    if (!connect::MintCert(s.ca, s.key, "bench@host")) state.SkipWithError("mint failed");
}
BENCHMARK(BmMintCert);

// Signing alone, by CA key type.
void BmSignCertificate(benchmark::State& state, const char* type) {
  Scratch s;
  sshkey::PrivateKey ca;
  if (std::string(type) == "ssh-ed25519") {
    ca = sshkey::GenerateEd25519().value();
  } else {
    sshkey::PkeyPtr pkey(std::string(type) == "ssh-rsa"
                             ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{3072})
                             : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    ca = sshkey::PrivateKey::AdoptPkey(std::move(pkey)).value();
  }
  sshkey::CertFields f;
  f.key = connect::UserPublicKey(s.key).value();
  f.key_id = "bench@host";
  f.principals = {"ubuntu"};
  f.valid_after = 1;
  f.valid_before = 2;
  f.extensions = sshkey::kDefaultUserExtensions;
  for (auto _ : state) benchmark::DoNotOptimize(sshkey::SignCertificate(f, ca));
}
BENCHMARK_CAPTURE(BmSignCertificate, ed25519, "ssh-ed25519");
BENCHMARK_CAPTURE(BmSignCertificate, rsa3072, "ssh-rsa");
BENCHMARK_CAPTURE(BmSignCertificate, ecdsa256, "ecdsa-sha2-nistp256");

// bcrypt_pbkdf with ssh-keygen's default 16 rounds and the 48 bytes of an
// AES-256 key and IV.
void BmBcryptPbkdF16(benchmark::State& state) {
  uint8_t out[48];
  for (auto _ : state) {
    if (!sshkey::BcryptPBKDF("correct horse", "0123456789abcdef", 16, out))
      state.SkipWithError("kdf");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BmBcryptPbkdF16)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--unlock") return UnlockOnce(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
