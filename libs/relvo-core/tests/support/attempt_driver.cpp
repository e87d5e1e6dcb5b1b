/*
 * Runs several signing attempts against each other in memory until no frame is left to deliver,
 * and keeps a record of what was sent. Small builders supply fixed approval fields and identities
 * for the parties. Recording wraps another identity and notes each message it is asked to sign,
 * from which a test can read the session id back.
 */
#include "attempt_driver.hpp"

namespace relvo_core::test::signing {

crypto::ByteArray<32> filled(std::uint8_t b) {
    crypto::ByteArray<32> a{};
    a.fill(b);
    return a;
}

ApprovalFields fields_at(const crypto::ByteArray<32>& head, std::uint64_t expires) {
    ApprovalFields f;
    f.app_domain = crypto::Bytes(kAppDomain.begin(), kAppDomain.end());
    f.request_digest = filled(0x11);
    f.head = head;
    f.expires_at = expires;
    f.attempt_id = filled(0x22);
    f.start_digest = filled(0x33);
    return f;
}

member::MemberSecret identity_of(const pelu_sessions::test::signing::Signer& s) {
    return must(member::MemberSecret::from_bytes(s.key->to_bytes().view()));
}

// Frames are delivered newest first, from a stack, so a party can get a later round's frame before
// an earlier one. Any error ends the run with an exception.
Traffic exchange(std::vector<Party>& parties) {
    Traffic traffic;
    std::vector<std::pair<std::size_t, crypto::Bytes>> stack;
    // One processed round can make the next one ready at once, so this loops. A round that yields
    // no frame sends nothing.
    const auto pump = [&](std::size_t i) {
        auto& p = parties[i];
        while (p.attempt.ready()) {
            auto processed = p.attempt.process();
            if (!processed) throw std::runtime_error(processed.error().debug_string());
            auto frame = must(p.attempt.outgoing(*p.identity));
            if (frame) {
                stack.emplace_back(i, *frame);
                traffic.sent.emplace_back(i, *frame);
            }
        }
    };
    // Each party must have a first frame to send, since it is used without a check.
    for (std::size_t i = 0; i < parties.size(); ++i) {
        auto frame = must(parties[i].attempt.outgoing(*parties[i].identity));
        stack.emplace_back(i, *frame);
        traffic.sent.emplace_back(i, *frame);
    }
    for (std::size_t i = 0; i < parties.size(); ++i) pump(i);
    while (!stack.empty()) {
        auto [from, frame] = std::move(stack.back());
        stack.pop_back();
        for (std::size_t j = 0; j < parties.size(); ++j) {
            if (j == from) continue;
            const auto round = must(Attempt::round_of(frame));
            // Counted before the frame is taken, because pumping may move the receiver on. A round
            // 2 frame that meets a party still in round 1 counts as early.
            if (round > parties[j].attempt.round()) ++traffic.early;
            if (auto ok = parties[j].attempt.take(parties[from].key, frame); !ok)
                throw std::runtime_error(ok.error().debug_string());
            pump(j);
        }
    }
    return traffic;
}

member::KeyBytes Recording::public_key() const {
    return inner_->public_key();
}

Result<crypto::Bytes> Recording::sign(crypto::ByteView message) const {
    // The message is noted before signing, so it is kept even when the inner identity fails.
    signed_.emplace_back(message.begin(), message.end());
    return inner_->sign(message);
}

Result<crypto::SecretArray<32>> Recording::ecdh(const crypto::p256::PublicKey& peer) const {
    return inner_->ecdh(peer);
}

crypto::ByteArray<32> Recording::last_session_id() const {
    crypto::ByteArray<32> id{};
    // Copies bytes 69 to 100 of the newest message. At least one message must have been recorded,
    // and it must be 101 bytes or longer.
    std::copy_n(signed_.back().begin() + 69, 32, id.begin());
    return id;
}

crypto::ByteArray<64> signature_of(const Attempt& a) {
    // The attempt must already hold its signature, so call this only once it has finished.
    auto bytes = a.signature()->serialize();
    if (!bytes) throw std::runtime_error("the signature doesn't serialise");
    return *bytes;
}

}  // namespace relvo_core::test::signing
