#include "api/types/types.h"

#include <deque>
#include <iterator>

#include "base/json.h"

namespace olvek::api::types {

namespace {

using json::Field;
using json::Rest;

}  // namespace

std::string Encode(const UserCARequest& r) {
  return json::ObjectEncoder(json::Layout::compact)
      .Str("public_key", r.PublicKey)
      .Str("label", r.Label)
      .Finish();
}

std::string Encode(const CreateVMRequest& r) {
  return json::ObjectEncoder(json::Layout::compact)
      .Str("host_id", r.HostID)
      .Str("name", r.Name)
      .Str("image_url", r.ImageURL)
      .Str("image_sha256", r.ImageSHA256)
      .Str("cloud_init", r.CloudInit)
      .Str("ssh_authorized_key", r.SSHAuthorizedKey)
      .Str("power_state", r.PowerState)
      .Int("vcpus", r.VCPUs)
      .Int("mem_mb", r.MemMB)
      .Int("disk_gb", r.DiskGB)
      .Str("network", r.Network)
      .StrList("volume_claims", r.VolumeClaims)
      .Finish();
}

Status Decode(std::string_view body, Me& out) {
  return json::DecodeObject(
      body, {{"email", &out.Email}, {"ssh_gate", &out.SSHGate}, {"tenant", &out.Tenant}},
      Rest::ignored);
}

Status Decode(std::string_view body, SSHCAResponse& out) {
  return json::DecodeObject(body, {{"ca", &out.CA}}, Rest::ignored);
}

Status Decode(std::string_view body, CreateVMResponse& out) {
  return json::DecodeObject(body, {{"id", &out.ID}, {"name", &out.Name}}, Rest::ignored);
}

Status Decode(std::string_view body, std::vector<UserCA>& out) {
  // A deque keeps the fields of earlier elements where they are while later
  // ones are added.
  std::deque<UserCA> list;
  Status st = json::DecodeObjectList(
      body,
      [&list]() -> std::vector<Field> {
        UserCA& ca = list.emplace_back();
        return {{"fingerprint", &ca.Fingerprint}, {"label", &ca.Label}, {"pubkey", &ca.PubKey}};
      },
      Rest::ignored);
  out.assign(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  return st;
}

}  // namespace olvek::api::types
