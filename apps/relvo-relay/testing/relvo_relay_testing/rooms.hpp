// Groups and rooms of our own making for the relay's tests and benchmark:
// a group key (its tweaked secret, so that room initialisations and moves
// can be signed alone), a room of it, and the credentials and side-band
// frames a client sends. Needs crypto, pelu-ssh-auth and relay-messages.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "crypto/secp256k1/schnorr.hpp"
#include "pelu_relay_core/auth_v3.hpp"
#include "pelu_ssh_auth/cc_key.hpp"
#include "pelu_ssh_auth/room.hpp"
#include "pelu_ssh_auth/tags.hpp"
#include "relvo_relay/frames.hpp"
#include "relvo_relay/hub.hpp"

namespace relvo_relay_testing {

using crypto::ByteArray;
using crypto::Bytes;
using pelu_ssh_auth::cc_key::CcKey;
using pelu_ssh_auth::cc_key::RelayKey;
using relvo_relay::Message;
using relvo_relay::Target;
namespace frames = relvo_relay::frames;

// Seconds since the Unix epoch, for credential times.
inline std::uint64_t unix_now() {
    // Wall-clock time, since a steady clock doesn't count from the epoch. Fractions are cut off,
    // so two calls within one second give the same time.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// The floods write a slot number over the first four bytes, lowest byte first, to tell seeds
// apart: slot 258 gives 2, 1, 0, 0 and then the fill.
inline ByteArray<32> filled(std::uint8_t b) {
    ByteArray<32> a{};
    a.fill(b);
    return a;
}

// Nothing random goes in, so the same secret and digest are signed alike each time. The result is
// dereferenced unchecked: the secret must be one that can sign.
inline ByteArray<64> group_sign(const ByteArray<32>& secret, const crypto::Digest32& digest) {
    return *crypto::secp256k1::bip340::sign(secret, digest, ByteArray<32>{});
}

struct TestGroup {
    explicit TestGroup(std::uint8_t seed) : TestGroup(filled(seed)) {}
    explicit TestGroup(const ByteArray<32>& seed)
        : secret(*crypto::secp256k1::bip341::tweak_secret_key(seed, std::nullopt)),
          output(*crypto::secp256k1::bip340::xonly_public_key(secret)) {}
    // Must stay declared before output, whose initialiser reads it.
    ByteArray<32> secret;  // the tweaked key's secret
    ByteArray<32> output;
};

// Wholly determined by the group and the chain bytes: the same pair gives the same key and id
// again, so a test that wants separate rooms must vary one of them.
struct TestRoom {
    TestRoom(const TestGroup& g, std::uint8_t chain) : TestRoom(g, filled(chain)) {}
    TestRoom(const TestGroup& g, const ByteArray<32>& chain)
        : group(g), key(*CcKey::derive(chain, g.output)),
          id(pelu_ssh_auth::room::room_id_bytes(g.output, key.public_key())) {}
    TestGroup group;  // its own copy: a room made from a temporary group stays whole
    CcKey key;
    // Computed from key's public half, so it has to be declared after key.
    frames::RoomId id;

    Target target(Target::Kind kind) const { return {kind, id}; }
    std::string path(Target::Kind kind) const {
        return "/v3/room/" + frames::room_id_hex(id) +
               (kind == Target::Kind::Signer ? "?role=signer" : "?role=requester");
    }
    // Signs the id's hex text, the same text that path() puts in the URL. With `by`, another key
    // signs for this room's id.
    Message auth(std::uint64_t t, const CcKey* by = nullptr) const {
        const std::string text = frames::room_id_hex(id);
        const auto a = pelu_relay_core::auth_v3::signer_auth(by ? *by : key, crypto::view(text), t);
        return std::make_shared<const Bytes>(a.begin(), a.end());
    }
    // Two steps: the room key endorses the relay key for this group, then the relay key signs for
    // the room, time and nonce. Unlike auth(), it passes the id as bytes, not hex.
    Message token(const RelayKey& relay, std::uint64_t t, const ByteArray<32>& nonce) const {
        const auto e = key.sign_relay_endorsement(group.output, relay.public_key());
        const auto a =
            pelu_relay_core::auth_v3::requester_auth(relay, key.public_key(), e, id, t, nonce);
        return std::make_shared<const Bytes>(a.begin(), a.end());
    }
    Message init() const {
        frames::RoomInit i{group.output, key.public_key(), 0, {}};
        // The 0 here has to match the one in the frame above, or the signature covers something
        // other than what is sent.
        i.signature = group_sign(group.secret,
                                 pelu_ssh_auth::tags::TaggedHash::room_init(group.output, i.room_key, 0));
        return std::make_shared<const Bytes>(frames::write(i));
    }
    Message registration(const RelayKey& relay) const {
        frames::Registration r{relay.public_key(),
                               key.sign_relay_endorsement(group.output, relay.public_key())};
        return std::make_shared<const Bytes>(frames::write(r));
    }
};

// Signed with the secret of from's group alone; to's group is never looked at. The digest is taken
// from the frame's own keys, so the two can't differ.
inline Message move(const TestRoom& from, const TestRoom& to, std::uint32_t epoch) {
    frames::Move m{epoch, from.key.public_key(), to.key.public_key(), {}};
    m.signature = group_sign(from.group.secret,
                             pelu_ssh_auth::tags::TaggedHash::room_rotate(epoch, m.from, m.to));
    return std::make_shared<const Bytes>(frames::write(m));
}

}  // namespace relvo_relay_testing
