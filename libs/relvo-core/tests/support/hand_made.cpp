/*
 * Builds group states, successor certificates and saved memberships by hand from the capsule test
 * helpers. linked_states makes a chain in which each state after the first names the id of the one
 * before it, certificate_of signs a state with chosen member secrets, and membership_of ties such
 * a chain and its certificates into one saved Membership. Failures inside the builders go through
 * must, so callers get plain values back.
 */
#include "hand_made.hpp"

namespace relvo_core::test {

// Member numbers start at 1, so n = 3 gives members 1, 2 and 3, and n = 0 gives an empty list.
std::vector<cs::ChildParticipant> rank0_members(std::uint32_t n) {
    std::vector<cs::ChildParticipant> out;
    for (std::uint32_t i = 1; i <= n; ++i) out.push_back(pelu_types::test::capsule_member(i, 0));
    return out;
}

pelu_types::test::StateArgs head_args(std::uint32_t n, std::uint16_t threshold) {
    pelu_types::test::StateArgs args;
    args.threshold = threshold;
    args.group_epoch = 1;
    args.participants = rank0_members(n);
    for (const auto& p : args.participants)
        args.package_entries.push_back(pelu_types::test::entry_for(p));
    return args;
}

cs::FoundingContextV1 founding_context() {
    return must(cs::FoundingContextV1::create(
        {pelu_types::test::auth_key(1), pelu_types::test::auth_key(2)}, fill32(0xce)));
}

history::HeadId id_of(const cs::ChildPublicState& state) {
    return must(history::state_id(state));
}

// One args value is carried through the whole loop, so a change made by each also applies to the
// states after it. With n = 3 the epochs are 1, 2 and 3, unless each changes them.
std::vector<cs::ChildPublicState> linked_states(
    std::size_t n, pelu_types::test::StateArgs args,
    const std::function<void(pelu_types::test::StateArgs&, std::size_t)>& each) {
    std::vector<cs::ChildPublicState> out;
    args.group_epoch = 1;
    for (std::size_t k = 0; k < n; ++k) {
        // The hook runs after the parent id and epoch are set and before the build, so it can
        // override either.
        if (each) each(args, k);
        auto state = must(args.build());
        // The founding context must go in before id_of is called, because the next state's parent
        // id is taken from the finished first state.
        if (k == 0) state = std::move(state).with_founding_context_field(founding_context());
        args.parent_state_id = cs::StateId(id_of(state));
        ++args.group_epoch;
        out.push_back(std::move(state));
    }
    return out;
}

member::MemberSecret secret_of(std::uint64_t seed) {
    crypto::DeterministicRandom rng(seed);
    return member::MemberSecret::random(rng);
}

cs::SuccessorCertificate certificate_of(cs::ChildPublicState child,
                                        const std::vector<const member::MemberSecret*>& attesters) {
    // A certificate without attestations is made first just to get the message to sign. It takes a
    // copy of child, which is still needed for the final certificate.
    const auto unsigned_ = must(cs::SuccessorCertificate::create(child, {}));
    const auto message = must(unsigned_.attestation_signing_message());
    std::vector<cs::ThresholdAttestation> attestations;
    for (const auto* secret : attesters)
        attestations.push_back({secret->public_(), must(secret->sign(message))});
    return must(cs::SuccessorCertificate::create(std::move(child), std::move(attestations)));
}

// Entry i of certs is taken to lead to states[i + 1]. With four states and a floor of 1, the
// history starts at ids[1] and is followed by certs[1] and certs[2]. The states must not be empty,
// floor, live and active must index into them, and certs needs at least one entry fewer than there
// are states.
saved::Membership membership_of(std::vector<cs::ChildPublicState> states,
                                const std::vector<cs::SuccessorCertificate>& certs,
                                std::size_t floor, std::size_t live, std::size_t active,
                                bool live_confirmed) {
    std::vector<history::HeadId> ids;
    // The ids are collected now because states is moved into the room list further down.
    for (const auto& s : states) ids.push_back(id_of(s));
    const std::vector<cs::SuccessorCertificate> after(
        certs.begin() + static_cast<std::ptrdiff_t>(floor),
        certs.begin() + static_cast<std::ptrdiff_t>(states.size() - 1));
    return saved::Membership{
        .next_generation = 3,
        .active_generation = 2,
        .active = ids[active],
        .newest = ids.back(),
        .commitment = std::nullopt,
        .pending = std::nullopt,
        .live_room = ids[live],
        .live_confirmed = live_confirmed,
        .history = must(history::History::create(ids[floor], std::nullopt, after)),
        .rooms = must(rooms::RoomList::verified(std::move(states), ids.back())),
        .rollback = {},
        .checking = std::nullopt,
        .fork = std::nullopt,
        .fork_proof = std::nullopt,
        .retiring = {},
        .registrations = {},
        .book = {},
    };
}

cs::SuccessorCertificate child_certificate(const crypto::ByteArray<32>& parent,
                                           std::uint8_t variant) {
    auto args = head_args();
    args.parent_state_id = cs::StateId(parent);
    // The variant fills the chain code, so two variants give two different children of the same
    // parent, both without attestations.
    args.chain_code = fill32(variant);
    return certificate_of(must(args.build()));
}

}  // namespace relvo_core::test
