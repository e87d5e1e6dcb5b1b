// What the delivery and evidence tests read of the fixture group beyond its
// heads: each head's forward-share packages and group record, the sibling of
// head 2, and what device 4 kept when it confirmed the change that made
// head 2 (its admission, consent binding and setup).
#pragma once

#include <string>
#include <vector>

#include "fixture_group.hpp"
#include "relvo_core/delivery/delivery.hpp"
#include "relvo_core/head/group_record.hpp"
#include "relvo_core/saved/membership.hpp"

namespace relvo_core::test::fixture {

// The head's folder: "head-N", or "sibling".
std::string folder_of(int head);

// The head's packages in their canonical CBOR, as a member stores them.
std::vector<crypto::Bytes> stored_packages(int head);

std::vector<cs::ForwardSharePackage> packages(int head);

crypto::Bytes group_record(std::size_t head);

// The head's group record, read against its state.
head::GroupRecord read_group_record(std::size_t head);

cs::SuccessorCertificate sibling();

// What device 4 kept of the change that made head 2.
struct Confirmation {
    std::size_t device = 0;
    crypto::Bytes transcript;
    crypto::Bytes binding;
    crypto::Bytes setup;
    crypto::ByteArray<32> ceremony_id{};
};

Confirmation confirmation();

// A member that knows head 0 and then the heads these certificates make,
// its floor and live room at head 0, active at its newest head.
saved::Membership member_over(const std::vector<cs::SuccessorCertificate>& after);

// A member that knows the fixture's heads 0 to length - 1.
saved::Membership member_at(std::size_t length);

}  // namespace relvo_core::test::fixture
