// Shared connections (OpenSSH's ControlMaster): the directory of olvek's
// own that holds their sockets, and how long an idle one stays.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace olvek::connect {

// How long a shared connection stays after its last session, unless the
// user says otherwise.
inline constexpr std::string_view kDefaultPersist = "10m";

// The socket of each shared connection, in ssh's terms: the hash of the
// local host, remote host, port, user and jump host, 40 characters.
inline constexpr std::string_view kControlName = "%C";

// The directory for the sockets, beside the key at `key` as olvek's other
// files are: "<directory of key>/olvek_mux".
std::string ControlDirFor(const std::string& key);

// Whether `duration` is a time that ssh's ControlPersist takes and that
// ends: one or more numbers, each with an optional unit s, m, h, d or w
// (any case), more than zero seconds and at most 2^31-1 in all.
bool ValidPersist(std::string_view duration);

// Refuses a control directory in which ssh cannot make a socket: a Unix
// socket path holds at most 107 bytes, and ssh makes the socket under a
// name 17 bytes longer than ControlPath before renaming it.
Status CheckControlDir(const std::string& dir);

// Make `dir` (and its missing parents) a directory that only its owner can
// enter: created 0700, an existing one of the user's set to 0700.  Refuses
// a symbolic link, anything but a directory, and a directory that another
// user owns, with one line that names it.
Status EnsureControlDir(const std::string& dir);

}  // namespace olvek::connect
