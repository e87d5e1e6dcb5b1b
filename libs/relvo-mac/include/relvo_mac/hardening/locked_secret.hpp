// The helper's one container for secret bytes: locked in memory, zeroed
// before it is given back, moved and never copied. It is the cryptographic
// library's own type, so that secrets the group core hands over can travel
// in it without a copy.
#pragma once

#include "crypto/locked_secret.hpp"

namespace relvo_mac::hardening {

using LockedSecret = crypto::LockedSecret;

}  // namespace relvo_mac::hardening
