// The contributor from its checkpoint to the certificate: the seal
// statement, the capsule of an added agent host, the seal signatures, the
// barrier, the attestations and the certificate they make.
#include <algorithm>
#include <utility>

#include "relvo_core/change/contributor.hpp"
#include "relvo_core/password/opening.hpp"
#include "relvo_core/wire/wire.hpp"

namespace relvo_core::change {

namespace {

// The answer wherever checkpoint_ is needed but round_step hasn't set it yet.
Error not_prepared() {
    return Error::state("the change isn't prepared");
}

}  // namespace

Result<Id> Contributor::child_id() const {
    if (!checkpoint_) return fail(not_prepared());
    return checkpoint_->child_id();
}

// Builds the record of the new group state. Devices that stay keep the sealed password they have
// in the current record, and an added agent host gets the capsule. The order, staying recipients
// first and the added device last, is the one finish_step uses for the entries of the seal
// statement. Two staying hosts and a new one make three recipients.
Result<head::GroupRecord> Contributor::child_record(const head::SealStatement& statement) const {
    std::vector<std::pair<member::KeyBytes, SealedPassword>> recipients;
    for (const auto& key : staying_recipients_) {
        const auto held = at_.record.for_recipient(key);
        if (!held) return fail(Error::state("a staying recipient without a sealed password"));
        recipients.emplace_back(key, *held->sealed);
    }
    if (capsule_key_) {
        if (!capsule_) return fail(Error::state("no capsule yet"));
        recipients.emplace_back(statement_.added, *capsule_);
    }
    if (!checkpoint_) return fail(not_prepared());
    return head::GroupRecord::new_at(checkpoint_->child(),
                                     head::SealProof{statement, seal_signatures_},
                                     std::move(recipients));
}

// ---- after a save ----

Result<Steps> Contributor::saved(std::uint64_t id, const member::Identity& identity,
                                 std::uint64_t now, crypto::RandomSource& rng) {
    // With no save in flight saving_ is empty and equals no id, so an unexpected or repeated
    // confirmation is refused as well.
    if (saving_ != id) return fail(Error::state("a save this change didn't ask for"));
    // What the landed save lets go out is made first: when it can't be, the
    // save stays in flight and nothing changes, so the call can be repeated.
    std::vector<Out> sent;
    Steps steps;
    // stage_ still has its value from before the save: 5 means the seal-out mark has landed, 8
    // that the attestation has.
    if (stage_ == 5) {
        if (auto signed_ = sign_seal(identity, rng, sent); !signed_)
            return fail(std::move(signed_.error()));
    } else if (stage_ == 8) {
        if (auto entered = enter_attestation(steps); !entered)
            return fail(std::move(entered.error()));
    }
    // Cleared before advance is called below, which would otherwise return at once.
    saving_.reset();
    last_activity_ = now;
    allowance_ = 0;
    // A landed save moves 3 to 4, 5 to 6, 6 to 7 and 8 to 9. The moves from 4 to 5 and from 7 to 8
    // are made in finish_step when it asks for the save. Stage 6 has no separate stage for its
    // save, so there saving_ alone tells collecting from saving.
    if (stage_ == 3 || stage_ == 5 || stage_ == 6 || stage_ == 8) ++stage_;
    if (auto advanced = advance(identity, now, rng, sent, steps); !advanced)
        return fail(std::move(advanced.error()));
    return with_sends(std::move(sent), std::move(steps));
}

// The seal statement's signature under this device's key, stored and sent
// to every other contributor; the seal-out mark it depends on has landed.
Result<void> Contributor::sign_seal(const member::Identity& identity, crypto::RandomSource& rng,
                                    std::vector<Out>& sent) {
    if (!seal_statement_) return fail(Error::state("no seal statement"));
    auto signature = identity.sign(seal_statement_->signing_message());
    if (!signature) return fail(std::move(signature.error()));
    wire::Writer w;
    w.bytes(*signature);
    auto sealed = out(ChangeTag::SealSignature, 0, w.view(), std::nullopt, identity, rng);
    if (!sealed) return fail(std::move(sealed.error()));
    // Stored only once the frame is sealed, so a failure leaves no trace and saved() can be
    // repeated. As this device's own signature is in the map, stage 6 compares its size with all
    // contributors, without adding one as for the approvals.
    seal_signatures_.insert_or_assign(own_, std::move(*signature));
    sent.push_back(std::move(*sealed));
    return {};
}

// This device's attestation, now saved: the runtime releases it (the
// attested step) and it counts among the attestations.
Result<void> Contributor::enter_attestation(Steps& steps) {
    auto child = child_id();
    if (!child) return fail(std::move(child.error()));
    const auto* membership = at_.saved.membership();
    if (!membership) return fail(Error::state("not a member"));
    // The attestation is taken from the saved membership, not signed anew, so what goes out is
    // exactly what was stored.
    if (!membership->commitment || !membership->commitment->attestation)
        return fail(Error::state("no attestation saved"));
    attestations_.insert_or_assign(own_, *membership->commitment->attestation);
    steps.emplace_back(step::Attested{*child});
    return {};
}

// ---- the stage machine from the checkpoint on ----

Result<bool> Contributor::finish_step(const member::Identity& identity, Steps& steps) {
    // The even stages 4 and 6 and the odd 7 and 9 do work here; 5 and 8 only wait for saved().
    // Each case makes everything that can fail before it changes the stage or asks for a save.
    switch (stage_) {
        case 4: {
            if (capsule_key_ && !capsule_) {
                // The sealer asks its host once; everyone waits for the
                // capsule (the others for the sealer's message).
                if (own_ == statement_.sealer && !capsule_asked_) {
                    capsule_asked_ = true;
                    steps.emplace_back(step::Capsule{*capsule_key_});
                }
                return false;
            }
            if (!checkpoint_) return fail(not_prepared());
            std::vector<head::SealEntry> entries;
            // The entries of staying recipients are copied from the current statement, so their
            // sealed passwords are kept as they are. Only an added agent host gets a new entry,
            // made from its capsule key and the digest of its capsule.
            for (const auto& key : staying_recipients_) {
                const auto* entry = at_.record.statement().entry(key);
                if (!entry)
                    return fail(Error::state("a staying recipient without a sealed password"));
                entries.push_back(*entry);
            }
            if (capsule_key_) {
                entries.push_back(head::SealEntry{.member_key = statement_.added,
                                                  .capsule_key = capsule_key_->to_canonical_bytes(),
                                                  .sealed_digest = capsule_->digest()});
            }
            auto child = history::state_id(checkpoint_->child());
            if (!child) return fail(std::move(child.error()));
            auto statement = head::SealStatement::create(*child, std::move(entries));
            if (!statement) return fail(std::move(statement.error()));
            const auto* membership = at_.saved.membership();
            if (!membership) return fail(Error::state("not a member"));
            // Marks the saved membership before any signature on the statement exists. This case
            // only stores the statement and asks for the save; sign_seal runs once the mark has
            // landed.
            auto marked = membership->seal_out();
            if (!marked) return fail(std::move(marked.error()));
            seal_statement_ = std::move(*statement);
            stage_ = 5;
            steps.push_back(save(saved::SavedState{.lifecycle = saved::Member{std::move(*marked)},
                                                   .revision = at_.saved.revision + 1}));
            return false;
        }
        case 6: {
            // Every contributor has to sign, this device included: with three contributors, two
            // signatures still wait.
            if (seal_signatures_.size() < contributors_.size()) return false;
            if (!seal_statement_) return fail(Error::state("no seal statement"));
            // receive stores a seal signature after checking only its shape, so each one is
            // verified here, before it becomes part of the record's proof.
            for (const auto& [signer, signature] : seal_signatures_) {
                if (auto ok = head::check_seal_signature(*seal_statement_, signer, signature); !ok)
                    return fail(std::move(ok.error()));
            }
            auto record = child_record(*seal_statement_);
            if (!record) return fail(std::move(record.error()));
            if (!checkpoint_) return fail(Error::state("no checkpoint"));
            const auto* membership = at_.saved.membership();
            if (!membership) return fail(Error::state("not a member"));
            auto sealed = membership->sealed(checkpoint_->child(), record->proof(),
                                             at_.record.statement(), checkpoint_->packages());
            if (!sealed) return fail(std::move(sealed.error()));
            // The returned Save step is dropped on purpose of the next line: Sealed hands out the
            // same state together with the record's bytes. The call is still needed, because it
            // sets saving_ and at_.saved, and confirming that revision leads to stage 7.
            save(saved::SavedState{.lifecycle = saved::Member{std::move(*sealed)},
                                   .revision = at_.saved.revision + 1});
            steps.emplace_back(step::Sealed{at_.saved, record->to_bytes()});
            return false;
        }
        case 7: {
            if (!checkpoint_) return fail(not_prepared());
            // The attestation goes into the saved state first and is released only by
            // enter_attestation, after the save has landed.
            auto attestation = attest(checkpoint_->child(), identity);
            if (!attestation) return fail(std::move(attestation.error()));
            const auto* membership = at_.saved.membership();
            if (!membership) return fail(Error::state("not a member"));
            auto attested = membership->attested(std::move(*attestation));
            if (!attested) return fail(std::move(attested.error()));
            stage_ = 8;
            steps.push_back(save(saved::SavedState{.lifecycle = saved::Member{std::move(*attested)},
                                                   .revision = at_.saved.revision + 1}));
            return false;
        }
        case 9: {
            // Attestations of other devices may have come in at earlier stages, as receive stores
            // them whatever the stage. This device's own was added by enter_attestation, so the
            // full count is compared.
            if (attestations_.size() < contributors_.size()) return false;
            if (!checkpoint_) return fail(not_prepared());
            auto certificate = assemble(checkpoint_->child(), attestations_);
            if (!certificate) return fail(std::move(certificate.error()));
            // The history starts at the head this change was made from and holds the one new
            // certificate. Stage 10 is the end: the loop in advance stops after 9.
            auto history =
                history::History::create(at_.head.state_id(), std::nullopt, {*certificate});
            if (!history) return fail(std::move(history.error()));
            stage_ = 10;
            steps.emplace_back(step::Certified{std::move(*history)});
            return false;
        }
        default:
            return false;
    }
}

// ---- the capsule ----

Result<Steps> Contributor::capsule(SealedPassword sealed, const member::Identity& identity,
                                   std::uint64_t now, crypto::RandomSource& rng) {
    // Handing in the same capsule twice is harmless and yields no steps. A different one is
    // refused, since the first has already been sent to the others.
    if (capsule_) {
        if (*capsule_ == sealed) return Steps{};
        return fail(Error::state("this change already has its capsule"));
    }
    // Only the sealer may hand in the capsule, and only after finish_step asked for it in stage 4
    // with no save in flight.
    if (own_ != statement_.sealer || stage_ != 4 || saving_ || !capsule_asked_)
        return fail(Error::state("this device doesn't seal the password now"));
    if (!capsule_key_) return fail(Error::state("no capsule key"));
    if (auto ok = check_sealed(sealed, *capsule_key_, at_.head.package()); !ok)
        return fail(std::move(ok.error()));
    // The frame is sealed before capsule_ is set. If that fails, no capsule is held and the call
    // can be made again.
    auto message = out(ChangeTag::Capsule, 0, sealed.to_bytes(), std::nullopt, identity, rng);
    if (!message) return fail(std::move(message.error()));
    capsule_ = std::move(sealed);
    last_activity_ = now;
    std::vector<Out> sent{std::move(*message)};
    Steps steps;
    // With the capsule in place stage 4 no longer waits, so the seal statement is normally made
    // within this same call.
    if (auto advanced = advance(identity, now, rng, sent, steps); !advanced)
        return fail(std::move(advanced.error()));
    return with_sends(std::move(sent), std::move(steps));
}

// ---- this device's attestation ----

Result<Out> Contributor::attestation_frame(crypto::ByteView attestation,
                                           const member::Identity& identity,
                                           crypto::RandomSource& rng) {
    // Sealed directly and not through out(), so this frame isn't entered in sent_. receive
    // accordingly answers a repeated attestation with the Attested step and not with a stored
    // frame.
    return attestation_frame_.get(attestation, [&] {
        return seal_change(at_.head.state_id(), change_id_, ChangeTag::Attestation, 0, attestation,
                           others(), member::KeyBytes{}, identity, rng);
    });
}

// ---- other work's saves ----

Result<void> rebased(saved::SavedState& copy, bool saving, const saved::SavedState& newer) {
    // During a save the copy is already ahead of what is stored, and replacing it would lose that
    // state.
    if (saving) return fail(Error::state("a save is still being made"));
    const auto* mine = copy.membership();
    const auto* theirs = newer.membership();
    if (!mine || !theirs) return fail(Error::state("not a member"));
    // Only the commitment has to be equal, as it is the part this change builds on. Anything else
    // in the newer state is taken over, including its revision: if the copy was at 7 and the newer
    // state is at 9, the change's next save is 10.
    if (mine->commitment != theirs->commitment)
        return fail(Error::state("this device's commitment moved under the change"));
    copy = newer;
    return {};
}

Result<void> Contributor::rebase(const saved::SavedState& newer) {
    return rebased(at_.saved, saving_.has_value(), newer);
}

// ---- what the panel shows ----

Progress Contributor::counted_late() const {
    Progress p;
    p.change = change_id_;
    p.of = contributors_.size();
    p.counts = true;
    // From stage 10 the certificate exists, so all contributors count as done without checking
    // again.
    if (stage_ >= 10) {
        p.phase = 4;
        p.done = p.of;
        return p;
    }
    // This device is counted when its own part holds but is never listed as waiting, so done and
    // waiting may add up to one less than the total.
    const auto count = [&](auto&& holds) {
        for (const auto& c : contributors_) {
            if (holds(c)) {
                ++p.done;
            } else if (c != own_) {
                p.waiting.push_back(c);
            }
        }
    };
    // Stages 5 and 6 count seal signatures, 7 to 9 attestations. A signature has to verify against
    // the statement, not just be present, so a bad one shows its sender as waiting.
    if (stage_ <= 6) {
        p.phase = 2;
        count([&](const member::KeyBytes& c) {
            const auto it = seal_signatures_.find(c);
            return seal_statement_ && it != seal_signatures_.end() &&
                   head::check_seal_signature(*seal_statement_, c, it->second).has_value();
        });
        return p;
    }
    p.phase = 3;
    // The message is the same for every device and is made once. If it can't be made, no
    // attestation counts and the other contributors are listed as waiting.
    const auto message = checkpoint_ ? attestation_message(checkpoint_->child())
                                     : Result<std::pair<crypto::ByteArray<32>, crypto::Bytes>>(
                                           fail(not_prepared()));
    count([&](const member::KeyBytes& c) {
        const auto it = attestations_.find(c);
        return message && it != attestations_.end() &&
               check_attestation(message->first, message->second, c, it->second).has_value();
    });
    return p;
}

}  // namespace relvo_core::change
