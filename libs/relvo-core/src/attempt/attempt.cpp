/*
 * Takes one device through a multi-round group signing. In each round outgoing() produces this
 * device's signed frame, take() files the frames of the other signers, and process() feeds the
 * finished round to the session and moves the round counter on. The cycle ends when outgoing()
 * finds the session complete, stores the signature and returns an empty optional. Frames after
 * round one also carry the round-one messages their sender received, and process() compares those
 * views in round two to name a signer who told different peers different things. Emptying session_
 * marks the attempt as over: from then on outgoing() and process() refuse.
 */
#include "relvo_core/attempt/attempt.hpp"

#include <algorithm>
#include <set>

#include "crypto/p256.hpp"
#include "pelu_sessions/sessions/toolkit/auth.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/p256_ecdsa.hpp"
#include "quorix_secp256k1_tr/ciphersuite.hpp"
#include "relvo_core/wire/wire.hpp"

namespace relvo_core::attempt {

namespace {

using Messages = std::vector<ProtocolMessage>;
using pelu_sessions::sessions::signing::SigningState;

constexpr std::string_view kLabel = "signing round";

Error cant_read() noexcept {
    return Error::malformed("couldn't read a signing round");
}
Error cant_encode() noexcept {
    return Error::malformed("couldn't encode a signing round");
}
Error signing_failed() noexcept {
    return Error::state("signing the approval failed");
}
Error already_finished() noexcept {
    return Error::state("the attempt already finished");
}

Result<crypto::Bytes> encode(const Messages& messages) {
    auto bytes = pelu_types::cbor::cbor_to_vec(messages);
    if (!bytes) return fail(cant_encode());
    return std::move(*bytes);
}

Result<Messages> decode(crypto::ByteView bytes) {
    auto messages =
        pelu_types::cbor::cbor_from_slice_with_max<Messages>(bytes, kLabel, kMaxRoundSize);
    if (!messages) return fail(cant_read());
    return std::move(*messages);
}

// One field of a frame: its u32 length, its bytes, the messages they hold.
Result<Messages> read_field(wire::Reader& reader) {
    auto bytes = reader.bytes(kMaxRoundSize);
    if (!bytes) return fail(std::move(bytes.error()));
    return decode(*bytes);
}

// A round-one message stands for itself by its own encoding, so two views
// of it compare byte for byte.
Result<crypto::Bytes> encode_one(const ProtocolMessage& message) {
    auto bytes = pelu_types::cbor::cbor_to_vec(message);
    if (!bytes) return fail(Error::malformed("couldn't encode a signing message"));
    return std::move(*bytes);
}

// The sender's tag over the message: a canonical low-S DER signature by its
// key over the message's canonical form under the session id.
bool tag_holds(const ProtocolMessage& message, const crypto::ByteArray<32>& session_id) {
    auto key = crypto::p256::PublicKey::from_sec1(message.sender);
    if (!key || !message.auth_tag) return false;
    const auto signature = pelu_types::p256_ecdsa::parse_canonical_p256_der(*message.auth_tag);
    if (!signature) return false;
    const auto canonical =
        pelu_sessions::sessions::auth::canonicalize(kProtocol, session_id, message);
    return crypto::p256::verify(*key, canonical, *signature);
}

}  // namespace

Result<Frame> Frame::read(crypto::ByteView bytes) {
    wire::Reader reader(bytes);
    auto messages = read_field(reader);
    if (!messages) return fail(std::move(messages.error()));
    auto seen = read_field(reader);
    if (!seen) return fail(std::move(seen.error()));
    if (auto end = reader.finish(); !end) return fail(std::move(end.error()));
    return Frame{std::move(*messages), std::move(*seen)};
}

// Writes the two fields in the order Frame::read takes them. The 8 leaves room for two u32
// lengths, so encodings of 300 and 500 bytes make a frame of 808.
Result<crypto::Bytes> Frame::to_bytes() const {
    auto first = encode(messages);
    if (!first) return fail(std::move(first.error()));
    auto second = encode(seen);
    if (!second) return fail(std::move(second.error()));
    wire::Writer writer(8 + first->size() + second->size());
    writer.bytes(*first).bytes(*second);
    return std::move(writer).take();
}

Attempt::Attempt(Session session, std::vector<member::KeyBytes> others,
                 const member::KeyBytes& own_key)
    : session_(std::move(session)), others_(std::move(others)), own_key_(own_key) {
    // Kept from before any round is processed. The session's own id changes after round one, but
    // round_one_culprits() has to check round-one tags under the id they were signed with.
    session_id_ = session_->session_id();
}

Result<Attempt> Attempt::create(const pelu_types::types::keyshare::KeyShare& share,
                                const pelu_sessions::sessions::signing::SigningIntent& intent,
                                std::vector<member::KeyBytes> signers,
                                const member::KeyBytes& own_key, crypto::RandomSource& rng) {
    // Filled before signers is moved into the session below. Leaving out own_key matters because
    // silent() and process() wait for everyone in this list, and take() accepts frames from nobody
    // else.
    std::vector<member::KeyBytes> others;
    for (const auto& key : signers)
        if (key != own_key) others.push_back(key);
    auto session = Session::new_for_intent(share, intent, std::move(signers), rng);
    if (!session) return fail(signing_failed());
    return Attempt(std::move(*session), std::move(others), own_key);
}

// Looks only at the current round. A frame taken early for the next round doesn't count yet, but
// does as soon as process() has advanced round_.
std::vector<member::KeyBytes> Attempt::silent() const {
    std::vector<member::KeyBytes> out;
    for (const auto& key : others_)
        if (!rounds_.contains({round_, key})) out.push_back(key);
    return out;
}

bool Attempt::ready() const {
    return session_.has_value() && silent().empty();
}

// Ends the attempt for good. Dropping the session is what makes later calls fail as already
// finished, and dropping unsent_ leaves nothing to retry.
void Attempt::finish(std::vector<member::KeyBytes> blamed) {
    blamed_ = std::move(blamed);
    session_.reset();
    unsent_.reset();
}

Result<std::optional<crypto::Bytes>> Attempt::outgoing(const member::Identity& identity) {
    if (!session_) return fail(already_finished());

    Messages messages;
    // Left over from a call that failed after the messages were generated. The retry works from
    // the same messages and doesn't ask the session again.
    if (unsent_) {
        messages = *unsent_;
    } else {
        auto generated = session_->generate_messages();
        if (!generated) return fail(signing_failed());
        // Read after generate_messages(), so completion shows up as a call with nothing to send:
        // signature_ is set and the returned optional is empty.
        if (session_->state() == SigningState::Complete) {
            // finalize() consumes the session, so session_ is emptied first. If finalizing or
            // parsing then fails, the attempt is over without a signature and can't be retried.
            Session session = std::move(*session_);
            session_.reset();
            auto bytes = std::move(session).finalize();
            if (!bytes) return fail(signing_failed());
            auto parsed = quorix_secp256k1_tr::Secp256K1Sha256TR::deserialize_signature(*bytes);
            if (!parsed) return fail(Error::state("the group signature is malformed"));
            signature_ = std::move(*parsed);
            return std::optional<crypto::Bytes>{};
        }
        // From here on the session has handed its messages out: they are
        // kept until their frame is made, so a failure below can be retried.
        unsent_ = std::move(*generated);
        // This is a copy. The tags below go onto it and not onto unsent_, so a retry starts from
        // untagged messages and signs them afresh.
        messages = *unsent_;
    }

    // Round two is signed under the full nonce that replaced the creation
    // id once round one was processed: the session's id of this round.
    const auto& session_id = session_->session_id();
    for (auto& message : messages) {
        const auto canonical =
            pelu_sessions::sessions::auth::canonicalize(kProtocol, session_id, message);
        auto tag = identity.sign(canonical);
        if (!tag) return fail(std::move(tag.error()));
        message.auth_tag = std::move(*tag);
    }

    Frame frame;
    // The map is filled by the first frame made here and by process() in round one, so an empty
    // map means this is the round-one frame, which must go out without a view.
    const bool first = first_rounds_.empty();
    if (!first) {
        for (const auto& [key, bytes] : first_rounds_) {
            // The receiver expects a view of every signer except the frame's sender. Adding our
            // own messages would make its check count our view as faulty and blame this device.
            if (key == own_key_) continue;
            auto received = decode(bytes);
            if (!received) return fail(std::move(received.error()));
            std::ranges::move(*received, std::back_inserter(frame.seen));
        }
    }
    frame.messages = std::move(messages);
    auto own = encode(frame.messages);
    if (!own) return fail(std::move(own.error()));
    auto bytes = frame.to_bytes();
    if (!bytes) return fail(std::move(bytes.error()));

    // Recorded only once the frame exists. Had it been stored before a failure, the retry would
    // find the map filled and no longer treat its frame as round one. The peers' views of this
    // device are later compared with this entry.
    if (first) first_rounds_.insert_or_assign(own_key_, std::move(*own));
    unsent_.reset();
    return std::optional<crypto::Bytes>(std::move(*bytes));
}

Result<void> Attempt::take(const member::KeyBytes& from, crypto::ByteView bytes) {
    if (std::ranges::find(others_, from) == others_.end())
        return fail(Error::state("a signing round from outside the set"));
    auto frame = Frame::read(bytes);
    if (!frame) return fail(std::move(frame.error()));
    if (frame->messages.empty()) return fail(Error::malformed("an empty signing round"));

    const std::uint8_t r = frame->messages.front().round;
    // A peer may have finished a round before this device has, so one round ahead is accepted:
    // with round_ at 1, frames of round 1 or 2 pass and round 3 is refused. At 255 the value stays
    // put instead of wrapping to 0.
    const std::uint8_t next = round_ == 255 ? round_ : static_cast<std::uint8_t>(round_ + 1);
    // One stray message refuses the whole frame. Each must name the peer it came from, share the
    // round of the first, and be addressed to this device or to no one in particular.
    const bool theirs = std::ranges::all_of(frame->messages, [&](const ProtocolMessage& m) {
        return m.sender == from && m.round == r && (!m.recipient || *m.recipient == own_key_);
    });
    if (!theirs || r < round_ || r > next)
        return fail(Error::state("a signing round from or for someone else"));
    // Round one must come without a view and later rounds must bring one. For r = 2 with an empty
    // view this reads false != true, so the frame is refused.
    if ((r == 1) != frame->seen.empty())
        return fail(Error::malformed("a signing round without round one as its sender saw it"));
    // The first frame of a peer for a round stands; a second one can't replace it.
    if (rounds_.contains({r, from})) return fail(Error::replayed());

    rounds_.emplace(std::pair{r, from}, std::move(frame->messages));
    // Only round two's view is compared, so those of later rounds are checked for presence and
    // then dropped.
    if (r == 2) views_.insert_or_assign(from, std::move(frame->seen));
    return {};
}

// Compares each peer's view of round one with what this device holds. A view that is wrong in
// itself blames the peer that sent it; a sound view that differs blames the sender of the
// differing message. If A signed X for us and Y for q, A is named. An empty result means all views
// agree, and no key is listed twice.
Result<std::vector<member::KeyBytes>> Attempt::round_one_culprits() const {
    std::vector<member::KeyBytes> culprits;
    const auto add = [&](const member::KeyBytes& key) {
        if (std::ranges::find(culprits, key) == culprits.end()) culprits.push_back(key);
    };
    // What this device received of round one, each message by its encoding,
    // sorted: read once, compared with every view.
    std::map<member::KeyBytes, std::vector<crypto::Bytes>> received;
    for (const auto& [sender, bytes] : first_rounds_) {
        auto messages = decode(bytes);
        if (!messages) return fail(std::move(messages.error()));
        auto& encodings = received[sender];
        for (const auto& m : *messages) {
            auto one = encode_one(m);
            if (!one) return fail(std::move(one.error()));
            encodings.push_back(std::move(*one));
        }
        std::ranges::sort(encodings);
    }

    for (const auto& [q, seen] : views_) {
        std::map<member::KeyBytes, std::vector<crypto::Bytes>> by_sender;
        bool faulty = false;
        for (const auto& m : seen) {
            auto one = encode_one(m);
            if (!one) return fail(std::move(one.error()));
            by_sender[m.sender].push_back(std::move(*one));
            // The tag is what keeps q from accusing someone with a message that sender never
            // signed.
            if (m.round != 1 || !tag_holds(m, session_id_)) faulty = true;
        }
        // q saw round one from every signer but itself, this device included.
        std::set<member::KeyBytes> expected;
        for (const auto& [sender, bytes] : first_rounds_)
            if (sender != q) expected.insert(sender);
        std::set<member::KeyBytes> senders;
        for (const auto& [sender, encodings] : by_sender) senders.insert(sender);
        // Missing and extra senders both count against q. With signers A, B and C, B's view must
        // hold exactly A and C. The match also guarantees that received.at() below finds each
        // sender.
        if (senders != expected) faulty = true;

        // Held back until the whole view has been gone through: if a later sender shows the view
        // to be faulty, only q is blamed and these are dropped.
        std::vector<member::KeyBytes> suspects;
        if (!faulty) {
            for (auto& [sender, encodings] : by_sender) {
                std::ranges::sort(encodings);
                const auto& mine = received.at(sender);
                // A message repeated in q's view, or a view of another
                // length, is q's own doing; one that differs under a tag
                // that holds can only be the sender's.
                if (std::ranges::adjacent_find(encodings) != encodings.end() ||
                    encodings.size() != mine.size()) {
                    faulty = true;
                    break;
                }
                if (encodings != mine) suspects.push_back(sender);
            }
        }
        if (faulty) {
            add(q);
        } else {
            for (const auto& s : suspects) add(s);
        }
    }
    return culprits;
}

// Call this once ready() is true. The loop takes each peer's messages out of rounds_ as it goes,
// so they can't be processed a second time.
Result<void> Attempt::process() {
    if (!session_) return fail(already_finished());
    // Messages of the round being closed must not be sent as if they belonged to the next one.
    unsent_.reset();

    Messages batch;
    for (const auto& key : others_) {
        auto entry = rounds_.extract({round_, key});
        if (entry.empty()) return fail(Error::state("a signing round is missing"));
        auto& messages = entry.mapped();
        if (round_ == 1) {
            // Encoded before the messages are moved into the batch, because round two needs them
            // twice: as the view sent to peers and as the reference for theirs.
            auto bytes = encode(messages);
            if (!bytes) return fail(std::move(bytes.error()));
            first_rounds_.insert_or_assign(key, std::move(*bytes));
        }
        std::ranges::move(messages, std::back_inserter(batch));
    }

    // Done before the session sees the batch, so a disagreement ends the attempt with the culprits
    // found here and not with the session's own verdict.
    if (round_ == 2) {
        auto culprits = round_one_culprits();
        if (!culprits) return fail(std::move(culprits.error()));
        if (!culprits->empty()) {
            finish(std::move(*culprits));
            return fail(Error::state("a member's round one differs between signers"));
        }
    }

    if (auto ok = session_->process_messages(batch); !ok) {
        // The argument is evaluated before finish() drops the session it's read from.
        finish(session_->blamed_signers());
        return fail(signing_failed());
    }
    if (round_ < 255) ++round_;
    return {};
}

// Lets a caller learn the round without an Attempt. Only the first field is read and only its
// first message consulted, so the sender, the view and the other messages' rounds remain for
// take() to check.
Result<std::uint8_t> Attempt::round_of(crypto::ByteView bytes) {
    wire::Reader reader(bytes);
    auto messages = read_field(reader);
    if (!messages) return fail(std::move(messages.error()));
    if (messages->empty()) return fail(Error::malformed("an empty signing round"));
    return messages->front().round;
}

}  // namespace relvo_core::attempt
