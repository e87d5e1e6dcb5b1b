/*
 * Runs the founding exchange between a host and its participants and encodes the messages they
 * send. The host starts with propose, gathers commitments and then reveals, and freezes a
 * transcript whose ceremony id comes from the nonces; a participant mirrors this from
 * receive_context to receive_commit. The state-changing methods are called on an rvalue and hand
 * back the state to go on with, so the types enforce the order of steps. Commitments are fixed
 * before nonces are revealed, which keeps a founder from choosing its nonce after seeing the
 * others. Both sides then sign the same final transcript bytes.
 */
#include "pelu_admission/exchange.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "pelu_ssh_auth/ecies.hpp"
#include "wire.hpp"

namespace pelu_admission::exchange {

namespace {

std::unexpected<AdmissionError> mismatch(AdmissionFault fault) {
    return fail(AdmissionError::mismatch(fault));
}

// Shared by HostFrozen and ParticipantFrozen, so equal transcript bytes give equal indices on both
// sides.
SasIndices sas_of(crypto::ByteView transcript_bytes) {
    return pelu_ssh_auth::ecies::emoji_fingerprint_indices_from_bytes(
        crypto::sha256(transcript_bytes));
}

// The consent the host or a participant gives itself: the same checks and
// texts as a received one.
Result<consent::FoundingSetupSignature> own_consent(const Key33& own_auth_key,
                                                    crypto::Bytes signature_der,
                                                    crypto::ByteView transcript_bytes) {
    auto signature =
        consent::FoundingSetupSignature::create(own_auth_key, std::move(signature_der));
    if (!signature) return fail(signature.error());
    // Verified at once, so a signature made with the wrong key or over other bytes fails on this
    // device before it is stored or sent.
    if (auto ok = signature->verify(transcript_bytes); !ok) return fail(ok.error());
    return signature;
}

// ---- wire ----

// Reads `count` (sender, 32 bytes) entries, senders strictly ascending.
template <class Entry, Bytes32 Entry::*Value>
Result<std::vector<Entry>> read_set(crypto::ByteReader& r) {
    auto count = detail::read_u32(r);
    if (!count) return fail(count.error());
    // The count comes from the sender, so it is capped before reserve; otherwise a few bytes could
    // demand a huge allocation.
    if (*count > kMaxSetEntries) return fail(AdmissionError::too_long());
    std::vector<Entry> out;
    out.reserve(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto sender = detail::read_array<33>(r);
        if (!sender) return fail(sender.error());
        auto value = detail::read_array<32>(r);
        if (!value) return fail(value.error());
        // Strictly less refuses repeats as well as disorder: senders A, C, B fail at B, and A, A
        // fails at the second A. A given set therefore has a single valid encoding.
        if (!out.empty() && !(out.back().sender < *sender))
            return fail(AdmissionError::not_canonical());
        Entry e{};
        e.sender = *sender;
        // Value is a pointer to member, so one reader fills Commitment::commitment for one set
        // type and Reveal::nonce for the other.
        e.*Value = *value;
        out.push_back(e);
    }
    return out;
}

// Writes the entries as they stand, without sorting or checking them. The caller must supply
// ascending, distinct senders, as sorted_set does, or read_set refuses the result.
template <class Entry, Bytes32 Entry::*Value>
Result<void> write_set(crypto::Bytes& out, const std::vector<Entry>& entries) {
    if (auto ok = transcript::append_length_prefixed_count(out, entries.size()); !ok)
        return fail(ok.error());
    for (const auto& e : entries) {
        crypto::append(out, e.sender);
        crypto::append(out, e.*Value);
    }
    return {};
}

// The entries of a sender-keyed map in ascending sender order, the order of
// every set on the wire.
template <class Entry, Bytes32 Entry::*Value, class Map>
std::vector<Entry> sorted_set(const Map& map) {
    std::vector<Entry> out;
    out.reserve(map.size());
    for (const auto& [sender, value] : map) {
        Entry e{};
        e.sender = sender;
        // Commitments are stored as plain Bytes32, while nonces sit in a wrapper whose bytes are
        // reached through array(). Calling this for nonces copies them into an ordinary entry, so
        // it belongs after the point where they may be public.
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, Bytes32>) {
            e.*Value = value;
        } else {
            e.*Value = value.array();
        }
        out.push_back(e);
    }
    return out;
}

// A setup commit's auth key: a length that isn't 33 is a malformed key,
// whatever its size (the transcript's own reader calls a longer one TooLong).
// The length decides before any key byte is read.
Result<Key33> read_commit_key(crypto::ByteReader& r) {
    auto length = detail::read_u32(r);
    if (!length) return fail(length.error());
    if (*length != 33)
        return fail(AdmissionError::malformed(AdmissionFault::FoundingP256KeyLengthIsInvalid));
    return detail::read_array<33>(r);
}

// Decodes what follows the tag, in the field order to_bytes writes. Except for tag 7, leftover
// bytes are left for from_bytes to refuse.
Result<AdmissionMessage> read_body(std::uint8_t tag, crypto::ByteReader& r) {
    switch (tag) {
        case 1: {
            auto bytes = detail::read_lp(r, transcript::kMaxTranscriptBytes);
            if (!bytes) return fail(bytes.error());
            return Context{crypto::Bytes(bytes->begin(), bytes->end())};
        }
        // Commitment and Reveal have the same layout, a 33-byte sender and a 32-byte value, so the
        // tag alone tells them apart.
        case 2:
        case 4: {
            auto sender = detail::read_array<33>(r);
            if (!sender) return fail(sender.error());
            auto value = detail::read_array<32>(r);
            if (!value) return fail(value.error());
            if (tag == 2) return Commitment{*sender, *value};
            return Reveal{*sender, *value};
        }
        case 3: {
            auto set = read_set<Commitment, &Commitment::commitment>(r);
            if (!set) return fail(set.error());
            return CommitSet{std::move(*set)};
        }
        case 5: {
            auto set = read_set<Reveal, &Reveal::nonce>(r);
            if (!set) return fail(set.error());
            return RevealSet{std::move(*set)};
        }
        case 6: {
            auto sender = detail::read_array<33>(r);
            if (!sender) return fail(sender.error());
            auto proposal = detail::read_u32(r);
            if (!proposal) return fail(proposal.error());
            // The length limit is applied while reading, before the signature is copied into its
            // own buffer.
            auto der = detail::read_lp(r, consent::kMaxSignatureDer);
            if (!der) return fail(der.error());
            return Consent{*sender, *proposal, crypto::Bytes(der->begin(), der->end())};
        }
        case 7: {
            auto bytes = detail::read_lp(r, transcript::kMaxTranscriptBytes);
            if (!bytes) return fail(bytes.error());
            auto digest = detail::read_array<32>(r);
            if (!digest) return fail(digest.error());
            auto count = detail::read_u32(r);
            if (!count) return fail(count.error());
            // Capped before reserve for the same reason as in read_set.
            if (*count > kMaxSetEntries) return fail(AdmissionError::too_long());
            std::vector<consent::FoundingSetupSignature> signatures;
            signatures.reserve(*count);
            for (std::uint32_t i = 0; i < *count; ++i) {
                auto key = read_commit_key(r);
                if (!key) return fail(key.error());
                auto der = detail::read_lp(r, consent::kMaxSignatureDer);
                if (!der) return fail(der.error());
                auto signature = consent::FoundingSetupSignature::create(
                    *key, crypto::Bytes(der->begin(), der->end()));
                if (!signature) return fail(signature.error());
                signatures.push_back(std::move(*signature));
            }
            // Before the signatures are verified: no work for input that is
            // refused anyway.
            if (!r.at_end()) return fail(AdmissionError::trailing_bytes());
            auto commit = consent::FoundingSetupCommit::create(
                crypto::Bytes(bytes->begin(), bytes->end()), *digest, std::move(signatures));
            if (!commit) return fail(commit.error());
            return SetupCommit{std::move(*commit)};
        }
        default:
            // An unassigned tag gives the same error as a message with no tag at all.
            return fail(AdmissionError::truncated());
    }
}

}  // namespace

