#include "cli/vm.h"

#include <charconv>
#include <system_error>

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

// The options whose value is taken as it is, and those read as a number.
constexpr struct {
  std::string_view opt;
  std::string CreateVMRequest::* field;
} kTextOptions[] = {
    {"--host", &CreateVMRequest::host_id},
    {"--name", &CreateVMRequest::name},
    {"--image-url", &CreateVMRequest::image_url},
    {"--image-sha256", &CreateVMRequest::image_sha256},
    {"--network", &CreateVMRequest::network},
};
constexpr struct {
  std::string_view opt;
  int64_t CreateVMRequest::* field;
} kNumberOptions[] = {
    {"--vcpus", &CreateVMRequest::vcpus},
    {"--mem-mb", &CreateVMRequest::mem_mb},
    {"--disk-gb", &CreateVMRequest::disk_gb},
};

// Apply one option and its value to `req`; false for an unknown option.
Result<bool> Apply(CreateVMRequest& req, const std::string& opt, const std::string& value) {
  for (const auto& o : kTextOptions) {
    if (opt != o.opt) continue;
    req.*o.field = value;
    return true;
  }
  for (const auto& o : kNumberOptions) {
    if (opt != o.opt) continue;
    OLVEK_ASSIGN_OR_RETURN(req.*o.field, ParseVMNumber(opt, value));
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
  // from_chars would take a second sign; only digits may follow the first.
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return fail("invalid syntax");
  // The magnitude first: a run of digits too long for it is out of range
  // whatever follows it, as with the usual parser.
  uint64_t n = 0;
  const char* end = digits.data() + digits.size();
  const auto [stop, ec] = std::from_chars(digits.data(), end, n);
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // |INT64_MIN|
  if (ec == std::errc::result_out_of_range) return fail("value out of range");
  if (stop != end) return fail("invalid syntax");
  if (n > (negative ? kLimit : kLimit - 1)) return fail("value out of range");
  return negative ? static_cast<int64_t>(-n) : static_cast<int64_t>(n);
}

}  // namespace olvek::cli
