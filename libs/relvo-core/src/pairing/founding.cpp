/*
 * Runs the founding of a two-device group over the channel that pairing set up. Each result of the
 * founder is either something to sign, handed to the caller, or a batch, sealed as a frame for the
 * other device. Signatures and incoming frames feed the founder in turn until it reports a founded
 * group, which is then checked and joined with its room into a Paired.
 */
#include "relvo_core/pairing/founding.hpp"

#include <algorithm>
#include <vector>

namespace relvo_core::pairing {

Result<Admitted> Founding::start(Side side, Intro other,
                                 const founding::FoundingSetupTranscript& transcript,
                                 std::optional<crypto::Bytes> commit_frame,
                                 crypto::RandomSource& rng) {
    auto started = founding::Founder::create(transcript, side.own.member_key(), rng);
    if (!started) return fail(std::move(started.error()));
    Founding founding(std::move(side), std::move(other), std::move(started->founder));
    auto step = founding.step(std::move(started->sign));
    if (!step) return fail(std::move(step.error()));
    return Admitted{std::move(founding), std::move(*step), std::move(commit_frame)};
}

// A Founded result is an error here, because receive takes it out before calling this method; one
// that comes from start or signed_ is too early.
Result<FoundingStep> Founding::step(founding::Step step) {
    if (auto* sign = std::get_if<founding::Sign>(&step)) return FoundingStep(std::move(*sign));
    if (auto* send = std::get_if<founding::Send>(&step)) {
        auto frame = side_.channel.seal(send->batch);
        if (!frame) return fail(std::move(frame.error()));
        return FoundingStep(Frame{std::move(*frame)});
    }
    return fail(Error::pairing("founding ended early"));
}

Result<FoundingStep> Founding::signed_(std::span<const crypto::Bytes> signatures) {
    auto next = founder_.signed_(signatures);
    if (!next) return fail(std::move(next.error()));
    return step(std::move(*next));
}

Result<Paired> Founding::pair(Side side, Intro other, founding::Founded&& founded) {
    const auto& head = founded.head.public_();
    std::vector<member::KeyBytes> pair{side.own.member_key(), other.member_key()};
    // Sorting makes the result the same on both devices: keys 7 and 3 become {3, 7} whichever is
    // our own. The comparison is exact, so a missing or a third member fails.
    std::ranges::sort(pair);
    if (head.members() != pair) return fail(Error::pairing("the group isn't these two devices"));
    auto room = room::Room::derive(head.chain_code(), head.package());
    if (!room) return fail(std::move(room.error()));
    if (!founded.room_init_signature)
        return fail(Error::pairing("the room's init certificate is missing"));
    // The relay opens the room only to this signature; check it as the relay
    // will, under the tweaked group key over the initialisation hash.
    if (auto init = room->init_frame(head.package(), *founded.room_init_signature); !init)
        return fail(std::move(init.error()));
    return Paired(std::move(side), std::move(other), std::move(founded), std::move(*room));
}

// Uses up this object: it moves into Going with the next step, or its side and intro move into
// Paired. A failure returns the error alone.
Result<Founding::Received> Founding::receive(crypto::ByteView frame,
                                             crypto::RandomSource& rng) && {
    auto plaintext = side_.channel.open(frame);
    if (!plaintext) return fail(std::move(plaintext.error()));
    // The other device is the only other founder: its batch is the one.
    const std::vector<crypto::Bytes> batches{
        crypto::Bytes(plaintext->view().begin(), plaintext->view().end())};
    auto next = founder_.receive(batches, rng);
    if (!next) return fail(std::move(next.error()));
    auto* founded = std::get_if<founding::Founded>(&*next);
    if (founded == nullptr) {
        // Must run before the move below, since it seals with the channel still held in side_.
        auto out = step(std::move(*next));
        if (!out) return fail(std::move(out.error()));
        return Received(Going{std::move(*this), std::move(*out)});
    }

    auto paired = pair(std::move(side_), std::move(other_), std::move(*founded));
    if (!paired) return fail(std::move(paired.error()));
    return Received(std::move(*paired));
}

}  // namespace relvo_core::pairing
