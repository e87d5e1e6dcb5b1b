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
inline nlohmann::json manifest() {
    return nlohmann::json::parse(crypto::testing::read_testdata("relvo-core/group.json"));
}

inline crypto::Bytes file(const std::string& name) {
    const auto text = crypto::testing::read_testdata("relvo-core/" + name);
    return crypto::Bytes(text.begin(), text.end());
}

struct Group {
    std::uint16_t threshold = 0;
    std::vector<GroupDevice> devices;
    std::vector<GroupHead> heads;

    // The device's stored certified state at the head, as its store keeps it.
    crypto::Bytes stored(std::size_t head, std::size_t device) const {
        return file("head-" + std::to_string(head) + "/stored-" + std::to_string(device) + ".bin");
    }
    // The public states of heads 0 to 2.
    std::vector<cs::ChildPublicState> states() const {
        std::vector<cs::ChildPublicState> out;
        for (const auto& h : heads) out.push_back(h.state());
        return out;
    }
    const member::MemberSecret& secret(std::size_t device) const { return devices[device].member; }
    member::KeyBytes key(std::size_t device) const { return devices[device].member.public_(); }
};

// Read once per test process: the certificates' attestations are checked as
// they are decoded, which is the slow part.
inline const Group& group() {
    static const Group g = [] {
        Group out;
        const auto manifest = fixture::manifest();
        out.threshold = manifest.at("threshold").get<std::uint16_t>();
        for (const auto& d : manifest.at("devices")) {
            out.devices.push_back({must(member::MemberSecret::from_bytes(
                                       hex(d.at("member_secret").get<std::string>()))),
                                   crypto::SecretArray<32>(crypto::testing::hex_array<32>(
                                       d.at("recovery_secret").get<std::string>())),
                                   hex(d.at("descriptor").get<std::string>())});
        }
        const auto& heads = manifest.at("heads");
        for (std::size_t h = 0; h < heads.size(); ++h) {
            auto certificate = must(history::read_cbor<cs::SuccessorCertificate>(
                file("head-" + std::to_string(h) + "/certificate.cbor"), "a fixture certificate",
                history::kMaxCertificateSize));
            const auto id = certificate.child_state_id().bytes();
            out.heads.push_back({std::move(certificate), id,
                                 heads[h].at("members").get<std::vector<std::size_t>>(),
                                 heads[h].at("contributors").get<std::vector<std::size_t>>()});
        }
        return out;
    }();
    return g;
}

// The fixture's history: from the founding state, which it carries, through
// both changes.
inline history::History founding_history() {
    const auto& g = group();
    return must(history::History::create(g.heads[0].id, g.heads[0].state(),
                                         {g.heads[1].certificate, g.heads[2].certificate}));
}

// The arguments that build `state` again, for a copy with something changed.
inline pelu_types::test::StateArgs args_of(const cs::ChildPublicState& state) {
    pelu_types::test::StateArgs a;
    a.parent_state_id = state.parent_state_id();
    a.threshold = state.threshold();
    a.chain_code = state.chain_code();
    a.group_epoch = state.group_epoch();
    a.package_construction_id = state.package_construction_id();
    a.protocol_family = state.protocol_family();
    a.required_capabilities = state.required_capabilities();
    a.participants = state.participants();
    a.retired_logical_ids = state.retired_logical_ids();
    a.tombstoned_logical_ids = state.tombstoned_logical_ids();
    a.public_key_package = state.public_key_package();
    a.package_entries = state.package_entries();
    return a;
}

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
inline cs::SuccessorCertificate resigned(cs::ChildPublicState child,
                                         const std::vector<std::size_t>& attesters) {
    std::vector<const member::MemberSecret*> secrets;
    for (auto d : attesters) secrets.push_back(&group().secret(d));
    return certificate_of(std::move(child), secrets);
}

// The certificate with one bit of one attestation's signature flipped: a
// certificate no constructor or reader would let through.
inline cs::SuccessorCertificate with_flipped_attestation(cs::SuccessorCertificate certificate,
                                                         std::size_t attestation = 0) {
    auto& signature = cs::SuccessorCertificateTestAccess::fields(certificate)
                          .attestations.at(attestation)
                          .signature;
    signature.at(signature.size() / 2) ^= 1;
    return certificate;
}

}  // namespace relvo_core::test::fixture
