#include "cli/vm.h"

#include <fmt/format.h>

#include "api/client/client.h"
#include "base/files.h"
#include "base/secret.h"
#include "base/strings.h"
#include "cli/env.h"

namespace olvek::cli {

const std::string_view vmUsage =
    "usage: olvek vm create --host <host-id> [options]\n"
    "\n"
    "options:\n"
    "  --name <name>\n"
    "  --vcpus <count>\n"
    "  --mem-mb <megabytes>\n"
    "  --disk-gb <gigabytes>\n"
    "  --image-url <url> --image-sha256 <sha256>\n"
    "  --cloud-init <file>\n"
    "  --network <name>\n"
    "  --volume-claim <name-or-id>  (repeatable)";

namespace {

using api::types::CreateVMRequest;

bool IsHelp(const Words& words) {
  return words.size() == 1 && (words[0] == "-h" || words[0] == "--help");
}

Status Help(std::ostream& out) {
  out << vmUsage << '\n';
  return {};
}

std::unexpected<Error> UsageError() { return Fail(std::string(vmUsage)); }

// Apply one option and its value to `req`; false for an unknown option.
Result<bool> Apply(CreateVMRequest& req, const std::string& opt, const std::string& value) {
  std::string* text = opt == "--host"           ? &req.HostID
                      : opt == "--name"         ? &req.Name
                      : opt == "--image-url"    ? &req.ImageURL
                      : opt == "--image-sha256" ? &req.ImageSHA256
                      : opt == "--network"      ? &req.Network
                                                : nullptr;
  if (text) {
    *text = value;
    return true;
  }
  int64_t* number = opt == "--vcpus"     ? &req.VCPUs
                    : opt == "--mem-mb"  ? &req.MemMB
                    : opt == "--disk-gb" ? &req.DiskGB
                                         : nullptr;
  if (number) {
    OLVEK_ASSIGN_OR_RETURN(*number, parseVMNumber(opt, value));
    return true;
  }
  if (opt == "--cloud-init") {
    OLVEK_ASSIGN_OR_RETURN(req.CloudInit, ReadFile(value));
    return true;
  }
  if (opt == "--volume-claim") {
    if (!req.VolumeClaims) req.VolumeClaims.emplace();
    req.VolumeClaims->push_back(value);
    return true;
  }
  return false;
}

}  // namespace

Status runVM(const Words& words, std::ostream& out) {
  if (IsHelp(words)) return Help(out);
  if (!words.empty() && words[0] == "create")
    return runVMCreate(Words(words.begin() + 1, words.end()), out);
  return UsageError();
}

Status runVMCreate(const Words& words, std::ostream& out) {
  if (IsHelp(words)) return Help(out);
  CreateVMRequest req;
  for (size_t i = 0; i < words.size(); i += 2) {
    if (i + 1 == words.size()) return UsageError();
    OLVEK_ASSIGN_OR_RETURN(bool known, Apply(req, words[i], words[i + 1]));
    if (!known) return UsageError();
  }
  if (req.HostID.empty()) return UsageError();

  Secret token(Getenv("OLVEK_TOKEN"));
  if (token.empty()) return Fail("set OLVEK_TOKEN (a personal access token)");
  OLVEK_ASSIGN_OR_RETURN(Env env, FromEnv());

  OLVEK_ASSIGN_OR_RETURN(api::types::CreateVMResponse vm, CreateVM(env.URL, token.str(), req));
  // Both values come from the plane: keep them from steering the terminal.
  out << fmt::format("created VM {} ({})\n", TerminalSafe(vm.Name), TerminalSafe(vm.ID));
  return {};
}

Result<int64_t> parseVMNumber(std::string_view option, std::string_view value) {
  auto fail = [&](std::string_view why) {
    return Fail(fmt::format("{} must be an integer: parsing {}: {}", option, Quote(value), why));
  };
  std::string_view digits = value;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid syntax");
  // Accumulate the magnitude; like the usual parser, overflow is reported as
  // soon as it happens, before any later character is looked at.
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // |INT64_MIN|
  uint64_t n = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    if (n >= UINT64_MAX / 10 + 1) {
      overflow = true;
      break;
    }
    uint64_t next = n * 10 + static_cast<uint64_t>(c - '0');
    if (next < n * 10) {
      overflow = true;
      break;
    }
    n = next;
  }
  if (overflow || n > (negative ? kLimit : kLimit - 1)) return fail("value out of range");
  return negative ? static_cast<int64_t>(-n) : static_cast<int64_t>(n);
}

Result<api::types::CreateVMResponse> CreateVM(const std::string& base_url,
                                              const std::string& token,
                                              const api::types::CreateVMRequest& req) {
  api::Client c;
  c.BaseURL = base_url;
  c.Token = token;
  Result<api::types::CreateVMResponse> vm = c.CreateVM(req);
  Wipe(c.Token);
  return vm;
}

}  // namespace olvek::cli
