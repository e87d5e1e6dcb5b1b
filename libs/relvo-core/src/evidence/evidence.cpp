/*
 * Takes evidence about a group's certified states through two stages: fencing saves it with the
 * state, and verifying later judges the saved copy. Fencing checks form, address and fit, and a
 * refusal there saves nothing. Verifying reads the saved bytes afresh, repeats the checks on them
 * and ends in a verdict, which drops the evidence with a reason or hands back a new state. Members
 * verify under the authority lock and record a newer head or a fork in the gate before the new
 * membership is built. A joining device has its own pair of calls, which don't use the gate.
 */
#include "relvo_core/evidence/evidence.hpp"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "crypto/sha256.hpp"
#include "pelu_types/cbor.hpp"
#include "relvo_core/activate/evidence.hpp"
#include "relvo_core/head/group_record.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/rooms/walk.hpp"
#include "relvo_core/saved/head_record.hpp"
#include "relvo_core/setup/evidence.hpp"

namespace relvo_core::evidence {

namespace cs = pelu_types::types::certified_state;
using saved::Checking;
using saved::Membership;

namespace {

Error another_sync_or_device() {
    return Error::state("an answer to another sync, or for another device");
}
Error doesnt_fit() {
    return Error::state("the history doesn't fit what this device can hold");
}
Error doesnt_hash() {
    return Error::malformed("a public state doesn't hash");
}

bool same(crypto::ByteView a, crypto::ByteView b) {
    return std::ranges::equal(a, b);
}

// The message answers the request the saved context names, for this device
// alone.
bool answers(const protocol::Unchecked& message, const catchup::Asked& asked,
             const member::KeyBytes& own) {
    // The context holds a kind byte at 0, the end of the asked path at 1 to 32 and the nonce at 33
    // to 64. There must be exactly one reader, so an answer that also names a second device is
    // refused.
    const auto context = message.context();
    const crypto::ByteView c(context);
    return context[0] == static_cast<std::uint8_t>(protocol::MessageKind::CatchUpAnswer) &&
           same(c.subspan(1, 32), asked.path.back()) && same(c.subspan(33, 32), asked.nonce) &&
           message.readers().size() == 1 && message.readers().front() == own;
}

// The saved record, for every fence: a forked membership saves nothing more.
Result<Membership> save(const Membership& membership, std::uint8_t kind, crypto::ByteView evidence,
                        crypto::ByteView context) {
    // Both buffers are copied into the record, so the caller's views may go once this returns.
    return membership.fence(Checking{kind, crypto::Bytes(evidence.begin(), evidence.end()),
                                     crypto::Bytes(context.begin(), context.end())});
}

// Gives up on the saved evidence for a stated reason. The returned membership no longer carries
// it, so it isn't judged again; if clearing fails, the caller gets an error and no verdict.
Result<Verdict> dropped(const Membership& membership, Error reason) {
    auto cleared = membership.clear_checking();
    if (!cleared) return fail(std::move(cleared.error()));
    return Verdict{Verdict::Kind::Dropped, std::move(*cleared), std::nullopt, std::move(reason)};
}

// Ends a check with a result instead of a reason, clearing the evidence just as dropped does. The
// bundle stays empty unless the caller passes one.
Result<Verdict> decided(Verdict::Kind kind, const Membership& membership,
                        std::optional<delivery::Bundle> bundle = std::nullopt) {
    auto cleared = membership.clear_checking();
    if (!cleared) return fail(std::move(cleared.error()));
    return Verdict{kind, std::move(*cleared), std::move(bundle), std::nullopt};
}

// The common start of both verifiers, up to the lock: the membership and
// its saved evidence.
Result<std::pair<const Membership*, const Checking*>> saved_evidence(
    const saved::SavedState& state) {
    // Both pointers lead into the caller's state, which must outlive their use.
    const Membership* membership = state.membership();
    if (!membership) return fail(Error::state("not a member"));
    if (!membership->checking) return fail(Error::state("no evidence is saved"));
    return std::pair{membership, &*membership->checking};
}

// Under the lock: the gate must stand for this saved state, and wait for
// no finding the runtime has still to commit.
Result<void> ready(const saved::SavedState& state, const authority::Gate& gate) {
    // A finding moves the gate to an awaiting phase, so a second check is refused until the gate
    // is back in Checking or Open. The revision must match too, or the check would judge a state
    // other than the one the gate stands for.
    const bool checking =
        gate.phase == authority::Phase::Checking || gate.phase == authority::Phase::Open;
    if (!checking || gate.saved_version != state.revision)
        return fail(Error::state("save the result already found first"));
    return {};
}

std::vector<member::KeyBytes> keys_of(const cs::ChildPublicState& state) {
    std::vector<member::KeyBytes> keys;
    for (const auto& p : state.participants()) keys.push_back(p.auth_key());
    return keys;
}

// Matches by auth key alone; the participant's other fields play no part.
bool lists(const cs::ChildPublicState& state, const member::KeyBytes& key) {
    return std::ranges::any_of(state.participants(),
                               [&](const cs::ChildParticipant& p) { return p.auth_key() == key; });
}

}  // namespace

// Notes a finding in the gate, which the caller must hold locked. A fork outranks a newer head:
// once the phase is AwaitingFork, a later NewerHead still raises the version but changes neither
// the phase nor the awaited head.
void record(authority::Held& gate, const Finding& finding) {
    ++gate->version;
    if (std::holds_alternative<ForkFound>(finding)) {
        gate->phase = authority::Phase::AwaitingFork;
    } else if (gate->phase != authority::Phase::AwaitingFork) {
        gate->phase = authority::Phase::AwaitingState;
        gate->awaited = std::get<NewerHead>(finding).head;
    }
}

// Splits the decrypted answer into a 32-byte digest and the bundle after it. The digest is copied
// out because the plaintext is gone when this returns; the caller compares it with the one it
// asked for.
Result<Opened> opened(const protocol::Unchecked& message, const member::Identity& identity) {
    // The plaintext wipes itself when it goes, on every path.
    auto plain = protocol::open_envelope(message.envelope(), identity);
    if (!plain) return fail(Error::state("a message didn't open"));
    const crypto::ByteView bytes = plain->view();
    // This must come before the copy and the subspan, which both need 32 bytes to be there.
    if (bytes.size() < 32) return fail(Error::malformed("an answer"));
    crypto::ByteArray<32> digest{};
    std::copy_n(bytes.begin(), 32, digest.begin());
    auto bundle = delivery::Bundle::from_bytes(bytes.subspan(32));
    if (!bundle) return fail(std::move(bundle.error()));
    return Opened{digest, std::move(*bundle)};
}

// Saves an answer exactly as it arrived, after checking that it belongs to this sync. The size
// limit comes before any parsing, and the address check before decryption. The sync's context is
// saved beside it, so verify_answer can rebuild the request from the record alone.
Result<Membership> fence_answer(const Membership& membership, crypto::ByteView message,
                                const catchup::Sync& sync, const member::Identity& identity) {
    if (membership.fork) return fail(Error::forked());
    if (message.size() > kMaxEvidenceSize) return fail(Error::malformed("an answer is too large"));
    const auto context = sync.context();
    auto asked = catchup::Asked::from_context(context);
    if (!asked) return fail(std::move(asked.error()));
    auto read = protocol::Unchecked::read(message);
    if (!read) return fail(std::move(read.error()));
    if (!answers(*read, *asked, identity.public_key())) return fail(another_sync_or_device());
    auto open = opened(*read, identity);
    if (!open) return fail(std::move(open.error()));
    if (open->digest != asked->digest) return fail(Error::state("an answer to another sync"));
    if (!membership.fits(open->bundle.history)) return fail(doesnt_fit());
    return save(membership, kAnswer, message, context);
}

// Saves a fork proof whose first certificate starts from a state this device holds. The signatures
// and the fork itself are judged later by verify.
Result<Membership> fence_fork(const Membership& membership, crypto::ByteView proof_bytes) {
    if (membership.fork) return fail(Error::forked());
    auto proof = forks::Proof::from_bytes(proof_bytes);
    if (!proof) return fail(std::move(proof.error()));
    if (!membership.rooms.position(proof->certificates().front().parent_state_id().bytes()))
        return fail(Error::chain(ChainFault::UnknownAnchor));
    for (const auto& certificate : proof->certificates()) {
        // Rival certificates can't be chained one after the other, so each becomes a one-step
        // history anchored at its own parent and is measured for fit by itself.
        auto step = history::History::create(certificate.parent_state_id().bytes(), std::nullopt,
                                             {certificate});
        if (!step) return fail(std::move(step.error()));
        if (!membership.fits(*step))
            return fail(Error::state("the fork evidence doesn't fit what this device holds"));
    }
    return save(membership, kForkProof, proof_bytes, {});
}

// Of the evidence kinds, kStep alone is accepted here; answers and fork proofs have their own
// fences. What is saved is the history encoded again, with an empty context, and verify insists on
// both the single step and the empty context.
Result<Membership> fence(const Membership& membership, std::uint8_t kind,
                         const history::History& history, crypto::ByteView context) {
    if (membership.fork) return fail(Error::forked());
    if (kind == kAnswer) return fail(Error::state("an answer is fenced as it arrived"));
    if (kind != kStep) return fail(Error::state("a fork is fenced with fence_fork"));
    if (history.certificates().size() != 1 || !context.empty())
        return fail(Error::state("a certificate is one step, with nothing else"));
    if (!membership.fits(history)) return fail(doesnt_fit());
    auto bytes = history.to_bytes();
    if (!bytes) return fail(std::move(bytes.error()));
    return save(membership, kStep, *bytes, {});
}

// Builds the membership that carries a fork and its proof. The proof starts with the rival
// certificate and gains those from the held history whose child is one of the fork's two states.
Result<Membership> witnessed(const Membership& membership, const forks::Fork& fork,
                             history::SuccessorCertificate sibling) {
    forks::Proof proof(std::move(sibling));
    for (const auto& certificate : membership.history.certificates()) {
        const auto& child = certificate.child_state_id().bytes();
        if (child == fork.first || child == fork.second) proof.add(certificate);
    }
    Membership out = membership;
    // A fork already on record is kept, so the first one found stands. The result must pass
    // check() before the proof is attached.
    if (!out.fork) out.fork = fork;
    if (auto checked = out.check(); !checked) return fail(std::move(checked.error()));
    return out.with_fork_proof(proof.certificates());
}

// Judges a history against the states this device holds and returns Witnessed, Newer or Dropped.
// The caller holds the gate locked. A fault further along doesn't discard the steps verified
// before it.
Result<Verdict> settle(const Membership& membership, authority::Held& gate,
                       const history::History& history) {
    const auto& rooms = membership.rooms;
    auto checked = history.verify(std::span<const cs::ChildPublicState>(rooms.states()));
    if (!checked) return dropped(membership, std::move(checked.error()));
    const auto& verified = checked->verified();
    const Error* fault = checked->fault();

    auto last = history::state_id(verified.states().back());
    if (!last) return fail(doesnt_hash());
    // With a sibling fault, the last verified state is the parent both sides share. If it sits at
    // index 2 of the held path, index 3 is the held child, and the certificate just past the
    // verified ones leads to its rival.
    if (fault && fault->chain_fault() == ChainFault::Sibling) {
        const auto at = rooms.position(*last);
        if (!at || *at + 1 >= rooms.ids().size())
            return fail(Error::state("the fork's parent isn't on the path"));
        const std::size_t failed = verified.certificates().size();
        const auto& sibling = history.certificates()[failed];
        auto second = history::state_id(sibling.child_public_state());
        if (!second) return fail(Error::malformed("a sibling without a state id"));
        // The gate changes before the membership is built, so an error below still leaves it
        // awaiting the fork.
        record(gate, ForkFound{});
        auto forked = witnessed(membership, {*last, rooms.ids()[*at + 1], *second}, sibling);
        if (!forked) return fail(std::move(forked.error()));
        return decided(Verdict::Kind::Witnessed, *forked);
    }
    // When the last verified state is already held, the history brought nothing new. It is dropped
    // with its own fault if it had one, otherwise as nothing newer.
    if (rooms.position(*last)) {
        if (fault) {
            // The fault belongs to the checked result; the verdict keeps a
            // fault of its own kind and text.
            auto reason = std::move(*checked).whole();
            return dropped(membership, std::move(reason.error()));
        }
        return dropped(membership, Error::state("nothing newer than what this device holds"));
    }
    // The last verified state is new here, so the verified part is adopted even if a later
    // certificate had a fault.
    record(gate, NewerHead{*last});
    auto newer = membership.seen(verified);
    if (!newer) return fail(std::move(newer.error()));
    return decided(Verdict::Kind::Newer, *newer);
}

// Judges a saved answer in full: address, history, sender, possible fork, then the bundle's
// extras. Calling it in the wrong state is an error that leaves the evidence saved, while an
// answer that fails its own checks is dropped and cleared.
Result<Verdict> verify_answer(const saved::SavedState& state, authority::Authority& authority,
                              const member::Identity& identity) {
    auto start = saved_evidence(state);
    if (!start) return fail(std::move(start.error()));
    const auto& [membership_ptr, checking_ptr] = *start;
    const Membership& m = *membership_ptr;
    const Checking& checking = *checking_ptr;
    if (checking.kind != kAnswer) return fail(Error::state("the saved evidence isn't an answer"));

    auto gate = authority.lock();
    if (auto ok = ready(state, *gate); !ok) return fail(std::move(ok.error()));

    auto asked = catchup::Asked::from_context(checking.context);
    if (!asked) return dropped(m, std::move(asked.error()));
    auto message = protocol::Unchecked::read(checking.evidence);
    if (!message) return dropped(m, std::move(message.error()));
    if (!answers(*message, *asked, identity.public_key()))
        return dropped(m, another_sync_or_device());
    auto open = opened(*message, identity);
    if (!open) return dropped(m, std::move(open.error()));
    if (open->digest != asked->digest) return dropped(m, Error::state("an answer to another sync"));

    delivery::Bundle& bundle = open->bundle;
    const auto k = m.rooms.position(bundle.history.anchor());
    if (!k) return dropped(m, Error::chain(ChainFault::UnknownAnchor));
    // Verification is given just the anchor state. A split from the states held after it is
    // therefore looked for below, by comparing ids.
    const std::span<const cs::ChildPublicState> held(&m.rooms.states()[*k], 1);
    auto checked = bundle.history.verify(held);
    if (!checked) return dropped(m, std::move(checked.error()));
    history::VerifiedHistory verified = checked->verified();

    // Heads that no longer hold this device are none of its business: the
    // answer is cut back to the last state that does.
    const member::KeyBytes own = identity.public_key();
    bool whole = checked->fault() == nullptr;
    const auto& states = verified.states();
    const auto without =
        std::ranges::find_if(states, [&](const cs::ChildPublicState& s) { return !lists(s, own); });
    if (without != states.end()) {
        const auto i = static_cast<std::size_t>(without - states.begin());
        // With states 0 to 3 and this device missing from state 2, i is 2 and one step is kept,
        // leaving states 0 and 1. The test for 0 keeps the subtraction from wrapping round.
        verified = verified.truncated(i == 0 ? 0 : i - 1);
        whole = false;
    }

    // The keys come from the last state left after the cut, so the cut has to be made first.
    if (auto from = message->check_from(keys_of(verified.states().back())); !from)
        return dropped(m, std::move(from.error()));

    // With 5 held ids and the anchor at index 2, after_k is 2. An answer of 3 steps has its states
    // 1 and 2 compared with ids 3 and 4, and its third step goes beyond what is held.
    const auto& ids = m.rooms.ids();
    const std::size_t after_k = ids.size() - 1 - *k;
    const std::size_t steps = verified.states().size() - 1;
    for (std::size_t x = 0; x < steps && x < after_k; ++x) {
        auto id = history::state_id(verified.states()[x + 1]);
        if (!id) return fail(std::move(id.error()));
        if (*id == ids[*k + 1 + x]) continue;
        auto parent = history::state_id(verified.states()[x]);
        if (!parent) return fail(std::move(parent.error()));
        // The first differing pair marks the fork: state x is the shared parent, the held id is
        // one child and the answer's id the other. Earlier steps matched, so certificate x is the
        // one that led away.
        record(gate, ForkFound{});
        auto forked = witnessed(m, {*parent, ids[*k + 1 + x], *id}, verified.certificates()[x]);
        if (!forked) return fail(std::move(forked.error()));
        return decided(Verdict::Kind::Witnessed, *forked);
    }

    auto newest = history::state_id(verified.states().back());
    if (!newest) return fail(std::move(newest.error()));
    const auto& last = verified.states().back();
    // The bundle is kept only if the history was neither faulty nor cut, and its rooms, record and
    // packages all match the newest state. Otherwise it is left out, and the verified history
    // still decides the verdict.
    const bool keep = whole && rooms::RoomList::from_bytes(bundle.rooms, *newest) &&
                      head::GroupRecord::from_bytes_at(bundle.record, last) &&
                      saved::check_packages(last, bundle.packages);
    std::optional<delivery::Bundle> kept;
    if (keep) kept = std::move(bundle);

    // Rooms this device marked as lacking their way out are filled from the
    // moves a bundle it kept carries; without the group's key package there
    // is nothing to check a move against, and nothing is filled.
    const auto package = m.group();
    // Filling is an extra: without a kept bundle or a package, or when fill_missing fails, the
    // membership goes on unchanged and the verdict stands.
    const auto fill = [&](const Membership& membership) {
        if (!kept || !package) return membership;
        auto filled = rooms::fill_missing(membership, *package, kept->rollback.entries());
        if (!filled) return membership;
        return std::move(*filled);
    };

    // No step differed, so the longer path decides. More steps than this device holds after the
    // anchor means a newer head; as many or fewer means its own path was confirmed, and the gate
    // is left as it was.
    if (steps > after_k) {
        record(gate, NewerHead{*newest});
        auto newer = m.seen(verified);
        if (!newer) return fail(std::move(newer.error()));
        const Membership filled = fill(*newer);
        return decided(Verdict::Kind::Newer, filled, std::move(kept));
    }
    const Membership filled = fill(m);
    return decided(Verdict::Kind::Current, filled, std::move(kept));
}

// Judges a saved step or fork proof. A step goes straight to settle; a proof is settled one
// certificate at a time.
Result<Verdict> verify(const saved::SavedState& state, authority::Authority& authority) {
    auto start = saved_evidence(state);
    if (!start) return fail(std::move(start.error()));
    const auto& [membership_ptr, checking_ptr] = *start;
    const Membership& m = *membership_ptr;
    const Checking& checking = *checking_ptr;

    auto gate = authority.lock();
    if (auto ok = ready(state, *gate); !ok) return fail(std::move(ok.error()));
    // This is an error and not a drop, so the answer stays saved for verify_answer. A kind that
    // neither verifier handles is dropped instead.
    if (checking.kind == kAnswer)
        return fail(Error::state("an answer is verified with verify_answer"));
    if (checking.kind != kStep && checking.kind != kForkProof)
        return dropped(m, Error::state("saved evidence of a kind this device doesn't check"));

    if (checking.kind == kStep) {
        if (!checking.context.empty())
            return dropped(m, Error::state("a certificate saved with a context"));
        auto step = history::History::from_bytes(checking.evidence);
        if (!step) return dropped(m, std::move(step.error()));
        if (step->certificates().size() != 1)
            return dropped(m, Error::state("a certificate is one step"));
        return settle(m, gate, *step);
    }

    if (!checking.context.empty()) return dropped(m, Error::malformed("a fork's context"));
    auto proof = forks::Proof::from_bytes(checking.evidence);
    if (!proof) return dropped(m, std::move(proof.error()));
    if (!m.rooms.position(proof->certificates().front().parent_state_id().bytes()))
        return dropped(m, Error::chain(ChainFault::UnknownAnchor));

    // A proof's first sibling may be a head this device hasn't seen yet:
    // taken as newer on a working copy, the second then proves the fork.
    Membership working = m;
    // Remembers that some certificate brought a newer head, since a later one may be dropped and
    // must not hide that result.
    bool settled = false;
    std::optional<Error> last_reason;
    for (const auto& certificate : proof->certificates()) {
        auto step = history::History::create(certificate.parent_state_id().bytes(), std::nullopt,
                                             {certificate});
        if (!step) return fail(std::move(step.error()));
        auto verdict = settle(working, gate, *step);
        if (!verdict) return verdict;
        switch (verdict->kind) {
            case Verdict::Kind::Witnessed:
                return verdict;
            case Verdict::Kind::Newer:
                settled = true;
                break;
            default:
                last_reason = std::move(verdict->reason);
                break;
        }
        // The next certificate is judged against this result. If A is held and the proof has its
        // children B and C, B settles as newer, and C then meets B on the path and is witnessed as
        // a fork.
        working = std::move(verdict->membership);
    }
    // No fork was proved. One newer head is enough for Newer; otherwise the reason from the last
    // dropped certificate is given.
    if (settled)
        return Verdict{Verdict::Kind::Newer, std::move(working), std::nullopt, std::nullopt};
    return Verdict{Verdict::Kind::Dropped, std::move(working), std::nullopt,
                   std::move(last_reason)};
}

// Ties a delivery to this device's own enrolment. It runs both when the delivery is fenced and
// when it is verified, so the saved context is held to the same rules as a fresh one.
Result<void> addressed(const saved::Lifecycle& lifecycle, const saved::Enrolment& enrolment,
                       const protocol::Unchecked& message, crypto::ByteView context) {
    if (!std::holds_alternative<saved::Joining>(lifecycle))
        return fail(Error::state("not a joining device"));
    if (context.size() <= 32) return fail(Error::state("a delivery's context"));
    const auto message_context = message.context();
    const crypto::ByteView mc(message_context);
    const auto& admission = enrolment.admission;
    // The tag is the enrolment's challenge when there is one, and the ceremony id otherwise.
    const crypto::ByteView tag = enrolment.challenge ? crypto::ByteView(*enrolment.challenge)
                                                     : crypto::ByteView(admission.ceremony_id);
    // The saved context is 33 bytes of sender followed by a 32-byte tag, 65 in all. The length is
    // tested first because the subspans rely on it. The tag must agree in three places: the saved
    // context, the message's context and the enrolment.
    const bool ours =
        context.size() == 65 &&
        message_context[0] == static_cast<std::uint8_t>(protocol::MessageKind::Delivery) &&
        same(context.subspan(0, 33), message.sender()) &&
        same(context.subspan(33, 32), mc.subspan(33, 32)) && message.readers().size() == 1 &&
        message.readers().front() == admission.enrollee_auth_key &&
        same(context.subspan(33, 32), tag);
    if (!ours) return fail(Error::state("a delivery from or for someone else"));
    return {};
}

// Saves a delivery for a joining device, provided that it came from the given sender and is
// addressed to this enrolment. Nothing is decrypted yet.
Result<saved::SavedState> fence_delivery(const saved::SavedState& state, crypto::ByteView message,
                                         const member::KeyBytes& sender) {
    auto read = protocol::Unchecked::read(message);
    if (!read) return fail(std::move(read.error()));
    const auto* joining = std::get_if<saved::Joining>(&state.lifecycle);
    if (!joining) return fail(Error::state("not a joining device"));
    const auto message_context = read->context();
    crypto::Bytes context(sender.begin(), sender.end());
    // Appends the message's context from byte 33 on, which is the tag that addressed compares; the
    // kind byte and the 32 bytes after it are left out.
    context.insert(context.end(), message_context.begin() + 33, message_context.end());
    if (auto ok = addressed(state.lifecycle, joining->enrolment, *read, context); !ok)
        return fail(std::move(ok.error()));
    return state.fence_delivery(
        Checking{kDelivery, crypto::Bytes(message.begin(), message.end()), std::move(context)});
}

// Finds the step that added this device and holds it against what the device confirmed: first the
// parent, then the change, then the resulting head. Returns the parent's index p, so certificate p
// and state p + 1 exist for the caller.
Result<std::size_t> confirmed_change(const history::VerifiedHistory& verified,
                                     const pelu_admission::enrollee::EnrolleeAdmission& admission,
                                     crypto::ByteView recovery_descriptor,
                                     crypto::ByteView binding) {
    const auto& states = verified.states();
    std::optional<std::size_t> parent_at;
    // Stops at the first state with the confirmed id; a state whose id can't be computed is passed
    // over.
    for (std::size_t p = 0; p < states.size() && !parent_at; ++p) {
        const auto id = history::state_id(states[p]);
        if (id && *id == admission.parent_state_id) parent_at = p;
    }
    // The parent needs a state after it. With 3 states, a parent at index 2 is refused, because
    // the step that adds this device would be missing.
    if (!parent_at || *parent_at + 1 >= states.size())
        return fail(Error::state("the delivery doesn't pass through the confirmed parent"));
    const std::size_t p = *parent_at;
    const auto& parent = states[p];

    auto group_key = head::group_key(parent);
    if (!group_key) return fail(std::move(group_key.error()));
    if (*group_key != admission.group_key || parent.threshold() != admission.parent_threshold ||
        parent.group_epoch() != admission.parent_epoch)
        return fail(Error::state("the delivery's parent isn't the confirmed one"));

    // The setup is rebuilt from the delivered parent and certificate together with this device's
    // own descriptor and binding, so a change made with other values doesn't match the admission.
    auto setup = setup::rebuild(parent, verified.certificates()[p], admission.enrollee_auth_key,
                                recovery_descriptor, binding);
    if (!setup) return fail(std::move(setup.error()));
    if (!pelu_admission::enrollee::ConfirmedEnrolleeAdmission(admission).require_setup_matches(
            *setup, binding))
        return fail(Error::state("the change that added this device isn't the confirmed one"));

    const auto& child = states[p + 1];
    // The confirmed digest is SHA-256 over the CBOR encoding of the participants, so the list has
    // to be encoded the same way here before hashing.
    auto roster = pelu_types::cbor::cbor_to_vec(child.participants());
    if (!roster) return fail(Error::malformed("couldn't encode"));
    if (crypto::sha256(*roster) != admission.child_roster_digest ||
        child.threshold() != admission.child_threshold ||
        child.participants().size() != admission.participant_count)
        return fail(Error::state("the head that added this device isn't the confirmed one"));

    const auto joined = std::ranges::find(child.participants(), admission.enrollee_auth_key,
                                          &cs::ChildParticipant::auth_key);
    if (joined == child.participants().end())
        return fail(Error::state("the head doesn't add this device"));
    // Being listed isn't enough: the device must have come in as New, with the recovery key it
    // confirmed.
    if (joined->membership_kind() != cs::MembershipKind::New ||
        !same(joined->recovery_public_key(), recovery_descriptor))
        return fail(Error::state("the head doesn't add this device as it confirmed"));
    return p;
}

// Judges the saved delivery from its address to the final joined state. Nothing in the given state
// is changed; the verdict carries a new state, and the recovered material if the device joined.
Result<DeliveryVerdict> verify_delivery(
    const saved::SavedState& state, const member::Identity& identity,
    crypto::ByteView recovery_secret,
    const std::optional<ve_capsule::capsule::PublicKey>& capsule_key) {
    const auto* joining = std::get_if<saved::Joining>(&state.lifecycle);
    if (!joining) return fail(Error::state("not a joining device"));
    if (!joining->checking) return fail(Error::state("no delivery is saved"));
    const saved::Enrolment& enrolment = joining->enrolment;
    const Checking& checking = *joining->checking;

    // Dropping keeps the enrolment and empties the saved evidence, so the device is still joining
    // and can be sent another delivery.
    const auto drop = [&](Error reason) -> Result<DeliveryVerdict> {
        auto emptied = state.with_enrolment(enrolment, std::nullopt);
        if (!emptied) return fail(std::move(emptied.error()));
        return DeliveryVerdict{DeliveryVerdict::Kind::Dropped, std::move(*emptied), std::nullopt,
                               std::move(reason)};
    };

    if (checking.kind != kDelivery)
        return drop(Error::state("saved evidence of a kind a joining device doesn't check"));
    auto message = protocol::Unchecked::read(checking.evidence);
    if (!message) return drop(std::move(message.error()));
    if (auto ok = addressed(state.lifecycle, enrolment, *message, checking.context); !ok)
        return drop(std::move(ok.error()));

    // The bundle is declared outside the scope so that it outlives the plaintext. Unlike an
    // answer, a delivery has no digest in front, and the whole plaintext is the bundle.
    std::optional<delivery::Bundle> bundle;
    {
        // The plaintext wipes itself when this scope ends, whatever the outcome.
        auto plain = protocol::open_envelope(message->envelope(), identity);
        if (!plain) return drop(Error::state("a message didn't open"));
        auto read = delivery::Bundle::from_bytes(plain->view());
        if (!read) return drop(std::move(read.error()));
        bundle = std::move(*read);
    }

    // A joining device holds no states to check against, so none are passed. The link to what it
    // confirmed is made by confirmed_change below.
    auto checked = bundle->history.verify(std::nullopt);
    if (!checked) return drop(std::move(checked.error()));
    // A fault anywhere rejects the delivery; here no verified part is taken by itself, as settle
    // does for a member.
    auto verified = std::move(*checked).whole();
    if (!verified) return drop(std::move(verified.error()));

    if (!enrolment.binding) return drop(Error::state("no binding was saved"));
    const auto& admission = enrolment.admission;
    const auto& descriptor = enrolment.recovery_descriptor;
    auto c = confirmed_change(*verified, admission, descriptor, *enrolment.binding);
    if (!c) return drop(std::move(c.error()));

    const auto& states = verified->states();
    // confirmed_change has already checked state c + 1, so this starts at c + 2: with c at 1,
    // state 2 is done and the loop begins at 3. Each later head must still list this device with
    // the same recovery key.
    for (std::size_t k = *c + 2; k < states.size(); ++k) {
        const auto kept = std::ranges::find(states[k].participants(), admission.enrollee_auth_key,
                                            &cs::ChildParticipant::auth_key);
        if (kept == states[k].participants().end() ||
            !same(kept->recovery_public_key(), descriptor))
            return drop(Error::state("a later head doesn't keep this device"));
    }

    const auto& newest = states.back();
    auto newest_id = history::state_id(newest);
    if (!newest_id) return drop(std::move(newest_id.error()));
    auto rooms = rooms::RoomList::from_bytes(bundle->rooms, *newest_id);
    if (!rooms) return drop(std::move(rooms.error()));
    auto record = head::GroupRecord::from_bytes_at(bundle->record, newest);
    if (!record) return drop(std::move(record.error()));

    // An agent host also needs its own capsule key in the newest record. A missing entry, key
    // bytes that aren't canonical and a different key all count as not named.
    if (enrolment.kind == names::DeviceKind::AgentHost) {
        if (!capsule_key) return drop(Error::state("an agent host needs its capsule key"));
        const auto entry = record->for_recipient(admission.enrollee_auth_key);
        const auto names_key = [&] {
            if (!entry) return false;
            const auto named =
                ve_capsule::capsule::PublicKey::from_canonical_bytes(entry->entry->capsule_key);
            return named && *named == *capsule_key;
        };
        if (!names_key())
            return drop(Error::state("the newest seal doesn't name this agent host's capsule key"));
    }

    const auto& certificates = verified->certificates();
    // The last certificate goes with its parent state, the one before the newest. The index can't
    // wrap, since confirmed_change succeeded only with at least two states.
    auto material =
        activate::recovered_ready(certificates.back(), states[states.size() - 2], bundle->record,
                                  bundle->packages, recovery_secret, admission.enrollee_auth_key);
    if (!material) return drop(std::move(material.error()));

    auto last_head = head::PublicHead::certified(certificates.back());
    if (!last_head) return drop(std::move(last_head.error()));
    // The sender is checked against the newest head, which is known only once the history has been
    // verified.
    if (auto from = message->check_sender(*last_head); !from) return drop(std::move(from.error()));

    // Takes over just the rollback entries that belong to the delivered rooms. This has to happen
    // before the room list is moved into the new state.
    rooms::RollbackSet rollback;
    for (const auto& entry : bundle->rollback.on(*rooms))
        rollback = rollback.with(entry.head, entry.held);

    auto joined = state.enrolled(bundle->history, std::move(*rooms), std::move(rollback));
    if (!joined) return drop(std::move(joined.error()));
    return DeliveryVerdict{DeliveryVerdict::Kind::Joined, std::move(*joined), std::move(*material),
                           std::nullopt};
}

}  // namespace relvo_core::evidence
