/*
 * Builds, signs, seals and reads the messages that change a group head's members, and turns
 * attestations of the resulting child into its certificate. start drives the sending side:
 * start_body reads the child roster, statement_of derives the statement from the plan and the
 * head, setup_body encodes both and seal_change wraps the result. read_setup_body takes the same
 * bytes apart again. Attestations follow a second path, from attest through check_attestation to
 * assemble, with attestation_message giving both ends the same hash and message. Nothing is kept
 * between calls, and failures come back as results.
 */
#include "relvo_core/change/statement.hpp"

#include <algorithm>
#include <utility>

#include "change/refusals.hpp"
#include "crypto/sha256.hpp"
#include "pelu_types/cbor.hpp"
#include "relvo_core/setup/records.hpp"
#include "relvo_core/wire/wire.hpp"

namespace relvo_core::change {

using internal::agent_host_elsewhere;

namespace {

// Three 32-byte fields, the 33-byte added key, the kind byte, the 32-byte capsule digest and the
// 33-byte sealer: 96 + 33 + 1 + 32 + 33 = 195. A field added to the fixed part of payload() must
// be counted here too, since from_payload relies on it.
constexpr std::size_t kFixedSize = 195;

bool all_zero(crypto::ByteView bytes) {
    return std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

// The switch has no default, so a tag cast from an unlisted byte falls through to a cap of 0,
// which leaves no room for data.
std::size_t data_cap(ChangeTag tag) noexcept {
    switch (tag) {
        case ChangeTag::Setup:
        case ChangeTag::Capsule:
            return 131'072;
        case ChangeTag::Batch:
            return kMaxBatchSize;
        case ChangeTag::Approval:
        case ChangeTag::SealSignature:
        case ChangeTag::Attestation:
            return 200;
    }
    return 0;
}

// ---- the statement ----

crypto::Bytes ChangeStatement::payload() const {
    // The size is only a reservation: the fixed part, one count byte, 33 bytes for each key, and a
    // four-byte length before the name. The order of the writes is what matters. It is the signed
    // order, and from_payload has to read in the same one.
    wire::Writer w(kFixedSize + 1 + 33 * retired.size() + 4 + name.size());
    w.fixed(head).fixed(change_id).fixed(setup_digest).fixed(added);
    w.u8(static_cast<std::uint8_t>(kind)).fixed(capsule_digest).fixed(sealer);
    // Readers take at most nine; a longer list is written whole behind a
    // clamped count so that it is refused rather than cut.
    w.u8(static_cast<std::uint8_t>(std::min<std::size_t>(retired.size(), 255)));
    for (const auto& key : retired) w.fixed(key);
    w.bytes(crypto::view(name));
    return std::move(w).take();
}

// Takes a single encoding for each statement. message() encodes the fields again rather than
// keeping the received bytes, so anything accepted here that payload() would write differently
// would make a good signature fail.
Result<ChangeStatement> ChangeStatement::from_payload(crypto::ByteView payload) {
    wire::Reader r(payload);
    // This one check covers the seven fixed reads below, which dereference their results without
    // testing them.
    if (r.remaining() < kFixedSize) return fail(Error::malformed("truncated"));
    ChangeStatement s;
    s.head = *r.fixed<32>();
    s.change_id = *r.fixed<32>();
    s.setup_digest = *r.fixed<32>();
    s.added = *r.fixed<33>();
    const auto kind = *r.u8();
    s.capsule_digest = *r.fixed<32>();
    s.sealer = *r.fixed<33>();
    // Tested before the cast, so that the enum only ever holds 1 or 2.
    if (kind != 1 && kind != 2) return fail(Error::malformed("an unknown device kind"));
    s.kind = static_cast<DeviceKind>(kind);
    auto count = r.u8();
    if (!count) return fail(std::move(count.error()));
    // Refused before any key is read. A statement with 300 retired keys arrives with its count
    // clamped to 255 and stops here.
    if (*count > kMaxRetired) return fail(Error::malformed("a change retires too many devices"));
    for (std::size_t i = 0; i < *count; ++i) {
        auto key = r.fixed<33>();
        if (!key) return fail(std::move(key.error()));
        s.retired.push_back(*key);
    }
    auto name = r.bytes(kMaxNameSize);
    if (!name) return fail(std::move(name.error()));
    s.name.assign(name->begin(), name->end());
    if (auto end = r.finish(); !end) return fail(std::move(end.error()));
    // The comparison is strict, so a key listed twice is refused as well as a pair out of order.
    // An empty list or a single key passes.
    for (std::size_t i = 1; i < s.retired.size(); ++i) {
        if (!(s.retired[i - 1] < s.retired[i]))
            return fail(Error::malformed("a change's retired devices out of order"));
    }
    // Zeros stand for an absent capsule or sealer, since both fields have a fixed place in the
    // payload.
    const bool no_capsule = all_zero(s.capsule_digest);
    const bool no_sealer = all_zero(s.sealer);
    const bool approver = s.kind == DeviceKind::Approver;
    // An approver must have neither field and an agent host must have both. An agent host with a
    // digest but a zero sealer gives no_capsule false and no_sealer true, and is refused; so is an
    // approver with both fields set.
    if (no_capsule != no_sealer || no_capsule != approver)
        return fail(Error::malformed("a change's capsule and sealer"));
    return s;
}

// sign and verify both go through here, so the label and the encoding can't differ between them.
crypto::Bytes ChangeStatement::message() const {
    return member::typed_message(kStatementLabel, payload());
}

Result<crypto::Bytes> ChangeStatement::sign(const member::Identity& identity) const {
    return identity.sign(message());
}

Result<void> ChangeStatement::verify(const member::KeyBytes& key,
                                     crypto::ByteView signature) const {
    return member::verify_signature(key, message(), signature);
}

crypto::ByteArray<32> capsule_digest(const ve_capsule::capsule::PublicKey& key) {
    return crypto::sha256(key.to_canonical_bytes());
}

// Whoever is in the head but not in preserved is retired; the caller decides who is preserved. A
// capsule key in the plan, an agent host as newcomer and a sealer must come together or not at
// all, which is the rule from_payload checks on the other side.
Result<ChangeStatement> statement_of(const join::Admitted& plan, const head::PublicHead& head,
                                     std::span<const member::KeyBytes> preserved,
                                     const std::optional<member::KeyBytes>& sealer) {
    const bool agent_host = plan.newcomer.kind == names::DeviceKind::AgentHost;
    ChangeStatement s;
    // Without a capsule key the digest and sealer keep the values a new ChangeStatement gives
    // them.
    if (!plan.capsule_key) {
        if (agent_host || sealer) return fail(agent_host_elsewhere());
    } else {
        if (!agent_host || !sealer) return fail(agent_host_elsewhere());
        s.capsule_digest = capsule_digest(*plan.capsule_key);
        s.sealer = *sealer;
    }
    for (const auto& m : head.members()) {
        if (std::ranges::find(preserved, m) == preserved.end()) s.retired.push_back(m);
    }
    // from_payload refuses retired keys that aren't in ascending order, and the head's members may
    // come in another order.
    std::ranges::sort(s.retired);
    // The digest leaves out the setup's binding and takes in the head's epoch. Anyone comparing
    // against it must do both the same way.
    auto digest = plan.setup.without_binding().digest(head.state().group_epoch());
    if (!digest) return fail(Error::malformed("a setup that doesn't encode"));
    s.head = head.state_id();
    s.change_id = plan.nonce;
    s.setup_digest = *digest;
    s.added = plan.newcomer.device_key;
    s.kind = agent_host ? DeviceKind::AgentHost : DeviceKind::Approver;
    s.name = plan.newcomer.name;
    return s;
}

// ---- the setup message ----

Result<crypto::Bytes> setup_body(const ReconfigureSetup& setup, std::uint64_t epoch,
                                 const ChangeStatement& statement,
                                 const std::optional<signed_::SignedItem>& recipient) {
    auto encoded = setup.digest_encoding(epoch);
    if (!encoded) return fail(Error::malformed("a setup too large to encode"));
    wire::Writer w;
    // Tag and step lead the body, as in every body seal_change builds, so read_setup_body can take
    // either.
    w.u8(static_cast<std::uint8_t>(ChangeTag::Setup)).u8(0);
    w.bytes(*encoded).bytes(statement.payload());
    if (recipient) {
        w.u8(1).bytes(recipient->to_bytes());
    } else {
        w.u8(0);
    }
    return std::move(w).take();
}

// Reads what setup_body writes, in the same order: setup, statement, flag, and the recipient item
// only when the flag is 1. The epoch must be the one the setup was encoded with, as it isn't in a
// field of its own here.
Result<SetupBody> read_setup_body(crypto::ByteView body, std::uint64_t epoch) {
    // The size is tested first, so the two byte reads and the subspan below stay within the body.
    if (body.size() < 2 || body[0] != static_cast<std::uint8_t>(ChangeTag::Setup) || body[1] != 0)
        return fail(Error::state("a change that doesn't start with its setup"));
    wire::Reader r(body.subspan(2));
    auto setup_bytes = r.bytes(kMaxSetupField);
    if (!setup_bytes) return fail(std::move(setup_bytes.error()));
    auto setup = setup::from_bytes(*setup_bytes, epoch);
    if (!setup) return fail(std::move(setup.error()));
    auto payload = r.bytes(kMaxSetupField);
    if (!payload) return fail(std::move(payload.error()));
    auto statement = ChangeStatement::from_payload(*payload);
    if (!statement) return fail(std::move(statement.error()));
    auto flag = r.u8();
    if (!flag) return fail(std::move(flag.error()));
    std::optional<signed_::SignedItem> recipient;
    if (*flag == 1) {
        auto item_bytes = r.bytes(kMaxSetupField);
        if (!item_bytes) return fail(std::move(item_bytes.error()));
        auto item = signed_::SignedItem::from_bytes(*item_bytes, kMaxSetupField);
        if (!item) return fail(std::move(item.error()));
        recipient = std::move(*item);
    } else if (*flag != 0) {
        return fail(Error::malformed("a flag"));
    }
    if (auto end = r.finish(); !end) return fail(std::move(end.error()));
    return SetupBody{std::move(*setup), std::move(*statement), std::move(recipient)};
}

// The readers are the keys the frame is sealed for. The recipient is only copied into the result
// and has no part in the sealing; start passes an empty key there while naming several readers.
Result<Out> seal_change(const Id& head, const Id& change_id, ChangeTag tag, std::uint8_t step,
                        crypto::ByteView data, std::span<const member::KeyBytes> readers,
                        const member::KeyBytes& recipient, const member::Identity& identity,
                        crypto::RandomSource& rng) {
    const auto context = protocol::make_context(protocol::MessageKind::Change, head, change_id);
    crypto::Bytes body;
    body.reserve(2 + data.size());
    body.push_back(static_cast<std::uint8_t>(tag));
    body.push_back(step);
    body.insert(body.end(), data.begin(), data.end());
    auto frame = protocol::seal_within(context, readers, body, identity, kChangeFrameCap, rng);
    if (!frame) return fail(std::move(frame.error()));
    return Out{.frame = std::move(*frame),
               .head = head,
               .release = std::nullopt,
               .kind = protocol::MessageKind::Change,
               .context = context,
               .tag = static_cast<std::uint8_t>(tag),
               .step = step,
               .recipient = recipient};
}

Result<std::vector<ChildParticipant>> child_roster(const ReconfigureSetup& setup) {
    auto roster = pelu_types::cbor::cbor_from_slice_with_max<std::vector<ChildParticipant>>(
        setup.child_roster, "a child roster", kMaxRosterSize);
    if (!roster) return fail(Error::malformed("a child roster"));
    return std::move(*roster);
}

Result<crypto::Bytes> start_body(const join::Admitted& plan, const head::PublicHead& head,
                                 const std::optional<member::KeyBytes>& sealer) {
    auto roster = child_roster(plan.setup);
    if (!roster) return fail(std::move(roster.error()));
    std::vector<member::KeyBytes> preserved;
    for (const auto& p : *roster) {
        // A head member listed in the roster under another membership kind isn't collected, so
        // statement_of counts it as retired.
        if (p.membership_kind() == pelu_types::types::certified_state::MembershipKind::Preserved)
            preserved.push_back(p.auth_key());
    }
    auto statement = statement_of(plan, head, preserved, sealer);
    if (!statement) return fail(std::move(statement.error()));
    return setup_body(plan.setup, head.state().group_epoch(), *statement, plan.recipient);
}

// Gives two messages: an empty start frame for the other members of the current head, and the
// setup for the other contributors. The two audiences come from different lists and needn't match.
Result<std::vector<Out>> start(const join::Admitted& plan, const head::PublicHead& head,
                               const std::optional<member::KeyBytes>& sealer,
                               const member::Identity& identity, crypto::RandomSource& rng) {
    // Built before anything is sealed, so a plan that is refused costs no frame.
    auto body = start_body(plan, head, sealer);
    if (!body) return fail(std::move(body.error()));

    const auto own = identity.public_key();
    std::vector<member::KeyBytes> members;
    for (const auto& m : head.members())
        if (m != own) members.push_back(m);
    const auto start_context =
        protocol::make_context(protocol::MessageKind::ChangeStart, head.state_id(), plan.nonce);
    auto start_frame =
        protocol::seal_within(start_context, members, {}, identity, kStartFrameCap, rng);
    if (!start_frame) return fail(std::move(start_frame.error()));

    std::vector<member::KeyBytes> others;
    for (const auto& c : plan.setup.contributors)
        if (c != own) others.push_back(c);
    // seal_change puts the tag and step in front itself. Passing the body whole would send those
    // two bytes twice, and read_setup_body would then take the second pair for the start of a
    // length.
    auto setup_message =
        seal_change(head.state_id(), plan.nonce, ChangeTag::Setup, 0,
                    crypto::ByteView(*body).subspan(2), others, member::KeyBytes{}, identity, rng);
    if (!setup_message) return fail(std::move(setup_message.error()));

    std::vector<Out> out;
    // The start frame goes first in the list, ahead of the setup.
    out.push_back(Out{.frame = std::move(*start_frame),
                      .head = head.state_id(),
                      .release = std::nullopt,
                      .kind = protocol::MessageKind::ChangeStart,
                      .context = start_context,
                      .tag = 0,
                      .step = 0,
                      .recipient = {}});
    out.push_back(std::move(*setup_message));
    return out;
}

// ---- attestations ----

Result<Attestation> read_attestation(crypto::ByteView bytes) {
    wire::Reader r(bytes);
    auto hash = r.fixed<32>();
    if (!hash) return fail(std::move(hash.error()));
    auto signature = r.bytes(kMaxSignatureSize);
    if (!signature) return fail(std::move(signature.error()));
    if (auto end = r.finish(); !end) return fail(std::move(end.error()));
    return Attestation{*hash, std::move(*signature)};
}

// Makes a certificate with no attestations just to obtain the statement hash and the message to
// sign.
Result<std::pair<crypto::ByteArray<32>, crypto::Bytes>> attestation_message(
    const ChildPublicState& child) {
    auto certificate = SuccessorCertificate::create(child, {});
    if (!certificate) return fail(Error::state("the child doesn't make a certificate"));
    auto hash = certificate->statement_hash();
    auto message = certificate->attestation_signing_message();
    if (!hash || !message) return fail(Error::state("the child doesn't hash"));
    return std::pair{*hash, std::move(*message)};
}

Result<crypto::Bytes> attest(const ChildPublicState& child, const member::Identity& identity) {
    auto message = attestation_message(child);
    if (!message) return fail(std::move(message.error()));
    auto signature = identity.sign(message->second);
    if (!signature) return fail(std::move(signature.error()));
    wire::Writer w;
    // The hash goes along with the signature so that a reader can tell an attestation of another
    // child from a bad signature.
    w.fixed(message->first).bytes(*signature);
    return std::move(w).take();
}

// The hash and the message must come from the same attestation_message call: the hash is compared
// with the attestation's, but the signature is checked over the message alone.
Result<ThresholdAttestation> check_attestation(const crypto::ByteArray<32>& statement_hash,
                                               crypto::ByteView message,
                                               const member::KeyBytes& attester,
                                               crypto::ByteView attestation) {
    auto read = read_attestation(attestation);
    if (!read) return fail(std::move(read.error()));
    if (read->statement_hash != statement_hash)
        return fail(Error::state("an attestation of another head"));
    if (auto ok = member::verify_signature(attester, message, read->signature); !ok)
        return fail(std::move(ok.error()));
    return ThresholdAttestation{.attester_id = attester, .signature = std::move(read->signature)};
}

Result<SuccessorCertificate> assemble(
    const ChildPublicState& child, const std::map<member::KeyBytes, crypto::Bytes>& attestations) {
    auto message = attestation_message(child);
    if (!message) return fail(std::move(message.error()));
    std::vector<ThresholdAttestation> checked;
    // One attestation that fails its check fails the whole certificate; it isn't skipped. The map
    // gives each attester at most one entry and hands them over in key order.
    for (const auto& [attester, bytes] : attestations) {
        auto one = check_attestation(message->first, message->second, attester, bytes);
        if (!one) return fail(std::move(one.error()));
        checked.push_back(std::move(*one));
    }
    auto certificate = SuccessorCertificate::create(child, std::move(checked));
    if (!certificate) return fail(Error::state("the attestations don't make a certificate"));
    return std::move(*certificate);
}

}  // namespace relvo_core::change