// Writes the tag and then the body that read_body expects for it, so a change to a field here
// needs the matching change there.
Result<crypto::Bytes> AdmissionMessage::to_bytes() const {
    crypto::Bytes out;
    out.push_back(tag());
    const auto lp = [&out](crypto::ByteView b) { return signing::append_lp(out, b); };
    return std::visit(
        [&](const auto& m) -> Result<crypto::Bytes> {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, Context>) {
                if (auto ok = lp(m.transcript_bytes); !ok) return fail(ok.error());
            } else if constexpr (std::is_same_v<M, Commitment>) {
                crypto::append(out, m.sender);
                crypto::append(out, m.commitment);
            } else if constexpr (std::is_same_v<M, CommitSet>) {
                if (auto ok = write_set<Commitment, &Commitment::commitment>(out, m.commitments);
                    !ok)
                    return fail(ok.error());
            } else if constexpr (std::is_same_v<M, Reveal>) {
                crypto::append(out, m.sender);
                crypto::append(out, m.nonce);
            } else if constexpr (std::is_same_v<M, RevealSet>) {
                if (auto ok = write_set<Reveal, &Reveal::nonce>(out, m.reveals); !ok)
                    return fail(ok.error());
            } else if constexpr (std::is_same_v<M, Consent>) {
                crypto::append(out, m.sender);
                crypto::append_u32_be(out, m.proposal_number);
                if (auto ok = lp(m.signature_der); !ok) return fail(ok.error());
            } else {
                // SetupCommit is the one alternative left for this branch. Its auth keys are
                // written with a length prefix, unlike the bare 33-byte senders above, because
                // read_commit_key reads a length first.
                const auto& c = m.commit;
                if (auto ok = lp(c.transcript_bytes()); !ok) return fail(ok.error());
                crypto::append(out, c.transcript_digest());
                if (auto ok = transcript::append_length_prefixed_count(out, c.signatures().size());
                    !ok)
                    return fail(ok.error());
                for (const auto& s : c.signatures()) {
                    if (auto ok = lp(s.auth_key()); !ok) return fail(ok.error());
                    if (auto ok = lp(s.signature_der()); !ok) return fail(ok.error());
                }
            }
            // out is captured by reference, so a plain return would copy the buffer; the explicit
            // move avoids that.
            return std::move(out);
        },
        v_);
}

