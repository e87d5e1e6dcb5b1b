// A generation's stored material: what the host keeps beside the saved
// state under one material generation, and what a change's activation
// builds for the head it makes.
#pragma once

#include <vector>

#include "crypto/bytes.hpp"

namespace relvo_core::activate {

struct Material {
    // This device's key share and certified state at the head, in their
    // local storage form (for a change under way, the checkpoint's share).
    // Wiped when dropped.
    crypto::SecretBytes share;
    // The head's head record in byte form.
    crypto::Bytes head_record;
    // The change's forward share packages, each its canonical CBOR.
    std::vector<crypto::Bytes> packages;

    // Every part; the share's copy wipes itself too.
    Material clone() const { return {share.clone(), head_record, packages}; }
};

}  // namespace relvo_core::activate
