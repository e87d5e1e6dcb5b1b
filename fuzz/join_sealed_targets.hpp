// What the fuzzer of the join's sealed frames checks, shared with the test
// that replays its corpus. The frames after the channel key travel sealed, so
// the fuzzer plays the other end of a real channel: the input is a plaintext,
// sealed and handed to a member's Host or a new device's Joiner brought, with
// good frames, to the step that reads it. The first byte picks the step:
//
//   0  the member reads the enrollee-key frame (01 02 … commitment)
//   1  the member reads the name frame (63 …)
//   2  the member, its admission sent, reads the reveal (01 06, nonce)
//   3  the member, the nonce revealed, reads the binding (01 04 …)
//   4  the member of an agent host, the binding in, reads its recipient
//      statement (60 …)
//   5  the new device reads the admission (01 03, member's nonce,
//      transcript)
//
// A refused frame spends the Host or the Joiner. What is taken holds what
// the frame said: the key and kind, the name, a reveal only of the nonce
// committed to, a binding or statement byte for byte, and an admission whose
// emoji are taken over it, the member's nonce and the nonce the new device
// then reveals (and had committed to).
//
// The member is device 0 of the fixture group at its founding head, read
// from the test data; the new device is drawn from a fixed seed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "crypto/testing.hpp"
#include "devices.hpp"
#include "pelu_admission/enrollee.hpp"
#include "relvo_core/channel/channel.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/history/history.hpp"
#include "relvo_core/join/join.hpp"
#include "relvo_core/join/joiner.hpp"
#include "relvo_core/setup/evidence.hpp"
#include "relvo_core/signed/signed.hpp"
#include "relvo_core/wire/wire.hpp"
#include "ve_capsule/sealing/capsule.hpp"