// Accepts a message only if it is within the size limit and is consumed to the last byte. The
// limit is tested before anything is parsed, and an empty input fails as truncated.
Result<AdmissionMessage> AdmissionMessage::from_bytes(crypto::ByteView bytes) {
    if (bytes.size() > kMaxMessageBytes) return fail(AdmissionError::too_long());
    crypto::ByteReader r(bytes);
    auto tag = r.u8();
    if (!tag) return fail(AdmissionError::truncated());
    auto message = read_body(*tag, r);
    if (!message) return fail(message.error());
    if (!r.at_end()) return fail(AdmissionError::trailing_bytes());
    return message;
}

// Decides by construction whether a founding may go ahead. The host runs it before proposing and a
// participant before committing, so neither depends on the other having done so.
Result<void> check_descriptors(const FoundingSetupTranscript& transcript,
                               const DescriptorInspector& inspect) {
    switch (transcript.package_construction()) {
        case PackageConstructionId::NoneAllLiveV1:
            return {};
        case PackageConstructionId::SplitPartialSecp256k1V1:
            return mismatch(AdmissionFault::SplitPartialFoundingIsRefused);
        case PackageConstructionId::VeCapsuleSecp256k1V1:
            // With no inspector there is nobody to judge the descriptors, so the founding is
            // refused instead of passing unchecked.
            if (!inspect)
                return mismatch(AdmissionFault::AVeCapsuleFoundingNeedsEveryRecoveryDescriptorInspected);
            // The loop doesn't skip dormant members, so their descriptors have to pass the
            // inspector too.
            for (const auto& m : transcript.members()) {
                if (!inspect(m.auth_key(), m.recovery_descriptor()))
                    return mismatch(AdmissionFault::ARecoveryDescriptorIsInvalid);
            }
            return {};
    }
    // A construction value outside the enumerators ends up here and is refused.
    return mismatch(AdmissionFault::SplitPartialFoundingIsRefused);
}

