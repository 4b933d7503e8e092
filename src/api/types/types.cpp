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
  return json::ObjectEncoder(json::Layout::kCompact)
      .Str("public_key", r.public_key)
      .Str("label", r.label)
      .Finish();
}

std::string Encode(const CreateVMRequest& r) {
  return json::ObjectEncoder(json::Layout::kCompact)
      .Str("host_id", r.host_id)
      .Str("name", r.name)
      .Str("image_url", r.image_url)
      .Str("image_sha256", r.image_sha256)
      .Str("cloud_init", r.cloud_init)
      .Str("ssh_authorized_key", r.ssh_authorized_key)
      .Str("power_state", r.power_state)
      .Int("vcpus", r.vcpus)
      .Int("mem_mb", r.mem_mb)
      .Int("disk_gb", r.disk_gb)
      .Str("network", r.network)
      .StrList("volume_claims", r.volume_claims)
      .Finish();
}

Status Decode(std::string_view body, Me& out) {
  return json::DecodeObject(
      body, {{"email", &out.email}, {"ssh_gate", &out.ssh_gate}, {"tenant", &out.tenant}},
      Rest::kIgnored);
}

Status Decode(std::string_view body, SSHCAResponse& out) {
  return json::DecodeObject(body, {{"ca", &out.ca}}, Rest::kIgnored);
}

Status Decode(std::string_view body, CreateVMResponse& out) {
  return json::DecodeObject(body, {{"id", &out.id}, {"name", &out.name}}, Rest::kIgnored);
}

Status Decode(std::string_view body, std::vector<UserCA>& out) {
  // A deque keeps the fields of earlier elements where they are while later
  // ones are added.
  std::deque<UserCA> list;
  Status st = json::DecodeObjectList(
      body,
      [&list]() -> std::vector<Field> {
        UserCA& ca = list.emplace_back();
        return {{"fingerprint", &ca.fingerprint}, {"label", &ca.label}, {"pubkey", &ca.pub_key}};
      },
      Rest::kIgnored);
  out.assign(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  return st;
}

}  // namespace olvek::api::types
