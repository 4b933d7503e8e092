// The SSH key library: wire buffer, public and private keys, the OpenSSH
// private-key container, PEM forms, authorized_keys text, certificates and
// bcrypt_pbkdf.  It knows nothing of the plane or of the commands.
#pragma once

#include "sshkey/authorized_keys.h"
#include "sshkey/bcrypt_pbkdf.h"
#include "sshkey/cert.h"
#include "sshkey/keys.h"
#include "sshkey/private_key.h"
#include "sshkey/wire.h"