// ---- host ----

Result<Step<HostCommitting>> propose(const FoundingSetupTranscript& pre_transcript,
                                     const Key33& own_auth_key, const DescriptorInspector& inspect,
                                     crypto::RandomSource& rng) {
    // The host may propose only a transcript that names it as host, since its own key is used for
    // the commitment below.
    if (pre_transcript.host_key() != own_auth_key)
        return mismatch(AdmissionFault::ThePreTranscriptNamesAnotherHost);
    for (const auto& m : pre_transcript.members()) {
        if (!m.dormant() && !m.channel_key()) return mismatch(AdmissionFault::ALiveFounderHasNoChannelKey);
    }
    if (auto ok = check_descriptors(pre_transcript, inspect); !ok) return fail(ok.error());
    auto context = entropy::founding_entropy_context_digest(pre_transcript);
    if (!context) return fail(context.error());
    auto bytes = pre_transcript.to_canonical_bytes();
    if (!bytes) return fail(bytes.error());

    // context is the digest over the transcript with a zero ceremony id. It is kept in the state
    // because reveals are later checked against this same digest.
    HostCommitting state(pre_transcript, *context, own_auth_key);
    rng.fill(state.own_nonce_.span());
    state.live_set_ = pre_transcript.live_auth_keys();
    // The host's own commitment goes in first and counts towards the total, so with three live
    // founders two more have to arrive. The nonce itself stays in the state, and the message sent
    // out carries just the transcript.
    state.commitments_.emplace(own_auth_key, entropy::founding_entropy_commitment(
                                                 *context, own_auth_key, state.own_nonce_.array()));
    return Step<HostCommitting>{std::move(state), Context{std::move(*bytes)}};
}

// Takes one commitment per call and returns either the same state, still waiting, or the next one
// with the full set to send. from is the sender as the caller knows it, and the message must name
// that same key.
Result<std::variant<HostCommitting, Step<HostRevealing>>> HostCommitting::receive(
    const Key33& from, const AdmissionMessage& message) && {
    const auto* commitment = message.get_if<Commitment>();
    if (commitment == nullptr) return mismatch(AdmissionFault::ExpectedACommitment);
    if (commitment->sender != from) return mismatch(AdmissionFault::ACommitmentDoesntNameItsSender);
    // binary_search needs live_set_ in ascending order, which live_auth_keys supplies.
    if (!std::binary_search(live_set_.begin(), live_set_.end(), from))
        return mismatch(AdmissionFault::ACommitmentFromOutsideTheLiveRoster);
    // emplace keeps the first entry, so a founder can't replace its commitment. The host's own key
    // is already in the map, so a message under that key is refused here as well.
    if (!commitments_.emplace(from, commitment->commitment).second)
        return mismatch(AdmissionFault::ASecondCommitmentFromOneFounder);
    // With three live founders, the first message makes the count 2 and the state goes on waiting;
    // the second makes it 3 and the set is sent.
    if (commitments_.size() < live_set_.size()) return std::move(*this);

    // The set has to be built before commitments_ is moved into the next state on the following
    // line.
    CommitSet set{sorted_set<Commitment, &Commitment::commitment>(commitments_)};
    HostRevealing next(std::move(transcript_), context_digest_, own_auth_key_,
                       std::move(commitments_));
    // No Reveal message is sent for the host. Its nonce waits in reveals_ and goes out with the
    // RevealSet, but it was already bound by the host's entry in the CommitSet.
    next.reveals_.emplace(own_auth_key_, std::move(own_nonce_));
    return Step<HostRevealing>{std::move(next), std::move(set)};
}

