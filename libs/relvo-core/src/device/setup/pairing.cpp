// Two new devices pairing inside a setup: which pairing step runs on which
// frame, the person's confirmation, the founding's batches, the group
// password, the relay making the group's room, and filing the founded
// group.
#include <limits>
#include <utility>

#include "pelu_types/cbor.hpp"
#include "relvo_core/device/setup/setup.hpp"
#include "relvo_core/password/opening.hpp"
#include "relvo_core/room/room.hpp"
#include "relvo_core/rooms/answer.hpp"
#include "relvo_core/saved/head_record.hpp"

namespace relvo_core::device::setup {

namespace {

namespace is = at;
namespace sg = stage;
namespace ends = end;

// Answers a frame that reaches a state with no branch for it, and also a second early consent
// while the first is still kept.
Error out_of_order() noexcept {
    return Error::pairing("a setup message out of order");
}
Error no_keys() noexcept {
    return Error::pairing("no keys");
}
Error too_many_ops() noexcept {
    return Error::pairing("too many ops");
}

// Relay ops carry a 32-bit number while draw() gives 64 bits. A draw of 4294967295 still fits;
// 4294967296 would be cast down to 0, so take_sealed refuses it before the cast.
constexpr std::uint64_t kMaxOp = std::numeric_limits<std::uint32_t>::max();

}  // namespace

// Rebuilds at_ around the next state and carries lost_ into it. Callers that take a state out of
// at_ must copy pairing->lost to lost_ first, or a connection loss noted during the step before
// would be forgotten here.
void Setup::put(setup::Pair state) {
    at_ = is::Pair{std::move(state), lost_};
}

// Tells the other side which role this device takes. The agent host form needs both the flag and a
// capsule key, because the group password is later sealed to that key; in all other cases the
// device introduces itself as an approver.
pairing::Intro Setup::intro() const {
    const auto key = own_.identity->public_key();
    if (own_.agent_host && capsule_)
        return pairing::Intro::agent_host(key, capsule_->to_canonical_bytes(), descriptor_);
    return pairing::Intro::approver(key, descriptor_);
}

// Starts the host side from the first frame. The checks on keys come before the hello is made, so
// a device that can't act as agent host fails with nothing queued and at_ untouched.
Result<void> Setup::become_host(crypto::ByteView frame) {
    if (!made_) return fail(no_keys());
    if (!made_->capsule || !capsule_) return fail(Error::pairing("no capsule key"));
    if (auto key = member::MemberKey::from_bytes(own_.identity->public_key()); !key)
        return fail(std::move(key.error()));
    auto hello = pairing::Host::hello(pelu_channel::ecdh::EphemeralKeyPair::generate(*rng_), frame,
                                      intro());
    if (!hello) return fail(std::move(hello.error()));
    outbox_.push_back(std::move(hello->frame));
    code_.reset();
    // This pairing starts on a fresh connection state, and put copies the flag into the new state,
    // so it has to be cleared before that.
    lost_ = false;
    put(pair::HostHello{std::move(hello->state)});
    // Comes last so that the pairing state is already in at_ when the reservation lands. It writes
    // nothing if the device has a saved state or is a member.
    return reserve();
}

// Runs one step for one frame. The host goes HostHello, HostCommitted, HostRevealed, HostFrozen,
// then HostConfirmed once the person confirms; the joiner goes JoinerKey, JoinerHello,
// JoinerCommitted, JoinerRevealed, JoinerFrozen, then JoinerApproved. Both then meet in Founding,
// after which the approver seals the password and the agent host receives it. A failed step
// returns its error and leaves it to the caller to end the setup.
Result<void> Setup::receive_pair(setup::Pair state, crypto::ByteView frame) {
    // Each step consumes its state; the next one is put back only when it
    // succeeds.
    const auto sent = [&](auto next, auto wrap) -> Result<void> {
        if (!next) return fail(std::move(next.error()));
        outbox_.push_back(std::move(next->frame));
        put(wrap(std::move(next->state)));
        return {};
    };
    if (auto* s = std::get_if<pair::HostHello>(&state))
        return sent(std::move(s->host).propose(frame, *rng_),
                                              [](auto h) { return pair::HostCommitted{std::move(h)}; });
    if (auto* s = std::get_if<pair::HostCommitted>(&state))
        return sent(std::move(s->host).commit_set(frame),
                                              [](auto h) { return pair::HostRevealed{std::move(h)}; });
    if (auto* s = std::get_if<pair::HostRevealed>(&state)) {
        auto next = std::move(s->host).freeze(frame);
        if (!next) return fail(std::move(next.error()));
        outbox_.push_back(std::move(next->frame));
        // The emoji are read before the state is moved into HostFrozen, which is why this step
        // can't go through sent.
        auto emoji = next->state.emoji();
        put(pair::HostFrozen{std::nullopt, std::move(next->state), std::move(emoji)});
        return {};
    }
    if (auto* s = std::get_if<pair::HostFrozen>(&state)) {
        // The joiner's consent before this device's person confirmed: kept
        // until then.
        if (s->consent) return fail(out_of_order());
        // The frame is only a view of the caller's bytes, so the consent is copied to outlast this
        // call. confirm feeds it back through receive.
        s->consent = crypto::Bytes(frame.begin(), frame.end());
        put(std::move(*s));
        return {};
    }
    if (auto* s = std::get_if<pair::HostConfirmed>(&state)) {
        auto admitted = std::move(s->host).admit(frame, *rng_);
        if (!admitted) return fail(std::move(admitted.error()));
        // The commit frame, if there is one, has to be queued ahead of the founding frame that
        // feed_founding adds, since the outbox keeps the order of sending.
        if (admitted->commit_frame) outbox_.push_back(std::move(*admitted->commit_frame));
        return feed_founding(std::move(admitted->founding), std::move(admitted->step));
    }
    if (auto* s = std::get_if<pair::JoinerKey>(&state)) {
        if (!made_) return fail(no_keys());
        if (auto key = member::MemberKey::from_bytes(own_.identity->public_key()); !key)
            return fail(std::move(key.error()));
        return sent(std::move(s->joiner).hello(frame, intro()),
                                              [](auto j) { return pair::JoinerHello{std::move(j)}; });
    }
    if (auto* s = std::get_if<pair::JoinerHello>(&state))
        return sent(
            std::move(s->joiner).commit(frame, *rng_),
            [](auto j) { return pair::JoinerCommitted{std::move(j)}; });
    if (auto* s = std::get_if<pair::JoinerCommitted>(&state))
        return sent(
            std::move(s->joiner).reveal(frame),
            [](auto j) { return pair::JoinerRevealed{std::move(j)}; });
    if (auto* s = std::get_if<pair::JoinerRevealed>(&state)) {
        auto frozen = std::move(s->joiner).freeze(frame);
        if (!frozen) return fail(std::move(frozen.error()));
        auto emoji = frozen->emoji();
        // The joiner queues nothing here: its next frame is the signed approval, which confirm
        // makes after the person has compared the emoji.
        put(pair::JoinerFrozen{std::move(*frozen), std::move(emoji)});
        return {};
    }
    if (auto* s = std::get_if<pair::JoinerApproved>(&state)) {
        auto admitted = std::move(s->joiner).admit(frame, *rng_);
        if (!admitted) return fail(std::move(admitted.error()));
        return feed_founding(std::move(admitted->founding), std::move(admitted->step));
    }
    if (auto* s = std::get_if<pair::Founding>(&state)) {
        auto received = std::move(s->founding).receive(frame, *rng_);
        if (!received) return fail(std::move(received.error()));
        // Going means the founding needs more rounds, so its next step is fed on and the state
        // stays Founding. The other outcome is the finished pairing.
        if (auto* going = std::get_if<pairing::Founding::Going>(&*received))
            return feed_founding(std::move(going->founding), std::move(going->step));
        return on_paired(std::move(std::get<pairing::Paired>(*received)));
    }
    if (auto* s = std::get_if<pair::AwaitingSealed>(&state))
        return take_sealed(std::move(s->paired), frame);
    if (auto* s = std::get_if<pair::Sealing>(&state))
        return take_ready(std::move(s->sealing), frame);
    // States that wait for something other than a frame end up here, such as JoinerFrozen waiting
    // for the person, AskingPassword for the platform, Room for the relay and Saving for a write.
    return fail(out_of_order());
}

// Takes the person's yes to the emoji. A join goes to confirm_join; a pairing must be in
// HostFrozen or JoinerFrozen, where this device signs the consent message and moves to its
// confirmed state.
Result<void> Setup::confirm() {
    if (!std::holds_alternative<sg::Emoji>(stage()))
        return fail(Error::state("nothing to confirm"));
    if (std::holds_alternative<is::Join>(at_)) {
        auto confirmed = confirm_join();
        flush();
        publish();
        return confirmed;
    }
    auto* pairing = std::get_if<is::Pair>(&at_);
    if (pairing == nullptr) return fail(Error::state("nothing to confirm"));
    lost_ = pairing->lost;
    if (auto* frozen = std::get_if<pair::HostFrozen>(&pairing->state)) {
        // The message is made and signed while the frozen state is still in at_. If signing fails,
        // nothing has been consumed and confirm can be called again.
        auto message = frozen->host.consent_signing_message();
        if (!message) return fail(std::move(message.error()));
        auto signature = own_.identity->sign(*message);
        if (!signature) return fail(std::move(signature.error()));
        auto working = std::move(*frozen);
        // From here the frozen state is used up, so a failure can't go back to it and ends the
        // setup through fail_setup instead of just returning.
        at_ = stepping();
        auto confirmed = std::move(working.host).confirm(std::move(*signature));
        if (!confirmed) {
            auto error = std::move(confirmed.error());
            fail_setup(Reason::of(error));
            return fail(std::move(error));
        }
        put(pair::HostConfirmed{std::move(*confirmed)});
        // The joiner's consent that came early is taken now.
        if (working.consent) {
            // Must follow the put above: receive handles the consent as a frame for HostConfirmed.
            // Only working.host was moved out, so the kept bytes are still whole. An error here
            // fails the setup, yet confirm itself still succeeds.
            if (auto taken = receive(*working.consent); !taken) fail_with(std::move(taken.error()));
        }
    } else if (auto* frozen = std::get_if<pair::JoinerFrozen>(&pairing->state)) {
        auto message = frozen->joiner.consent_signing_message();
        if (!message) return fail(std::move(message.error()));
        auto signature = own_.identity->sign(*message);
        if (!signature) return fail(std::move(signature.error()));
        auto working = std::move(*frozen);
        at_ = stepping();
        auto approved = std::move(working.joiner).approve(std::move(*signature));
        if (!approved) {
            auto error = std::move(approved.error());
            fail_setup(Reason::of(error));
            return fail(std::move(error));
        }
        outbox_.push_back(std::move(approved->frame));
        put(pair::JoinerApproved{std::move(approved->state)});
    } else {
        return fail(Error::state("nothing to confirm"));
    }
    flush();
    publish();
    return {};
}

// Drives the founding until it has something to send. Each Sign step is answered with one
// signature per string, in the same order, and may lead to another Sign step; three strings give
// three signatures in one signed_ call. The loop ends at a Frame, which is queued while the
// founding waits for the other side's answer.
Result<void> Setup::feed_founding(pairing::Founding founding, pairing::FoundingStep step) {
    while (auto* sign = std::get_if<founding::Sign>(&step)) {
        std::vector<crypto::Bytes> signatures;
        signatures.reserve(sign->strings.size());
        for (const auto& text : sign->strings) {
            auto signature = own_.identity->sign(text);
            if (!signature) return fail(std::move(signature.error()));
            signatures.push_back(std::move(*signature));
        }
        auto next = founding.signed_(signatures);
        if (!next) return fail(std::move(next.error()));
        step = std::move(*next);
    }
    outbox_.push_back(std::move(std::get<pairing::Frame>(step).bytes));
    put(pair::Founding{std::move(founding)});
    return {};
}

// Splits the two roles after the founding. The approver asks the platform for the password, and
// the answer comes back through secret to seal_password; the agent host waits for the sealed
// result, which take_sealed handles.
Result<void> Setup::on_paired(pairing::Paired paired) {
    if (paired.seals()) {
        // The approver seals the group password: the platform gives it.
        ledger::Ask ask;
        ask.about = paired.head().public_().state_id();
        ask.kind = ledger::Ask::GroupPassword;
        ask.purpose = ledger::Ask::ChangePassword;
        // A new group starts at generation 1, the same one Made::write files its keys under.
        ask.generation = 1;
        outputs_.push_back(runtime::output::Ask{ledger_.ask(ask, then::Password{})});
        put(pair::AskingPassword{std::move(paired)});
        return {};
    }
    put(pair::AwaitingSealed{std::move(paired)});
    return {};
}

// Seals the password to the agent host's capsule key, signs a statement about it and sends both.
// The answer counts only in AskingPassword; in another state it is refused before anything is
// moved.
Result<void> Setup::seal_password(crypto::SecretBytes secret) {
    auto* pairing = std::get_if<is::Pair>(&at_);
    auto* asking = pairing ? std::get_if<pair::AskingPassword>(&pairing->state) : nullptr;
    if (asking == nullptr || !asking->paired.seals())
        return fail(Error::pairing("a password nothing asked for"));
    const auto& host_key = asking->paired.agent_host().capsule_key();
    if (!host_key) return fail(Error::pairing("the agent host sent no key"));
    lost_ = pairing->lost;
    auto paired = std::move(asking->paired);
    at_ = stepping();

    auto recipient = ve_capsule::capsule::PublicKey::from_canonical_bytes(*host_key);
    if (!recipient) return fail(Error::capsule(std::move(recipient.error())));
    auto sealed = seal(secret.view(), *recipient, paired.head().public_().package(), *rng_);
    if (!sealed) return fail(std::move(sealed.error()));
    auto statement = paired.seal_statement(*sealed, paired.agent_host());
    if (!statement) return fail(std::move(statement.error()));
    auto signature = own_.identity->sign(statement->signing_message());
    if (!signature) return fail(std::move(signature.error()));
    auto frame = paired.send_sealed(*sealed, *signature);
    if (!frame) return fail(std::move(frame.error()));
    outbox_.push_back(std::move(*frame));
    // The sealed password, statement and signature are kept because take_ready needs all three to
    // build the proof and the record once the agent host's ready arrives.
    put(pair::Sealing{setup::Sealing{std::move(paired), std::move(*sealed),
                                     std::move(*statement), std::move(*signature)}});
    return {};
}

// Both sides build their record here, from the same head and with the sealed password filed under
// the agent host's member key. They differ only in how they come by the proof.
Result<head::GroupRecord> Setup::make_record(const pairing::Paired& paired,
                                             const SealedPassword& sealed,
                                             head::SealProof proof) const {
    return head::GroupRecord::new_at(paired.head().public_().state(), std::move(proof),
                                     {{paired.agent_host().member_key(), sealed}});
}

// The agent host's half of the sealing: try the sealed password, countersign the statement, build
// the record, then ask the relay for the room. The relay is asked last, so a password or proof
// that fails the checks leaves no room behind.
Result<void> Setup::take_sealed(pairing::Paired paired, crypto::ByteView frame) {
    if (!capsule_) return fail(Error::pairing("an agent host needs its capsule key"));
    auto received = paired.receive_sealed(frame);
    if (!received) return fail(std::move(received.error()));

    // The agent host must be able to make its piece of every later opening
    // with the founded head; the piece itself is thrown away.
    const auto& head = paired.head();
    const auto& package = head.public_().package();
    // The trial names every holder of a verifying share as a signer, so the piece is made for the
    // full set.
    SignerSet signers;
    for (const auto& [id, share] : package.verifying_shares()) signers.insert(id);
    if (auto piece = approve(received->sealed, head.key_package(), package, signers, *capsule_,
                             received->sealed.key(), *rng_);
        !piece)
        return fail(std::move(piece.error()));

    auto statement = paired.seal_statement(received->sealed, paired.agent_host());
    if (!statement) return fail(std::move(statement.error()));
    auto signature = own_.identity->sign(statement->signing_message());
    if (!signature) return fail(std::move(signature.error()));
    // This device's own signature comes first and the other side's second; take_ready passes them
    // in the same way round.
    auto proof = paired.seal_proof(*statement, *signature, received->signature);
    if (!proof) return fail(std::move(proof.error()));
    auto record = make_record(paired, received->sealed, std::move(*proof));
    if (!record) return fail(std::move(record.error()));

    // Ask the relay to make the group's room.
    const std::uint64_t number = draw();
    if (number > kMaxOp) return fail(too_many_ops());
    const auto& room = paired.room();
    auto init = room.init_frame(package, paired.room_init_signature());
    if (!init) return fail(std::move(init.error()));
    rooms::Op op;
    op.bytes.assign(init->begin(), init->end());
    op.connect = rooms::Connect{
        moves::RoomAt{head.public_().state_id(), head.public_().chain_code(), 0, room.public_key()},
        room.output_key(), room::signer_auth(room.key(), room, now_s())};
    op.number = static_cast<std::uint32_t>(number);
    if (auto asked = transport_->sideband(number, op); !asked) return fail(std::move(asked.error()));
    // The signature is kept as the ready. It is sent from finish, after this device has saved the
    // group, and the approver completes its own proof with it. The final false means that the room
    // isn't made yet.
    put(pair::Room{setup::Room{std::move(paired), std::move(*record), std::move(*signature), number,
                               false}});
    return {};
}

// Takes the relay's answer to the query this pairing is waiting on. An answer with another number,
// or one that comes after the pairing has left Room, is dropped without touching the state.
void Setup::sideband(std::uint64_t query, std::optional<crypto::Bytes> answer) {
    auto* pairing = std::get_if<is::Pair>(&at_);
    auto* waiting = pairing ? std::get_if<pair::Room>(&pairing->state) : nullptr;
    if (waiting == nullptr || waiting->room.query != query) return;
    lost_ = pairing->lost;
    auto room = std::move(waiting->room);
    at_ = stepping();
    if (auto taken = relay_answer(std::move(room), std::move(answer)); !taken) fail_with(std::move(taken.error()));
    flush();
    publish();
}

// Handles two answers in turn, told apart by room.made: the first says that the room exists and
// leads to register_, the second that this device is registered and leads to saving. No answer at
// all fails either one.
Result<void> Setup::relay_answer(setup::Room room, std::optional<crypto::Bytes> answer) {
    if (!room.made) {
        static constexpr std::string_view kOk = "OK:";
        // The size is checked first because std::equal reads three bytes from the answer. A
        // two-byte "OK" is therefore refused without reading past its end.
        const bool ok = answer && answer->size() >= kOk.size() &&
                        std::equal(kOk.begin(), kOk.end(), answer->begin());
        if (!ok) return fail(Error::pairing("the relay didn't make the group's room"));
        return register_(std::move(room));
    }
    std::optional<crypto::ByteView> view;
    if (answer) view = crypto::ByteView(*answer);
    if (rooms::Answer::read(view) != rooms::Answer::Kind::Registered)
        return fail(Error::pairing("the relay didn't register this device"));
    auto ready = std::move(room.ready);
    // Passing a ready marks this side as the agent host for the rest of the save: finish sends it,
    // while the approver passes none and leaves the channel once its group has landed.
    return save_pairing(room.paired, std::move(room.record), std::move(ready));
}

Result<void> Setup::register_(setup::Room room) {
    const std::uint64_t number = draw();
    // The relay registers the key this device signs in with: its relay key,
    // endorsed by the new room's key.
    const auto& keys = room.paired.room();
    const auto endorsement = room::endorse(keys.key(), keys.output_key(), own_.relay_key);
    rooms::Op op;
    op.bytes.reserve(2 + own_.relay_key.size() + endorsement.size());
    op.bytes.push_back(0xff);
    op.bytes.push_back(0x02);
    crypto::append(op.bytes, own_.relay_key);
    crypto::append(op.bytes, endorsement);
    if (room.query > kMaxOp) return fail(too_many_ops());
    op.number = static_cast<std::uint32_t>(room.query);
    if (auto asked = transport_->sideband(number, op); !asked) return fail(std::move(asked.error()));
    // From now on sideband matches the second query, so a repeat of the first answer is dropped,
    // and made sends the next answer to the registration check.
    room.query = number;
    room.made = true;
    put(pair::Room{std::move(room)});
    return {};
}

// The approver's last step. The ready holds the agent host's signature, which completes the proof;
// only then is the group saved. The work sits in a lambda so that each failure in it passes
// through the one tell_failed below.
Result<void> Setup::take_ready(setup::Sealing sealing, crypto::ByteView frame) {
    auto saved = [&]() -> Result<void> {
        auto payload = sealing.paired.receive_ready(frame);
        if (!payload) return fail(std::move(payload.error()));
        auto proof = sealing.paired.seal_proof(sealing.statement, sealing.signature, *payload);
        if (!proof) return fail(std::move(proof.error()));
        auto record = make_record(sealing.paired, sealing.sealed, std::move(*proof));
        if (!record) return fail(std::move(record.error()));
        return save_pairing(sealing.paired, std::move(*record), std::nullopt);
    }();
    // The agent host may have saved and sent its ready: it hears that this
    // side didn't keep the group before this side leaves.
    if (!saved) tell_failed(sealing.paired, pairing::why_of(saved.error()));
    return saved;
}

// Files the keys, the founded group and the new state in one operation. It takes paired by
// reference and moves it only at the very end, so when this fails take_ready still has the channel
// to tell the other side.
Result<void> Setup::save_pairing(pairing::Paired& paired, head::GroupRecord record,
                                 std::optional<crypto::Bytes> ready) {
    if (!made_) return fail(Error::pairing("the keys were filed already"));
    auto& founded = paired.founded();
    // The recovery secret about to be filed has to match the founded head, so this is checked
    // before anything is written.
    if (auto ok = founded.head.check_recovery(made_->recovery.view()); !ok)
        return fail(std::move(ok.error()));

    // A member's saved state belongs to the group being replaced, so the new state starts over
    // from generation 1 at revision 0, even if the saved one stood at revision 7. A device that
    // only reserved itself builds on its saved state.
    const saved::SavedState base = member_ || !saved_
                                       ? saved::SavedState{saved::Pairing{1}, 0}
                                       : *saved_;
    auto state = base.founded(founded.head.public_());
    if (!state) return fail(std::move(state.error()));

    auto head_record =
        saved::HeadRecord(saved::CertifiedHead{founded.head.public_().certificate(),
                                               record.to_bytes()})
            .to_bytes();
    if (!head_record) return fail(std::move(head_record.error()));
    std::vector<crypto::Bytes> packages;
    for (const auto& package : founded.output.packages()) {
        auto bytes = pelu_types::cbor::cbor_to_vec(package);
        if (!bytes) return fail(Error::pairing("a founding package doesn't encode"));
        packages.push_back(std::move(*bytes));
    }

    // The keys are taken only after the checks and encodings above have passed. The empty made_
    // then makes a second call fail at the top rather than file the keys twice.
    auto made = std::move(*made_);
    made_.reset();
    std::vector<ledger::Write> writes;
    writes.emplace_back(Made::write(std::move(made), own_.identity->public_key()));
    writes.emplace_back(ledger::File{state->membership()->active_generation,
                                     ledger::Filed{founded.stored.clone(), std::move(*head_record),
                                                   std::move(packages)}});
    writes.emplace_back(ledger::Save{*state});

    if (member_) {
        // A member's device replaces its whole state file with the new
        // group's.
        const std::uint64_t number = draw();
        // The state is kept under the operation's number until replaced reports the result. The
        // other branch needs no such copy, as its state travels in then::Show and comes back
        // through landed.
        replacing_.emplace(number, *state);
        outputs_.push_back(
            runtime::output::Replacement{ledger::Operation{std::move(writes), number}});
    } else if (auto ran = run(std::move(writes), then::Show{sg::Paired{}, std::move(*state)}); !ran) {
        return ran;
    }
    // Holds the pairing while the write is under way: finish needs it to confirm the installed
    // packages and to send the ready. The false means that no cancel has been asked for.
    put(pair::Saving{setup::Saving{std::move(paired), std::move(ready), false}});
    return {};
}

// Reports how a member's replacement went, matched by number so that an unknown or repeated id
// does nothing. Zero means saved, and then the group stands even if a cancel was asked for. After
// a cancel, 1 ends the setup and other values fail it; without a cancel, a nonzero result fails
// the setup as unsaved.
void Setup::replaced(std::uint64_t id, std::uint8_t result) {
    if (!replacing_ || replacing_->first != id) return;
    auto state = std::move(replacing_->second);
    replacing_.reset();
    const auto* pairing = std::get_if<is::Pair>(&at_);
    const auto* saving = pairing ? std::get_if<pair::Saving>(&pairing->state) : nullptr;
    if (saving && saving->saving.cancel_asked && result != 0) {
        if (result == 1) {
            end();
        } else {
            fail_with(Error::state("this device couldn't save its setup"));
        }
    } else if (result != 0) {
        failure_.emplace(Error::state("this device couldn't save its setup"));
        fail_setup(Reason::of(*failure_), pairing::Why::Unsaved);
    } else {
        saved_ = state;
        then::Show show{sg::Paired{}, std::move(state)};
        auto parked = parking_.park(std::move(show));
        // finish runs now only if parking_ hands the show straight back. If it keeps the show, the
        // pairing stays in Saving for the time being.
        if (parked && *parked) {
            if (auto finished = finish(std::move(**parked)); !finished) fail_with(std::move(finished.error()));
        }
    }
    flush();
    publish();
}

}  // namespace relvo_core::device::setup
