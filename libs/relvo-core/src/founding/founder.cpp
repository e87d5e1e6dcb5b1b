/*
 * Takes one device through founding a group as a stage machine. A step hands out strings to sign,
 * takes the signatures back as a batch to send, and then takes the other founders' batches. The
 * stage decides whether signed_ or receive may come next: they mostly alternate, but an
 * attestation signature is answered with another batch to sign. When key generation completes, the
 * new head is loaded, and if the threshold equals the member count the group also signs the room's
 * initialisation before Founded is returned. A call at the wrong stage ends the founder for good.
 */
#include "relvo_core/founding/founder.hpp"

#include <algorithm>

#include "pelu_dkg/host_key.hpp"
#include "pelu_types/types/ceremony_id.hpp"
#include "quorix_secp256k1_tr/ciphersuite.hpp"

namespace relvo_core::founding {

namespace {

namespace fs = pelu_sessions::sessions::founding;
namespace sg = pelu_sessions::sessions::signing;
using pelu_types::types::certified_state::PackageConstructionId;

// Both ends are inclusive, so a threshold of 1 or 7 is refused.
constexpr std::uint16_t kMinThreshold = 2;
constexpr std::uint16_t kMaxThreshold = 6;

// Copies the strings out, because the batch itself stays in the founder until its signatures come
// back.
Sign strings_of(const session::Unsigned& batch) {
    Sign out;
    out.strings.reserve(batch.strings().size());
    for (const auto& s : batch.strings()) out.strings.emplace_back(s.begin(), s.end());
    return out;
}

}  // namespace

// The library's own reason is dropped, so the caller sees the same pairing error whichever step
// failed.
Error founding_error(const pelu_types::error::CryptoError&) {
    return Error::pairing("founding the group failed");
}

// Used for the first batch in create and for the later rounds in next_batch. Room initialisation
// builds its batches separately, from its own session.
Result<session::Unsigned> founding_batch(FoundingSession& session) {
    auto messages = session.generate_messages();
    if (!messages) return fail(founding_error(messages.error()));
    // The key generation's session id changes once every founder's first
    // contribution is known: read it only after generating.
    return session::Unsigned::create(std::move(*messages), session::SessionKind::Founding,
                                     session.current_session_id());
}

// Checks the transcript, opens the session and prepares the first batch. The founder comes back
// already waiting for signatures over the returned strings, so signed_ is the first call to make
// on it.
Result<Founder::Started> Founder::create(const FoundingSetupTranscript& transcript,
                                         const member::KeyBytes& own_key,
                                         crypto::RandomSource& rng) {
    const bool flat = std::ranges::all_of(
        transcript.members(), [](const auto& m) { return !m.dormant() && m.rank() == 0; });
    if (transcript.package_construction() != PackageConstructionId::VeCapsuleSecp256k1V1 || !flat)
        return fail(Error::pairing(
            "Brevant founds only flat groups with packages: every member live, rank 0"));
    if (transcript.threshold() < kMinThreshold || transcript.threshold() > kMaxThreshold)
        return fail(Error::pairing("a group with packages needs 2 to 6 devices to approve"));

    std::vector<fs::FoundingRosterMember> roster;
    // The checks above leave only live members of rank 0, so the roster and the live keys describe
    // the same devices.
    for (const auto& m : transcript.members())
        roster.push_back({m.auth_key(), m.rank(), m.recovery_descriptor()});
    auto live = transcript.live_auth_keys();
    auto config = fs::FoundingConfig::create(std::move(roster), live, transcript.threshold(),
                                             PackageConstructionId::VeCapsuleSecp256k1V1,
                                             std::nullopt, false);
    if (!config) return fail(founding_error(config.error()));

    crypto::SecretArray<32> recovery;
    // The recovery key is drawn fresh from the caller's random source for this ceremony and then
    // moved into the session.
    rng.fill(recovery.span());
    // The journal and host key live in memory for this one ceremony: a
    // pairing that stops is started again from its code, never resumed.
    fs::InMemoryFoundingJournal journal;
    auto session = FoundingSession::create(
        own_key, std::move(*config), pelu_dkg::host_key::InMemoryHostKey::random_boxed(rng),
        transcript.ceremony_id(), fs::FoundingRecoveryEncryptionKey(std::move(recovery)),
        journal.boxed(), rng);
    if (!session) return fail(founding_error(session.error()));

    Founder founder;
    founder.own_key_ = own_key;
    founder.ceremony_id_ = transcript.ceremony_id();
    // The device's own key is left out, since receive wants a batch from each other founder: with
    // 3 live keys it expects 2 batches.
    for (const auto& key : live)
        if (key != own_key) founder.expected_.push_back(key);
    founder.session_ = std::make_unique<FoundingSession>(std::move(*session));
    auto batch = founding_batch(*founder.session_);
    if (!batch) return fail(std::move(batch.error()));
    Sign sign = strings_of(*batch);
    founder.batch_.emplace(std::move(*batch));
    founder.stage_ = Stage::BatchToSign;
    return Started{std::move(founder), std::move(sign)};
}

// Drops both sessions and any unsigned batch, so no later step can pick them up. Calling it again
// changes nothing.
void Founder::end() noexcept {
    stage_ = Stage::Ended;
    session_.reset();
    room_init_.reset();
    batch_.reset();
}

// Takes the signatures over the strings of the last Sign. For a batch the answer is something to
// send, and for an attestation it is the next batch to sign.
Result<Step> Founder::signed_(std::span<const crypto::Bytes> signatures) {
    const Stage stage = stage_;
    // Ended until this step succeeds: a founder that failed once never goes on.
    stage_ = Stage::Ended;
    switch (stage) {
        case Stage::BatchToSign:
        case Stage::RoomInitToSign: {
            // Signing consumes the batch, and the slot is cleared whether or not it worked, so the
            // same strings can't be signed into a second batch.
            auto batch = std::move(*batch_).sign(signatures, own_key_);
            batch_.reset();
            if (!batch) {
                end();
                return fail(std::move(batch.error()));
            }
            // Key generation and room initialisation share this code. The stage alone remembers
            // which of the two the next received batches belong to.
            stage_ = stage == Stage::BatchToSign ? Stage::Collecting : Stage::RoomInitCollecting;
            return Send{std::move(*batch)};
        }
        case Stage::Attesting: {
            // An attestation is a single message, so exactly one signature answers it.
            if (signatures.size() != 1) {
                end();
                return fail(Error::pairing("one attestation signature"));
            }
            if (auto ok = session_->provide_attestation_signature(signatures.front()); !ok) {
                end();
                return fail(founding_error(ok.error()));
            }
            // The session now has its attestation signature, and what it generates next goes out
            // as an ordinary batch that needs signing first.
            return next_batch();
        }
        case Stage::Collecting:
        case Stage::RoomInitCollecting:
            end();
            return fail(Error::pairing("a signature came at the wrong time"));
        case Stage::Ended:
            break;
    }
    end();
    return fail(Error::pairing("founding already ended"));
}

// Both callers have set the stage to Ended before this runs. It returns to BatchToSign only once
// the new batch is in place.
Result<Step> Founder::next_batch() {
    auto batch = founding_batch(*session_);
    if (!batch) {
        end();
        return fail(std::move(batch.error()));
    }
    Sign sign = strings_of(*batch);
    batch_.emplace(std::move(*batch));
    stage_ = Stage::BatchToSign;
    return sign;
}

// The batches are read and checked in full before the stage is touched. A wrong count, an
// unreadable batch or a repeated sender therefore returns an error and leaves the founder waiting
// at the same stage.
Result<Step> Founder::receive(std::span<const crypto::Bytes> batches,
                              crypto::RandomSource& rng) {
    const auto one_each = [] { return Error::pairing("one batch from each other device"); };
    // A founder with nothing to say still has to deliver an empty batch: among 3 founders two
    // entries must come, even if one of them is empty.
    if (batches.size() != expected_.size()) return fail(one_each());
    std::vector<session::ProtocolMessage> messages;
    std::vector<member::KeyBytes> senders;
    for (const auto& bytes : batches) {
        auto batch = session::read(bytes, expected_, own_key_);
        if (!batch) return fail(std::move(batch.error()));
        if (batch->empty()) continue;  // a founder with nothing to deal this round
        const auto& sender = batch->front().sender;
        // Mixed senders inside a batch, or two batches from one sender, would let one device fill
        // another's place in the count.
        const bool one_sender = std::ranges::all_of(
            *batch, [&](const session::ProtocolMessage& m) { return m.sender == sender; });
        if (!one_sender || std::ranges::find(senders, sender) != senders.end())
            return fail(one_each());
        senders.push_back(sender);
        std::ranges::move(*batch, std::back_inserter(messages));
    }

    const Stage stage = stage_;
    // As in signed_, the founder counts as ended until the step succeeds and sets the next stage.
    stage_ = Stage::Ended;
    switch (stage) {
        case Stage::Collecting:
            return collect(std::move(messages), rng);
        case Stage::RoomInitCollecting:
            return collect_room_init(std::move(messages));
        case Stage::BatchToSign:
        case Stage::Attesting:
        case Stage::RoomInitToSign:
            end();
            return fail(Error::pairing("a founding message came at the wrong time"));
        case Stage::Ended:
            break;
    }
    end();
    return fail(Error::pairing("founding already ended"));
}

Result<Step> Founder::collect(std::vector<session::ProtocolMessage> messages,
                              crypto::RandomSource& rng) {
    auto& s = *session_;
    if (auto ok = s.process_messages(messages, rng); !ok) {
        end();
        return fail(founding_error(ok.error()));
    }
    // Construction has to be started by hand once the session waits for it. The state is read
    // again below, because starting it can move the session on.
    if (s.state() == fs::FoundingState::AwaitingConstruction) {
        if (auto ok = s.begin_construction(rng); !ok) {
            end();
            return fail(founding_error(ok.error()));
        }
    }
    switch (s.state()) {
        case fs::FoundingState::AwaitingAttestationSignature: {
            auto message = s.attestation_signing_message();
            if (!message) {
                end();
                return fail(founding_error(message.error()));
            }
            // The session stays in place here, as signed_ has to hand it the signature.
            stage_ = Stage::Attesting;
            return Sign{{std::move(*message)}};
        }
        case fs::FoundingState::Complete: {
            // Finalising consumes the session, so it is moved out and the empty pointer cleared
            // first.
            auto session = std::move(*session_);
            session_.reset();
            return start_room_init(std::move(session), rng);
        }
        // Any other state means that key generation wants another round of messages.
        default:
            return next_batch();
    }
}

// Finalises key generation, loads the new head and either returns Founded at once or opens a
// signing session for the room. It works on a session it owns, and session_ is already empty by
// now.
Result<Step> Founder::start_room_init(FoundingSession session, crypto::RandomSource& rng) {
    stage_ = Stage::Ended;
    auto output = std::move(session).finalize();
    if (!output) {
        end();
        return fail(founding_error(output.error()));
    }
    auto pending = output->take_pending_certified_state();
    if (!pending) {
        end();
        return fail(founding_error(pending.error()));
    }
    auto stored = std::move(*pending).into_storage_payload().into_local_storage_bytes();
    // The head is loaded from the same bytes that Founded later carries as its stored form, so
    // what the caller saves has been read back once.
    auto head = head::Head::load(stored.view());
    if (!head) {
        end();
        return fail(std::move(head.error()));
    }

    const auto& members = head->public_().members();
    // With 3 members and a threshold of 2 this branch returns Founded without a signature. With 3
    // of 3 the code goes on to sign.
    if (members.size() != head->public_().threshold()) {
        // Not every member signs, so no one signature stands for all of
        // them: the room is initialised some other way.
        auto payload = output->take_recovery_payload();
        if (!payload) {
            end();
            return fail(founding_error(payload.error()));
        }
        // The recovery payload is taken out and deleted before the output is handed on. The
        // signing path does the same in collect_room_init.
        fs::FoundingRecoveryPayload::delete_(std::move(*payload));
        end();
        return Founded{std::move(*head), std::nullopt, std::move(*output), std::move(stored)};
    }

    // The token is a fixed prefix followed by the ceremony id, so the founders of one ceremony
    // arrive at the same room ceremony id without exchanging it.
    crypto::Bytes token(kRoomInitToken.begin(), kRoomInitToken.end());
    crypto::append(token, ceremony_id_);
    const auto ceremony =
        pelu_types::types::ceremony_id::CeremonyId::from_room_token(token).bytes();
    auto intent = sg::SigningIntent::room_init(head->key_share(), 0, ceremony);
    if (!intent) {
        end();
        return fail(founding_error(intent.error()));
    }
    // members() is ascending by key: every member signs.
    auto signing = SigningSession::new_for_intent(head->key_share(), *intent, members, rng);
    if (!signing) {
        end();
        return fail(founding_error(signing.error()));
    }
    // members refers into the head, so it must not be used past this move. The head, output and
    // stored bytes wait here until the signature is finished.
    room_init_ = std::make_unique<RoomInit>(RoomInit{std::move(*signing), std::move(*head),
                                                     std::move(*output), std::move(stored)});
    auto messages = room_init_->session.generate_messages();
    if (!messages) {
        end();
        return fail(founding_error(messages.error()));
    }
    batch_.emplace(session::Unsigned::create(std::move(*messages), session::SessionKind::Signing,
                                             room_init_->session.session_id()));
    stage_ = Stage::RoomInitToSign;
    return strings_of(*batch_);
}

// Runs once for each signing round. While the session still produces messages they become another
// batch to sign, and when it produces none the signature is ready to finalise.
Result<Step> Founder::collect_room_init(std::vector<session::ProtocolMessage> messages) {
    auto& signing = room_init_->session;
    if (auto ok = signing.process_messages(messages); !ok) {
        end();
        return fail(founding_error(ok.error()));
    }
    auto next = signing.generate_messages();
    if (!next) {
        end();
        return fail(founding_error(next.error()));
    }
    if (!next->empty()) {
        // Round two is signed under the full nonce that replaced the partial
        // one: the id is read after generating.
        batch_.emplace(session::Unsigned::create(std::move(*next), session::SessionKind::Signing,
                                                 signing.session_id()));
        stage_ = Stage::RoomInitToSign;
        return strings_of(*batch_);
    }
    // The parts are moved out first, because end() would destroy them together with room_init_.
    auto room_init = std::move(room_init_);
    end();
    auto signature = std::move(room_init->session).finalize();
    if (!signature) return fail(founding_error(signature.error()));
    // Bytes that don't decode as a signature of this ciphersuite are refused before Founded can
    // carry them.
    if (!quorix_secp256k1_tr::Secp256K1Sha256TR::deserialize_signature(*signature))
        return fail(Error::pairing("the room's init certificate is malformed"));
    auto payload = room_init->output.take_recovery_payload();
    if (!payload) return fail(founding_error(payload.error()));
    fs::FoundingRecoveryPayload::delete_(std::move(*payload));
    return Founded{std::move(room_init->head), *signature, std::move(room_init->output),
                   std::move(room_init->stored)};
}

}  // namespace relvo_core::founding
