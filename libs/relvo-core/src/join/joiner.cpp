/*
 * Takes a new device through joining a group, as a state machine whose position is the integer
 * state_. receive() hands frames to step() and saved() hands finished saves to after_save(); each
 * answers with one Step for the caller: frames to send, a state to save, or nothing. A first join
 * runs through 0 hello, 1 admission, 2 confirm(), 3 and 4 saves, 5 setup, 6 save, 8 delivery and 9
 * save, while a redelivery runs 0, 7, 8, 9. An error inside step() or after_save() ends the
 * attempt for good.
 */
#include "relvo_core/join/joiner.hpp"

#include <algorithm>
#include <utility>

#include "crypto/p256.hpp"
#include "join/frames.hpp"
#include "relvo_core/evidence/evidence.hpp"
#include "relvo_core/protocol/frame.hpp"
#include "relvo_core/setup/records.hpp"
#include "relvo_core/wire/wire.hpp"

namespace relvo_core::join {

using internal::no_channel_yet;
using internal::out_of_order;
using internal::starts;

namespace {

namespace enrollee = pelu_admission::enrollee;

// Neither step() nor after_save() has a case for this value, so both answer it with an error.
// receive(), confirm() and saved() put it into state_ before they do their work and overwrite it
// on success, which is why an early return leaves the attempt spent.
constexpr int kJoinerSpent = 10;
constexpr std::size_t kMemberNonceSize = 32;

Error not_admitted() {
    return Error::pairing("the other device's admission doesn't hold");
}
Error no_hello() {
    return Error::pairing("no hello");
}

// Signs one value together with both devices' keys. On a first join the value is the hello's
// nonce, on a redelivery it is the saved challenge, so a proof made for one exchange doesn't fit
// another.
Result<crypto::Bytes> auth_proof(const Nonce& ceremony, const member::KeyBytes& host_key,
                                 const member::KeyBytes& own_key,
                                 const member::Identity& identity) {
    auto message = enrollee::enrollee_auth_proof_signing_message(ceremony, host_key, own_key);
    if (!message) return fail(not_admitted());
    return identity.sign(*message);
}

// A delivery's manifest: from the member that greeted us, a delivery for
// this device alone under the value it expects, dated within a minute ahead
// and two minutes behind our clock.
class DeliveryCheck final : public pieces::Check {
public:
    DeliveryCheck(const member::KeyBytes& sender, const member::KeyBytes& own,
                  const crypto::ByteArray<32>& expected, std::uint64_t now) noexcept
        : sender_(sender), own_(own), expected_(expected), now_(now) {}

