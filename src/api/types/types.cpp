/*
 * Maps the plane's request and answer records to JSON. Each Encode builds a compact object member
 * by member. Each ReaderFor binds answer member names to the fields they fill. Decode runs the
 * matching reader over a whole body with one Feed and then Finish, so buffered answers go through
 * the same mapping as streamed ones.
 */
#include "api/types/types.h"

#include <vector>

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

json::ValueReader ReaderFor(Me& out) {
  return json::ValueReader(
      {{"email", &out.email}, {"ssh_gate", &out.ssh_gate}, {"tenant", &out.tenant}},
      Rest::kIgnored);
}

json::ValueReader ReaderFor(SSHCAResponse& out) {
  return json::ValueReader({{"ca", &out.ca}}, Rest::kIgnored);
}

json::ValueReader ReaderFor(CreateVMResponse& out) {
  return json::ValueReader({{"id", &out.id}, {"name", &out.name}}, Rest::kIgnored);
}

json::ValueReader ReaderFor(std::vector<UserCA>& out) {
  // Only the newest element is written to while the answer is read, so the
  // vector may move the earlier ones as it grows.
  return json::ValueReader(
      [&out]() -> std::vector<Field> {
        // Each answer element calls this factory, so a fresh UserCA is appended and the member
        // pointers bind to it. An array of three objects leaves three new entries.
        UserCA& ca = out.emplace_back();
        return {{"fingerprint", &ca.fingerprint}, {"label", &ca.label}, {"pubkey", &ca.pub_key}};
      },
      Rest::kIgnored);
}

namespace {

template <class T>
Status DecodeWhole(std::string_view body, T& out) {
  json::ValueReader reader = ReaderFor(out);
  // A single Feed with the whole body stands in for the pieces a transport would deliver.
  reader.Feed(body);
  return reader.Finish();
}

}  // namespace

Status Decode(std::string_view body, Me& out) { return DecodeWhole(body, out); }
Status Decode(std::string_view body, SSHCAResponse& out) { return DecodeWhole(body, out); }
Status Decode(std::string_view body, CreateVMResponse& out) { return DecodeWhole(body, out); }

Status Decode(std::string_view body, std::vector<UserCA>& out) {
  // The list reader only appends, so clearing first keeps a second Decode from stacking onto
  // earlier results.
  out.clear();
  return DecodeWhole(body, out);
}

}  // namespace olvek::api::types
