// The fixture group of testdata/relvo-core/, made by tools/relvo-fixture
// through the real ceremonies: three devices found the group (threshold 2),
// then two changes each add one device.
//
//   head 0  devices 0 1 2        the founding
//   head 1  devices 0 1 2 3      device 3 added, attested by devices 0 and 1
//   head 2  devices 0 1 2 3 4    device 4 added, attested by devices 2 and 3
//
// Tests read it here, and spoil it here: a state is rebuilt with one field
// changed and its certificate signed again by the fixture devices' member
// keys, so that a fault shows on its own rule rather than on a signature.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/testing.hpp"
#include "hand_made.hpp"
#include "relvo_core/history/history.hpp"
#include "relvo_core/member/member.hpp"
#include "test_util.hpp"

namespace pelu_types::types::certified_state {
// Reaches into a certificate to spoil what its constructors would refuse (an
// attestation that doesn't verify).
struct SuccessorCertificateTestAccess {
    static SuccessorCertificateWire& fields(SuccessorCertificate& c) { return c.f_; }
};
}  // namespace pelu_types::types::certified_state

namespace relvo_core::test::fixture {

struct GroupDevice {
    member::MemberSecret member;
    crypto::SecretArray<32> recovery;
    // The recovery public data the group's states carry for the device.
    crypto::Bytes descriptor;
};

struct GroupHead {
    cs::SuccessorCertificate certificate;
    history::HeadId id{};
    std::vector<std::size_t> members;       // device numbers, ascending
    std::vector<std::size_t> contributors;  // the devices that dealt its shares

    const cs::ChildPublicState& state() const { return certificate.child_public_state(); }
};

// group.json: the devices' secrets, and what each head holds.
nlohmann::json manifest();

crypto::Bytes file(const std::string& name);

struct Group {
    std::uint16_t threshold = 0;
    std::vector<GroupDevice> devices;
    std::vector<GroupHead> heads;

    // The device's stored certified state at the head, as its store keeps it.
    crypto::Bytes stored(std::size_t head, std::size_t device) const;
    // The public states of heads 0 to 2.
    std::vector<cs::ChildPublicState> states() const;
    const member::MemberSecret& secret(std::size_t device) const { return devices[device].member; }
    member::KeyBytes key(std::size_t device) const { return devices[device].member.public_(); }
};

// Read once per test process: the certificates' attestations are checked as
// they are decoded, which is the slow part.
const Group& group();

// A fixture device's member key and member secret.
member::KeyBytes device_key(std::size_t device);
const member::MemberSecret& device_secret(std::size_t device);

// The fixture's history: from the founding state, which it carries, through
// both changes.
history::History founding_history();

// The arguments that build `state` again, for a copy with something changed.
pelu_types::test::StateArgs args_of(const cs::ChildPublicState& state);

// `state` with `change` made to its fields; its founding context is kept
// (the fixture has no wallet, so there are no commitments to keep).
template <class Change>
cs::ChildPublicState changed(const cs::ChildPublicState& state, Change change) {
    auto a = args_of(state);
    change(a);
    return must(a.build()).with_founding_context_field(state.founding_context());
}

// A package entry's fields, for change_entries.
struct EntryFields {
    cs::LogicalIdentityId target;
    crypto::ByteArray<32> fingerprint{};
    std::vector<crypto::ByteArray<33>> contributors;
    crypto::ByteArray<32> package_hash{};
};

// Every package entry of `a` made again with `change` applied to its fields.
template <class Change>
void change_entries(pelu_types::test::StateArgs& a, Change change) {
    for (auto& e : a.package_entries) {
        EntryFields f{e.logical_identity_id(), e.target_recovery_key_fingerprint(),
                      e.contributor_set(), e.package_hash()};
        change(f);
        e = must(cs::ChildSharePackageEntry::create(f.target, f.fingerprint, f.contributors,
                                                    f.package_hash));
    }
}

// A reconfigure certificate of `child`, its attestations signed again by the
// given fixture devices over the certificate's statement.
cs::SuccessorCertificate resigned(cs::ChildPublicState child,
                                  const std::vector<std::size_t>& attesters);

// The certificate with one bit of one attestation's signature flipped: a
// certificate no constructor or reader would let through.
cs::SuccessorCertificate with_flipped_attestation(cs::SuccessorCertificate certificate,
                                                  std::size_t attestation = 0);

}  // namespace relvo_core::test::fixture
