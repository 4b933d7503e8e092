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

namespace olvek::api::types {

// GET /api/v1/me: which account and tenant a token belongs to.
struct Me {
  std::string Email;    // "email"
  std::string SSHGate;  // "ssh_gate"
  std::string Tenant;   // "tenant"
};

// GET /api/v1/ssh-ca: the plane's host CA in authorized_keys form.
struct SSHCAResponse {
  std::string CA;  // "ca"
};

// One user CA registered for a tenant.
struct UserCA {
  std::string Fingerprint;  // "fingerprint"
  std::string Label;        // "label"
  std::string PubKey;       // "pubkey"
};

// POST on the user-CA paths.
struct UserCARequest {
  std::string PublicKey;  // "public_key"
  std::string Label;      // "label"
};

// POST /api/v1/vms.
struct CreateVMRequest {
  std::string HostID;            // "host_id"
  std::string Name;              // "name"
  std::string ImageURL;          // "image_url"
  std::string ImageSHA256;       // "image_sha256"
  std::string CloudInit;         // "cloud_init"
  std::string SSHAuthorizedKey;  // "ssh_authorized_key"
  std::string PowerState;        // "power_state"
  int64_t VCPUs = 0;             // "vcpus"
  int64_t MemMB = 0;             // "mem_mb"
  int64_t DiskGB = 0;            // "disk_gb"
  std::string Network;           // "network"
  // nullopt until the first claim is added: sent as null, not as [].
  std::optional<std::vector<std::string>> VolumeClaims;  // "volume_claims"
};

struct CreateVMResponse {
  std::string ID;    // "id"
  std::string Name;  // "name"
};

// Encode a request record as its compact JSON object.
std::string Encode(const UserCARequest& r);
std::string Encode(const CreateVMRequest& r);

// Decode the first JSON value of `body` into `out`.  On failure `out` holds
// whatever was decoded before it; the error text is the reader's own ("EOF"
// for an empty body).
Status Decode(std::string_view body, Me& out);
Status Decode(std::string_view body, SSHCAResponse& out);
Status Decode(std::string_view body, CreateVMResponse& out);
// A JSON array of objects, or null (no elements).
Status Decode(std::string_view body, std::vector<UserCA>& out);

}  // namespace olvek::api::types