    pieces::Acceptance accept(const member::KeyBytes& sender,
                              const pieces::Manifest& manifest) override {
        const auto& route = manifest.route;
        constexpr auto kDelivery = static_cast<std::uint8_t>(protocol::MessageKind::Delivery);
        // The kind must agree in the route and in the context's first byte, and bytes 33 to 64 of
        // the context must equal the expected value. With now_ at 1000, a manifest sent from 880
        // to 1060 passes, while 879 and 1061 are refused.
        const bool ok = sender == sender_ && route.kind == kDelivery &&
                        route.context[0] == kDelivery &&
                        std::ranges::equal(std::span(route.context).subspan(33, 32), expected_) &&
                        route.detail == crypto::ByteArray<2>{} && route.recipient == own_ &&
                        manifest.sent <= now_ + 60 && now_ <= manifest.sent + 120;
        return ok ? pieces::Acceptance::Member : pieces::Acceptance::Refuse;
    }

private:
    member::KeyBytes sender_;
    member::KeyBytes own_;
    // The saved challenge on a redelivery, or the ceremony id on a first join; step() picks it in
    // state 8.
    crypto::ByteArray<32> expected_;
    std::uint64_t now_;
};

}  // namespace

// Each joiner gets its own ephemeral key pair. saved_ stays empty here, which is how step() later
// knows to expect a member's hello and not a deliverer's.
Joiner Joiner::create(Intro intro, crypto::RandomSource& rng) {
    return Joiner(std::move(intro), pelu_channel::ecdh::EphemeralKeyPair::generate(rng));
}

// Picks up a join whose saved state already holds the binding, so admission and confirmation
// aren't repeated and state 0 leads to a delivery request. Setting saved_ ahead of the hello is
// what makes step() take the deliverer's branch.
Result<Joiner> Joiner::redeliver(Intro intro, saved::SavedState saved, crypto::RandomSource& rng) {
    const auto* joining = std::get_if<saved::Joining>(&saved.lifecycle);
    if (!joining) return fail(Error::state("not a joining device"));
    if (!joining->enrolment.binding) return fail(Error::state("a redelivery before the binding"));
    Joiner joiner = create(std::move(intro), rng);
    joiner.saved_ = std::move(saved);
    joiner.redelivery_ = true;
    return joiner;
}

// The state's revision becomes the number saved() must bring back, and pending_ holds off new
// frames until then. saved_ moves to the new state at once, before the caller has stored it, so
// the next after_save() case reads the values just written.
Step Joiner::save(saved::SavedState state) {
    pending_ = true;
    pending_sequence_ = state.revision;
    saved_ = state;
    return Save{std::move(state)};
}

// The pointer leads into saved_, so it mustn't be used after save() has assigned a new state
// there.
Result<const saved::Joining*> Joiner::joining() const {
    if (!saved_) return fail(Error::pairing("nothing saved yet"));
    const auto* joining = std::get_if<saved::Joining>(&saved_->lifecycle);
    if (!joining) return fail(Error::state("not a joining device"));
    return joining;
}

Result<crypto::Bytes> Joiner::seal(crypto::ByteView plaintext) {
    if (!channel_) return fail(no_channel_yet());
    return channel_->seal(plaintext);
}

Result<Step> Joiner::receive(crypto::ByteView frame, std::uint64_t now,
                             const member::Identity& identity, crypto::RandomSource& rng) {
    // A relay may hand the hello over again; it changes nothing.
    if (!hello_.empty() && std::ranges::equal(frame, hello_)) return Nothing{};
    // This error leaves state_ alone, so the attempt can go on once saved() is called.
    if (pending_) return fail(Error::pairing("a message before a save finished"));
    Step out = Nothing{};
    // state_ already reads spent while step() works on the old value. If the frame fails, the
    // attempt ends there and whatever was put into out is dropped with it.
    auto next = step(std::exchange(state_, kJoinerSpent), frame, now, identity, rng, out);
    if (!next) return fail(std::move(next.error()));
    state_ = *next;
    return out;
}

// Handles one frame in state at and returns the state to go to, with the action in out. States
// that wait for confirm() or for a save have no case here, so a frame that arrives in state 2
// fails and spends the attempt.
Result<int> Joiner::step(int at, crypto::ByteView frame, std::uint64_t now,
                         const member::Identity& identity, crypto::RandomSource& rng, Step& out) {
    switch (at) {
        case 0: {
            if (std::ranges::equal(frame, kAlreadyInGroup))
                return fail(Error::pairing("the other device is already in a group"));
            if (!starts(frame, JoinFrameKind::Hello)) return fail(out_of_order());
            // The channel key is read as soon as the frame is long enough for it, so a bad key is
            // reported ahead of a wrong total length. The fixed offsets below rely on the two
            // exact size checks: the nonce is at bytes 35 to 66 and the device key at 67 to 99.
            if (frame.size() < kChannelKeyFrameSize) return fail(Error::malformed("truncated"));
            auto peer_channel = channel::channel_key(frame.subspan(2, channel::kKeySize));
            if (!peer_channel) return fail(std::move(peer_channel.error()));
            if (frame.size() < kHelloSize) return fail(Error::malformed("truncated"));
            if (frame.size() > kHelloSize) return fail(Error::malformed("trailing bytes"));
            const auto device_bytes = frame.subspan(67, 33);
            if (!crypto::p256::PublicKey::from_sec1(device_bytes))
                return fail(Error::pairing("the other device's auth key isn't a P-256 point"));
            Hello hello;
            hello.channel_key = *peer_channel;
            std::ranges::copy(frame.subspan(35, 32), hello.nonce.begin());
            std::ranges::copy(device_bytes, hello.device_key.begin());

            hello_.assign(frame.begin(), frame.end());
            if (!keys_) return fail(out_of_order());
            // The public half has to be copied out first, because the key pair is moved into the
            // channel next and keys_ is emptied.
            own_channel_key_ = keys_->public_key_bytes();
            auto made = channel::Channel::create(std::move(*keys_), hello.channel_key,
                                                 channel::Role::Joining);
            keys_.reset();
            if (!made) return fail(std::move(made.error()));
            channel_.emplace(std::move(*made));
            auto channel_frame = join_message(JoinFrameKind::Hello, own_channel_key_);

            // A member's hello carries the change's nonce; a deliverer's carries
            // zeros, and only a device that saved its joining state expects one.
            const bool from_deliverer =
                std::ranges::all_of(hello.nonce, [](auto b) { return b == 0; });
            if (from_deliverer != saved_.has_value())
                return fail(
                    Error::pairing("a deliverer's hello where a host's belongs, or the reverse"));
            nonce_ = hello.nonce;
            peer_channel_key_ = hello.channel_key;
            peer_device_key_ = hello.device_key;
            has_hello_ = true;

            if (from_deliverer) {
                // The challenge is saved before it is sent, since state 8 accepts a delivery
                // against the saved copy. Our own hello therefore waits in held_, and nothing goes
                // out until saved() reaches state 7.
                const auto challenge = rng.array<32>();
                auto challenged = saved_->challenged(challenge);
                if (!challenged) return fail(std::move(challenged.error()));
                held_.push_back(std::move(channel_frame));
                out = save(std::move(*challenged));
                return 7;
            }

            auto proof = auth_proof(nonce_, peer_device_key_, intro_.device_key, identity);
            if (!proof) return fail(std::move(proof.error()));
            // Only a commitment to this nonce goes out now; state 1 reveals the nonce itself after
            // the member's nonce has arrived. Neither side can then pick its nonce to suit the
            // other's, and the emoji code depends on that.
            own_nonce_ = rng.array<32>();
            wire::Writer key_frame;
            key_frame.u8(kJoinTag).u8(static_cast<std::uint8_t>(JoinFrameKind::EnrolleeKey));
            key_frame.fixed(intro_.device_key).u8(names::to_wire(intro_.kind));
            key_frame.bytes(intro_.recovery).bytes(*proof).fixed(commitment(own_nonce_));
            auto sealed_key = seal(key_frame.view());
            if (!sealed_key) return fail(std::move(sealed_key.error()));
            wire::Writer name_frame;
            name_frame.u8(kNameTag).bytes(crypto::view(intro_.name));
            auto sealed_name = seal(name_frame.view());
            if (!sealed_name) return fail(std::move(sealed_name.error()));
            // The channel key goes first and unsealed, because the other side needs it to open the
            // two sealed frames behind it.
            out = Send{{std::move(channel_frame), std::move(*sealed_key), std::move(*sealed_name)}};
            return 1;
        }
        case 1: {
            if (!channel_) return fail(no_channel_yet());
            auto plain = channel_->open(frame);
            if (!plain) return fail(std::move(plain.error()));
            const auto view = plain->view();
            if (!starts(view, JoinFrameKind::Admission)) return fail(out_of_order());
            // After two header bytes come 32 bytes of member nonce and then the admission. A view
            // of 33 bytes fails here; one of 34 passes with an empty admission, which is left to
            // admission_from_bytes() to judge.
            if (view.size() < 2 + kMemberNonceSize) return fail(Error::malformed("truncated"));
            Nonce member_nonce{};
            std::ranges::copy(view.subspan(2, kMemberNonceSize), member_nonce.begin());
            auto admission = setup::admission_from_bytes(view.subspan(2 + kMemberNonceSize));
            if (!admission) return fail(std::move(admission.error()));
            if (!has_hello_) return fail(no_hello());
            // Ties the admission to this exchange through both channel keys, this device's key and
            // the hello's nonce. It has to come before the reveal, so that an admission for
            // another channel doesn't draw our nonce out.
            if (!admission->verify_channel_binding(peer_channel_key_, own_channel_key_,
                                                   intro_.device_key, nonce_))
                return fail(Error::pairing("the transcript names another channel"));
            // The member's part is fixed now; only then does ours go out.
            auto code = join::emoji(*admission, member_nonce, own_nonce_);
            if (!code) return fail(std::move(code.error()));
            auto reveal = seal(join_message(JoinFrameKind::Reveal, own_nonce_));
            if (!reveal) return fail(std::move(reveal.error()));
            // Both are kept for confirm(), and set only once the reveal has been sealed.
            admission_ = std::move(*admission);
            emoji_ = std::move(*code);
            out = Send{{std::move(*reveal)}};
            return 2;
        }
        case 5: {
            if (!channel_) return fail(no_channel_yet());
            auto plain = channel_->open(frame);
            if (!plain) return fail(std::move(plain.error()));
            auto joining = this->joining();
            if (!joining) return fail(std::move(joining.error()));
            if (!starts(plain->view(), JoinFrameKind::Setup)) return fail(out_of_order());
            // The parent epoch comes from the admission saved at confirm(), not from the setup
            // frame itself.
            auto setup = setup::from_bytes(plain->view().subspan(2),
                                           (*joining)->enrolment.admission.parent_epoch);
            if (!setup) return fail(std::move(setup.error()));
            if (setup->enrollee_auth_key != intro_.device_key)
                return fail(Error::pairing("a setup for another device"));
            auto set_up = saved_->set_up(std::move(*setup));
            if (!set_up)
                return fail(Error::pairing("the setup isn't the one this device confirmed"));
            out = save(std::move(*set_up));
            return 6;
        }
        case 8: {
            if (!channel_) return fail(no_channel_yet());
            auto plain = channel_->open(frame);
            if (!plain) return fail(std::move(plain.error()));
            if (!has_hello_) return fail(no_hello());
            auto joining = this->joining();
            if (!joining) return fail(std::move(joining.error()));
            const auto& enrolment = (*joining)->enrolment;
            // The choice follows the saved state: a redelivery has stored a challenge in state 0,
            // while confirm() saves a first join without one.
            const crypto::ByteArray<32> expected =
                enrolment.challenge ? *enrolment.challenge : enrolment.admission.ceremony_id;
            transfers_.expire(now);
            const auto view = plain->view();
            // The tag is read from the first byte, so an empty plaintext has to be turned away
            // before that.
            if (view.empty()) return fail(out_of_order());
            crypto::Bytes message;
            if (view[0] == kDeliveryTag) {
                message.assign(view.begin() + 1, view.end());
            } else if (view[0] == pieces::kPieceTag) {
                DeliveryCheck check(peer_device_key_, intro_.device_key, expected, now);
                auto whole = transfers_.receive(view, check);
                if (!whole) return fail(std::move(whole.error()));
                // More pieces are due. The state stays 8 and out stays Nothing, so the caller just
                // feeds in the next frame.
                if (!*whole) return 8;
                auto read = protocol::Unchecked::read((*whole)->message);
                if (!read) return fail(std::move(read.error()));
                // DeliveryCheck judged the context named in the manifest. The assembled message
                // must carry that same context, or those checks would say nothing about it.
                if (read->context() != (*whole)->manifest.route.context)
                    return fail(Error::pairing("a transfer that isn't what its manifest named"));
                message = std::move((*whole)->message);
            } else {
                return fail(out_of_order());
            }
            // A delivery in one frame and one in pieces meet here. The fenced state is saved, and
            // once that save is reported the attempt is spent.
            auto fenced = evidence::fence_delivery(*saved_, message, peer_device_key_);
            if (!fenced) return fail(std::move(fenced.error()));
            out = save(std::move(*fenced));
            return 9;
        }
        default:
            return fail(out_of_order());
    }
}

// Works in state 2 only, when the admission and the emoji code are both there. A call in another
// state fails and spends the attempt too, because state_ is swapped out before the check.
Result<Step> Joiner::confirm(std::uint64_t now) {
    const int at = std::exchange(state_, kJoinerSpent);
    if (at != 2 || !admission_ || !emoji_) return fail(Error::pairing("nothing to confirm yet"));
    if (!has_hello_) return fail(no_hello());
    // On a first join this is the first state to be saved. The binding and setup are still empty
    // and are added by later states; a challenge is added only on a redelivery.
    saved::Enrolment enrolment{.admission = *admission_,
                               .hello_key = peer_device_key_,
                               .kind = intro_.kind,
                               .recovery_descriptor = intro_.recovery,
                               .binding = std::nullopt,
                               .setup = std::nullopt,
                               .challenge = std::nullopt};
    auto state = saved::SavedState::enrolling(std::move(enrolment), now);
    if (!state) return fail(std::move(state.error()));
    state_ = 3;
    return save(std::move(*state));
}

// The caller reports a finished save by its revision. A wrong number is refused before anything
// changes, so the right report can still follow.
Result<Step> Joiner::saved(std::uint64_t sequence, const member::Identity& identity) {
    if (!pending_ || sequence != pending_sequence_)
        return fail(Error::pairing("a save this attempt didn't ask for"));
    // Must be cleared before after_save(), which may call save() and raise it again for the next
    // state.
    pending_ = false;
    Step out = Nothing{};
    auto next = after_save(std::exchange(state_, kJoinerSpent), identity, out);
    if (!next) return fail(std::move(next.error()));
    state_ = *next;
    return out;
}

// Does the work each save was holding back: 3 signs the binding, 4 sends it and 7 sends the
// delivery request. 6 and 9 only move the state on.
Result<int> Joiner::after_save(int at, const member::Identity& identity, Step& out) {
    switch (at) {
        case 3: {
            auto joining = this->joining();
            if (!joining) return fail(std::move(joining.error()));
            // The message to sign is built from the saved admission. The signature is saved before
            // state 4 sends it, so a device that has sent its binding also has it stored, as
            // redeliver() requires.
            const enrollee::ConfirmedEnrolleeAdmission confirmed((*joining)->enrolment.admission);
            auto message = confirmed.consent_binding_signing_message();
            if (!message) return fail(not_admitted());
            auto binding = identity.sign(*message);
            if (!binding) return fail(std::move(binding.error()));
            auto bound = saved_->bound(std::move(*binding));
            if (!bound) return fail(std::move(bound.error()));
            out = save(std::move(*bound));
            return 4;
        }
        case 4: {
            auto joining = this->joining();
            if (!joining) return fail(std::move(joining.error()));
            const auto& enrolment = (*joining)->enrolment;
            if (!enrolment.binding) return fail(Error::pairing("no binding"));
            if (!channel_) return fail(no_channel_yet());
            wire::Writer binding_frame;
            binding_frame.u8(kJoinTag).u8(static_cast<std::uint8_t>(JoinFrameKind::Binding));
            binding_frame.bytes(*enrolment.binding);
            auto sealed = seal(binding_frame.view());
            if (!sealed) return fail(std::move(sealed.error()));
            Send send{{std::move(*sealed)}};
            // An agent host adds a second frame, a signed statement made from the admission and
            // its capsule key. If the key is missing, the attempt fails and the binding frame
            // already sealed isn't returned either.
            if (intro_.kind == names::DeviceKind::AgentHost) {
                if (!intro_.capsule_key)
                    return fail(Error::state("an agent host needs its capsule key"));
                const auto payload =
                    RecipientOf::of(enrolment.admission).payload(*intro_.capsule_key);
                auto item = signed_::SignedItem::sign(RecipientOf::kLabel, payload, identity);
                if (!item) return fail(std::move(item.error()));
                crypto::Bytes plain{kRecipientTag};
                const auto bytes = item->to_bytes();
                plain.insert(plain.end(), bytes.begin(), bytes.end());
                auto statement = seal(plain);
                if (!statement) return fail(std::move(statement.error()));
                send.frames.push_back(std::move(*statement));
            }
            out = std::move(send);
            return 5;
        }
        case 6:
            return 8;
        case 7: {
            auto joining = this->joining();
            if (!joining) return fail(std::move(joining.error()));
            const auto& challenge = (*joining)->enrolment.challenge;
            if (!challenge) return fail(Error::pairing("no challenge"));
            if (!has_hello_) return fail(no_hello());
            auto proof = auth_proof(*challenge, peer_device_key_, intro_.device_key, identity);
            if (!proof) return fail(std::move(proof.error()));
            wire::Writer request;
            request.u8(kDeliveryRequestTag)
                .fixed(intro_.device_key)
                .bytes(*proof)
                .fixed(*challenge);
            auto sealed = seal(request.view());
            if (!sealed) return fail(std::move(sealed.error()));
            // held_ has kept our hello since state 0. It must lead, as the request behind it is
            // sealed on the channel that the hello completes for the other side.
            Send send{std::exchange(held_, {})};
            send.frames.push_back(std::move(*sealed));
            out = std::move(send);
            return 8;
        }
        case 9:
            return kJoinerSpent;
        default:
            // Reached when confirm() was called while a save was pending: the sequence still
            // matches, but the attempt is already spent.
            return fail(Error::pairing("a save this attempt didn't ask for"));
    }
}

}  // namespace relvo_core::join