// Takes one reveal per call and checks it against the commitment stored for the same sender. The
// last one completes the nonces, from which the ceremony id and the final transcript follow.
Result<std::variant<HostRevealing, Step<HostFrozen>>> HostRevealing::receive(
    const Key33& from, const AdmissionMessage& message) && {
    const auto* reveal = message.get_if<Reveal>();
    if (reveal == nullptr) return mismatch(AdmissionFault::ExpectedAReveal);
    if (reveal->sender != from) return mismatch(AdmissionFault::ARevealDoesntNameItsSender);
    // commitments_ holds exactly the live founders by now, so a key that isn't found there is an
    // outsider.
    auto committed = commitments_.find(from);
    if (committed == commitments_.end()) return mismatch(AdmissionFault::ARevealFromOutsideTheLiveRoster);
    // Recomputes the commitment from the revealed nonce. A founder that changes its nonce after
    // seeing the CommitSet fails here.
    if (entropy::founding_entropy_commitment(context_digest_, from, reveal->nonce) !=
        committed->second)
        return mismatch(AdmissionFault::ARevealDoesntMatchItsCommitment);
    if (!reveals_.emplace(from, crypto::SecretArray<32>(reveal->nonce)).second)
        return mismatch(AdmissionFault::ASecondRevealFromOneFounder);
    if (reveals_.size() < commitments_.size()) return std::move(*this);

    // Every nonce is in: from here on they are public by design.
    auto reveals = sorted_set<Reveal, &Reveal::nonce>(reveals_);
    // Derived while transcript_ still has a zero ceremony id, since the derivation refuses any
    // other. The id is put in afterwards, and the transcript is encoded again because its bytes
    // have changed.
    auto ceremony_id = entropy::derive_founding_ceremony_id(transcript_, reveals);
    if (!ceremony_id) return fail(ceremony_id.error());
    auto final_transcript = transcript_.replacing_ceremony_id(*ceremony_id);
    if (!final_transcript) return fail(final_transcript.error());
    auto bytes = final_transcript->to_canonical_bytes();
    if (!bytes) return fail(bytes.error());
    return Step<HostFrozen>{
        HostFrozen(std::move(*final_transcript), std::move(*bytes), own_auth_key_),
        RevealSet{std::move(reveals)}};
}

// Computed over the final bytes, so the indices also depend on the nonces through the ceremony id.
SasIndices HostFrozen::sas_indices() const {
    return sas_of(transcript_bytes_);
}

Result<crypto::Bytes> HostFrozen::consent_signing_message() const {
    return consent::founding_setup_consent_signing_message(transcript_bytes_);
}

// Adds the host's own consent, which may come before or after those of the participants. If the
// signature doesn't verify, confirmed_ isn't set.
Result<HostConsentStep> HostFrozen::confirm(crypto::Bytes signature_der) && {
    if (confirmed_) return mismatch(AdmissionFault::TheHostAlreadyConfirmed);
    auto signature = own_consent(own_auth_key_, std::move(signature_der), transcript_bytes_);
    if (!signature) return fail(signature.error());
    consents_.insert_or_assign(own_auth_key_, std::move(*signature));
    confirmed_ = true;
    return std::move(*this).step();
}

Result<HostConsentStep> HostFrozen::receive(const Key33& from, const AdmissionMessage& message) && {
    const auto* consent = message.get_if<Consent>();
    if (consent == nullptr) return mismatch(AdmissionFault::ExpectedAConsent);
    // A message under the host's own key is refused, so the host's consent can enter through
    // confirm alone.
    if (consent->sender != from || from == own_auth_key_)
        return mismatch(AdmissionFault::AConsentDoesntNameItsSender);
    const auto* member = transcript_.member(from);
    if (member == nullptr || member->dormant())
        return mismatch(AdmissionFault::AConsentFromOutsideTheLiveRoster);
    // A consent names the proposal it answers, so one given for an earlier proposal number is
    // turned away before its signature is examined.
    if (consent->proposal_number != transcript_.proposal_number())
        return mismatch(AdmissionFault::AConsentForAnotherProposal);
    auto signature = consent::FoundingSetupSignature::create(from, consent->signature_der);
    if (!signature) return fail(signature.error());
    // Verified against this device's own transcript bytes and before it is stored, so consents_
    // never holds an unverified signature.
    if (auto ok = signature->verify(transcript_bytes_); !ok) return fail(ok.error());
    if (!consents_.emplace(from, std::move(*signature)).second)
        return mismatch(AdmissionFault::ASecondConsentFromOneFounder);
    return std::move(*this).step();
}

