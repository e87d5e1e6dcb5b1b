/*
 * Runs one contributor's side of a change that adds exactly one device to a group and may retire
 * others, from the received setup to the ceremony's checkpoint. create checks the setup and its
 * statement against this device's head; approve signs and moves stage_ from 0 to 1; receive files
 * the other contributors' messages. approve and receive then call advance, which takes stage_ as
 * far as the messages held allow. What has to happen outside comes back as Steps, with sends
 * placed first. While saving_ holds a revision, advance does nothing until saved() confirms that
 * revision.
 */
#include "relvo_core/change/contributor.hpp"

#include <algorithm>
#include <utility>

#include "change/refusals.hpp"
#include "crypto/sha256.hpp"
#include "pelu_dkg/host_key.hpp"
#include "pelu_sessions/sessions/toolkit/auth.hpp"
#include "pelu_types/cbor.hpp"
#include "relvo_core/join/join.hpp"
#include "relvo_core/names/names.hpp"
#include "relvo_core/password/opening.hpp"
#include "relvo_core/wire/wire.hpp"

namespace relvo_core::change {

using internal::agent_host_elsewhere;

namespace {

using pelu_types::message::ProtocolMessage;
using pelu_types::types::certified_state::MembershipKind;
using CeremonyState = pelu_sessions::sessions::reconfigure_group::ReconfigureGroupCeremonyState;

bool contains(std::span<const member::KeyBytes> keys, const member::KeyBytes& key) {
    return std::ranges::find(keys, key) != keys.end();
}

// Null when the saved lifecycle isn't a member's, so each caller tests the result before using it.
const saved::Membership* membership_of(const saved::SavedState& state) {
    return state.membership();
}

}  // namespace

// ---- construction ----

Result<Contributor> Contributor::create(At at, const member::KeyBytes& own,
                                        const member::KeyBytes& sender,
                                        const protocol::Context& context, crypto::ByteView body,
                                        std::uint64_t now, crypto::RandomSource& rng) {
    const auto* membership = membership_of(at.saved);
    if (!membership) return fail(Error::state("not a member"));
    // The record's proof is checked against the head's state before the record's recipients and
    // device kinds are relied on further down.
    if (auto ok = at.record.proof().verify_at(at.head.state()); !ok)
        return fail(std::move(ok.error()));
    // The context is one kind byte, then the head id from byte 1 and the change id from byte 33 to
    // the end. The head id must match both this device's head and the active state in its saved
    // membership, since everything below is judged against that head.
    const auto& head_id = at.head.state_id();
    if (context[0] != static_cast<std::uint8_t>(protocol::MessageKind::Change) ||
        !std::equal(head_id.begin(), head_id.end(), context.begin() + 1) ||
        membership->active != head_id)
        return fail(Error::state("a change from another head"));
    Id change_id{};
    std::copy(context.begin() + 33, context.end(), change_id.begin());
    const std::uint64_t epoch = at.head.state().group_epoch();

    auto read = read_setup_body(body, epoch);
    if (!read) return fail(std::move(read.error()));
    auto& [setup, statement, recipient] = *read;

    const std::vector<member::KeyBytes> missing(at.missing.begin(), at.missing.end());
    if (auto ok = membership->eligible_for_change(missing, statement.retired); !ok)
        return fail(std::move(ok.error()));
    auto group_key = head::x_only(at.head.package());
    if (!group_key) return fail(std::move(group_key.error()));
    // The view is filled from this device's own head, not from the setup, so accept_setup judges
    // the sender's claims against what this device already holds.
    pelu_admission::contributor::ContributorView view;
    view.roster = at.head.members();
    view.state_id = head_id;
    view.group_key = *group_key;
    view.epoch = epoch;
    view.threshold = at.head.threshold();
    auto admission = pelu_admission::contributor::accept_setup(view, own, own, setup, change_id);
    if (!admission) return fail(Error::state("the change's setup doesn't hold for this device"));
    // Each device has to use one and the same key for authentication and agreement; a setup that
    // lists two different ones is refused.
    for (const auto& k : setup.agreement_keys) {
        if (k.auth_key != k.agreement_key)
            return fail(Error::state("the change's setup names another key for a device"));
    }
    if (!contains(setup.contributors, sender))
        return fail(Error::state("a change from a device that isn't running it"));
    // The digest is taken over the setup with its binding removed. The statement's setup_digest,
    // and the recipient statement read further down, both refer to this form, so hashing the setup
    // as received would not match them.
    auto digest = setup.without_binding().digest(epoch);
    if (!digest) return fail(Error::malformed("a setup that doesn't encode"));
    if (statement.head != head_id || statement.change_id != change_id ||
        statement.setup_digest != *digest || statement.added != setup.enrollee_auth_key)
        return fail(Error::state("the change's statement is for another change"));
    auto roster = child_roster(setup);
    if (!roster) return fail(std::move(roster.error()));

    // Splits the new roster into the one joining device and the members that stay. added_matches
    // is overwritten by each new participant, so it means something only together with added == 1,
    // which is why the two are tested as one condition.
    std::vector<member::KeyBytes> preserved;
    std::size_t added = 0;
    bool added_matches = false;
    for (const auto& p : *roster) {
        if (p.membership_kind() == MembershipKind::New) {
            ++added;
            added_matches = p.auth_key() == statement.added;
        } else {
            preserved.push_back(p.auth_key());
        }
    }
    if (added != 1 || !added_matches) return fail(Error::state("a change adds exactly one device"));
    // The limit counts the roster after the change, joining device included. A group of ten that
    // retires nobody would reach eleven and is refused; if it retires one, nine stay, one joins,
    // and ten passes.
    if (roster->size() > 10) return fail(Error::state("a group has at most ten devices"));
    if (setup.participant_count != roster->size())
        return fail(Error::state("the change's setup counts other devices than it lists"));
    // The retired devices are worked out here, not taken from the statement. With members A, B, C
    // and a roster of A, C and the new D, the result is B alone. The result is sorted before the
    // comparison, so the statement must list its retired devices in ascending order, without
    // extras or repeats.
    std::vector<member::KeyBytes> retired;
    for (const auto& m : at.head.members())
        if (!contains(preserved, m)) retired.push_back(m);
    std::ranges::sort(retired);
    if (retired != statement.retired)
        return fail(Error::state("the change's statement retires other devices"));
    // A contributor has to take part up to the certificate, so none of the contributors may be
    // among the devices that leave.
    for (const auto& c : setup.contributors) {
        if (contains(retired, c))
            return fail(Error::state("a device can't retire a device that runs the change"));
    }
    // The recipient statement and the agent host kind come together or not at all. The dereference
    // of recipient further down relies on this.
    const bool agent_host = statement.kind == DeviceKind::AgentHost;
    if (recipient.has_value() != agent_host)
        return fail(Error::state("a recipient statement for a device that isn't an agent host"));
    // Current holders of the sealed password that remain in the group. child_record later carries
    // their existing copies over, so a holder that retires is simply left out.
    std::vector<member::KeyBytes> staying_recipients;
    for (const auto& [key, sealed] : at.record.recipients())
        if (contains(preserved, key)) staying_recipients.push_back(key);
    std::optional<ve_capsule::capsule::PublicKey> capsule_key;
    if (!agent_host) {
        // Adding an approver brings no new holder of the password, so at least one present holder
        // has to stay. An added agent host becomes a holder itself, which is why the other branch
        // has no such test.
        if (staying_recipients.empty()) return fail(Error::state("Keep at least one agent host."));
    } else {
        // The capsule key is read under the head, the change, the setup digest and the joining
        // device's key, so a recipient statement made for another change doesn't pass here.
        const join::RecipientOf of{.parent_state_id = head_id,
                                   .ceremony = change_id,
                                   .setup_digest = *digest,
                                   .device_key = statement.added};
        auto key = of.read(*recipient);
        if (!key) return fail(std::move(key.error()));
        // The key just read must be the one the signed statement names by digest. The sealer must
        // be a contributor, and the group's record must hold no kind for it.
        if (capsule_digest(*key) != statement.capsule_digest ||
            !contains(setup.contributors, statement.sealer) || at.record.kind(statement.sealer))
            return fail(agent_host_elsewhere());
        capsule_key = std::move(*key);
    }

    // From here on `at` is moved from. membership points into its saved state and must not be used
    // any more; change_id and epoch are copies and stay valid.
    Contributor c(std::move(at), std::move(*admission));
    c.own_ = own;
    c.change_id_ = change_id;
    c.epoch_ = epoch;
    // Copied before setup itself is moved two lines below; swapping these lines would leave the
    // contributor list empty or unspecified.
    c.contributors_ = setup.contributors;
    c.statement_ = std::move(statement);
    c.setup_ = std::move(setup);
    c.roster_ = std::move(*roster);
    c.staying_recipients_ = std::move(staying_recipients);
    c.capsule_key_ = std::move(capsule_key);
    c.began_ = now;
    c.last_activity_ = now;
    // The setup is noted under tag 0 and step 0, like a message that came through receive. If it
    // is delivered again it counts as a repeat, and different bytes under the same tag and step
    // from this sender count as a conflict.
    c.seen_[{sender, 0, 0}] = crypto::sha256(body);
    if (auto ok = c.preflight(rng); !ok) return fail(std::move(ok.error()));
    return c;
}

// ---- checks ----

Result<void> Contributor::eligible(crypto::RandomSource& rng) const {
    // Asked at creation, again in approve and again when the ceremony starts, because
    // notices_missing can replace the set of missing devices in between.
    const auto* membership = membership_of(at_.saved);
    if (!membership) return fail(Error::state("not a member"));
    const std::vector<member::KeyBytes> missing(at_.missing.begin(), at_.missing.end());
    if (auto ok = membership->eligible_for_change(missing, statement_.retired); !ok)
        return fail(std::move(ok.error()));
    // The new record is built only after the ceremony, when turning back is no longer cheap. Its
    // size is therefore bounded beforehand from the recipients that stay, a possible capsule and
    // the number of signatures, one for each contributor.
    auto bound = at_.record.successor_bound(staying_recipients_, capsule_key_.has_value(),
                                            contributors_.size(), at_.head.package(), rng);
    if (!bound) return fail(std::move(bound.error()));
    if (*bound > kMaxRecordSize)
        return fail(Error::state("the group's record would be too large to add this device"));
    return {};
}

Result<void> Contributor::preflight(crypto::RandomSource& rng) const {
    return eligible(rng);
}

// Replaces the whole set instead of adding to it, so a device that is back has to be left out by
// the caller. Nothing is rechecked here; the next call of eligible() sees the change.
void Contributor::notices_missing(std::set<member::KeyBytes> missing) {
    at_.missing = std::move(missing);
}

// The contributors without this device, in the order of the setup. These are the readers of a
// broadcast and the devices a round waits for.
std::vector<member::KeyBytes> Contributor::others() const {
    std::vector<member::KeyBytes> out;
    for (const auto& c : contributors_)
        if (c != own_) out.push_back(c);
    return out;
}

// ---- what the panel shows ----

Progress Contributor::counted() const {
    Progress p;
    p.change = change_id_;
    p.of = contributors_.size();
    // Before the ceremony, a device counts as done only if both of its signatures verify; one
    // whose approval is stored but doesn't hold is still listed as waiting. This device is added
    // by its stage and is never in the waiting list. With three contributors, one good approval
    // from another device gives 1 of 3, and 2 of 3 once this device has approved.
    if (stage_ <= 1) {
        p.counts = true;
        p.phase = 0;
        for (const auto& c : others()) {
            const auto it = approvals_.find(c);
            const bool ok = it != approvals_.end() &&
                            context_.verify_consent(c, it->second.consent).has_value() &&
                            statement_.verify(c, it->second.statement).has_value();
            if (ok) {
                ++p.done;
            } else {
                p.waiting.push_back(c);
            }
        }
        if (stage_ == 1) ++p.done;
        return p;
    }
    // Stages 2 to 4 fall through to the phase without a count; from stage 5 on there are seal
    // signatures or attestations to count.
    if (stage_ >= 5) return counted_late();
    // The ceremony shows no count.
    p.phase = 1;
    return p;
}

// The name comes from the statement and is cleaned before it is shown. members counts the group as
// it is now and members_after the new roster: four members with one retired and one joining stay
// at four.
Approval Contributor::approval() const {
    const auto kind = statement_.kind == DeviceKind::AgentHost ? names::DeviceKind::AgentHost
                                                               : names::DeviceKind::Approver;
    return Approval{.name = names::clean(crypto::view(statement_.name), kind),
                    .kind = statement_.kind,
                    .joining = statement_.added,
                    .retired = statement_.retired,
                    .threshold = at_.head.threshold(),
                    .members = at_.head.members().size(),
                    .members_after = roster_.size()};
}

// ---- sending and saving ----

Result<Out> Contributor::out(ChangeTag tag, std::uint8_t step, crypto::ByteView data,
                             const std::optional<member::KeyBytes>& recipient,
                             const member::Identity& identity, crypto::RandomSource& rng) {
    // Without a recipient the frame is sealed for all other contributors, and an all-default key
    // stands for "everyone". receive looks for that same marker when it decides which stored
    // frames answer a repeated message.
    const auto readers = recipient ? std::vector<member::KeyBytes>{*recipient} : others();
    auto sealed = seal_change(at_.head.state_id(), change_id_, tag, step, data, readers,
                              recipient.value_or(member::KeyBytes{}), identity, rng);
    if (!sealed) return fail(std::move(sealed.error()));
    // Kept so that the frame can be sent again byte for byte. A second frame for the same tag,
    // step and recipient replaces the first.
    sent_.insert_or_assign(
        Sent{static_cast<std::uint8_t>(tag), step, recipient.value_or(member::KeyBytes{})},
        *sealed);
    return sealed;
}

// at_.saved takes the new state at once, before it is known to be stored. saving_ marks that gap:
// advance stands still until saved() is called with this revision. The revision is read first
// because the state is moved on the next line.
Step Contributor::save(saved::SavedState state) {
    saving_ = state.revision;
    at_.saved = std::move(state);
    return Step(std::in_place_type<step::Save>, at_.saved);
}

// All frames go into one Send step ahead of the other steps. With no frames the steps are returned
// unchanged, so an empty Send isn't produced.
Steps Contributor::with_sends(std::vector<Out> sent, Steps steps) {
    if (sent.empty()) return steps;
    Steps out;
    out.reserve(steps.size() + 1);
    out.emplace_back(step::Send{std::move(sent)});
    for (auto& s : steps) out.push_back(std::move(s));
    return out;
}

// ---- approval ----

Result<Steps> Contributor::approve(pelu_types::types::keyshare::KeyShare share,
                                   const member::Identity& identity, std::uint64_t now,
                                   crypto::RandomSource& rng) {
    // The signing and sealing that can fail come before approved_ and stage_ are set. A failure
    // among them leaves stage 0, and approve can be called again.
    if (stage_ != 0) return fail(Error::state("this change was approved already"));
    if (auto ok = eligible(rng); !ok) return fail(std::move(ok.error()));
    auto message = context_.signing_message(own_);
    if (!message) return fail(Error::state("the admission statement doesn't hold"));
    auto consent = identity.sign(*message);
    if (!consent) return fail(std::move(consent.error()));
    auto signature = statement_.sign(identity);
    if (!signature) return fail(std::move(signature.error()));
    wire::Writer w;
    // The consent comes first and the statement's signature second; receive reads them back in
    // this order.
    w.bytes(*consent).bytes(*signature);
    auto sealed = out(ChangeTag::Approval, 0, w.view(), std::nullopt, identity, rng);
    if (!sealed) return fail(std::move(sealed.error()));

    // The key share waits here until start_ceremony takes it, which may be much later, when the
    // last approval arrives.
    approved_ = Own{std::move(*consent), std::move(*signature), std::move(share)};
    stage_ = 1;
    last_activity_ = now;
    std::vector<Out> sent{std::move(*sealed)};
    Steps steps;
    // This approval may be the last one needed. If the others' approvals are already here, the
    // ceremony starts within this call and its first frames go out together with the approval.
    auto advanced = advance(identity, now, rng, sent, steps);
    if (!advanced) return fail(std::move(advanced.error()));
    return with_sends(std::move(sent), std::move(steps));
}

// ---- intake ----

Result<Steps> Contributor::receive(const member::KeyBytes& sender, const protocol::Context& context,
                                   crypto::ByteView body, const member::Identity& identity,
                                   std::uint64_t now, crypto::RandomSource& rng) {
    // A message for another head or change is passed over without an error, as it says nothing
    // about this change. A message for this change from a device that isn't another contributor is
    // an error.
    const auto& head_id = at_.head.state_id();
    if (context[0] != static_cast<std::uint8_t>(protocol::MessageKind::Change) ||
        !std::equal(head_id.begin(), head_id.end(), context.begin() + 1) ||
        !std::equal(change_id_.begin(), change_id_.end(), context.begin() + 33))
        return Steps{};
    if (sender == own_ || !contains(contributors_, sender))
        return fail(Error::state("a change message from a device that isn't running it"));
    // The first two bytes are the tag and the step; the digest covers them together with the data.
    if (body.size() < 2) return fail(Error::malformed("a change message"));
    const std::uint8_t t = body[0];
    const std::uint8_t s = body[1];
    const auto digest = crypto::sha256(body);
    const Seen key{sender, t, s};

    // Each sender has one message per tag and step. The same bytes again are a repeat and don't
    // touch the stage; other bytes under the same key are a conflict that names the sender.
    if (const auto it = seen_.find(key); it != seen_.end()) {
        if (it->second != digest) return fail(Error::conflict(sender));
        if (answered_.contains(key)) return Steps{};
        if (t == static_cast<std::uint8_t>(ChangeTag::Attestation)) {
            // Before stage 9 this device's attestation isn't saved yet, so there is nothing to
            // release. The repeat isn't marked as answered, and a later one can still be.
            if (stage_ < 9) return Steps{};
            answered_.insert(key);
            auto child = checkpoint_ ? checkpoint_->child_id() : Result<Id>(Id{});
            if (!child) return fail(std::move(child.error()));
            return Steps{step::Attested{*child}};
        }
        // A repeat suggests that the sender lacks this device's counterpart. It gets the stored
        // frames of the same tag and step that were meant for it or for everyone. Answering once
        // per message keeps two devices from repeating to each other without end.
        std::vector<Out> again;
        for (const auto& [sent_key, frame] : sent_) {
            const auto& [tag, step, recipient] = sent_key;
            if (tag == t && step == s && (recipient == sender || recipient == member::KeyBytes{}))
                again.push_back(frame);
        }
        // With nothing sent yet for this step, the repeat stays unanswered and unmarked, so that
        // it can be answered once the frame exists.
        if (again.empty()) return Steps{};
        answered_.insert(key);
        return Steps{step::Send{std::move(again)}};
    }

    const auto data = body.subspan(2);
    const auto bounds = [] {
        return fail(Error::state("a change message out of its step or bounds"));
    };
    if (t > static_cast<std::uint8_t>(ChangeTag::Attestation)) return bounds();
    const auto tag = static_cast<ChangeTag>(t);
    // Devices don't finish a round at the same moment, so a batch may be one round ahead. With
    // round_ at 3, steps 3 and 4 are taken and 2 or 5 refused; with round_ at 0, only step 1 is
    // taken. All other tags have the single step 0.
    if (tag == ChangeTag::Batch) {
        const bool current = s == round_ && s != 0;
        const bool next = round_ < 255 && s == round_ + 1;
        if (!current && !next) return bounds();
    } else if (s != 0) {
        return bounds();
    }
    if (data.size() > data_cap(tag)) return bounds();

    switch (tag) {
        case ChangeTag::Setup:
            return fail(Error::state("a second setup for this change"));
        case ChangeTag::Approval: {
            wire::Reader r(data);
            auto consent = r.bytes(kMaxSignatureSize);
            if (!consent) return fail(std::move(consent.error()));
            auto signature = r.bytes(kMaxSignatureSize);
            if (!signature) return fail(std::move(signature.error()));
            if (auto end = r.finish(); !end) return fail(std::move(end.error()));
            // Only the shape was checked so far. start_ceremony verifies both signatures once all
            // approvals are in.
            approvals_.insert_or_assign(sender,
                                        Received{std::move(*consent), std::move(*signature)});
            break;
        }
        case ChangeTag::Batch: {
            auto messages =
                pelu_types::cbor::cbor_from_slice_with_max<std::vector<ProtocolMessage>>(
                    data, "a ceremony batch", kMaxBatchSize);
            if (!messages) return fail(Error::malformed("a ceremony batch"));
            // Each message inside the batch names its own sender, which must be the device that
            // sent the frame; otherwise one contributor could speak for another in the ceremony.
            for (const auto& m : *messages) {
                if (m.sender != sender)
                    return fail(Error::state("a ceremony message from someone else"));
            }
            batches_.insert_or_assign({s, sender}, std::move(*messages));
            break;
        }
        case ChangeTag::Capsule: {
            if (statement_.kind != DeviceKind::AgentHost || sender != statement_.sealer)
                return fail(Error::state("a capsule from a device that doesn't seal it"));
            auto sealed = SealedPassword::from_bytes(data);
            if (!sealed) return fail(std::move(sealed.error()));
            // Stored only once it is the new host's copy under this group's
            // gate: the record every member signs will name its digest.
            if (!capsule_key_) return fail(Error::state("no capsule key"));
            if (auto ok = check_sealed(*sealed, *capsule_key_, at_.head.package()); !ok)
                return fail(std::move(ok.error()));
            capsule_ = std::move(*sealed);
            break;
        }
        case ChangeTag::SealSignature: {
            wire::Reader r(data);
            auto signature = r.bytes(kMaxSignatureSize);
            if (!signature) return fail(std::move(signature.error()));
            if (auto end = r.finish(); !end) return fail(std::move(end.error()));
            seal_signatures_.insert_or_assign(sender, std::move(*signature));
            break;
        }
        case ChangeTag::Attestation: {
            if (auto read = read_attestation(data); !read) return fail(std::move(read.error()));
            attestations_.insert_or_assign(sender, crypto::Bytes(data.begin(), data.end()));
            break;
        }
    }
    // Noted only after the message was read and stored. One that failed above leaves no entry, so
    // the same sender can still deliver a proper one for this tag and step.
    seen_[key] = digest;
    last_activity_ = now;
    allowance_ = 0;
    std::vector<Out> sent;
    Steps steps;
    if (auto advanced = advance(identity, now, rng, sent, steps); !advanced)
        return fail(std::move(advanced.error()));
    return with_sends(std::move(sent), std::move(steps));
}

// ---- the stage machine ----

Result<void> Contributor::advance(const member::Identity& identity, std::uint64_t now,
                                  crypto::RandomSource& rng, std::vector<Out>& sent, Steps& steps) {
    // Messages that arrive during a save are stored but move nothing. saved() calls advance again,
    // which then picks them up.
    if (saving_) return {};
    // approvals_ holds only other devices, as receive refuses this device as a sender. With three
    // contributors two entries are enough, and stage 1 stands for this device's own.
    if (stage_ == 1 && approvals_.size() + 1 == contributors_.size()) {
        if (auto started = start_ceremony(rng); !started) return fail(std::move(started.error()));
    }
    while (stage_ == 2) {
        auto more = round_step(identity, now, rng, sent, steps);
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
    }
    // Stage 3 is left out because only saved() leads out of it. finish_step stops after a single
    // turn, as each of its cases waits for a message, asks for a save or ends the change.
    while (!saving_ && stage_ >= 4 && stage_ <= 9) {
        auto more = finish_step(identity, steps);
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
    }
    return {};
}

Result<void> Contributor::start_ceremony(crypto::RandomSource& rng) {
    // Time may have passed since approve, and the key share is about to be given up, so the
    // conditions are tested once more first.
    if (auto ok = eligible(rng); !ok) return fail(std::move(ok.error()));
    std::vector<pelu_admission::contributor::ObservedConsent> consents;
    for (const auto& [key, received] : approvals_)
        consents.push_back({received.consent, key, kConsentRound, key});
    if (!context_.verify_other_consents(own_, contributors_, at_.head.members(), consents))
        return fail(Error::state("a contributor's consent doesn't hold"));
    for (const auto& [key, received] : approvals_) {
        if (auto ok = statement_.verify(key, received.statement); !ok)
            return fail(std::move(ok.error()));
    }
    if (!approved_ || !approved_->share) return fail(Error::state("not approved"));
    // The share is taken out of approved_ before the session is made, so it can enter one session
    // at most. If pelu refuses, the share is gone and another attempt ends at the check above.
    auto share = std::move(*approved_->share);
    approved_->share.reset();
    auto session = Session::new_with_public_parent_and_contributors(
        share, at_.head.state(), std::nullopt, contributors_, roster_,
        pelu_dkg::host_key::InMemoryHostKey::random_boxed(rng), change_id_, rng);
    if (!session) return fail(Error::state("pelu refused to start the change"));
    session_ = std::make_unique<Session>(std::move(*session));
    stage_ = 2;
    return {};
}

// One turn of the round loop; false when it has to wait.
Result<bool> Contributor::round_step(const member::Identity& identity, std::uint64_t now,
                                     crypto::RandomSource& rng, std::vector<Out>& sent,
                                     Steps& steps) {
    if (!session_) return fail(Error::state("no session"));
    switch (session_->state()) {
        case CeremonyState::Ready: {
            // Read before generate_messages, so that the tags below are made over the protocol and
            // nonce of the round that produces these messages.
            auto protocol = session_->protocol_type();
            auto nonce = session_->current_nonce();
            if (!protocol || !nonce) return fail(Error::state("the session has no round"));
            auto messages = session_->generate_messages(rng);
            if (!messages) return fail(Error::state("pelu's round failed"));
            // A phase that just ended opens the next with nothing to send.
            if (messages->empty()) return true;
            for (auto& m : *messages) {
                const auto canonical =
                    pelu_sessions::sessions::auth::canonicalize(*protocol, *nonce, m);
                auto tag = identity.sign(canonical);
                if (!tag) return fail(std::move(tag.error()));
                m.auth_tag = std::move(*tag);
            }
            // The step travels as one byte. Another increment at 255 would wrap round to 0, a step
            // that receive refuses for batches.
            if (round_ == 255) return fail(Error::state("too many rounds"));
            ++round_;
            for (const auto& c : others()) {
                // A message without a recipient goes into every batch, one with a recipient only
                // into that device's. A batch is sent even when it ends up empty, because the
                // receiver waits for one from each other contributor before its round can go on.
                std::vector<ProtocolMessage> batch;
                for (const auto& m : *messages)
                    if (!m.recipient || *m.recipient == c) batch.push_back(m);
                auto encoded = pelu_types::cbor::cbor_to_vec(batch);
                if (!encoded) return fail(Error::malformed("a ceremony batch"));
                auto sealed = out(ChangeTag::Batch, round_, *encoded, c, identity, rng);
                if (!sealed) return fail(std::move(sealed.error()));
                sent.push_back(std::move(*sealed));
            }
            return true;
        }
        case CeremonyState::WaitingForMessages: {
            // The round goes on only with a batch from each of the other contributors. If one is
            // lacking, false ends the loop in advance, and the next accepted message tries again
            // from the start.
            std::vector<ProtocolMessage> all;
            for (const auto& c : others()) {
                const auto it = batches_.find({round_, c});
                if (it == batches_.end()) return false;
                all.insert(all.end(), it->second.begin(), it->second.end());
            }
            if (!session_->process_messages(all, rng))
                return fail(Error::state("pelu refused a round's messages"));
            // Batches up to this round are used up. One for the next round may already be here and
            // has to stay, since its sender would otherwise have to repeat it.
            std::erase_if(batches_, [&](const auto& entry) { return entry.first.first <= round_; });
            return true;
        }
        case CeremonyState::AwaitingAttestationSignature: {
            // The session ends here. Its result is turned into a checkpoint and a prepared
            // membership, and all of that must succeed before the session is dropped and stage 3
            // begins.
            auto taken = session_->durability_checkpoint();
            if (!taken) return fail(Error::state("pelu has no checkpoint"));
            auto checkpoint =
                std::make_shared<const saved::Checkpoint>(saved::Checkpoint::from_pelu(*taken));
            auto child = checkpoint->child_id();
            if (!child) return fail(std::move(child.error()));
            const auto* membership = membership_of(at_.saved);
            if (!membership) return fail(Error::state("not a member"));
            auto prepared = membership->prepare(*child, change_id_, now);
            if (!prepared) return fail(std::move(prepared.error()));
            saved::SavedState next{.lifecycle = saved::Member{std::move(prepared->first)},
                                   .revision = at_.saved.revision + 1};
            session_.reset();
            checkpoint_ = checkpoint;
            stage_ = 3;
            // Does the work of save() by hand, because the Checkpoint step carries the state
            // together with the checkpoint. No attestation is signed before saved() confirms this
            // revision.
            saving_ = next.revision;
            at_.saved = next;
            steps.emplace_back(step::Checkpoint{std::move(checkpoint), std::move(next)});
            return false;
        }
        case CeremonyState::Failed:
            break;
    }
    return fail(Error::state("pelu's change failed"));
}

}  // namespace relvo_core::change
