/*
 * Runs the member's side of adding a device, along with the hashes and statements that side relies
 * on. Host keeps its place in a variant: receive() takes the new device's hello, key and name,
 * propose() answers with the admission, and receive() then takes the nonce, the binding and, from
 * an agent host, a recipient statement. Once the emoji are confirmed and those have arrived,
 * admitted() gives up the channel and the finished setup. A step takes the state out first, so one
 * that fails leaves the pairing spent.
 */
#include "relvo_core/join/join.hpp"

#include <algorithm>
#include <utility>

#include "crypto/p256.hpp"
#include "crypto/sha256.hpp"
#include "join/frames.hpp"
#include "pelu_ssh_auth/ecies.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/recovery/recovery.hpp"
#include "relvo_core/setup/evidence.hpp"
#include "relvo_core/wire/wire.hpp"

namespace relvo_core::join {

using internal::no_channel_yet;
using internal::out_of_order;
using internal::starts;

namespace {

namespace enrollee = pelu_admission::enrollee;

// Whether a sealed setup record begins with this tag.
bool starts_with_tag(crypto::ByteView bytes, std::uint8_t tag) {
    return !bytes.empty() && bytes[0] == tag;
}

}  // namespace

// Puts the two header bytes that starts() tests ahead of the body, which is why readers go on from
// subspan(2).
crypto::Bytes join_message(JoinFrameKind kind, crypto::ByteView body) {
    crypto::Bytes out;
    out.reserve(2 + body.size());
    out.push_back(kJoinTag);
    out.push_back(static_cast<std::uint8_t>(kind));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Result<names::DeviceKind> device_kind(std::uint8_t byte) {
    const auto kind = names::device_kind_from_wire(byte);
    if (!kind) return fail(Error::malformed("an unknown device kind"));
    return *kind;
}

// The new device sends this hash with its key, before it has seen the member's nonce, and shows
// the nonce itself later. It therefore can't choose its nonce to steer the emoji once it knows the
// other inputs.
crypto::ByteArray<32> commitment(const Nonce& joiner_nonce) {
    return crypto::Sha256().update(kCommitLabel).update(joiner_nonce).finalize();
}

// Both devices must join the same parts in the same order (label, admission digest, member's
// nonce, joiner's nonce), or their emoji won't match. A difference in the admission also shows,
// through its digest.
Result<crypto::Bytes> emoji_input(const EnrolleeAdmission& admission, const Nonce& member_nonce,
                                  const Nonce& joiner_nonce) {
    auto digest = admission.digest();
    if (!digest) return fail(Error::pairing("the other device's admission doesn't hold"));
    const auto label = crypto::view(kEmojiLabel);
    crypto::Bytes out(label.begin(), label.end());
    out.insert(out.end(), digest->begin(), digest->end());
    out.insert(out.end(), member_nonce.begin(), member_nonce.end());
    out.insert(out.end(), joiner_nonce.begin(), joiner_nonce.end());
    return out;
}

Result<device::codes::EmojiCode> emoji(const EnrolleeAdmission& admission,
                                       const Nonce& member_nonce, const Nonce& joiner_nonce) {
    auto input = emoji_input(admission, member_nonce, joiner_nonce);
    if (!input) return fail(std::move(input.error()));
    auto code =
        device::codes::emoji(pelu_ssh_auth::ecies::emoji_fingerprint_indices_from_bytes(*input));
    if (!code) return fail(Error::pairing("the other device's admission doesn't hold"));
    return std::move(*code);
}

// Sent unsealed, since it brings the key the channel is made from. The channel key comes straight
// after the header, where the receiving side reads it.
crypto::Bytes Hello::to_bytes() const {
    wire::Writer w(kHelloSize);
    w.u8(kJoinTag).u8(static_cast<std::uint8_t>(JoinFrameKind::Hello));
    w.fixed(channel_key).fixed(nonce).fixed(device_key);
    return std::move(w).take();
}

// ---- the recipient statement ----

RecipientOf RecipientOf::of(const EnrolleeAdmission& admission) {
    return RecipientOf{.parent_state_id = admission.parent_state_id,
                       .ceremony = admission.ceremony_id,
                       .setup_digest = admission.setup_digest,
                       .device_key = admission.enrollee_auth_key};
}

// The part ahead of the capsule key has a fixed length of 129 bytes: 96 for the state id, ceremony
// and setup digest together, and 33 for the device key. read() counts on this length.
crypto::Bytes RecipientOf::payload(const ve_capsule::capsule::PublicKey& capsule_key) const {
    wire::Writer w(kPayloadSize);
    w.fixed(parent_state_id).fixed(ceremony).fixed(setup_digest).fixed(device_key);
    w.bytes(capsule_key.to_canonical_bytes());
    return std::move(w).take();
}

Result<ve_capsule::capsule::PublicKey> RecipientOf::read(const signed_::SignedItem& item) const {
    // The signer is compared first, because a valid signature by some other key would prove
    // nothing about this device.
    if (item.signer != device_key)
        return fail(Error::pairing("a recipient statement from someone else"));
    if (auto ok = item.verify(kLabel); !ok) return fail(std::move(ok.error()));
    wire::Reader r(item.body);
    // Skipped without a look at the values, as the whole body is compared further down.
    if (auto context = r.take(129); !context) return fail(std::move(context.error()));
    auto key_bytes = r.bytes(33);
    if (!key_bytes) return fail(std::move(key_bytes.error()));
    if (auto end = r.finish(); !end) return fail(std::move(end.error()));
    auto key = ve_capsule::capsule::PublicKey::from_canonical_bytes(*key_bytes);
    if (!key) return fail(Error::capsule(std::move(key.error())));
    // Rebuilding the payload from our own context and the parsed key checks every context field in
    // one comparison. It also refuses a body that encodes the same key in any other way.
    if (payload(*key) != item.body)
        return fail(Error::pairing("a recipient statement for another change"));
    return std::move(*key);
}

// ---- the member's side ----

Host Host::create(const member::KeyBytes& device_key, crypto::RandomSource& rng) {
    Nonce nonce{};
    rng.fill(nonce);
    auto keys = pelu_channel::ecdh::EphemeralKeyPair::generate(rng);
    // The first nonce goes out in the hello, while this one stays here until propose(), after the
    // new device has committed to its own.
    Nonce member_nonce{};
    rng.fill(member_nonce);
    // Read before the pair is moved into the state below; propose() needs the public half again
    // for the admission.
    const auto channel_key = keys.public_key_bytes();
    const Hello hello{.nonce = nonce, .channel_key = channel_key, .device_key = device_key};
    return Host(host_at::HelloSent{std::move(keys)}, nonce, member_nonce, device_key, channel_key,
                hello.to_bytes());
}

const Proposed* Host::proposed() const noexcept {
    // Proposed lives on the heap, so the pointer stays good when receive() moves the state out and
    // back. A frame that fails destroys it.
    const auto* at = std::get_if<host_at::Proposing>(&state_);
    return at ? at->proposed.get() : nullptr;
}

const Newcomer* Host::newcomer() const noexcept {
    // In this state and the next the newcomer sits inside state_ itself, so the pointer lasts only
    // until the next receive() or propose(). Its name is empty until the name frame has come.
    if (const auto* at = std::get_if<host_at::KeyReceived>(&state_)) return &at->newcomer;
    if (const auto* at = std::get_if<host_at::Named>(&state_)) return &at->newcomer;
    if (const auto* p = proposed()) return &p->newcomer;
    return nullptr;
}

const device::codes::EmojiCode* Host::emoji() const noexcept {
    const Proposed* p = proposed();
    return p != nullptr && p->emoji ? &*p->emoji : nullptr;
}

void Host::confirm() noexcept {
    // Ignored until there are emoji to compare, so a confirmation can't be stored ahead of them.
    if (auto* at = std::get_if<host_at::Proposing>(&state_); at && at->proposed->emoji)
        at->proposed->confirmed = true;
}

Result<crypto::SecretBytes> Host::open(crypto::ByteView frame) {
    if (!channel_) return fail(no_channel_yet());
    return channel_->open(frame);
}

Result<void> Host::receive(crypto::ByteView frame) {
    if (handed_over_) return fail(Error::pairing("no setup channel"));
    // Spent goes in before the step runs and is replaced only on success. One bad or misplaced
    // frame thus ends the pairing, with no second try at the same step.
    auto next = step(std::exchange(state_, host_at::Spent{}), frame);
    if (!next) return fail(std::move(next.error()));
    state_ = std::move(*next);
    return {};
}

Result<HostAt> Host::step(HostAt at, crypto::ByteView frame) {
    if (auto* hello = std::get_if<host_at::HelloSent>(&at)) {
        if (!starts(frame, JoinFrameKind::Hello)) return fail(out_of_order());
        auto key = channel::channel_key(frame.subspan(2));
        if (!key) return fail(std::move(key.error()));
        // The ephemeral pair is used up here. The peer's key is kept beside it, because the
        // admission later names both channel keys.
        auto made = channel::Channel::create(std::move(hello->keys), *key, channel::Role::Host);
        if (!made) return fail(std::move(made.error()));
        peer_channel_key_ = *key;
        channel_.emplace(std::move(*made));
        return host_at::ChannelMade{};
    }

    if (std::holds_alternative<host_at::ChannelMade>(at)) {
        auto plain = open(frame);
        if (!plain) return fail(std::move(plain.error()));
        if (!starts(plain->view(), JoinFrameKind::EnrolleeKey)) return fail(out_of_order());
        // Fields come in wire order: device key, kind, recovery descriptor, auth proof, nonce
        // commitment. finish() then refuses anything left over.
        wire::Reader r(plain->view().subspan(2));
        auto key = r.fixed<33>();
        if (!key) return fail(std::move(key.error()));
        auto kind_byte = r.u8();
        if (!kind_byte) return fail(std::move(kind_byte.error()));
        auto kind = device_kind(*kind_byte);
        if (!kind) return fail(std::move(kind.error()));
        auto descriptor = r.bytes(kMaxDescriptorSize);
        if (!descriptor) return fail(std::move(descriptor.error()));
        auto proof = r.bytes(kMaxProofSize);
        if (!proof) return fail(std::move(proof.error()));
        auto committed = r.fixed<32>();
        if (!committed) return fail(std::move(committed.error()));
        if (auto end = r.finish(); !end) return fail(std::move(end.error()));
        // Checked against the nonce and device key from our own hello, so a proof made for another
        // pairing doesn't hold here.
        if (!enrollee::verify_enrollee_auth_proof(nonce_, device_key_, *key, *proof))
            return fail(Error::pairing("the new device's auth proof doesn't hold"));
        // The descriptor is inspected together with the key it came with, before setup::build puts
        // both into a setup.
        if (!recovery::inspect(*key, *descriptor))
            return fail(Error::pairing("the new device's recovery descriptor is invalid"));
        commitment_ = *committed;
        return host_at::KeyReceived{Newcomer{
            .device_key = *key, .kind = *kind, .recovery = std::move(*descriptor), .name = {}}};
    }

    if (auto* received = std::get_if<host_at::KeyReceived>(&at)) {
        auto plain = open(frame);
        if (!plain) return fail(std::move(plain.error()));
        if (!starts_with_tag(plain->view(), kNameTag)) return fail(out_of_order());
        wire::Reader r(plain->view().subspan(1));
        auto name = r.bytes(kMaxNameSize);
        if (!name) return fail(std::move(name.error()));
        if (auto end = r.finish(); !end) return fail(std::move(end.error()));
        Newcomer newcomer = std::move(received->newcomer);
        // Cleaning depends on the kind of device, which is known from the frame before.
        newcomer.name = names::clean(*name, newcomer.kind);
        return host_at::Named{std::move(newcomer)};
    }

    if (auto* proposing = std::get_if<host_at::Proposing>(&at)) {
        auto plain = open(frame);
        if (!plain) return fail(std::move(plain.error()));
        Proposed& p = *proposing->proposed;
        const auto view = plain->view();
        // The state stays Proposing from here on, and the empty fields tell which frame is due:
        // nonce, then binding, then an agent host's recipient statement. Each accepted frame fills
        // its field and returns the same state.
        if (!p.emoji) {
            // The new device's nonce, after our admission and nonce went out.
            if (!starts(view, JoinFrameKind::Reveal)) return fail(out_of_order());
            // The size must match exactly, because the copy below writes all that follows the
            // header into a fixed-size nonce.
            if (view.size() < kRevealFrameSize) return fail(Error::malformed("truncated"));
            if (view.size() > kRevealFrameSize) return fail(Error::malformed("trailing bytes"));
            Nonce revealed{};
            std::ranges::copy(view.subspan(2), revealed.begin());
            // Ties the nonce to the hash sent before our own nonce went out. Without this check
            // the device could pick one now that gives the emoji it wants.
            if (!crypto::ct_equal(commitment(revealed), commitment_))
                return fail(Error::pairing("the new device's nonce doesn't match its commitment"));
            auto code = join::emoji(p.admission, member_nonce_, revealed);
            if (!code) return fail(std::move(code.error()));
            p.emoji = std::move(*code);
            return at;
        }
        if (!p.binding) {
            if (!starts(view, JoinFrameKind::Binding)) return fail(out_of_order());
            wire::Reader r(view.subspan(2));
            auto binding = r.bytes(kMaxBindingSize);
            if (!binding) return fail(std::move(binding.error()));
            if (auto end = r.finish(); !end) return fail(std::move(end.error()));
            // The binding must be by the newcomer's key, for this group and parent state, and
            // under the nonce of our hello.
            if (!enrollee::verify_enrollee_consent_binding(p.newcomer.device_key, *binding,
                                                           p.admission.group_key,
                                                           p.admission.parent_state_id, nonce_))
                return fail(Error::pairing("the new device's binding doesn't hold"));
            p.binding = std::move(*binding);
            return at;
        }
        // Other kinds are complete after the binding, so one more frame from them falls through to
        // the error below and spends the pairing.
        if (p.newcomer.kind == names::DeviceKind::AgentHost && !p.recipient) {
            if (!starts_with_tag(view, kRecipientTag)) return fail(out_of_order());
            auto item = signed_::SignedItem::from_bytes(view.subspan(1), kMaxRecipientItemSize);
            if (!item) return fail(std::move(item.error()));
            // What the statement should say is taken from the admission we built, not from the
            // frame.
            auto capsule_key = RecipientOf::of(p.admission).read(*item);
            if (!capsule_key) return fail(std::move(capsule_key.error()));
            p.recipient = std::move(*item);
            p.capsule_key = std::move(*capsule_key);
            return at;
        }
        return fail(out_of_order());
    }

    return fail(out_of_order());
}

Result<Proposal> Host::propose(const pelu_types::types::certified_state::ChildPublicState& head,
                               std::vector<member::KeyBytes> kept,
                               std::vector<member::KeyBytes> signers) {
    if (handed_over_) return fail(Error::pairing("no setup channel"));
    // Calling this before the name has arrived, or a second time, not only fails but also ends the
    // pairing, as the state is already gone.
    auto at = std::exchange(state_, host_at::Spent{});
    auto* named = std::get_if<host_at::Named>(&at);
    if (!named) return fail(Error::pairing("nothing to propose yet"));
    Newcomer& newcomer = named->newcomer;

    auto setup = setup::build(head, setup::Change{.staying = std::move(kept),
                                                  .contributors = std::move(signers),
                                                  .joining = newcomer.device_key,
                                                  .recovery = newcomer.recovery});
    if (!setup) return fail(std::move(setup.error()));
    auto group_key = head::group_key(head);
    if (!group_key) return fail(std::move(group_key.error()));
    const auto not_admitted = [] {
        return fail(Error::pairing("the other device's admission doesn't hold"));
    };
    // Ties the setup to this one session: both channel keys, the group key, the epoch and the
    // hello's nonce go in, and the emoji are later derived from its digest.
    auto admission = EnrolleeAdmission::for_setup(channel_key_, peer_channel_key_, *setup,
                                                  *group_key, head.group_epoch(), nonce_);
    if (!admission) return not_admitted();

    if (!channel_) return fail(no_channel_yet());
    auto encoded = admission->encode();
    if (!encoded) return fail(Error::malformed("an admission transcript doesn't encode"));
    // The member's nonce has a fixed size and goes first, so the reader can split it from the
    // admission that follows.
    crypto::Bytes body(member_nonce_.begin(), member_nonce_.end());
    body.insert(body.end(), encoded->begin(), encoded->end());
    auto frame = channel_->seal(join_message(JoinFrameKind::Admission, body));
    if (!frame) return fail(std::move(frame.error()));

    auto proposed = std::make_unique<Proposed>();
    proposed->newcomer = std::move(newcomer);
    proposed->setup = std::move(*setup);
    proposed->admission = std::move(*admission);
    // Set only once the frame is sealed, so the host never waits for answers to an admission it
    // couldn't produce.
    state_ = host_at::Proposing{std::move(proposed)};
    return Proposal{std::move(*frame)};
}

Result<std::optional<Handover>> Host::admitted() {
    if (handed_over_) return fail(Error::pairing("no setup channel"));
    const Proposed* p = proposed();
    // Not ready is an empty optional, not an error, and leaves the state alone. The caller can ask
    // again after each frame or confirmation, in whichever order those come. Errors past this
    // point are final.
    if (!p || !p->confirmed || !p->binding ||
        (p->newcomer.kind == names::DeviceKind::AgentHost && !p->recipient))
        return std::optional<Handover>{};

    auto at = std::exchange(state_, host_at::Spent{});
    Proposed& proposal = *std::get<host_at::Proposing>(at).proposed;
    if (!channel_) return fail(no_channel_yet());
    // The setup goes out with the binding in it: the new device saves only
    // the setup that carries the binding it sent, and every contributor
    // checks the binding before it takes part.
    ReconfigureSetup setup = std::move(proposal.setup);
    setup.enrollee_binding_signature = proposal.binding;
    // Encoded under the parent epoch the admission recorded, so both refer to the same starting
    // point.
    auto encoded = setup.digest_encoding(proposal.admission.parent_epoch);
    if (!encoded) return fail(Error::malformed("a setup too large to encode"));
    // Must be sealed before the channel moves into Admitted, which uses it next for the delivery.
    auto frame = channel_->seal(join_message(JoinFrameKind::Setup, *encoded));
    if (!frame) return fail(std::move(frame.error()));

    Admitted admitted{.channel = std::move(*channel_),
                      .newcomer = std::move(proposal.newcomer),
                      .setup = std::move(setup),
                      .admission = std::move(proposal.admission),
                      .nonce = nonce_,
                      .recipient = std::move(proposal.recipient),
                      .capsule_key = std::move(proposal.capsule_key)};
    channel_.reset();
    // Later calls to receive(), propose() or admitted() stop at this flag and report that there is
    // no setup channel.
    handed_over_ = true;
    return std::optional<Handover>(Handover{std::move(*frame), std::move(admitted)});
}

}  // namespace relvo_core::join