Result<HostConsentStep> HostFrozen::step() && {
    if (!confirmed_ || consents_.size() != transcript_.members().size()) return std::move(*this);
    std::vector<consent::FoundingSetupSignature> signatures;
    signatures.reserve(consents_.size());
    for (auto& [key, signature] : consents_) signatures.push_back(std::move(signature));
    // The digest must be taken before the next statement moves transcript_bytes_ away.
    const auto digest = crypto::sha256(transcript_bytes_);
    auto commit = consent::FoundingSetupCommit::create(std::move(transcript_bytes_), digest,
                                                       std::move(signatures));
    if (!commit) return fail(commit.error());
    // The message takes a copy of the commit here because the return statement moves the original
    // into Admitted.
    AdmissionMessage message = SetupCommit{*commit};
    return Admitted(std::move(transcript_), std::move(*commit), std::move(message));
}

// ---- participant ----

Result<void> Participant::check_slots(const FoundingSetupTranscript& transcript) const {
    if (transcript.host_key() != host_auth_key) return mismatch(AdmissionFault::TheContextNamesAnotherHost);
    if (transcript.package_construction() != expected_construction)
        return mismatch(AdmissionFault::TheContextNamesAnotherConstruction);
    // A participant joins only as a live member. The pointer is null when the key isn't in the
    // roster, so that test has to precede any use of own.
    const auto* own = transcript.member(own_auth_key);
    if (own == nullptr) return mismatch(AdmissionFault::ThisDeviceIsntInTheRoster);
    if (own->dormant()) return mismatch(AdmissionFault::ThisDevicesSlotIsMarkedDormant);
    // The host assembled the roster, so the device compares its own entry with the descriptor and
    // channel key it holds; a substituted value stops the exchange.
    if (own->recovery_descriptor() != own_recovery_descriptor)
        return mismatch(AdmissionFault::ThisDevicesRecoveryDescriptorWasChanged);
    if (own->channel_key() != own_channel_key)
        return mismatch(AdmissionFault::ThisDevicesChannelKeyWasChanged);
    const auto* host = transcript.member(host_auth_key);
    if (host == nullptr) return mismatch(AdmissionFault::TheHostIsntInTheRoster);
    if (host->channel_key() != host_channel_key)
        return mismatch(AdmissionFault::TheHostsChannelKeyDiffersFromItsHello);
    for (const auto& m : transcript.members()) {
        if (!m.dormant() && !m.channel_key()) return mismatch(AdmissionFault::ALiveFounderHasNoChannelKey);
    }
    // Without an accepted shape the device agrees only to the plain form, in which no member is
    // dormant and each has rank 0.
    if (!accepted_shape) {
        for (const auto& m : transcript.members()) {
            if (m.rank() != 0 || m.dormant())
                return mismatch(AdmissionFault::TheContextIsntAFlatAllLiveFounding);
        }
    } else {
        // Ranks are compared as sorted lists, so member order doesn't matter but counts do: live
        // ranks 2, 0, 1 match an accepted 0, 1, 2, while 0, 0, 1 doesn't match 0, 1, 1. Which
        // member has which rank is checked for this device alone.
        std::vector<std::uint8_t> live;
        std::vector<std::uint8_t> dormant;
        for (const auto& m : transcript.members())
            (m.dormant() ? dormant : live).push_back(m.rank());
        // Copies, because this method is const and sorting must leave accepted_shape as it was.
        auto expected_live = accepted_shape->live_ranks;
        auto expected_dormant = accepted_shape->dormant_ranks;
        std::sort(live.begin(), live.end());
        std::sort(dormant.begin(), dormant.end());
        std::sort(expected_live.begin(), expected_live.end());
        std::sort(expected_dormant.begin(), expected_dormant.end());
        if (transcript.threshold() != accepted_shape->threshold ||
            own->rank() != accepted_shape->own_rank || live != expected_live ||
            dormant != expected_dormant)
            return mismatch(AdmissionFault::TheContextsShapeDiffersFromTheAcceptedOne);
    }
    return check_descriptors(transcript, inspect_descriptor);
}

