/*
 * Lets a member that has fallen behind ask its peers to catch it up, and lets them answer. A Sync
 * is a signed request naming a path of head ids, with a fresh nonce. Syncer remembers the requests
 * it made and recognises an answer by its context, which holds the request's last head and nonce.
 * Answerer looks for the newest named head it can work from, builds a bundle from there and seals
 * it for the asker alone. Both sides take the time as an argument and drop entries once kLifetime
 * has passed.
 */
#include "relvo_core/catchup/catchup.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "crypto/sha256.hpp"
#include "relvo_core/delivery/delivery.hpp"
#include "relvo_core/wire/wire.hpp"

namespace relvo_core::catchup {

namespace {

// The given number of head ids in a row; the first short one is "truncated".
Result<std::vector<HeadId>> read_path(wire::Reader& r, std::size_t count) {
    std::vector<HeadId> path;
    path.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        auto id = r.fixed<32>();
        if (!id) return fail(std::move(id.error()));
        path.push_back(*id);
    }
    return path;
}

// The layout is a count byte, 32 bytes for each id, the nonce and a flag byte, so two heads take 1
// + 64 + 33 = 98 bytes. Sync::read takes them in the same order. for_path() bounds the path before
// the count is narrowed to a byte.
crypto::Bytes body_of(const std::vector<HeadId>& path, const crypto::ByteArray<32>& nonce,
                      bool lacks_move) {
    wire::Writer w(1 + 32 * path.size() + 33);
    w.u8(static_cast<std::uint8_t>(path.size()));
    for (const auto& id : path) w.fixed(id);
    w.fixed(nonce).u8(lacks_move ? 1 : 0);
    return std::move(w).take();
}

}  // namespace

Result<Sync> Sync::create(const saved::Membership& membership, const member::Identity& identity,
                          crypto::RandomSource& rng) {
    // True as soon as one rollback entry isn't held.
    const bool lacks_move = std::ranges::any_of(
        membership.rollback.entries(), [](const rooms::RollbackEntry& e) { return !e.held; });
    return for_path(membership.path(), lacks_move, identity, rng);
}

Result<Sync> Sync::for_path(std::vector<HeadId> path, bool lacks_move,
                            const member::Identity& identity, crypto::RandomSource& rng) {
    // The same limits Sync::read applies, so this device doesn't sign a request its peers would
    // refuse.
    if (path.empty() || path.size() > kMaxPath)
        return fail(Error::state("a path a sync can't name"));
    // Two requests may name the same path; the nonce is what tells their answers apart.
    crypto::ByteArray<32> nonce{};
    rng.fill(nonce);
    auto item = signed_::SignedItem::sign(kSyncLabel, body_of(path, nonce, lacks_move), identity);
    if (!item) return fail(std::move(item.error()));
    return Sync{std::move(*item), std::move(path), nonce, lacks_move};
}

Result<Sync> Sync::read(crypto::ByteView frame) {
    if (frame.empty() || frame[0] != kFrameByte) return fail(Error::malformed("not a sync"));
    wire::Reader r(frame.subspan(1));
    auto item = signed_::SignedItem::read(r, kMaxBodySize);
    if (!item) return fail(std::move(item.error()));
    if (auto end = r.finish(); !end) return fail(std::move(end.error()));
    // The body is parsed only after the signature holds. Whether the signer is a member isn't
    // decided here but in Answerer::answer().
    if (auto verified = item->verify(kSyncLabel); !verified)
        return fail(std::move(verified.error()));

    wire::Reader body(item->body);
    auto count = body.u8();
    if (!count) return fail(std::move(count.error()));
    if (*count == 0 || *count > kMaxPath) return fail(Error::malformed("a sync's path"));
    auto path = read_path(body, *count);
    if (!path) return fail(std::move(path.error()));
    auto nonce = body.fixed<32>();
    if (!nonce) return fail(std::move(nonce.error()));
    auto flag = body.u8();
    if (!flag) return fail(std::move(flag.error()));
    // Only 0 and 1 are accepted, so other values aren't quietly read as true.
    if (*flag > 1) return fail(Error::malformed("a sync's flag"));
    if (auto end = body.finish(); !end) return fail(std::move(end.error()));
    return Sync{std::move(*item), std::move(*path), *nonce, *flag == 1};
}

