/*
 * Plays the approving members of a reading room, including ones that misbehave on purpose. An
 * Approver is fed frames through take: a request is stored, a start opens a signing attempt,
 * signing rounds drive that attempt, and its end yields an encrypted piece for the requester. The
 * Script value decides where it stays silent or spoils its output. Around it are helpers that load
 * the test records, reseal a frame under another sender, and catch a request frame.
 */
#include "read_room.hpp"

namespace relvo_core::test::read {

// The file is read once, on the first call. The devices keep the order of the recipients in it.
const Records& records() {
    static const Records r = [] {
        const auto json = read_json("relvo-core/records.json");
        Records out;
        out.password = json.at("password").get<std::string>();
        for (const auto& recipient : json.at("recipients")) {
            auto key = ve_capsule::capsule::PrivateKey::from_secret(
                hex(recipient.at("capsule_secret").get<std::string>()));
            if (!key) throw std::runtime_error("a capsule secret: " + key.error().to_string());
            out.devices.push_back(std::move(*key));
        }
        return out;
    }();
    return r;
}

// The group record is checked against the state of the loaded head, so head has to be initialised
// before record.
AtHead::AtHead(std::size_t h, std::size_t device)
    : head(must(head::Head::load(fixture::group().stored(h, device)))),
      record(must(head::GroupRecord::from_bytes_at(
          fixture::file("head-" + std::to_string(h) + "/group-record.bin"),
          head.public_().state()))) {}

// Opens the frame as reader and seals the same plaintext again with the secret of by, for that one
// reader. Head and tail are kept, and kind replaces the message kind when given. The frame must
// belong to head 0. With by = 2 and reader = 3 the seed is 65.
crypto::Bytes resealed(crypto::ByteView frame, std::size_t reader, std::size_t by,
                       std::optional<protocol::MessageKind> kind) {
    const AtHead at(0, reader);
    const head::PublicHead* heads[] = {&at.head.public_()};
    const auto message = must(protocol::Checked::read_within(frame, heads, requester::kFrameCap));
    const auto plain = must(message.open(fixture::group().secret(reader)));
    const member::KeyBytes readers[] = {fixture::group().key(reader)};
    crypto::DeterministicRandom rng(by * 31 + reader);
    return must(protocol::seal_within(
        protocol::make_context(kind.value_or(message.kind()), message.head(), message.tail()),
        readers, plain.view(), fixture::group().secret(by), requester::kFrameCap, rng));
}

std::vector<member::KeyBytes> without(std::vector<member::KeyBytes> keys,
                                      const member::KeyBytes& key) {
    std::erase(keys, key);
    return keys;
}

Approver::Approver(std::size_t h, std::size_t device, Script script, std::uint64_t seed)
    : at(h, device),
      device(device),
      identity(fixture::group().secret(device)),
      recording(identity),
      key(fixture::group().key(device)),
      script(script),
      rng(seed) {}

// Signs a yes or no to the digest of the stored request and addresses it to the requester alone. A
// request must have been taken first.
crypto::Bytes Approver::answer(bool approve) {
    const auto& id = at.head.public_().state_id();
    const auto digest = request->request.digest();
    auto signed_answer = must(protocol::Answer::sign(approve, digest, id, identity));
    return seal(approve ? protocol::MessageKind::Approval : protocol::MessageKind::Decline,
                {request->request.requester}, signed_answer.to_bytes());
}

crypto::Bytes Approver::hello(std::uint64_t at_time) {
    crypto::ByteArray<32> tail{};
    // The time is written big-endian into the last eight bytes of the tail. A time of 0x0102 puts
    // 1 in byte 30 and 2 in byte 31.
    for (int i = 0; i < 8; ++i) tail[31 - i] = static_cast<std::uint8_t>(at_time >> (8 * i));
    return must(protocol::seal_within(
        protocol::make_context(protocol::MessageKind::Hello, at.head.public_().state_id(), tail),
        without(at.head.public_().members(), key), {}, identity, requester::kFrameCap, rng));
}

// Frames that don't check out against this head, or aren't meant for this device, are ignored.
// From there on a bad message throws, because the set-up was expected to send a good one.
Frames Approver::take(crypto::ByteView frame, std::uint64_t now) {
    const head::PublicHead* heads[] = {&at.head.public_()};
    auto message = protocol::Checked::read_within(frame, heads, requester::kFrameCap);
    if (!message) return {};
    const auto& readers = message->envelope().readers();
    // This comes before open, whose failure would throw instead of being passed over.
    if (std::ranges::find(readers, key) == readers.end()) return {};
    auto plain = must(message->open(identity));
    const crypto::ByteView payload = plain.view();
    switch (message->kind()) {
        case protocol::MessageKind::Request: {
            auto read = must(protocol::SignedRequest::from_bytes(payload));
            must_ok(read.verify(at.head.public_()));
            // A newer request replaces the stored one. It isn't answered here: the test calls
            // answer when it wants to.
            request = std::move(read);
            return {};
        }
        case protocol::MessageKind::Start:
            return started(payload, now);
        case protocol::MessageKind::SigningRound:
            return round(message->sender(), payload);
        case protocol::MessageKind::Close: {
            close = must(protocol::Close::from_bytes(payload));
            // The close is kept as well as the outcome of verifying it against this head, so tests
            // can look at either.
            outcome = must(close->verify(at.head.public_()));
            return {};
        }
        default:
            return {};
    }
}

void Approver::must_ok(Result<void> r) {
    if (!r) throw std::runtime_error(r.error().debug_string());
}

crypto::Bytes Approver::seal(protocol::MessageKind kind, std::vector<member::KeyBytes> readers,
                             crypto::ByteView payload) {
    return must(protocol::seal_within(
        protocol::make_context(kind, at.head.public_().state_id(), request->request.digest()),
        readers, payload, identity, requester::kFrameCap, rng));
}

// Checks the start against the stored request, so that request must have arrived. A new start
// replaces the running attempt, and its entry at the back of starts is the one that later rounds
// compare with.
Frames Approver::started(crypto::ByteView payload, std::uint64_t now) {
    wire::Reader reader(payload);
    auto start = must(protocol::Start::read(reader));
    must_ok(reader.finish());
    must_ok(start.verify(at.head.public_(), request->request));
    auto intent = pelu_sessions::sessions::signing::SigningIntent::approval(
        at.head.key_share(), protocol::intent_fields(request->request, start),
        at.head.public_().state_id(), now);
    if (!intent) throw std::runtime_error(intent.error().to_string());
    attempt.emplace(
        must(attempt::Attempt::create(at.head.key_share(), *intent, start.signers, key, rng)));
    starts.push_back(start);
    // The first message is produced even for a silent approver, so its attempt moves on like the
    // others while nothing is sent.
    auto first = must(attempt->outgoing(recording));
    if (script == Script::Silent) return {};
    return {seal(protocol::MessageKind::SigningRound, without(start.signers, key),
                 requester::piece_payload(start.attempt, *first))};
}

Frames Approver::round(const member::KeyBytes& sender, crypto::ByteView payload) {
    auto read = must(requester::AttemptPayload::read(payload));
    // Rounds for another attempt, or before any start, are dropped.
    if (!attempt || read.attempt != starts.back().attempt) return {};
    const auto& start = starts.back();
    if (!attempt->take(sender, read.bytes)) return {};
    Frames out;
    // One frame may be enough for more than one round, so this goes on for as long as the attempt
    // is ready. A round that can't be processed ends it with the frames made so far.
    while (attempt->running() && attempt->ready()) {
        if (!attempt->process()) return out;
        auto next = must(attempt->outgoing(recording));
        // No further message means that the signing rounds are over, and the piece is due.
        if (!next) return piece(start);
        if (script == Script::Silent) continue;
        if (script == Script::BadShare)
            *next = signing::respoiled(*next, recording,
                                       [](attempt::ProtocolMessage& m) { m.data.back() ^= 1; });
        if (script == Script::Forged) {
            auto frame = must(attempt::Frame::read(*next));
            // The message data stays as it was. What changes is the tag, which this member signs
            // again over a different canonical form.
            for (auto& m : frame.messages) {
                const auto canonical = pelu_sessions::sessions::auth::canonicalize(
                    attempt::kProtocol, crypto::ByteArray<32>{}, m);
                m.auth_tag = must(identity.sign(canonical));
            }
            *next = must(frame.to_bytes());
        }
        out.push_back(seal(protocol::MessageKind::SigningRound, without(start.signers, key),
                           requester::piece_payload(start.attempt, *next)));
    }
    return out;
}

// Makes this member's part of the opening for the requester's sealed entry in the group record. It
// takes the set of signers as input, so the members must agree on that set.
Frames Approver::piece(const protocol::Start& start) {
    if (script == Script::KeepPiece) return {};
    const auto& r = request->request;
    const auto recipient = at.record.for_recipient(r.requester);
    const auto device_key =
        ve_capsule::capsule::PublicKey::from_canonical_bytes(recipient->entry->capsule_key);
    std::vector<member::KeyBytes> set = start.signers;
    // The set becomes this member and the first one found outside the attempt. If every member is
    // a signer, there is no such one and the set stays as it is.
    if (script == Script::BadPiece) {
        // The set of this member and a member outside the attempt.
        for (const auto& m : at.head.public_().members())
            if (std::ranges::find(set, m) == set.end()) {
                set = {key, m};
                break;
            }
    }
    SignerSet ids;
    for (const auto& k : set) ids.insert(must(head::identifier(k)));
    auto partial =
        must(approve(*recipient->sealed, at.head.key_package(), at.head.public_().package(), ids,
                     *device_key, recipient->sealed->key(), rng));
    const auto bytes = *partial.to_canonical_bytes();
    // The extra data holds the request digest first and the attempt id from byte 32. Decrypting
    // needs the same 64 bytes, which ties the piece to one request and one attempt.
    crypto::ByteArray<64> aad{};
    std::ranges::copy(r.digest(), aad.begin());
    std::ranges::copy(start.attempt, aad.begin() + 32);
    // The piece is encrypted to the key given in the request's opening, and the result is then
    // sealed in an ordinary frame for the requester.
    auto sealed_piece =
        pelu_envelope::p256_encryption::encrypt(r.opening->piece_key, bytes, aad, rng);
    if (!sealed_piece) throw std::runtime_error("a piece didn't encrypt");
    return {seal(protocol::MessageKind::Piece, {r.requester},
                 requester::piece_payload(start.attempt, *sealed_piece))};
}

// Opens a request in a room whose one approver is a catcher, and returns the first frame that
// reaches it. The catcher sends nothing back, so the room gets no answer.
crypto::Bytes request_frame(std::uint64_t now, std::uint64_t seed) {
    crypto::Bytes frame;
    struct Catch {
        crypto::Bytes* out;
        Frames take(crypto::ByteView f, std::uint64_t) {
            if (out->empty()) out->assign(f.begin(), f.end());
            return {};
        }
    };
    BasicRoom<Catch> catching(0, seed);
    // The time must be set before the request is opened for it to count.
    catching.now = now;
    Catch c{&frame};
    catching.approvers = {&c};
    catching.open_request();
    return frame;
}

}  // namespace relvo_core::test::read
