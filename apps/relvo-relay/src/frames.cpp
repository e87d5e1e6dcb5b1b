/*
 * Turns the relay's binary frames into structs and back, and checks the signatures they carry. The
 * two halves are separate: a reader checks only size, head bytes and layout, so a struct it
 * returns is still unproven until the matching check further down has passed. Each writer puts out
 * its fields in the order its reader takes them, so a layout change has to be made on both sides.
 * Signature checks meet in one helper that also counts them for the calling thread.
 */
#include "relvo_relay/frames.hpp"

#include <algorithm>

#include "crypto/cursor.hpp"
#include "crypto/sha256.hpp"
#include "pelu_ssh_auth/cc_key.hpp"
#include "pelu_ssh_auth/hex.hpp"
#include "pelu_ssh_auth/room.hpp"
#include "pelu_ssh_auth/tags.hpp"

namespace relvo_relay::frames {

using crypto::ByteReader;
using crypto::ByteWriter;
using pelu_ssh_auth::cc_key::CcKey;
using pelu_ssh_auth::tags::TaggedHash;

namespace {

// Reads a frame that begins with `head` and must end exactly where `body`
// stops reading.
template <class Body>
auto read_exact(ByteView bytes, std::size_t size, ByteView head, Body body) noexcept
    -> decltype(body(std::declval<ByteReader&>())) {
    // The exact size is checked before any byte is read, so a truncated or padded frame is turned
    // away at once. For a signer auth the fields add up to 1 + 33 + 8 + 64 = 106 bytes.
    if (bytes.size() != size) return std::nullopt;
    ByteReader r(bytes);
    auto got = r.take(head.size());
    if (!got || !std::ranges::equal(*got, head)) return std::nullopt;
    auto out = body(r);
    // Catches a body whose fields add up to less than the size given, so leftover bytes are never
    // silently accepted.
    if (!out || !r.at_end()) return std::nullopt;
    return out;
}

// Frames with a two-byte head all start with 0xFF, which no one-byte head uses, so the first byte
// tells the two families apart.
constexpr std::uint8_t kSignerHead[] = {0x01};
constexpr std::uint8_t kTokenHead[] = {0x02};
constexpr std::uint8_t kInitHead[] = {0xFF, 0x01};
constexpr std::uint8_t kRegistrationHead[] = {0xFF, 0x02};
constexpr std::uint8_t kMoveHead[] = {0xFF, 0x03};
constexpr std::uint8_t kWakeHead[] = {0xFF, 0x05};

// Reads the token's fields after its head; the order must stay that of token_into().
std::optional<Token> token_body(ByteReader& r) noexcept {
    Token t;
    auto room_key = r.array<33>();
    auto relay_key = r.array<33>();
    auto endorsement = r.array<64>();
    auto time = r.u64_be();
    auto nonce = r.array<32>();
    auto signature = r.array<64>();
    if (!room_key || !relay_key || !endorsement || !time || !nonce || !signature) {
        return std::nullopt;
    }
    t.room_key = *room_key;
    t.relay_key = *relay_key;
    t.endorsement = *endorsement;
    t.time = *time;
    t.nonce = *nonce;
    t.signature = *signature;
    return t;
}

// Writes the fields without a head, so that a plain token and a wake share one layout.
void token_into(ByteWriter& w, const Token& t) {
    w.bytes(t.room_key).bytes(t.relay_key).bytes(t.endorsement).u64_be(t.time).bytes(t.nonce).bytes(
        t.signature);
}

// The x-only key of a 33-byte key written 0x02 ‖ x; none for any other
// first byte (such a key was never made by a room or relay key).
std::optional<ByteArray<32>> xonly(const Key33& key) noexcept {
    // Dropping the first byte of a key with another prefix would let two different encodings stand
    // for the same x, so such a key gets none.
    if (key[0] != 0x02) return std::nullopt;
    ByteArray<32> x{};
    std::copy(key.begin() + 1, key.end(), x.begin());
    return x;
}

// One count per thread, so it needs no lock and a caller sees just the checks made on its own
// thread.
thread_local std::uint64_t checked_here = 0;

bool verify_xonly(const ByteArray<32>& x, const crypto::Digest32& digest, const Signature& sig) noexcept {
    // Counted before the result is known, so failed checks count too; a key refused by xonly()
    // never gets here and costs no count.
    ++checked_here;
    return CcKey::verify_with_xonly(x, digest, sig);
}

bool verifies(const Key33& key, const crypto::Digest32& digest, const Signature& sig) noexcept {
    auto x = xonly(key);
    return x && verify_xonly(*x, digest, sig);
}

}  // namespace

std::uint64_t signatures_checked_here() noexcept { return checked_here; }

std::optional<SignerAuth> read_signer_auth(ByteView bytes) noexcept {
    return read_exact(bytes, kSignerAuthSize, kSignerHead,
                      [](ByteReader& r) -> std::optional<SignerAuth> {
                          auto key = r.array<33>();
                          auto time = r.u64_be();
                          auto sig = r.array<64>();
                          if (!key || !time || !sig) return std::nullopt;
                          return SignerAuth{*key, *time, *sig};
                      });
}

std::optional<Token> read_token(ByteView bytes) noexcept {
    return read_exact(bytes, kTokenSize, kTokenHead, token_body);
}

// A wake is a whole token frame behind two more bytes: 2 + 235 = 237. The rest goes through
// read_token(), which checks the token's own head and size again.
std::optional<Token> read_wake(ByteView bytes) noexcept {
    if (bytes.size() != kWakeSize) return std::nullopt;
    ByteReader r(bytes);
    auto head = r.take(2);
    if (!head || !std::ranges::equal(*head, kWakeHead)) return std::nullopt;
    return read_token(r.rest());
}

// Stored rooms are read back through the frame readers, so a change to this layout or a move's
// also affects what is already on disk.
std::optional<RoomInit> read_room_init(ByteView bytes) noexcept {
    return read_exact(bytes, kRoomInitSize, kInitHead, [](ByteReader& r) -> std::optional<RoomInit> {
        auto output = r.array<32>();
        auto key = r.array<33>();
        auto counter = r.u32_be();
        auto sig = r.array<64>();
        if (!output || !key || !counter || !sig) return std::nullopt;
        return RoomInit{*output, *key, *counter, *sig};
    });
}

std::optional<Registration> read_registration(ByteView bytes) noexcept {
    return read_exact(bytes, kRegistrationSize, kRegistrationHead,
                      [](ByteReader& r) -> std::optional<Registration> {
                          auto key = r.array<33>();
                          auto sig = r.array<64>();
                          if (!key || !sig) return std::nullopt;
                          return Registration{*key, *sig};
                      });
}

std::optional<Move> read_move(ByteView bytes) noexcept {
    return read_exact(bytes, kMoveSize, kMoveHead, [](ByteReader& r) -> std::optional<Move> {
        auto epoch = r.u32_be();
        auto from = r.array<33>();
        auto to = r.array<33>();
        auto sig = r.array<64>();
        if (!epoch || !from || !to || !sig) return std::nullopt;
        return Move{*epoch, *from, *to, *sig};
    });
}

Bytes write(const SignerAuth& a) {
    ByteWriter w(kSignerAuthSize);
    w.bytes(kSignerHead).bytes(a.room_key).u64_be(a.time).bytes(a.signature);
    return std::move(w).take();
}

Bytes write(const Token& t) {
    ByteWriter w(kTokenSize);
    w.bytes(kTokenHead);
    token_into(w, t);
    return std::move(w).take();
}

// Both heads are written, since read_wake() hands everything after the first two bytes to
// read_token().
Bytes write_wake(const Token& t) {
    ByteWriter w(kWakeSize);
    w.bytes(kWakeHead).bytes(kTokenHead);
    token_into(w, t);
    return std::move(w).take();
}

Bytes write(const RoomInit& i) {
    ByteWriter w(kRoomInitSize);
    w.bytes(kInitHead).bytes(i.output_key).bytes(i.room_key).u32_be(i.counter).bytes(i.signature);
    return std::move(w).take();
}

Bytes write(const Registration& g) {
    ByteWriter w(kRegistrationSize);
    w.bytes(kRegistrationHead).bytes(g.relay_key).bytes(g.endorsement);
    return std::move(w).take();
}

Bytes write(const Move& m) {
    ByteWriter w(kMoveSize);
    w.bytes(kMoveHead).u32_be(m.epoch).bytes(m.from).bytes(m.to).bytes(m.signature);
    return std::move(w).take();
}

RoomId room_id(const ByteArray<32>& output_key, const Key33& room_key) {
    return pelu_ssh_auth::room::room_id_bytes(output_key, room_key);
}

std::string room_id_hex(const RoomId& id) { return pelu_ssh_auth::hex::hex_encode(id); }

bool signer_auth_verifies(const SignerAuth& auth, const RoomId& room) {
    // The signature covers the room id as hex text, not its 32 raw bytes as in a token; hashing
    // the wrong form makes every signature fail.
    const std::string text = room_id_hex(room);
    return verifies(auth.room_key, TaggedHash::signer_auth(crypto::view(text), auth.time),
                    auth.signature);
}

// Proves only that the relay key signed. The room key and endorsement in the token are not covered
// here; endorsement_verifies() ties the relay key to the room key.
bool token_signature_verifies(const Token& token, const RoomId& room) {
    return verifies(token.relay_key,
                    TaggedHash::relay_token(room, token.relay_key, token.time, token.nonce),
                    token.signature);
}

bool endorsement_verifies(const ByteArray<32>& output_key, const Key33& room_key,
                          const Key33& relay_key, const Signature& endorsement) {
    // 32 + 33 + 33 = 98 bytes, in the order signed.
    ByteWriter m(98);
    m.bytes(output_key).bytes(room_key).bytes(relay_key);
    return verifies(room_key, pelu_ssh_auth::tags::tagged_hash("pelu-relay-endorse-v1", m.view()),
                    endorsement);
}

bool room_init_verifies(const RoomInit& init) {
    // The output key is already x-only, so it skips the prefix check that 33-byte keys go through.
    return verify_xonly(init.output_key, TaggedHash::room_init(init.output_key, init.room_key, init.counter),
                        init.signature);
}

// A move doesn't carry its group's output key, so the caller supplies it and the result holds for
// that group alone.
bool move_verifies(const ByteArray<32>& output_key, const Move& move) {
    return verify_xonly(output_key, TaggedHash::room_rotate(move.epoch, move.from, move.to), move.signature);
}

bool within_window(std::uint64_t time, std::uint64_t now) noexcept {
    // Subtracts the smaller from the larger because the values are unsigned: with time 100 and now
    // 130, time - now would wrap to a huge number, while now - time gives 30. A difference of
    // exactly kClockWindow is still accepted, on either side.
    return time >= now ? time - now <= kClockWindow : now - time <= kClockWindow;
}

}  // namespace relvo_relay::frames