namespace brevant_fuzz::join_sealed {

namespace cs = pelu_types::types::certified_state;
namespace join = relvo_core::join;
namespace channel = relvo_core::channel;
using relvo_core::member::KeyBytes;

enum Step : std::uint8_t { Key, Name, Reveal, Binding, Recipient, Admission, kSteps };

// The fuzzer's own set-up can't fail: if it does, nothing it checks means
// anything.
template <class T, class E>
T must(std::expected<T, E> r) {
    if (!r) std::abort();
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The fixture group's founding head.
inline const cs::ChildPublicState& head() {
    static const cs::SuccessorCertificate certificate = [] {
        const auto text = crypto::testing::read_testdata("relvo-core/head-0/certificate.cbor");
        return must(relvo_core::history::read_cbor<cs::SuccessorCertificate>(
            crypto::Bytes(text.begin(), text.end()), "a fixture certificate",
            relvo_core::history::kMaxCertificateSize));
    }();
    return certificate.child_public_state();
}

inline std::vector<KeyBytes> members() {
    std::vector<KeyBytes> out;
    for (const auto& p : head().participants()) out.push_back(p.auth_key());
    return out;
}
// The member that runs the join, and the signers it proposes: a threshold,
// itself first.
inline KeyBytes member_key() { return members().front(); }
inline std::vector<KeyBytes> signers() {
    auto all = members();
    all.resize(head().threshold());
    return all;
}

inline const relvo_core::test::Device& device() {
    static const auto d = relvo_core::test::make_device(600);
    return d;
}
inline KeyBytes device_key() { return device().member.public_(); }
inline ve_capsule::capsule::PublicKey capsule_key() {
    return must(ve_capsule::capsule::PrivateKey::from_secret(crypto::Bytes(32, 0x11))).public_key();
}

inline crypto::Bytes cat(std::initializer_list<crypto::ByteView> parts) {
    crypto::Bytes out;
    for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline crypto::Bytes lp(crypto::ByteView b) {
    relvo_core::wire::Writer w;
    w.bytes(b);
    return std::move(w).take();
}

// The new device's nonce, committed to in its key frame.
inline join::Nonce own_nonce() {
    join::Nonce n{};
    n.fill(0x6e);
    return n;
}

// The member's Host, with the fuzzer as the new device at the other end.
struct AtHost {
    crypto::DeterministicRandom rng{41};
    join::Host host = join::Host::create(member_key(), rng);
    std::optional<channel::Channel> ch;
    std::uint8_t kind = 1;

    AtHost() {
        auto keys = pelu_channel::ecdh::EphemeralKeyPair::generate(rng);
        const auto own = keys.public_key_bytes();
        channel::ChannelKey hosts{};
        std::copy(host.hello().begin() + 2, host.hello().begin() + 35, hosts.begin());
        ch.emplace(must(channel::Channel::create(std::move(keys), hosts, channel::Role::Joining)));
        must(host.receive(join::join_message(join::JoinFrameKind::Hello, own)));
    }
    crypto::Bytes seal(crypto::ByteView plain) { return must(ch->seal(plain)); }

    crypto::Bytes key_plain() const {
        const auto message = must(pelu_admission::enrollee::enrollee_auth_proof_signing_message(
            host.nonce(), member_key(), device_key()));
        const auto proof = must(device().member.sign(message));
        const auto committed = join::commitment(own_nonce());
        const auto key = device_key();
        return cat({crypto::Bytes{0x01, 0x02}, key, crypto::Bytes{kind}, lp(device().descriptor),
                    lp(proof), committed});
    }
    static crypto::Bytes name_plain() {
        const std::string name = "Den";
        return cat({crypto::Bytes{join::kNameTag}, lp(crypto::ByteView(
                                                      reinterpret_cast<const std::uint8_t*>(name.data()),
                                                      name.size()))});
    }
    static crypto::Bytes reveal_plain() {
        return cat({crypto::Bytes{0x01, 0x06}, own_nonce()});
    }
    crypto::Bytes binding() const {
        const pelu_admission::enrollee::ConfirmedEnrolleeAdmission confirmed(
            host.proposed()->admission);
        return must(device().member.sign(must(confirmed.consent_binding_signing_message())));
    }
    crypto::Bytes binding_plain() const { return cat({crypto::Bytes{0x01, 0x04}, lp(binding())}); }
    crypto::Bytes recipient_plain() const {
        const auto item = must(relvo_core::signed_::SignedItem::sign(
            join::RecipientOf::kLabel,
            join::RecipientOf::of(host.proposed()->admission).payload(capsule_key()),
            device().member));
        return cat({crypto::Bytes{join::kRecipientTag}, item.to_bytes()});
    }

    // Good frames up to the step; false if one was refused.
    bool reach(Step step) {
        kind = step == Recipient ? 2 : 1;
        if (step == Key) return true;
        if (!host.receive(seal(key_plain()))) return false;
        if (step == Name) return true;
        if (!host.receive(seal(name_plain()))) return false;
        if (!host.propose(head(), members(), signers())) return false;
        if (step == Reveal) return true;
        if (!host.receive(seal(reveal_plain()))) return false;
        if (step == Binding) return true;
        return host.receive(seal(binding_plain())).has_value();
    }
    // The good plaintext of the step.
    crypto::Bytes good(Step step) const {
        switch (step) {
            case Key: return key_plain();
            case Name: return name_plain();
            case Reveal: return reveal_plain();
            case Binding: return binding_plain();
            default: return recipient_plain();
        }
    }
};

// The new device's Joiner, with the fuzzer as the member at the other end.
struct AtJoiner {
    crypto::DeterministicRandom rng{43};
    crypto::DeterministicRandom own_rng{44};
    join::Joiner joiner = join::Joiner::create(
        join::Intro{.device_key = device_key(),
                    .kind = relvo_core::names::DeviceKind::Approver,
                    .recovery = device().descriptor,
                    .name = "Den",
                    .capsule_key = std::nullopt},
        own_rng);
    pelu_channel::ecdh::EphemeralKeyPair keys = pelu_channel::ecdh::EphemeralKeyPair::generate(rng);
    join::Hello hello;
    channel::ChannelKey joiners{};
    std::optional<channel::Channel> ch;
    crypto::ByteArray<32> committed{};

    AtJoiner() {
        hello.nonce.fill(0x4e);
        hello.channel_key = keys.public_key_bytes();
        hello.device_key = member_key();
        auto step = must(joiner.receive(hello.to_bytes(), 0, device().member, own_rng));
        const auto& frames = std::get<join::Send>(step).frames;
        std::copy(frames[0].begin() + 2, frames[0].end(), joiners.begin());
        ch.emplace(must(channel::Channel::create(
            std::move(keys), joiners, channel::Role::Host)));
        const auto key = must(ch->open(frames[1]));
        std::copy(key.view().end() - 32, key.view().end(), committed.begin());
        (void)must(ch->open(frames[2]));
    }
    crypto::Bytes seal(crypto::ByteView plain) { return must(ch->seal(plain)); }

    // The admission of the change the member would propose over this channel.
    crypto::Bytes good() const {
        const auto setup = must(relvo_core::setup::build(
            head(), relvo_core::setup::Change{.staying = members(),
                                              .contributors = signers(),
                                              .joining = device_key(),
                                              .recovery = device().descriptor}));
        const auto admission = must(join::EnrolleeAdmission::for_setup(
            hello.channel_key, joiners, setup, must(relvo_core::head::group_key(head())),
            head().group_epoch(), hello.nonce));
        join::Nonce member_nonce{};
        member_nonce.fill(0x3d);
        return cat({crypto::Bytes{0x01, 0x03}, member_nonce, must(admission.encode())});
    }
};

// A new device's Joiner for step Admission, a member's Host for the others.
inline std::optional<std::string> check_admission(crypto::ByteView in) {
    AtJoiner at;
    auto step = at.joiner.receive(at.seal(in), 0, device().member, at.own_rng);
    if (!step) {
        if (at.joiner.state() != 10) return "admission: refused without spending the device";
        return std::nullopt;
    }
    if (at.joiner.state() != 2 || !at.joiner.admission() || !at.joiner.emoji())
        return "admission: taken without its emoji";
    if (in.size() < 34 || in[0] != 0x01 || in[1] != 0x03) return "admission: taken from another frame";
    const auto encoded = at.joiner.admission()->encode();
    if (!encoded || !std::ranges::equal(*encoded, in.subspan(34)))
        return "admission: not the transcript the frame held";
    const auto* send = std::get_if<join::Send>(&*step);
    if (!send || send->frames.size() != 1) return "admission: taken without a reveal";
    const auto reveal = at.ch->open(send->frames[0]);
    if (!reveal || reveal->size() != join::kRevealFrameSize || reveal->view()[0] != 0x01 ||
        reveal->view()[1] != 0x06)
        return "admission: the answer isn't a reveal";
    join::Nonce revealed{};
    std::ranges::copy(reveal->view().subspan(2), revealed.begin());
    if (join::commitment(revealed) != at.committed) return "admission: revealed another nonce";
    join::Nonce member_nonce{};
    std::ranges::copy(in.subspan(2, 32), member_nonce.begin());
    const auto emoji = join::emoji(*at.joiner.admission(), member_nonce, revealed);
    if (!emoji || *emoji != *at.joiner.emoji()) return "admission: emoji over something else";
    return std::nullopt;
}

inline std::optional<std::string> check_at_host(Step step, crypto::ByteView in) {
    AtHost at;
    if (!at.reach(step)) return "host: a good frame refused on the way";
    const auto before = at.host.at();
    const auto taken = at.host.receive(at.seal(in));
    if (!taken) {
        if (at.host.at() != 5) return "host: refused without spending the member";
        return std::nullopt;
    }
    const auto* newcomer = at.host.newcomer();
    const auto* proposed = at.host.proposed();
    switch (step) {
        case Key: {
            if (before != 1 || at.host.at() != 2 || !newcomer) return "key: taken in the wrong state";
            if (in.size() < 36 || in[0] != 0x01 || in[1] != 0x02 ||
                !std::ranges::equal(newcomer->device_key, in.subspan(2, 33)))
                return "key: kept another key than the frame's";
            const auto kind = join::device_kind(in[35]);
            if (!kind || *kind != newcomer->kind) return "key: kept another kind than the frame's";
            return std::nullopt;
        }
        case Name:
            if (at.host.at() != 3 || !newcomer || in.empty() || in[0] != join::kNameTag)
                return "name: taken from another frame";
            return std::nullopt;
        case Reveal:
            if (!proposed || !at.host.emoji()) return "reveal: taken without emoji";
            if (!std::ranges::equal(in, AtHost::reveal_plain()))
                return "reveal: took a nonce other than the one committed to";
            return std::nullopt;
        case Binding:
            if (!proposed || !proposed->binding) return "binding: taken but not kept";
            if (!std::ranges::equal(in, cat({crypto::Bytes{0x01, 0x04}, lp(*proposed->binding)})))
                return "binding: kept other bytes than the frame's";
            return std::nullopt;
        default:
            if (!proposed || !proposed->recipient || !proposed->capsule_key)
                return "recipient: taken but not kept";
            if (!std::ranges::equal(in, cat({crypto::Bytes{join::kRecipientTag},
                                             proposed->recipient->to_bytes()})))
                return "recipient: kept another statement than the frame's";
            return std::nullopt;
    }
}

}  // namespace brevant_fuzz::join_sealed

namespace brevant_fuzz {

inline std::optional<std::string> check_join_sealed(const std::uint8_t* data, std::size_t size) {
    using namespace join_sealed;
    if (size == 0) return std::nullopt;
    const crypto::ByteView in(data + 1, size - 1);
    const auto step = static_cast<Step>(data[0] % kSteps);
    if (step == Admission) return check_admission(in);
    return check_at_host(step, in);
}

}  // namespace brevant_fuzz
