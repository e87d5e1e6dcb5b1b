// Signers of one approval, each an attempt with the identity behind it, and
// a driver that carries their frames between them as the users do: every
// frame to every other signer, then process and send while ready.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "pelu_sessions/sessions/signing.hpp"
#include "pelu_sessions/sessions/toolkit/auth.hpp"
#include "relvo_core/attempt/attempt.hpp"
#include "relvo_core/member/member.hpp"
#include "signing_fixture.hpp"
#include "test_util.hpp"

namespace relvo_core::test::signing {

using attempt::Attempt;
using pelu_sessions::sessions::signing::ApprovalFields;
using pelu_sessions::sessions::signing::SigningIntent;

inline constexpr std::string_view kAppDomain = "relvo.v1.approval-intent";

crypto::ByteArray<32> filled(std::uint8_t b);

// Fields of an approval at the head that expires at `expires`.
ApprovalFields fields_at(const crypto::ByteArray<32>& head, std::uint64_t expires);

// A member of a key-generation group as an identity.
member::MemberSecret identity_of(const pelu_sessions::test::signing::Signer& s);

struct Party {
    const member::Identity* identity = nullptr;
    member::KeyBytes key{};
    Attempt attempt;
};

// The frames one party sent, and the takes that landed a round ahead.
struct Traffic {
    std::vector<std::pair<std::size_t, crypto::Bytes>> sent;
    std::size_t early = 0;
};

// Runs the parties until no frame is in flight. Frames are delivered last
// sent first, so a later round's frame often arrives before the round it
// follows has been processed.
Traffic exchange(std::vector<Party>& parties);

// An identity that remembers what it signed. The canonical form of a
// signing message carries the session id its tag binds, so a test can tag a
// spoiled message as its sender would have.
class Recording final : public member::Identity {
public:
    explicit Recording(const member::Identity& inner) : inner_(&inner) {}

    member::KeyBytes public_key() const override;
    Result<crypto::Bytes> sign(crypto::ByteView message) const override;
    Result<crypto::SecretArray<32>> ecdh(const crypto::p256::PublicKey& peer) const override;

    // The session id under which it last tagged a signing message.
    crypto::ByteArray<32> last_session_id() const;

private:
    const member::Identity* inner_;
    mutable std::vector<crypto::Bytes> signed_;
};

// The frame's messages with their data changed by `spoil` and tagged again
// by the identity under its last session id: a frame its sender could have
// sent, whose content is wrong.
template <class Spoil>
crypto::Bytes respoiled(crypto::ByteView bytes, const Recording& sender, Spoil spoil) {
    auto frame = must(attempt::Frame::read(bytes));
    const auto session_id = sender.last_session_id();
    for (auto& m : frame.messages) {
        spoil(m);
        const auto canonical =
            pelu_sessions::sessions::auth::canonicalize(attempt::kProtocol, session_id, m);
        m.auth_tag = must(sender.sign(canonical));
    }
    return must(frame.to_bytes());
}

// The 64-byte written form of an attempt's signature.
crypto::ByteArray<64> signature_of(const Attempt& a);

}  // namespace relvo_core::test::signing