// Answers a valid context with a commitment. The nonce is drawn here and moves into the returned
// state, so the reply discloses no more than its hash.
Result<Step<ParticipantCommitted>> Participant::receive_context(const AdmissionMessage& message,
                                                                crypto::RandomSource& rng) && {
    const auto* context = message.get_if<Context>();
    if (context == nullptr) return mismatch(AdmissionFault::ExpectedTheContext);
    auto transcript = FoundingSetupTranscript::from_canonical_bytes(context->transcript_bytes);
    if (!transcript) return fail(transcript.error());
    // The id has to come from everybody's nonces, so a host that fills one in beforehand is
    // refused.
    if (transcript->ceremony_id() != Bytes32{})
        return mismatch(AdmissionFault::TheContextCarriesANonzeroCeremonyId);
    if (auto ok = check_slots(*transcript); !ok) return fail(ok.error());
    auto digest = entropy::founding_entropy_context_digest(*transcript);
    if (!digest) return fail(digest.error());
    crypto::SecretArray<32> nonce;
    rng.fill(nonce.span());
    const auto commitment =
        entropy::founding_entropy_commitment(*digest, own_auth_key, nonce.array());
    return Step<ParticipantCommitted>{
        ParticipantCommitted(std::move(*transcript), *digest, own_auth_key, std::move(nonce),
                             commitment),
        Commitment{own_auth_key, commitment}};
}

// Releases this device's nonce once the host has shown a commitment for each live founder.
// Revealing earlier would let a founder that hasn't committed yet pick its nonce to suit.
Result<Step<ParticipantRevealed>> ParticipantCommitted::receive_commit_set(
    const AdmissionMessage& message) && {
    const auto* set = message.get_if<CommitSet>();
    if (set == nullptr) return mismatch(AdmissionFault::ExpectedTheCommitSet);
    // The map puts the senders in ascending order, so they can be compared position by position
    // with live. A repeated sender is refused at once.
    std::map<Key33, Bytes32> commitments;
    for (const auto& c : set->commitments) {
        if (!commitments.emplace(c.sender, c.commitment).second)
            return mismatch(AdmissionFault::TheCommitSetIsntExactlyTheLiveRoster);
    }
    const auto live = transcript_.live_auth_keys();
    // The four-iterator form also compares lengths, so a missing or an extra founder fails as
    // surely as a different one.
    if (!std::equal(commitments.begin(), commitments.end(), live.begin(), live.end(),
                    [](const auto& entry, const Key33& key) { return entry.first == key; }))
        return mismatch(AdmissionFault::TheCommitSetIsntExactlyTheLiveRoster);
    // check_slots found this device live and the set equals the live roster, so at() finds the
    // key. The comparison shows whether the host passed on the commitment this device sent.
    if (commitments.at(own_auth_key_) != own_commitment_)
        return mismatch(AdmissionFault::ThisDevicesCommitmentWasChanged);
    // Every commitment is fixed now, so the nonce is revealed: public from here on.
    Reveal reveal{own_auth_key_, own_nonce_.array()};
    return Step<ParticipantRevealed>{
        ParticipantRevealed(std::move(transcript_), context_digest_, own_auth_key_,
                            std::move(own_nonce_), own_commitment_, std::move(commitments)),
        reveal};
}