crypto::Bytes Sync::frame() const {
    const auto bytes = item.to_bytes();
    crypto::Bytes out;
    out.reserve(1 + bytes.size());
    out.push_back(kFrameByte);
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

// Taken over the signed item without the leading frame byte, so hashing the output of frame()
// gives a different value.
crypto::ByteArray<32> Sync::digest() const {
    return crypto::sha256(item.to_bytes());
}

// The form from_context() reads back: count, ids, nonce and digest, which is 1 + 64 + 64 = 129
// bytes for two heads. The flag and the signed item itself aren't kept, so an Asked can't be sent
// again as a Sync.
crypto::Bytes Sync::context() const {
    wire::Writer w(1 + 32 * path.size() + 64);
    w.u8(static_cast<std::uint8_t>(std::min<std::size_t>(path.size(), 255)));
    for (const auto& id : path) w.fixed(id);
    w.fixed(nonce).fixed(digest());
    return std::move(w).take();
}

Result<Asked> Asked::from_context(crypto::ByteView bytes) {
    wire::Reader r(bytes);
    auto count = r.u8();
    if (!count) return fail(std::move(count.error()));
    if (*count == 0 || *count > kMaxPath) return fail(Error::malformed("a saved sync's path"));
    auto path = read_path(r, *count);
    if (!path) return fail(std::move(path.error()));
    auto nonce = r.fixed<32>();
    if (!nonce) return fail(std::move(nonce.error()));
    auto digest = r.fixed<32>();
    if (!digest) return fail(std::move(digest.error()));
    if (auto end = r.finish(); !end) return fail(std::move(end.error()));
    return Asked{std::move(*path), *nonce, *digest};
}

bool answers(const protocol::Context& context, const Sync& sync) noexcept {
    // Requests this device made always name at least one head.
    if (sync.path.empty()) return false;
    const auto last = sync.path.back();
    // In the context, byte 0 is the kind, bytes 1 to 32 are the last head and bytes 33 to 64 the
    // nonce. All three must agree.
    return context[0] == static_cast<std::uint8_t>(protocol::MessageKind::CatchUpAnswer) &&
           std::equal(last.begin(), last.end(), context.begin() + 1) &&
           std::equal(sync.nonce.begin(), sync.nonce.end(), context.begin() + 33);
}

void Syncer::expire(std::uint64_t now) {
    // A request sent at time 100 is gone once now reaches 100 + kLifetime, not one tick later.
    std::erase_if(outstanding_,
                  [now](const Outstanding& o) { return !(o.sent + kLifetime > now); });
}

const Sync& Syncer::keep(Sync sync, std::uint64_t now) {
    // Expired requests go first, so that a live one is pushed out only when the list is full of
    // live ones. Entries are added at the back, which makes the front the oldest.
    expire(now);
    if (outstanding_.size() >= kMaxOutstanding) outstanding_.pop_front();
    outstanding_.push_back({std::move(sync), now});
    last_sync_ = now;
    return outstanding_.back().sync;
}

Result<Sync> Syncer::sync(const saved::Membership& membership, const member::Identity& identity,
                          std::uint64_t now, crypto::RandomSource& rng) {
    auto made = Sync::create(membership, identity, rng);
    if (!made) return made;
    // keep() returns a reference into outstanding_; the result copies it before a later call can
    // drop the entry.
    return keep(std::move(*made), now);
}

// The pointer leads into outstanding_ and is good only until the list next changes, so both
// callers copy what they need at once.
const Syncer::Outstanding* Syncer::match(const protocol::Context& context, std::uint64_t now) {
    expire(now);
    for (const auto& o : outstanding_)
        if (answers(context, o.sync)) return &o;
    return nullptr;
}

std::optional<Sync> Syncer::answered_by(const protocol::Context& context, std::uint64_t now) {
    const auto* o = match(context, now);
    if (!o) return std::nullopt;
    return o->sync;
}

std::optional<std::uint64_t> Syncer::answered_until(const protocol::Context& context,
                                                    std::uint64_t now) {
    const auto* o = match(context, now);
    if (!o) return std::nullopt;
    // The same sum expire() compares with, so the match ends exactly at the time returned.
    return o->sent + kLifetime;
}

namespace {

// The newest head of the request's path this member can answer from: on the
// room list, not before the floor, and within the history's reach of it.
std::optional<HeadId> answerable(const Sync& sync, const saved::Membership& membership) {
    // Without the history's anchor on the room list there's nothing to measure from, and no head
    // can be answered.
    const auto floor = membership.rooms.position(membership.history.anchor());
    if (!floor) return std::nullopt;
    const std::size_t reach = membership.history.certificates().size();
    // Goes from the back of the path, so the newest usable head wins. With the floor at position 2
    // and three certificates, positions 2 to 5 qualify. Testing against the floor first keeps the
    // difference from going below zero.
    for (auto h = sync.path.rbegin(); h != sync.path.rend(); ++h) {
        const auto j = membership.rooms.position(*h);
        if (j && *j >= *floor && *j - *floor <= reach) return *h;
    }
    return std::nullopt;
}

}  // namespace

// An empty optional means staying silent and is no error; errors come only from building, encoding
// or sealing the bundle.
Result<std::optional<crypto::Bytes>> Answerer::answer(
    const Sync& sync, const saved::Membership& membership, const Delivers& delivers,
    const member::Identity& identity, std::uint64_t now, crypto::RandomSource& rng) {
    using Nothing = std::optional<crypto::Bytes>;
    // Only a member at its newest head answers.
    if (membership.fork || membership.active != membership.newest ||
        delivers.head.state_id() != membership.active)
        return Nothing{};
    const auto& signer = sync.item.signer;
    if (signer == identity.public_key()) return Nothing{};
    // The binary search relies on the head's members being sorted.
    if (!std::ranges::binary_search(delivers.head.members(), signer)) return Nothing{};

    if (auto entry = askers_.find(signer); entry != askers_.end()) {
        Asker& asker = entry->second;
        std::erase_if(asker.answers, [now](const RememberedAnswer& a) {
            return !(a.answered_at + kLifetime > now);
        });
        // The pause covers repeats as well as new requests. A request refused here doesn't extend
        // it, since last_answered moves only when an answer is given.
        if (now < asker.last_answered + kAnswerPause) return Nothing{};
        const auto remembered =
            std::ranges::find(asker.answers, sync.nonce, &RememberedAnswer::nonce);
        if (remembered != asker.answers.end()) {
            // This nonce was answered before, but its bytes have since been dropped to save space.
            // The asker gets silence, and needs a new nonce for another answer.
            if (!remembered->sealed) return Nothing{};
            asker.last_answered = now;
            return Nothing{*remembered->sealed};
        }
    }

    const auto from = answerable(sync, membership);
    if (!from) return Nothing{};
    auto bundle =
        delivery::Bundle::answering(membership, *from, delivers.record, delivers.packages);
    if (!bundle) return fail(std::move(bundle.error()));
    auto bytes = bundle->to_bytes();
    if (!bytes) return fail(std::move(bytes.error()));
    // Put in front of the bundle so the answer is tied to the exact signed request; the asker's
    // saved context holds the same digest.
    const auto digest = sync.digest();
    crypto::Bytes payload;
    payload.reserve(digest.size() + bytes->size());
    payload.insert(payload.end(), digest.begin(), digest.end());
    payload.insert(payload.end(), bytes->begin(), bytes->end());

    // The context names the request's last head, not the one answered
    // from: the asker matches answers to its requests by it.
    const auto context =
        protocol::make_context(protocol::MessageKind::CatchUpAnswer, sync.path.back(), sync.nonce);
    const std::array<member::KeyBytes, 1> readers{signer};
    auto sealed = protocol::seal_within(context, readers, payload, identity, kAnswerCap, rng);
    if (!sealed) return fail(std::move(sealed.error()));

    // Recorded only after sealing worked. A failure above starts no pause and remembers no nonce,
    // so the same request can be tried again at once.
    Asker& asker = askers_[signer];
    asker.last_answered = now;
    asker.answers.push_back({sync.nonce, now, *sealed});
    const auto kept = std::ranges::count_if(
        asker.answers, [](const RememberedAnswer& a) { return a.sealed.has_value(); });
    // Each call adds one answer, so dropping one is enough to get back to the limit. Only the
    // sealed bytes of the oldest go; its nonce stays, so a repeat of that request isn't answered
    // anew.
    if (static_cast<std::size_t>(kept) > kMaxKeptAnswers) {
        const auto oldest = std::ranges::find_if(
            asker.answers, [](const RememberedAnswer& a) { return a.sealed.has_value(); });
        oldest->sealed.reset();
    }
    return Nothing{std::move(*sealed)};
}

}  // namespace relvo_core::catchup
