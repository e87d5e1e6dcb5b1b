// Recipient-only recovery: the holder of a recovery key turns a compact
// recovery payload into the secret whose pieces the hints carry.
#pragma once

#include "ve_capsule/sealing/capsule.hpp"
#include "ve_capsule/recovery/compact_payload.hpp"
#include "ve_capsule/error.hpp"
#include "ve_capsule/recovery/hint.hpp"

namespace ve_capsule::recover {

// In this order: Verification "recipient-only recovery rejects a gated
// payload; gated recovery is interactive" (before anything else),
// Verification "compact recovery payload target does not match the
// certified target" (the payload's VS against context.vs), then
// hint::recover_recipient_only with every weight 1 and the recipient key
// y*·G, whose errors pass through. The secret belongs to the caller;
// constant-time in y* and the secret.
error::Result<capsule::PrivateKey> recover_recipient_secret_from_payload(
    const compact_payload::CompactRecoveryPayload& payload,
    const capsule::PrivateKey& recipient_secret, const hint::HintTarget& context);

}  // namespace ve_capsule::recover