// Repeats the host's checks and derivation on this device, so the final transcript is computed
// here and isn't taken from the host.
Result<ParticipantFrozen> ParticipantRevealed::receive_reveal_set(
    const AdmissionMessage& message) && {
    const auto* set = message.get_if<RevealSet>();
    if (set == nullptr) return mismatch(AdmissionFault::ExpectedTheRevealSet);
    // Known senders, no repeats and an equal count together mean that the reveals cover exactly
    // the committed founders. With three commitments, two reveals pass the loop but fail the
    // count.
    std::set<Key33> senders;
    for (const auto& r : set->reveals) {
        if (!commitments_.contains(r.sender) || !senders.insert(r.sender).second)
            return mismatch(AdmissionFault::TheRevealSetDoesntMatchTheCommitments);
    }
    if (senders.size() != commitments_.size())
        return mismatch(AdmissionFault::TheRevealSetDoesntMatchTheCommitments);
    // Runs after the sender check, so at() can't miss. Each nonce has to reproduce the commitment
    // that was fixed before this device revealed its own.
    for (const auto& r : set->reveals) {
        if (entropy::founding_entropy_commitment(context_digest_, r.sender, r.nonce) !=
            commitments_.at(r.sender))
            return mismatch(AdmissionFault::ARevealDoesntMatchItsCommitment);
        // Compares the nonce itself with the one this device drew, beyond the match of the hash.
        if (r.sender == own_auth_key_ && !own_nonce_.equals(r.nonce))
            return mismatch(AdmissionFault::ThisDevicesNonceWasChanged);
    }
    auto ceremony_id = entropy::derive_founding_ceremony_id(transcript_, set->reveals);
    if (!ceremony_id) return fail(ceremony_id.error());
    auto final_transcript = transcript_.replacing_ceremony_id(*ceremony_id);
    if (!final_transcript) return fail(final_transcript.error());
    // The id is now in the transcript, so the bytes are encoded afresh; the indices and the
    // consent signature both use this encoding.
    auto bytes = final_transcript->to_canonical_bytes();
    if (!bytes) return fail(bytes.error());
    return ParticipantFrozen(std::move(*final_transcript), std::move(*bytes), own_auth_key_);
}

SasIndices ParticipantFrozen::sas_indices() const {
    return sas_of(transcript_bytes_);
}

// Calls the same function as HostFrozen does, so host and participant sign one message when their
// transcript bytes agree.
Result<crypto::Bytes> ParticipantFrozen::consent_signing_message() const {
    return consent::founding_setup_consent_signing_message(transcript_bytes_);
}

// Takes a signature made over consent_signing_message and checks it before anything is sent. A
// signature that doesn't verify yields an error and no Consent.
Result<Step<ParticipantConsented>> ParticipantFrozen::approve(crypto::Bytes signature_der) && {
    auto signature = own_consent(own_auth_key_, std::move(signature_der), transcript_bytes_);
    if (!signature) return fail(signature.error());
    // Built before transcript_ is moved into the next state, since the proposal number is read
    // from it.
    Consent consent{own_auth_key_, transcript_.proposal_number(), signature->signature_der()};
    return Step<ParticipantConsented>{
        ParticipantConsented(std::move(transcript_), std::move(transcript_bytes_), own_auth_key_),
        std::move(consent)};
}

// Ends the participant's side. The commit has to verify on its own and must also be over the
// transcript this device consented to.
Result<CommittedSetup> ParticipantConsented::receive_commit(const AdmissionMessage& message) && {
    const auto* setup = message.get_if<SetupCommit>();
    if (setup == nullptr) return mismatch(AdmissionFault::ExpectedTheSetupCommit);
    if (auto ok = setup->commit.verify(); !ok) return fail(ok.error());
    auto transcript = setup->commit.transcript();
    if (!transcript) return fail(transcript.error());
    // A commit can be valid and still concern another founding, so its bytes and its decoded
    // transcript are both compared with the ones kept since approval.
    if (setup->commit.transcript_bytes() != transcript_bytes_ || *transcript != transcript_)
        return mismatch(AdmissionFault::TheCommitIsOverAnotherTranscript);
    return CommittedSetup{setup->commit, std::move(*transcript)};
}

}  // namespace pelu_admission::exchange
