/*
 * Takes two devices from their first channel keys to the start of founding, as one chain of states
 * for the joiner and one for the host. After the bare keys, the frames are sealed: the joiner's
 * intro, the host's intro with the proposed group, then commitments, reveals and consents in turn.
 * A step uses up its state and returns the next, with a frame wherever one is due, so the types
 * fix the order of calls. Both sides offer an emoji code before consent, and both end in
 * Founding::start.
 */
#include "relvo_core/pairing/handshake.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "relvo_core/recovery/recovery.hpp"
#include "ve_capsule/sealing/capsule.hpp"

namespace relvo_core::pairing {

namespace {

using pelu_admission::AdmissionError;
using pelu_admission::transcript::FoundingSetupMember;
using pelu_admission::transcript::FoundingSetupTranscript;
using pelu_admission::transcript::PackageConstructionId;

// The founding exchange's failures' texts, by failure: the pairing passes
// each on as it is.
constexpr StaticText kAdmissionTexts[] = {
#define RELVO_ADMISSION_TEXT(name, text) StaticText(text),
    PELU_ADMISSION_FAULTS(RELVO_ADMISSION_TEXT)
#undef RELVO_ADMISSION_TEXT
};
// The texts are looked up by the failure's value in admission_error, so a table of another length
// could be read past its end. The count is settled at compile time.
static_assert(std::size(kAdmissionTexts) == pelu_admission::kAdmissionFaultCount);

// A pairing forms exactly one shape of group: two devices, both needed.
constexpr std::uint16_t kThreshold = 2;
constexpr std::uint32_t kProposalNumber = 1;

// Turns a result of the admission library into one of ours, with the failure mapped by
// admission_error, so that the steps below can pass on channel, parsing and exchange failures in
// the same way.
template <class T>
Result<T> admitted(pelu_admission::Result<T> r) {
    if (!r) return fail(admission_error(r.error()));
    return std::move(*r);
}

// The exchange message of a frame; the plaintext wipes itself once parsed.
Result<exchange::AdmissionMessage> open_message(channel::Channel& channel, crypto::ByteView frame) {
    auto plaintext = channel.open(frame);
    if (!plaintext) return fail(std::move(plaintext.error()));
    return admitted(exchange::AdmissionMessage::from_bytes(plaintext->view()));
}

device::codes::EmojiCode emoji_of(const exchange::SasIndices& indices) {
    // The indices are six bits each: always inside the table.
    return *device::codes::emoji(indices);
}

Result<channel::ChannelKey> received_key(crypto::ByteView frame) {
    return channel::channel_key(frame);
}

}  // namespace

// The steps build one another's states.
struct Steps {
    template <class State, class... Args>
    static State make(Args&&... args) {
        return State(std::forward<Args>(args)...);
    }
};

std::span<const StaticText> admission_texts() noexcept { return kAdmissionTexts; }

Error admission_error(const AdmissionError& error) {
    // By which failure it is, as the library raised it; a text alone, however
    // it reads, says nothing more than "malformed".
    if (const auto fault = error.fault())
        return Error::pairing(kAdmissionTexts[static_cast<std::size_t>(*fault)]);
    return Error::pairing("a pairing message is malformed");
}

// The order is role, member key, capsule key if there is one, then descriptor. Nothing marks
// whether the capsule key is present: read_intro expects its 33 bytes from the role alone, so the
// two functions must change together.
crypto::Bytes introduce(const Intro& intro) {
    wire::Writer w;
    w.u8(static_cast<std::uint8_t>(intro.role()));
    w.fixed(intro.member_key());
    if (intro.capsule_key()) w.fixed(*intro.capsule_key());
    w.bytes(intro.descriptor());
    return std::move(w).take();
}

// Reads the other device's intro and checks it against our own. Bytes after the intro are left in
// the reader, which is why both callers call finish on it afterwards.
Result<Intro> read_intro(wire::Reader& reader, const Intro& own) {
    auto role = reader.u8();
    if (!role) return fail(std::move(role.error()));
    if (*role != static_cast<std::uint8_t>(Role::AgentHost) &&
        *role != static_cast<std::uint8_t>(Role::Approver))
        return fail(Error::pairing("unknown role"));
    // An agent host pairs only with an approver.
    if (*role == static_cast<std::uint8_t>(own.role()))
        return fail(Error::pairing("both devices took the same role"));
    auto key_bytes = reader.fixed<member::kKeySize>();
    if (!key_bytes) return fail(std::move(key_bytes.error()));
    auto key = member::MemberKey::from_bytes(*key_bytes);
    if (!key) return fail(std::move(key.error()));
    std::optional<crypto::ByteArray<33>> capsule;
    if (*role == static_cast<std::uint8_t>(Role::AgentHost)) {
        auto capsule_bytes = reader.fixed<33>();
        if (!capsule_bytes) return fail(std::move(capsule_bytes.error()));
        // The parsed point serves only as a check that the bytes are a canonical key; the intro
        // keeps the bytes themselves.
        auto point = ve_capsule::capsule::PublicKey::from_canonical_bytes(*capsule_bytes);
        if (!point) return fail(Error::capsule(std::move(point.error())));
        capsule = *capsule_bytes;
    }
    auto descriptor = reader.bytes(recovery::kMaxDescriptorSize);
    if (!descriptor) return fail(std::move(descriptor.error()));
    // Two members with one key would let a single device fill both places in a group that needs
    // two.
    if (key->bytes() == own.member_key())
        return fail(Error::pairing("the other device sent back our own key"));
    if (!recovery::inspect(key->bytes(), *descriptor))
        return fail(Error::pairing("a recovery descriptor is invalid"));
    // The capsule key was read exactly when the role is AgentHost, so its presence also tells
    // which kind of intro to build.
    return capsule ? Intro::agent_host(key->bytes(), *capsule, std::move(*descriptor))
                   : Intro::approver(key->bytes(), std::move(*descriptor));
}

// Reads what HostHello::propose writes: the host's intro and the exchange context, each behind a
// four-byte length that is checked against kMaxProposalPart before its bytes are taken. An intro
// of 120 bytes and a context of 300 make 4 + 120 + 4 + 300 = 428 bytes, and one byte more is
// refused by finish.
Result<Proposal> read_proposal(crypto::ByteView plaintext, const Intro& own) {
    wire::Reader r(plaintext);
    auto intro_length = r.u32();
    if (!intro_length) return fail(std::move(intro_length.error()));
    if (*intro_length > kMaxProposalPart) return fail(Error::malformed("field too long"));
    auto intro_part = r.take(*intro_length);
    if (!intro_part) return fail(std::move(intro_part.error()));
    auto context_length = r.u32();
    if (!context_length) return fail(std::move(context_length.error()));
    if (*context_length > kMaxProposalPart) return fail(Error::malformed("field too long"));
    auto context_part = r.take(*context_length);
    if (!context_part) return fail(std::move(context_part.error()));
    if (auto end = r.finish(); !end) return fail(std::move(end.error()));

    auto context = admitted(exchange::AdmissionMessage::from_bytes(*context_part));
    if (!context) return fail(std::move(context.error()));
    // The intro gets a reader of its own, so it can't run on into the context, and bytes left over
    // inside its part are caught.
    wire::Reader intro_reader(*intro_part);
    auto host = read_intro(intro_reader, own);
    if (!host) return fail(std::move(host.error()));
    if (auto end = intro_reader.finish(); !end) return fail(std::move(end.error()));
    return Proposal{std::move(*host), std::move(*context)};
}

Result<crypto::Bytes> send_admission(channel::Channel& channel,
                                     const exchange::AdmissionMessage& message) {
    // A message that can't be written as bytes fails here, before the channel has sealed anything.
    auto bytes = admitted(message.to_bytes());
    if (!bytes) return fail(std::move(bytes.error()));
    return channel.seal(*bytes);
}

// ---- joiner ----

Next<Joiner> Joiner::create(crypto::RandomSource& rng) {
    auto key = pelu_channel::ecdh::EphemeralKeyPair::generate(rng);
    const auto public_key = key.public_key_bytes();
    // The first frame is the bare public key, because no channel exists yet to seal it with.
    return {Joiner(std::move(key)), crypto::Bytes(public_key.begin(), public_key.end())};
}

Result<Next<JoinerHello>> Joiner::hello(crypto::ByteView frame, Intro own) && {
    auto host_key = received_key(frame);
    if (!host_key) return fail(std::move(host_key.error()));
    // Taken before key_ moves into the channel; commit needs it later as this device's channel
    // key.
    const auto own_key = key_.public_key_bytes();
    auto channel = channel::Channel::create(std::move(key_), *host_key, channel::Role::Joining);
    if (!channel) return fail(std::move(channel.error()));
    auto sealed = channel->seal(introduce(own));
    if (!sealed) return fail(std::move(sealed.error()));
    return Next<JoinerHello>{
        Steps::make<JoinerHello>(Side{std::move(*channel), std::move(own), own_key}, *host_key),
        std::move(*sealed)};
}

Result<Next<JoinerCommitted>> JoinerHello::commit(crypto::ByteView frame,
                                                  crypto::RandomSource& rng) && {
    auto plaintext = side_.channel.open(frame);
    if (!plaintext) return fail(std::move(plaintext.error()));
    auto proposal = read_proposal(plaintext->view(), side_.own);
    // Cleared before the result is looked at, so that the plaintext is gone early whether or not
    // the proposal could be read.
    plaintext->clear();
    if (!proposal) return fail(std::move(proposal.error()));

    exchange::Participant participant;
    participant.own_auth_key = side_.own.member_key();
    participant.own_channel_key = side_.own_channel_key;
    participant.own_recovery_descriptor = side_.own.descriptor();
    // The host's member key comes from the intro it sent under encryption, and its channel key is
    // the one this channel was made with. Neither is taken from the proposed context.
    participant.host_auth_key = proposal->host.member_key();
    participant.host_channel_key = host_channel_;
    participant.expected_construction = PackageConstructionId::VeCapsuleSecp256k1V1;
    // Two devices, both needed to approve, both signing: this device rank 0.
    participant.accepted_shape = exchange::AcceptedShape{kThreshold, 0, {0, 0}, {}};
    participant.inspect_descriptor = [](const member::KeyBytes& key, crypto::ByteView descriptor) {
        return recovery::inspect(key, descriptor);
    };
    auto step = admitted(std::move(participant).receive_context(proposal->context, rng));
    if (!step) return fail(std::move(step.error()));
    // Sealing must come before side_ is moved into the next state, because the channel lives in
    // side_. The later steps on both sides keep the same order.
    auto sealed = send_admission(side_.channel, step->message);
    if (!sealed) return fail(std::move(sealed.error()));
    return Next<JoinerCommitted>{
        Steps::make<JoinerCommitted>(std::move(side_), std::move(proposal->host),
                                     std::move(step->state)),
        std::move(*sealed)};
}

Result<Next<JoinerRevealed>> JoinerCommitted::reveal(crypto::ByteView frame) && {
    auto message = open_message(side_.channel, frame);
    if (!message) return fail(std::move(message.error()));
    // The exchange is called as an expiring value and is used up here even if it fails, so this
    // state must not be used again after an error.
    auto step = admitted(std::move(exchange_).receive_commit_set(*message));
    if (!step) return fail(std::move(step.error()));
    auto sealed = send_admission(side_.channel, step->message);
    if (!sealed) return fail(std::move(sealed.error()));
    return Next<JoinerRevealed>{
        Steps::make<JoinerRevealed>(std::move(side_), std::move(host_), std::move(step->state)),
        std::move(*sealed)};
}

// No frame goes out from this step. The joiner's next message is the consent that approve sends.
Result<JoinerFreeze> JoinerRevealed::freeze(crypto::ByteView frame) && {
    auto message = open_message(side_.channel, frame);
    if (!message) return fail(std::move(message.error()));
    auto frozen = admitted(std::move(exchange_).receive_reveal_set(*message));
    if (!frozen) return fail(std::move(frozen.error()));
    const auto& t = frozen->transcript();
    // Looks at the final transcript itself, whatever shape was accepted earlier: two members with
    // threshold 2 pass, while three members with threshold 2 are refused.
    if (t.members().size() != 2 || t.threshold() != kThreshold)
        return fail(Error::pairing("the proposed group isn't two devices, two to approve"));
    return Steps::make<JoinerFreeze>(std::move(side_), std::move(host_), std::move(*frozen));
}

// Comes from this device's own exchange state, to be compared with the code of HostFreeze on the
// other device before either side consents.
device::codes::EmojiCode JoinerFreeze::emoji() const { return emoji_of(exchange_.sas_indices()); }

// The signature over these bytes goes to approve. They must be fetched first, since approve uses
// up the exchange.
Result<crypto::Bytes> JoinerFreeze::consent_signing_message() const {
    return admitted(exchange_.consent_signing_message());
}

Result<Next<JoinerApproved>> JoinerFreeze::approve(crypto::Bytes signature) && {
    auto step = admitted(std::move(exchange_).approve(std::move(signature)));
    if (!step) return fail(std::move(step.error()));
    auto sealed = send_admission(side_.channel, step->message);
    if (!sealed) return fail(std::move(sealed.error()));
    return Next<JoinerApproved>{
        Steps::make<JoinerApproved>(std::move(side_), std::move(host_), std::move(step->state)),
        std::move(*sealed)};
}

Result<Admitted> JoinerApproved::admit(crypto::ByteView frame, crypto::RandomSource& rng) && {
    auto message = open_message(side_.channel, frame);
    if (!message) return fail(std::move(message.error()));
    auto committed = admitted(std::move(exchange_).receive_commit(*message));
    if (!committed) return fail(std::move(committed.error()));
    // Founding starts from the transcript that came with the host's commit. The joiner has no
    // commit frame to send, hence the nullopt; on the host's side HostConfirmed::admit passes one.
    return Founding::start(std::move(side_), std::move(host_), committed->transcript, std::nullopt,
                           rng);
}

// ---- host ----

Result<Next<HostHello>> Host::hello(pelu_channel::ecdh::EphemeralKeyPair own_key,
                                    crypto::ByteView frame, Intro own) {
    auto joiner_key = received_key(frame);
    if (!joiner_key) return fail(std::move(joiner_key.error()));
    // Read before the key pair moves into the channel. It goes both into the side, for the
    // transcript in propose, and out as the reply.
    const auto public_key = own_key.public_key_bytes();
    auto channel = channel::Channel::create(std::move(own_key), *joiner_key, channel::Role::Host);
    if (!channel) return fail(std::move(channel.error()));
    // Written out before own is moved into the side just below; propose later sends these same
    // bytes.
    auto own_bytes = introduce(own);
    // The reply is the host's key in the clear: the joiner can't open a sealed frame until it has
    // this key.
    return Next<HostHello>{
        HostHello(Side{std::move(*channel), std::move(own), public_key}, *joiner_key,
                  std::move(own_bytes)),
        crypto::Bytes(public_key.begin(), public_key.end())};
}

Result<Next<HostCommitted>> HostHello::propose(crypto::ByteView frame,
                                               crypto::RandomSource& rng) && {
    auto plaintext = side_.channel.open(frame);
    if (!plaintext) return fail(std::move(plaintext.error()));
    wire::Reader reader(plaintext->view());
    auto joiner = read_intro(reader, side_.own);
    if (!joiner) return fail(std::move(joiner.error()));
    if (auto end = reader.finish(); !end) return fail(std::move(end.error()));

    auto own = admitted(FoundingSetupMember::create(side_.own.member_key(), side_.own.descriptor(),
                                                    side_.own_channel_key, 0, false));
    if (!own) return fail(std::move(own.error()));
    // The joiner's member key and descriptor come from its intro, but its channel key is the one
    // received in hello, with which this channel was made.
    auto other = admitted(FoundingSetupMember::create(joiner->member_key(), joiner->descriptor(),
                                                      joiner_channel_, 0, false));
    if (!other) return fail(std::move(other.error()));
    // The ceremony id stays zero until both nonces are revealed.
    auto transcript = admitted(FoundingSetupTranscript::create(
        {}, kProposalNumber, side_.own.member_key(), kThreshold,
        PackageConstructionId::VeCapsuleSecp256k1V1, {std::move(*own), std::move(*other)}));
    if (!transcript) return fail(std::move(transcript.error()));
    auto step = admitted(exchange::propose(
        *transcript, side_.own.member_key(),
        [](const member::KeyBytes& key, crypto::ByteView descriptor) {
            return recovery::inspect(key, descriptor);
        },
        rng));
    if (!step) return fail(std::move(step.error()));

    auto context = admitted(step->message.to_bytes());
    if (!context) return fail(std::move(context.error()));
    wire::Writer w;
    // The order must match read_proposal: intro first, then context, each with its length in
    // front.
    w.bytes(own_bytes_).bytes(*context);
    auto sealed = side_.channel.seal(w.view());
    if (!sealed) return fail(std::move(sealed.error()));
    return Next<HostCommitted>{
        Steps::make<HostCommitted>(std::move(side_), std::move(*joiner), std::move(step->state)),
        std::move(*sealed)};
}

Result<Next<HostRevealed>> HostCommitted::commit_set(crypto::ByteView frame) && {
    auto message = open_message(side_.channel, frame);
    if (!message) return fail(std::move(message.error()));
    // The message is handed over under the member key from the joiner's intro, which tells the
    // exchange whose message it is.
    auto next = admitted(std::move(exchange_).receive(joiner_.member_key(), *message));
    if (!next) return fail(std::move(next.error()));
    // The next stage is reached only when the commitments are complete. There is one joiner, so
    // its single message must complete them; any other outcome ends the pairing instead of waiting
    // for more.
    auto* step = std::get_if<exchange::Step<exchange::HostRevealing>>(&*next);
    if (step == nullptr) return fail(Error::pairing("a commitment is missing"));
    auto sealed = send_admission(side_.channel, step->message);
    if (!sealed) return fail(std::move(sealed.error()));
    return Next<HostRevealed>{
        Steps::make<HostRevealed>(std::move(side_), std::move(joiner_), std::move(step->state)),
        std::move(*sealed)};
}

Result<Next<HostFreeze>> HostRevealed::freeze(crypto::ByteView frame) && {
    auto message = open_message(side_.channel, frame);
    if (!message) return fail(std::move(message.error()));
    auto next = admitted(std::move(exchange_).receive(joiner_.member_key(), *message));
    if (!next) return fail(std::move(next.error()));
    // As with the commitments, the joiner's one reveal must bring the exchange to its frozen
    // stage.
    auto* step = std::get_if<exchange::Step<exchange::HostFrozen>>(&*next);
    if (step == nullptr) return fail(Error::pairing("a reveal is missing"));
    auto sealed = send_admission(side_.channel, step->message);
    if (!sealed) return fail(std::move(sealed.error()));
    return Next<HostFreeze>{
        Steps::make<HostFreeze>(std::move(side_), std::move(joiner_), std::move(step->state)),
        std::move(*sealed)};
}

device::codes::EmojiCode HostFreeze::emoji() const { return emoji_of(exchange_.sas_indices()); }

Result<crypto::Bytes> HostFreeze::consent_signing_message() const {
    return admitted(exchange_.consent_signing_message());
}

// Adds the host's own consent and sends nothing, because the joiner's consent is still due. The
// exchange must therefore still be HostFrozen afterwards; any other outcome would mean a group
// admitted without the other device, and is refused.
Result<HostConfirmed> HostFreeze::confirm(crypto::Bytes signature) && {
    auto next = admitted(std::move(exchange_).confirm(std::move(signature)));
    if (!next) return fail(std::move(next.error()));
    auto* frozen = std::get_if<exchange::HostFrozen>(&*next);
    if (frozen == nullptr) return fail(Error::pairing("admitted without the other device"));
    return Steps::make<HostConfirmed>(std::move(side_), std::move(joiner_), std::move(*frozen));
}

Result<Admitted> HostConfirmed::admit(crypto::ByteView frame, crypto::RandomSource& rng) && {
    auto message = open_message(side_.channel, frame);
    if (!message) return fail(std::move(message.error()));
    auto next = admitted(std::move(exchange_).receive(joiner_.member_key(), *message));
    if (!next) return fail(std::move(next.error()));
    auto* done = std::get_if<exchange::Admitted>(&*next);
    if (done == nullptr) return fail(Error::pairing("a consent is missing"));
    // Sealed before Founding::start seals anything on the same channel. The frame travels in
    // Admitted and has to reach the joiner ahead of the founding frames, as JoinerApproved::admit
    // opens it first.
    auto sealed = send_admission(side_.channel, done->setup_commit());
    if (!sealed) return fail(std::move(sealed.error()));
    return Founding::start(std::move(side_), std::move(joiner_), done->transcript(),
                           std::move(*sealed), rng);
}

}  // namespace relvo_core::pairing
