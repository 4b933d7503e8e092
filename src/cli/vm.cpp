#include "cli/vm.h"

#include <fmt/format.h>

#include "api/client/client.h"
#include "base/files.h"
#include "base/secret.h"
#include "base/strings.h"
#include "settings/env.h"

namespace olvek::cli {

const std::string_view kVmUsage =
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

// Clouds take user data of 16 KiB to a few hundred KiB; the bound leaves room
// for a large multi-part or base64-wrapped archive while keeping a wrong path
// (a device, a disk image) from filling memory and the request.
constexpr ReadBound kCloudInitFile{16 * kMiB, "a cloud-init file"};

bool IsHelp(const Words& words) {
  return words.size() == 1 && (words[0] == "-h" || words[0] == "--help");
}

Status Help(std::ostream& out) {
  out << kVmUsage << '\n';
  return {};
}

std::unexpected<Error> UsageError() { return Fail(std::string(kVmUsage)); }

// Apply one option and its value to `req`; false for an unknown option.
Result<bool> Apply(CreateVMRequest& req, const std::string& opt, const std::string& value) {
  std::string* text = opt == "--host"           ? &req.host_id
                      : opt == "--name"         ? &req.name
                      : opt == "--image-url"    ? &req.image_url
                      : opt == "--image-sha256" ? &req.image_sha256
                      : opt == "--network"      ? &req.network
                                                : nullptr;
  if (text) {
    *text = value;
    return true;
  }
  int64_t* number = opt == "--vcpus"     ? &req.vcpus
                    : opt == "--mem-mb"  ? &req.mem_mb
                    : opt == "--disk-gb" ? &req.disk_gb
                                         : nullptr;
  if (number) {
    OLVEK_ASSIGN_OR_RETURN(*number, ParseVMNumber(opt, value));
    return true;
  }
  if (opt == "--cloud-init") {
    OLVEK_ASSIGN_OR_RETURN(req.cloud_init, ReadFile(value, kCloudInitFile));
    return true;
  }
  if (opt == "--volume-claim") {
    if (!req.volume_claims) req.volume_claims.emplace();
    req.volume_claims->push_back(value);
    return true;
  }
  return false;
}

}  // namespace

Status VmCommand(const Words& words, Io& io) {
  if (IsHelp(words)) return Help(io.out);
  if (!words.empty() && words[0] == "create")
    return VmCreateCommand(Words(words.begin() + 1, words.end()), io);
  return UsageError();
}

Status VmCreateCommand(const Words& words, Io& io) {
  if (IsHelp(words)) return Help(io.out);
  CreateVMRequest req;
  for (size_t i = 0; i < words.size(); i += 2) {
    if (i + 1 == words.size()) return UsageError();
    OLVEK_ASSIGN_OR_RETURN(bool known, Apply(req, words[i], words[i + 1]));
    if (!known) return UsageError();
  }
  if (req.host_id.empty()) return UsageError();

  OLVEK_ASSIGN_OR_RETURN(Secret token, settings::RequireToken());
  OLVEK_ASSIGN_OR_RETURN(settings::Settings env, settings::FromEnv());

  const api::Client plane(env.url.value, std::move(token), io.http);
  OLVEK_ASSIGN_OR_RETURN(api::types::CreateVMResponse vm, plane.CreateVM(req));
  // Both values come from the plane: keep them from steering the terminal.
  io.out << fmt::format("created VM {} ({})\n", TerminalSafeLine(vm.name), TerminalSafeLine(vm.id));
  return {};
}

Result<int64_t> ParseVMNumber(std::string_view option, std::string_view value) {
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

}  // namespace olvek::cli
