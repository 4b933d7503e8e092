// The plane's wire records and their JSON mapping.  Requests are encoded as
// one compact object with every member present, in the order declared here;
// answers are read from the first JSON value of a body, members matched
// without regard to letter case, unknown members ignored, null leaving a
// field as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace olvek::api::types {

// GET /api/v1/me: which account and tenant a token belongs to.
struct Me {
  std::string email;     // "email"
  std::string ssh_gate;  // "ssh_gate"
  std::string tenant;    // "tenant"
};

// GET /api/v1/ssh-ca: the plane's host CA in authorized_keys form.
struct SSHCAResponse {
  std::string ca;  // "ca"
};

// One user CA registered for a tenant.
struct UserCA {
  std::string fingerprint;  // "fingerprint"
  std::string label;        // "label"
  std::string pub_key;      // "pubkey"
};

// POST on the user-CA paths.
struct UserCARequest {
  std::string public_key;  // "public_key"
  std::string label;       // "label"
};

// POST /api/v1/vms.
struct CreateVMRequest {
  std::string host_id;             // "host_id"
  std::string name;                // "name"
  std::string image_url;           // "image_url"
  std::string image_sha256;        // "image_sha256"
  std::string cloud_init;          // "cloud_init"
  std::string ssh_authorized_key;  // "ssh_authorized_key"
  std::string power_state;         // "power_state"
  int64_t vcpus = 0;               // "vcpus"
  int64_t mem_mb = 0;              // "mem_mb"
  int64_t disk_gb = 0;             // "disk_gb"
  std::string network;             // "network"
  // nullopt until the first claim is added: sent as null, not as [].
  std::optional<std::vector<std::string>> volume_claims;  // "volume_claims"
};

struct CreateVMResponse {
  std::string id;    // "id"
  std::string name;  // "name"
};

// Encode a request record as its compact JSON object.
std::string Encode(const UserCARequest& r);
std::string Encode(const CreateVMRequest& r);

// A reader of an answer's first JSON value into `out`, fed as the answer
// arrives; it takes no byte after that value.  A list reader appends one
// element to `out` per element of the answer.
json::ValueReader ReaderFor(Me& out);
json::ValueReader ReaderFor(SSHCAResponse& out);
json::ValueReader ReaderFor(CreateVMResponse& out);
json::ValueReader ReaderFor(std::vector<UserCA>& out);

// Decode the first JSON value of `body` into `out`.  On failure `out` holds
// whatever was decoded before it; the error text is the reader's own ("EOF"
// for an empty body).
Status Decode(std::string_view body, Me& out);
Status Decode(std::string_view body, SSHCAResponse& out);
Status Decode(std::string_view body, CreateVMResponse& out);
// A JSON array of objects, or null (no elements).
Status Decode(std::string_view body, std::vector<UserCA>& out);

}  // namespace olvek::api::types
