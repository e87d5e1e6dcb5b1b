/*
 * Brings a committed change to its certificate, or hands that certificate to peers who still lack
 * it. A Reconciler holds either a ceremony, built by committed, or a certificate, built by
 * holding. It does no saving or sending itself: its methods return steps, and after a save it
 * refuses further work until saved() is called with that revision. In a ceremony the stages run
 * from prepared through sealed to attested, and attestations collected from the peers are then
 * assembled into a certificate. The resulting Certified step hands it to the caller, who returns
 * it through certified() with newer state, and this switches the object to its certificate form.
 */
#include "relvo_core/reconcile/reconciler.hpp"

#include <algorithm>
#include <utility>

#include "crypto/sha256.hpp"

namespace relvo_core::reconcile {

namespace {

using saved::Commitment;

// The authority ticket kinds the outbox releases reconcile messages under.
constexpr std::uint8_t kSealedChange = 2;
constexpr std::uint8_t kUnforked = 3;

// The entry points give this while saving_ is set, because copy_ is then ahead of what has been
// confirmed as saved.
Error save_in_flight() {
    return Error::state("a save is still being made");
}

Error another_change() {
    return Error::state("a certificate for another change");
}

Steps then(Steps first, Steps more) {
    // The order is kept, with everything in the first list before the second, so an Attest step
    // stays ahead of the inquiry that follows it.
    for (auto& s : more) first.push_back(std::move(s));
    return first;
}

}  // namespace

Release certificate_release() {
    // Shares its kind with inquiry_release; the data byte is what tells the two apart.
    return Release{.kind = kUnforked, .data = {6}};
}

Release inquiry_release() {
    return Release{.kind = kUnforked, .data = {5}};
}

Release barrier_release(const Id& child) {
    // The data is the whole child id, which ties the release to one particular change.
    return Release{.kind = kSealedChange, .data = crypto::Bytes(child.begin(), child.end())};
}

std::optional<SuccessorCertificate> certificate_in(std::span<const SuccessorCertificate> list,
                                                   const Id& child) {
    // The match is on the child's id alone, and the first hit is returned as a copy. No match
    // gives nullopt, which committed takes to mean that the certificate is still wanted.
    const auto it = std::ranges::find_if(
        list, [&](const auto& c) { return c.child_state_id().bytes() == child; });
    if (it == list.end()) return std::nullopt;
    return *it;
}

Result<std::pair<ChildPublicState, std::vector<member::KeyBytes>>> on_path(
    const saved::Membership& membership, const SuccessorCertificate& certificate) {
    // The child's position gives its parent, the state just before it. Position 0 is refused
    // because nothing comes before it, so no parent is there to check the certificate against.
    const auto position = membership.rooms.position(certificate.child_state_id().bytes());
    if (!position || *position == 0)
        return fail(Error::state("that head isn't on this device's path"));
    // The whole public state is compared, not just the id that was used to find the position.
    if (!(membership.rooms.states()[*position] == certificate.child_public_state()))
        return fail(Error::state("that certificate isn't for this device's head"));
    const auto& parent = membership.rooms.states()[*position - 1];
    auto keys = history::authorization(certificate, parent);
    if (!keys) return fail(std::move(keys.error()));
    // The parent is copied into the result, so the pair stays valid after the membership it was
    // read from is moved or replaced. The keys become peers_ in holding.
    return std::pair{parent, std::move(*keys)};
}

// ---- construction ----

Result<Reconciler> Reconciler::committed(const member::KeyBytes& own, saved::SavedState saved,
                                         const head::PublicHead& head, head::GroupRecord record,
                                         std::shared_ptr<const saved::Checkpoint> checkpoint,
                                         std::optional<crypto::Bytes> barrier) {
    const auto* membership = saved.membership();
    if (!membership) return fail(Error::state("not a member"));
    const auto& commitment = membership->commitment;
    // The commitment has to have a generation, or there is no change here that could be finished.
    if (!commitment || !commitment->generation)
        return fail(Error::state("no change of this device's to reconcile"));
    // Either sign, the certificate itself or the child already being the newest head, means the
    // ceremony is over; holding is the way in for a device with the certificate.
    if (certificate_in(membership->history.certificates(), commitment->child) ||
        membership->newest == commitment->child)
        return fail(Error::state("this device holds the certificate"));
    if (!checkpoint) return fail(Error::state("the checkpoint is for another change"));
    auto child = checkpoint->child_id();
    if (!child) return fail(std::move(child.error()));
    // The checkpoint must lead to the committed child, and both the head and the record must be at
    // its parent. Later steps combine the three without comparing them again.
    if (*child != commitment->child || head.state_id() != commitment->parent ||
        record.state_id() != commitment->parent)
        return fail(Error::state("the checkpoint is for another change"));

    // Stays empty for a prepared change, which then waits for a peer's barrier in barrier(). The
    // later stages need the barrier from the caller.
    std::optional<crypto::Bytes> kept;
    if (commitment->stage == Commitment::kPrepared) {
        // Without its seal signature out the change can't have gone on
        // anywhere: it is given up, not finished.
        if (!commitment->seal_out)
            return fail(Error::state("a change with no seal signature out is dropped"));
    } else {
        if (!barrier) return fail(Error::state("a sealed change without its barrier"));
        // The barrier is parsed against the checkpoint's child, then its proof is checked with the
        // parent record's entries. The bytes are kept as they came, since answer() sends them on
        // to peers.
        auto sealed = head::GroupRecord::from_bytes_at(*barrier, checkpoint->child());
        if (!sealed) return fail(std::move(sealed.error()));
        if (auto ok = saved::check_barrier(sealed->proof(), checkpoint->child(),
                                           record.statement().entries(), checkpoint->packages());
            !ok)
            return fail(std::move(ok.error()));
        kept = std::move(barrier);
    }

    // Copied out now because commitment points into saved, which is moved into the new object
    // below.
    const Id change_id = commitment->change;
    // The signers of the staged head record: the change's contributors.
    auto peers = checkpoint->authorization();
    // The attestations start out empty, even if this device attested in an earlier run; start()
    // puts its own back from the saved commitment.
    Reconciler r(own, std::move(saved), head.state_id(),
                 Ceremony{std::move(kept), std::move(checkpoint), std::move(record), {}});
    r.peers_ = std::move(peers);
    r.child_ = *child;
    r.change_id_ = change_id;
    return r;
}

Result<Reconciler> Reconciler::holding(const member::KeyBytes& own, saved::SavedState saved,
                                       SuccessorCertificate certificate,
                                       std::optional<Id> change_id) {
    const auto* membership = saved.membership();
    if (!membership) return fail(Error::state("not a member"));
    // The path result holds copies, so saved can be moved away afterwards. It also proves that the
    // certificate fits this device's own path before the object exists.
    auto path = on_path(*membership, certificate);
    if (!path) return fail(std::move(path.error()));
    auto parent = history::state_id(path->first);
    if (!parent) return fail(std::move(parent.error()));
    // Read before the certificate is moved into the holder on the next statement.
    const Id child = certificate.child_state_id().bytes();
    Reconciler r(own, std::move(saved), *parent,
                 Holds(std::in_place_type<Certificate>, std::move(certificate)));
    r.peers_ = std::move(path->second);
    r.child_ = child;
    // May be empty. Messages are then accepted whatever their tail, and answers take the asker's
    // context, while certified, attestation_frame and inquiry refuse to work without the id.
    r.change_id_ = change_id;
    return r;
}

Result<void> Reconciler::rebase(const saved::SavedState& newer) {
    // A ceremony leaves the decision to change::rebased, which is told whether a save is
    // outstanding. A certificate holder is dealt with below: its certificate must still lie on the
    // newer state's path, and copy_ is left alone on any failure.
    if (ceremony()) return change::rebased(copy_, saving_.has_value(), newer);
    if (saving_) return fail(save_in_flight());
    const auto* membership = newer.membership();
    if (!membership) return fail(Error::state("not a member"));
    if (auto path = on_path(*membership, std::get<Certificate>(holds_).certificate); !path)
        return fail(std::move(path.error()));
    copy_ = newer;
    return {};
}

// ---- helpers ----

const Commitment* Reconciler::commitment() const noexcept {
    // The pointer reaches into copy_, so fetch it again after copy_ has been replaced, as save,
    // rebase and certified do. Null covers both a device that isn't a member and one with no
    // commitment.
    const auto* membership = copy_.membership();
    return membership && membership->commitment ? &*membership->commitment : nullptr;
}

protocol::Context Reconciler::context() const noexcept {
    // Without a change id the context carries an all-zero one. Code that sends to everyone in this
    // context checks for the id first.
    return protocol::make_context(protocol::MessageKind::Reconcile, child_,
                                  change_id_.value_or(Id{}));
}

Result<history::History> Reconciler::history_of(const SuccessorCertificate& certificate) const {
    // A history anchored at the parent with just this one certificate, which is the exact shape
    // certificate() demands from a peer.
    return history::History::create(parent_, std::nullopt, {certificate});
}

Step Reconciler::save(saved::SavedState state) {
    // The revision doubles as the ticket for the save: saved() has to be called with this same
    // number. The copy moves on at once, and until that call the entry points do nothing or
    // refuse.
    saving_ = state.revision;
    copy_ = std::move(state);
    return step::Save{copy_};
}

Result<Out> Reconciler::out(ReconcileTag tag, crypto::ByteView data,
                            const protocol::Context& context,
                            const std::optional<member::KeyBytes>& recipient,
                            std::optional<Release> release, const member::Identity& identity,
                            crypto::RandomSource& rng) {
    // One frame is kept for each recipient, context and tag, with an all-zero key standing for a
    // message to everyone. The data isn't part of the key, so a repeat returns the frame sealed
    // first, with its first release; callers must not expect new data to go out under an old key.
    const Cached key{recipient.value_or(member::KeyBytes{}), context,
                     static_cast<std::uint8_t>(tag)};
    if (const auto it = frames_.find(key); it != frames_.end()) return it->second;
    std::vector<member::KeyBytes> readers;
    if (recipient) {
        readers.push_back(*recipient);
    } else {
        // A message to everyone is readable by all peers but this device, whose receive would drop
        // it anyway as its own.
        for (const auto& p : peers_)
            if (p != own_) readers.push_back(p);
    }
    crypto::Bytes body;
    // The tag is the first byte inside the sealed body and the data follows, matching how receive
    // splits it.
    body.reserve(1 + data.size());
    body.push_back(static_cast<std::uint8_t>(tag));
    body.insert(body.end(), data.begin(), data.end());
    auto frame = protocol::seal_within(context, readers, body, identity, kFrameCap, rng);
    if (!frame) return fail(std::move(frame.error()));
    Out sealed{.frame = std::move(*frame),
               .head = parent_,
               .release = std::move(release),
               .kind = protocol::MessageKind::Reconcile,
               .context = context,
               .tag = static_cast<std::uint8_t>(tag),
               .step = 0,
               .recipient = recipient.value_or(member::KeyBytes{})};
    // Stored only after sealing succeeded, so a failure can be tried again.
    frames_.emplace(key, sealed);
    return sealed;
}

// ---- the entry points ----

Result<Steps> Reconciler::start(const member::Identity& identity, std::uint64_t now,
                                crypto::RandomSource& rng) {
    if (saving_) return fail(save_in_flight());
    auto* held = ceremony();
    // A certificate holder has nothing to start; it waits for inquiries.
    if (!held) return Steps{};
    const auto* c = commitment();
    // A sealed change goes straight to attesting. That yields a save, and the Attest step and the
    // first inquiry come from saved() once it is confirmed.
    if (c && c->stage == Commitment::kSealed) return attest_now(identity);
    if (c && c->stage == Commitment::kAttested) {
        if (!c->attestation) return fail(Error::state("no attestation saved"));
        // The saved attestation is put back directly and not through attestation(), so nothing is
        // assembled at this point. The peers are asked again because whatever they sent before
        // isn't held any more.
        held->attestations.insert_or_assign(own_, *c->attestation);
        auto asked = inquiry(identity, now, rng);
        if (!asked) return fail(std::move(asked.error()));
        return then(Steps{step::Attest{child_}}, std::move(*asked));
    }
    // With its seal signature out, the change may have been sealed elsewhere, so this device asks
    // the peers how far it got.
    if (c && c->stage == Commitment::kPrepared && c->seal_out) return inquiry(identity, now, rng);
    return fail(Error::state("nothing to reconcile"));
}

Result<Steps> Reconciler::receive(crypto::ByteView frame, const member::Identity& identity,
                                  std::uint64_t now, crypto::RandomSource& rng) {
    if (saving_) return fail(save_in_flight());
    auto message = protocol::Checked::read_from(frame, peers_);
    if (!message) return fail(std::move(message.error()));
    const auto& readers = message->envelope().readers();
    // A message of another kind, for another head or change, from this device itself or not
    // addressed to it is no error: it is dropped with no steps. These tests use the envelope
    // alone, so nothing is decrypted for such messages.
    if (message->kind() != protocol::MessageKind::Reconcile || message->head() != child_ ||
        message->sender() == own_ || std::ranges::find(readers, own_) == readers.end() ||
        (change_id_ && message->tail() != *change_id_))
        return Steps{};
    auto body = message->open(identity);
    if (!body) return fail(std::move(body.error()));
    const auto plain = body->view();
    if (plain.empty()) return fail(Error::malformed("a reconcile message"));
    const auto data = plain.subspan(1);
    switch (plain[0]) {
        case static_cast<std::uint8_t>(ReconcileTag::Attestation):
            return attestation(message->sender(), data);
        case static_cast<std::uint8_t>(ReconcileTag::Certificate):
            return certificate(data);
        case static_cast<std::uint8_t>(ReconcileTag::Barrier):
            return barrier(data);
        case static_cast<std::uint8_t>(ReconcileTag::Inquiry):
            // An inquiry is the tag with nothing behind it; one that carries data falls through to
            // the malformed error.
            if (data.empty()) {
                // The answer goes out in the asker's own context, so a certificate holder that
                // doesn't know the change id can still reply.
                const auto context = protocol::make_context(protocol::MessageKind::Reconcile,
                                                            message->head(), message->tail());
                return answer(message->sender(), context, identity, now, rng);
            }
            break;
        default:
            break;
    }
    return fail(Error::malformed("a reconcile message's tag"));
}

Result<Steps> Reconciler::tick(const member::Identity& identity, std::uint64_t now,
                               crypto::RandomSource& rng) {
    // Repeats an inquiry but never makes the first one: asked_ is set by inquiry itself, called
    // from start or saved. If the last one went out at 1000, the next is due once now reaches 1000
    // + kAskEvery. A certificate holder has nothing to ask.
    if (!ceremony() || saving_ || !asked_ || now < last_inquiry_ + kAskEvery) return Steps{};
    return inquiry(identity, now, rng);
}

Result<Steps> Reconciler::saved(std::uint64_t id, const member::Identity& identity,
                                std::uint64_t now, crypto::RandomSource& rng) {
    // Also fails when no save is outstanding, as an empty saving_ equals no id.
    if (saving_ != id) return fail(Error::state("a save reconciliation didn't ask for"));
    saving_.reset();
    const auto* c = commitment();
    if (!c) return Steps{};
    if (c->stage == Commitment::kAttested) {
        if (!c->attestation) return fail(Error::state("no attestation saved"));
        // Its own attestation counts like a peer's, and may be the last.
        auto own = attestation(own_, *c->attestation);
        if (!own) return fail(std::move(own.error()));
        // The Attest step is handed out here and not when the attestation is made, so it can't
        // leave before the state holding it is saved.
        auto steps = then(Steps{step::Attest{child_}}, std::move(*own));
        // A device that started at the prepared stage has asked already, and tick takes care of
        // the repeats.
        if (!asked_) {
            auto asked = inquiry(identity, now, rng);
            if (!asked) return fail(std::move(asked.error()));
            steps = then(std::move(steps), std::move(*asked));
        }
        return steps;
    }
    // Reached after a barrier was saved, and leads to a second save. From revision 7 the barrier
    // is saved as 8, saved(8) yields the attested state as 9, and saved(9) yields the Attest step.
    if (c->stage == Commitment::kSealed) return attest_now(identity);
    return Steps{};
}

Result<Steps> Reconciler::certified(const saved::SavedState& newer,
                                    const SuccessorCertificate& certificate,
                                    const member::Identity& identity, crypto::RandomSource& rng) {
    if (saving_) return fail(save_in_flight());
    if (certificate.child_state_id().bytes() != child_) return fail(another_change());
    const auto* membership = newer.membership();
    if (!membership) return fail(Error::state("not a member"));
    // The newer state must already have the certified child on its path; the certificate is
    // checked against it before copy_ and the holder are replaced.
    if (auto path = on_path(*membership, certificate); !path) return fail(std::move(path.error()));
    copy_ = newer;
    // Replacing the holder ends the ceremony along with its barrier and attestations.
    // Attestations, barriers and certificates that arrive later then give no steps, and inquiries
    // are answered with the certificate.
    holds_.emplace<Certificate>(certificate);
    if (!change_id_) return fail(Error::state("no ceremony"));
    auto history = history_of(certificate);
    if (!history) return fail(std::move(history.error()));
    auto bytes = history->to_bytes();
    if (!bytes) return fail(std::move(bytes.error()));
    // Sent to all peers at once, so those still gathering attestations needn't ask for it.
    auto sent = out(ReconcileTag::Certificate, *bytes, context(), std::nullopt,
                    certificate_release(), identity, rng);
    if (!sent) return fail(std::move(sent.error()));
    return Steps{step::Send{{std::move(*sent)}}};
}

Result<Out> Reconciler::attestation_frame(crypto::ByteView attestation,
                                          const member::Identity& identity,
                                          crypto::RandomSource& rng) {
    return attestation_frame_.get(attestation, [&]() -> Result<Out> {
        if (!change_id_) return fail(Error::state("no ceremony"));
        // An attestation goes to all peers without a release, unlike the certificates, barriers
        // and inquiries sent from this class.
        return out(ReconcileTag::Attestation, attestation, context(), std::nullopt, std::nullopt,
                   identity, rng);
    });
}

// ---- what a message or a turn does ----

Result<Steps> Reconciler::attest_now(const member::Identity& identity) {
    const auto* held = ceremony();
    if (!held) return fail(Error::state("a certificate holder never attests"));
    // The attestation is made over the checkpoint's child and placed in the membership, and only a
    // save comes out of this method. The new revision is one above the current copy.
    auto attestation = change::attest(held->checkpoint->child(), identity);
    if (!attestation) return fail(std::move(attestation.error()));
    const auto* membership = copy_.membership();
    if (!membership) return fail(Error::state("not a member"));
    auto attested = membership->attested(std::move(*attestation));
    if (!attested) return fail(std::move(attested.error()));
    return Steps{save(saved::SavedState{.lifecycle = saved::Member{std::move(*attested)},
                                        .revision = copy_.revision + 1})};
}

Result<Steps> Reconciler::attestation(const member::KeyBytes& sender, crypto::ByteView data) {
    auto* held = ceremony();
    if (!held) return Steps{};
    // An unreadable attestation is refused before anything about its sender is recorded, so a
    // proper one can still follow.
    if (auto read = change::read_attestation(data); !read) return fail(std::move(read.error()));
    const auto digest = crypto::sha256(data);
    // Each sender gets one attestation: the same bytes again are ignored, while different bytes
    // are a conflict charged to that sender. The digest is enough to tell the cases apart.
    if (const auto it = seen_.find(sender); it != seen_.end()) {
        if (it->second != digest) return fail(Error::conflict(sender));
        return Steps{};
    }
    seen_.emplace(sender, digest);
    held->attestations.insert_or_assign(sender, crypto::Bytes(data.begin(), data.end()));

    const auto* c = commitment();
    // Attestations are collected at any stage but assembled only once this device's own is saved.
    // With three keys in peers_, two that arrive early yield no steps, and the third, added by
    // saved(), completes the set. assembled_ prevents a second Certified step.
    if (!c || c->stage != Commitment::kAttested || assembled_ ||
        held->attestations.size() < peers_.size())
        return Steps{};
    auto certificate = change::assemble(held->checkpoint->child(), held->attestations);
    if (!certificate) return fail(std::move(certificate.error()));
    assembled_ = true;
    auto history = history_of(*certificate);
    if (!history) return fail(std::move(history.error()));
    return Steps{step::Certified{std::move(*history)}};
}

Result<Steps> Reconciler::certificate(crypto::ByteView data) const {
    // Changes nothing in this object: a fitting certificate is passed to the caller, who comes
    // back through certified() when the state has taken it in.
    if (!ceremony()) return Steps{};
    auto history = history::History::from_bytes(data);
    if (!history) return fail(std::move(history.error()));
    // The history must start at this change's parent and hold exactly one certificate, for this
    // child. A longer history is refused even if it contains the right one.
    if (history->anchor() != parent_ || history->certificates().size() != 1 ||
        history->certificates().front().child_state_id().bytes() != child_)
        return fail(another_change());
    return Steps{step::Certified{std::move(*history)}};
}

Result<Steps> Reconciler::barrier(crypto::ByteView data) {
    auto* held = ceremony();
    // The first accepted barrier stays; later ones are ignored, as are those that come while a
    // save is outstanding.
    if (!held || held->barrier || saving_) return Steps{};
    const auto& child = held->checkpoint->child();
    auto record = head::GroupRecord::from_bytes_at(data, child);
    if (!record) return fail(std::move(record.error()));
    const auto* membership = copy_.membership();
    if (!membership) return fail(Error::state("not a member"));
    // The membership checks the proof against the child and the parent's statement and gives the
    // sealed state. The barrier is kept only after that has succeeded.
    auto sealed = membership->sealed(child, record->proof(), held->record.statement(),
                                     held->checkpoint->packages());
    if (!sealed) return fail(std::move(sealed.error()));
    held->barrier = crypto::Bytes(data.begin(), data.end());
    // The step that save returns is dropped on purpose, as the Barrier step below carries the same
    // state together with the barrier. saving_ is set all the same, so the caller must report this
    // revision to saved().
    save(saved::SavedState{.lifecycle = saved::Member{std::move(*sealed)},
                           .revision = copy_.revision + 1});
    return Steps{step::Barrier{*held->barrier, copy_}};
}

Result<Steps> Reconciler::answer(const member::KeyBytes& asker, const protocol::Context& context,
                                 const member::Identity& identity, std::uint64_t now,
                                 crypto::RandomSource& rng) {
    // Each asker is answered at most once per kAskEvery, and an earlier inquiry gets no steps.
    if (const auto it = answered_.find(asker);
        it != answered_.end() && now < it->second + kAskEvery)
        return Steps{};
    Steps steps;
    // Stays empty when this device is in a ceremony and has no barrier yet; it then has neither a
    // certificate nor a barrier to offer.
    std::optional<Result<Out>> sent;
    if (const auto* held = std::get_if<Certificate>(&holds_)) {
        auto history = history_of(held->certificate);
        if (!history) return fail(std::move(history.error()));
        auto bytes = history->to_bytes();
        if (!bytes) return fail(std::move(bytes.error()));
        sent = out(ReconcileTag::Certificate, *bytes, context, asker, certificate_release(),
                   identity, rng);
    } else if (const auto* ceremony_held = ceremony(); ceremony_held->barrier) {
        sent = out(ReconcileTag::Barrier, *ceremony_held->barrier, context, asker,
                   barrier_release(child_), identity, rng);
    }
    if (sent) {
        if (!*sent) return fail(std::move(sent->error()));
        steps.emplace_back(step::Send{{std::move(**sent)}});
    }
    // The asker gets this device's attestation again too.
    if (const auto* c = commitment(); c && c->stage == Commitment::kAttested)
        steps.emplace_back(step::Attest{child_});
    // The time is noted only when something was sent. An asker who got nothing can ask again at
    // once and be answered as soon as this device has something to give.
    if (!steps.empty()) answered_[asker] = now;
    return steps;
}

Result<Steps> Reconciler::inquiry(const member::Identity& identity, std::uint64_t now,
                                  crypto::RandomSource& rng) {
    // The id is part of the context peers match on, so without it there is no change to ask about.
    if (!change_id_) return fail(Error::state("no ceremony to ask about"));
    // Repeats have the same recipient, context and tag, so they reuse the cached frame and only
    // the time below moves on.
    auto sent = out(ReconcileTag::Inquiry, {}, context(), std::nullopt, inquiry_release(),
                    identity, rng);
    if (!sent) return fail(std::move(sent.error()));
    asked_ = true;
    last_inquiry_ = now;
    return Steps{step::Send{{std::move(*sent)}}};
}

}  // namespace relvo_core::reconcile
