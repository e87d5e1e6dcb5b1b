/*
 * Takes an agent host and an approver through pairing, from first hello to finished founding.
 * freeze exchanges the opening frames, admit adds both consents, and found passes founding frames
 * between two inboxes until both sides are paired. Each stage uses up the state of the one before,
 * so they have to run in that order. The largest batch and the number of frames are noted along
 * the way.
 */
#include "pairing/pairing_fixture.hpp"

namespace relvo_core::test::pairing {

PairingDevice agent_host(std::uint64_t seed) {
    auto device = make_device(seed);
    // The seed differs from the one given to make_device: seed 2 gives 2001 here. The generator
    // first makes the capsule key and then moves into the result, so later draws carry on from
    // there.
    crypto::DeterministicRandom rng(seed * 1000 + 1);
    auto capsule = new_device_key(rng);
    // The intro reads from both device and capsule, so it must be built before they are moved into
    // the result.
    auto intro = Intro::agent_host(device.member.public_(),
                                   capsule.public_key().to_canonical_bytes(), device.descriptor);
    return {std::move(device), std::move(capsule), std::move(intro), std::move(rng)};
}

PairingDevice approver(std::uint64_t seed) {
    auto device = make_device(seed);
    auto intro = Intro::approver(device.member.public_(), device.descriptor);
    return {std::move(device), std::nullopt, std::move(intro),
            crypto::DeterministicRandom(seed * 1000 + 1)};
}

// The numbers in the names follow the frames: the joiner sends the odd ones and the host the even
// ones, up to h8. The joiner's last step answers h8 with a state and no further frame. Every state
// is moved into its next step and can't be used again.
Frozen freeze(PairingDevice& host, PairingDevice& joiner) {
    auto j = Joiner::create(joiner.rng);
    auto h = must(
        Host::hello(pelu_channel::ecdh::EphemeralKeyPair::generate(host.rng), j.frame, host.intro));
    auto j3 = must(std::move(j.state).hello(h.frame, joiner.intro));
    auto h4 = must(std::move(h.state).propose(j3.frame, host.rng));
    auto j5 = must(std::move(j3.state).commit(h4.frame, joiner.rng));
    auto h6 = must(std::move(h4.state).commit_set(j5.frame));
    auto j7 = must(std::move(j5.state).reveal(h6.frame));
    auto h8 = must(std::move(h6.state).freeze(j7.frame));
    auto jf = must(std::move(j7.state).freeze(h8.frame));
    return {std::move(h8.state), std::move(jf)};
}

Both admit(Frozen frozen, PairingDevice& host, PairingDevice& joiner) {
    // Both signing messages are fetched before confirm and approve, which consume the frozen
    // states they come from.
    const auto host_consent = host.sign(must(frozen.host.consent_signing_message()));
    const auto joiner_consent = joiner.sign(must(frozen.joiner.consent_signing_message()));
    auto confirmed = must(std::move(frozen.host).confirm(host_consent));
    auto j9 = must(std::move(frozen.joiner).approve(joiner_consent));
    auto h = must(std::move(confirmed).admit(j9.frame, host.rng));
    auto j = must(std::move(j9.state).admit(*h.commit_frame, joiner.rng));
    return {std::move(h), std::move(j)};
}

// Signs as long as the founding asks for signatures, giving them back in the order of the strings.
// The first step that isn't a Sign must be a Frame, which goes into the other side's inbox.
void advance(Party& self, Party& other, FoundingStep step, FoundingRun& run) {
    while (auto* sign = std::get_if<founding::Sign>(&step)) {
        std::vector<crypto::Bytes> signatures;
        for (const auto& s : sign->strings) signatures.push_back(self.device->sign(s));
        step = must(self.founding->signed_(signatures));
    }
    auto& frame = std::get<Frame>(step).bytes;
    // Taking off the channel overhead leaves the size of the batch itself. It is measured here
    // because the frame is moved away below.
    run.largest_batch = std::max(run.largest_batch, frame.size() - channel::kFrameOverhead);
    ++run.frames;
    other.inbox.push_back(std::move(frame));
}

FoundingRun found(Both both, Party& host, Party& joiner) {
    FoundingRun run;
    // Both foundings must be in place before advance is called, since it signs through them.
    host.founding.emplace(std::move(both.host.founding));
    joiner.founding.emplace(std::move(both.joiner.founding));
    advance(host, joiner, std::move(both.host.step), run);
    advance(joiner, host, std::move(both.joiner.step), run);
    while (!host.paired || !joiner.paired) {
        bool moved = false;
        // Each side takes at most one frame per round, the host first. A round in which neither
        // had a frame can't lead anywhere, so it throws instead of looping forever.
        for (auto [self, other] : {std::pair{&host, &joiner}, std::pair{&joiner, &host}}) {
            if (self->inbox.empty()) continue;
            auto frame = std::move(self->inbox.front());
            self->inbox.pop_front();
            auto received = must(std::move(*self->founding).receive(frame, self->device->rng));
            // Receiving has consumed the old founding. It is replaced when the process goes on and
            // stays empty once this side is paired.
            self->founding.reset();
            if (auto* going = std::get_if<Founding::Going>(&received)) {
                self->founding.emplace(std::move(going->founding));
                advance(*self, *other, std::move(going->step), run);
            } else {
                self->paired.emplace(std::move(std::get<Paired>(received)));
            }
            moved = true;
        }
        if (!moved) throw std::runtime_error("the founding stalled");
    }
    return run;
}

}  // namespace relvo_core::test::pairing
