/*
 * Cuts a long message into pieces under one signed manifest and joins them again on arrival.
 * Sending::create hashes the slices, signs a manifest listing the hashes and keeps the frames so
 * that answer can hand some out again. Transfers::receive checks a manifest, asks the Check for a
 * verdict and opens a table of slots, which later pieces fill until a Whole comes out. Pieces
 * carry no signature and are vouched for by the manifest's hashes, so one that comes before its
 * manifest is dropped. MemberCheck judges a manifest by its route.
 */
#include "relvo_core/pieces/pieces.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "crypto/sha256.hpp"
#include "relvo_core/signed/signed.hpp"
#include "relvo_core/wire/wire.hpp"

namespace relvo_core::pieces {
namespace {


// Reads b[0] and b[1] without a length test, so callers check the size first. The bytes 0x01 0x02
// give 258.
std::uint16_t be16(crypto::ByteView b) noexcept {
    return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

void put16(crypto::Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

// A sum that would wrap stays at the maximum. Without this, a sent time near the top of the range
// plus 120 would become a tiny number and look long past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                              : a + b;
}

// The number of pieces for a length, or none when it can't be sent in pieces
// of this size.
std::optional<std::size_t> pieces_for(std::uint64_t length, bool small_pieces) noexcept {
    if (length == 0 || length > kMaxMessage) return std::nullopt;
    const std::size_t p = piece_size(small_pieces);
    // Rounds up: with a piece size of 1000, a length of 2500 gives 3499 / 1000 = 3. An empty
    // message was refused above, so n is at least 1.
    const std::size_t n = static_cast<std::size_t>((length + p - 1) / p);
    if (n > max_pieces(small_pieces)) return std::nullopt;
    return n;
}

bool all_zero(crypto::ByteView b) noexcept {
    return std::ranges::all_of(b, [](std::uint8_t x) { return x == 0; });
}

}  // namespace

crypto::ByteArray<kRouteSize> Route::to_bytes() const noexcept {
    crypto::ByteArray<kRouteSize> out{};
    out[0] = kind;
    std::ranges::copy(context, out.begin() + 1);
    std::ranges::copy(detail, out.begin() + 66);
    std::ranges::copy(recipient, out.begin() + 68);
    return out;
}

Route Route::from_bytes(std::span<const std::uint8_t, kRouteSize> bytes) noexcept {
    Route r;
    r.kind = bytes[0];
    std::copy_n(bytes.begin() + 1, r.context.size(), r.context.begin());
    std::copy_n(bytes.begin() + 66, 2, r.detail.begin());
    std::copy_n(bytes.begin() + 68, r.recipient.size(), r.recipient.begin());
    return r;
}

// The layout is what receive takes apart by fixed offsets: tag at 0, sender at 1, transfer id at
// 34, index at 50 with the high byte first, then the piece itself.
crypto::Bytes piece_frame(const member::KeyBytes& sender, const TransferId& transfer_id,
                          std::uint16_t index, crypto::ByteView bytes) {
    crypto::Bytes out;
    out.reserve(kHeaderSize + bytes.size());
    out.push_back(kPieceTag);
    out.insert(out.end(), sender.begin(), sender.end());
    out.insert(out.end(), transfer_id.begin(), transfer_id.end());
    put16(out, index);
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

Result<Manifest> Manifest::from_payload(crypto::ByteView payload, bool small_pieces) {
    // This one length test covers the fixed fields, which is why the reads below use their results
    // without checking them.
    if (payload.size() < kManifestFixedSize) return fail(Error::malformed("truncated"));
    Manifest m;
    m.route = Route::from_bytes(payload.first<kRouteSize>());
    wire::Reader r(payload.subspan(kRouteSize));
    m.transfer_id = *r.fixed<16>();
    m.sent = *r.u64();
    m.total = *r.u32();
    m.count = be16(*r.take(2));
    // The count has to be exactly what the length needs. Transfers::piece relies on this to work
    // out the size of the last piece, and it rules out a manifest with no pieces.
    const auto n = pieces_for(m.total, small_pieces);
    if (!n || *n != m.count) return fail(Error::malformed("a transfer's pieces don't fit its length"));
    const std::size_t want = std::size_t{m.count} * 32;
    if (r.remaining() < want) return fail(Error::malformed("truncated"));
    if (r.remaining() > want) return fail(Error::malformed("trailing bytes"));
    m.hashes.reserve(m.count);
    for (std::size_t i = 0; i < m.count; ++i) m.hashes.push_back(*r.fixed<32>());
    return m;
}

crypto::Bytes Manifest::to_payload() const {
    wire::Writer w(kManifestFixedSize + hashes.size() * 32);
    w.fixed(route.to_bytes()).fixed(transfer_id).u64(sent).u32(total);
    const crypto::ByteArray<2> n{static_cast<std::uint8_t>(count >> 8),
                                 static_cast<std::uint8_t>(count & 0xff)};
    w.fixed(n);
    for (const auto& h : hashes) w.fixed(h);
    return std::move(w).take();
}

Result<crypto::Bytes> PieceRequest::sign(const member::Identity& identity) const {
    if (indexes.empty() || indexes.size() > kMaxSmallPieces)
        return fail(Error::malformed("a piece request names 1 to 103 pieces"));
    crypto::Bytes body;
    body.reserve(kRequestFixedSize + 2 * indexes.size());
    body.insert(body.end(), sender.begin(), sender.end());
    body.insert(body.end(), transfer_id.begin(), transfer_id.end());
    body.push_back(static_cast<std::uint8_t>(indexes.size()));
    for (auto i : indexes) put16(body, i);
    auto item = signed_::SignedItem::sign(kRequestLabel, std::move(body), identity);
    if (!item) return fail(std::move(item.error()));
    // The tag stays outside the signed item, and read_request strips it again before parsing. The
    // label given to sign must be the one read_request verifies with.
    crypto::Bytes out{kRequestTag};
    const auto bytes = item->to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

Result<SignedRequest> read_request(crypto::ByteView frame) {
    if (frame.empty()) return fail(Error::malformed("an empty frame"));
    if (frame[0] != kRequestTag) return fail(Error::malformed("not a piece request"));
    auto item = signed_::SignedItem::from_bytes(frame.subspan(1), kMaxRequestBody);
    if (!item) return fail(std::move(item.error()));
    if (auto ok = item->verify(kRequestLabel); !ok) return fail(std::move(ok.error()));
    const crypto::ByteView body = item->body;
    if (body.size() < kRequestFixedSize) return fail(Error::malformed("truncated"));
    SignedRequest out;
    out.signer = item->signer;
    std::copy_n(body.begin(), 33, out.request.sender.begin());
    std::copy_n(body.begin() + 33, 16, out.request.transfer_id.begin());
    const std::size_t n = body[49];
    if (n < 1 || n > kMaxSmallPieces)
        return fail(Error::malformed("a piece request names 1 to 103 pieces"));
    const std::size_t rest = body.size() - kRequestFixedSize;
    if (rest < 2 * n) return fail(Error::malformed("truncated"));
    if (rest > 2 * n) return fail(Error::malformed("trailing bytes"));
    out.request.indexes.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        out.request.indexes.push_back(be16(body.subspan(kRequestFixedSize + 2 * i, 2)));
    return out;
}

Result<Sending> Sending::create(bool small_pieces, const Route& route, crypto::ByteView message,
                                const TransferId& transfer_id, std::uint64_t now,
                                const member::Identity& identity) {
    const auto n = pieces_for(message.size(), small_pieces);
    if (!n) return fail(Error::malformed("a message too long to send in pieces"));
    const std::size_t p = piece_size(small_pieces);
    Sending s;
    s.transfer_id_ = transfer_id;
    s.sent_ = now;
    s.total_ = static_cast<std::uint32_t>(message.size());
    s.route_ = route;
    s.sender_ = identity.public_key();
    std::vector<crypto::ByteView> cut;
    for (std::size_t at = 0; at < message.size(); at += p) {
        // The last slice takes what is left: 2500 bytes at a piece size of 1000 give 1000, 1000
        // and 500. Hashes are pushed in the same order, so a hash's position is its piece index.
        cut.push_back(message.subspan(at, std::min(p, message.size() - at)));
        s.hashes_.push_back(crypto::sha256(cut.back()));
    }
    Manifest m{route, transfer_id, now, s.total_,
               static_cast<std::uint16_t>(std::min<std::size_t>(*n, 65'535)), s.hashes_};
    auto item = signed_::SignedItem::sign(kManifestLabel, m.to_payload(), identity);
    if (!item) return fail(std::move(item.error()));
    s.frames_.reserve(*n + 1);
    // The manifest frame comes first, so piece i sits at frames_[i + 1], the offset answer uses.
    s.frames_.push_back(piece_frame(s.sender_, transfer_id, kManifestIndex, item->to_bytes()));
    for (std::size_t i = 0; i < cut.size(); ++i) {
        if (i >= kManifestIndex) return fail(Error::malformed("too many pieces"));
        s.frames_.push_back(piece_frame(s.sender_, transfer_id, static_cast<std::uint16_t>(i), cut[i]));
    }
    s.resent_.assign(*n, false);
    return s;
}

std::vector<crypto::Bytes> Sending::answer(const member::KeyBytes& asker, const PieceRequest& request) {
    if (request.sender != sender_ || request.transfer_id != transfer_id_) return {};
    if (request.indexes.empty() || request.indexes.size() > kMaxSmallPieces) return {};
    if (std::ranges::any_of(request.indexes, [&](std::uint16_t i) { return i >= count(); })) return {};
    // An asker gets one answer per Sending. The insert comes after the checks above so that a
    // request refused there doesn't use it up.
    if (!answered_.insert(asker).second) return {};
    std::vector<crypto::Bytes> out;
    for (auto i : request.indexes) {
        // A piece goes out again once at most, whoever asks. A request for 2, 2 and 5 yields two
        // frames, and a later asker wanting 2 and 4 gets just 4.
        if (resent_[i]) continue;
        resent_[i] = true;
        out.push_back(frames_[std::size_t{i} + 1]);
    }
    return out;
}

Result<std::optional<Whole>> Transfers::receive(crypto::ByteView frame, Check& check) {
    if (frame.empty()) return fail(Error::malformed("truncated"));
    if (frame[0] != kPieceTag) return fail(Error::malformed("not a piece"));
    if (frame.size() < kHeaderSize) return fail(Error::malformed("truncated"));
    member::KeyBytes sender{};
    TransferId id{};
    std::copy_n(frame.begin() + 1, 33, sender.begin());
    std::copy_n(frame.begin() + 34, 16, id.begin());
    const std::uint16_t index = be16(frame.subspan(50, 2));
    const crypto::ByteView rest = frame.subspan(kHeaderSize);
    if (index != kManifestIndex) return piece(sender, id, index, rest);

    auto item = signed_::SignedItem::from_bytes(rest, kMaxManifestBody);
    if (!item) return fail(std::move(item.error()));
    // The sender in the frame header isn't signed, so it has to equal the manifest's signer;
    // pieces are later matched by that header field.
    if (item->signer != sender) return fail(Error::state("a manifest signed by someone else"));
    if (auto ok = item->verify(kManifestLabel); !ok) return fail(std::move(ok.error()));
    auto manifest = Manifest::from_payload(item->body, small_pieces_);
    if (!manifest) return fail(std::move(manifest.error()));
    if (manifest->transfer_id != id) return fail(Error::malformed("a manifest for another transfer"));
    const auto verdict = check.accept(sender, *manifest);
    if (verdict != Acceptance::Refuse)
        open_transfer(sender, verdict == Acceptance::NonMember, std::move(*manifest));
    return std::optional<Whole>{};
}

void Transfers::open_transfer(const member::KeyBytes& sender, bool non_member, Manifest manifest) {
    // A sender has one open transfer at a time; a second manifest is dropped without an error
    // while the first is still open.
    if (std::ranges::any_of(open_, [&](const Open& o) { return o.sender == sender; })) return;
    const auto totals = [&] {
        std::uint64_t all = 0, outside = 0;
        for (const auto& o : open_) {
            // Limits count the lengths the manifests declare, not the bytes received so far, so
            // open transfers can't outgrow them later.
            all += o.manifest.total;
            if (o.non_member) outside += o.manifest.total;
        }
        return std::pair{all, outside};
    };
    // A sender outside the group can't push anything out: if a limit would be passed, the manifest
    // is dropped.
    if (non_member) {
        const auto [all, outside] = totals();
        if (open_.size() >= kMaxOpen || all + manifest.total > kMaxOpenBytes ||
            outside + manifest.total > kMaxNonMemberBytes)
            return;
    } else {
        while (open_.size() >= kMaxOpen || totals().first + manifest.total > kMaxOpenBytes) {
            auto newest = open_.end();
            // Room for a member is made by dropping non-member transfers, highest serial first.
            // With non-members at serials 6 and 9, 9 goes before 6; members' transfers stay, and
            // with none but those left the new one is given up.
            for (auto it = open_.begin(); it != open_.end(); ++it)
                if (it->non_member && (newest == open_.end() || it->serial > newest->serial)) newest = it;
            if (newest == open_.end()) return;
            open_.erase(newest);
        }
    }
    Open o;
    o.serial = ++serial_;
    o.non_member = non_member;
    o.sender = sender;
    o.slots.resize(manifest.count);
    o.manifest = std::move(manifest);
    open_.push_back(std::move(o));
}

std::optional<Whole> Transfers::piece(const member::KeyBytes& sender, const TransferId& transfer_id,
                                      std::uint16_t index, crypto::ByteView bytes) {
    const auto it = std::ranges::find_if(
        open_, [&](const Open& o) { return o.sender == sender && o.manifest.transfer_id == transfer_id; });
    if (it == open_.end()) return std::nullopt;
    Open& o = *it;
    if (index >= o.manifest.count || o.slots[index]) return std::nullopt;
    const std::size_t p = piece_size(small_pieces_);
    // The last piece is whatever the full ones leave: a total of 2500 at size 1000 makes index 2
    // exactly 500 bytes. The size is compared before any hashing is done.
    const std::size_t want =
        index + 1u == o.manifest.count ? o.manifest.total - p * std::size_t{index} : p;
    if (bytes.size() != want) return std::nullopt;
    if (crypto::sha256(bytes) != o.manifest.hashes[index]) return std::nullopt;
    o.slots[index] = crypto::Bytes(bytes.begin(), bytes.end());
    if (++o.received < o.manifest.count) return std::nullopt;
    Whole whole;
    whole.message.reserve(o.manifest.total);
    for (const auto& slot : o.slots) whole.message.insert(whole.message.end(), slot->begin(), slot->end());
    // o refers into open_, so the manifest is moved out before the erase. All slots held a value
    // above, since received counts a slot once and has reached count.
    whole.manifest = std::move(o.manifest);
    open_.erase(it);
    return whole;
}

std::optional<Progress> Transfers::arriving(const member::KeyBytes& sender,
                                            const TransferId& transfer_id) const {
    for (const auto& o : open_)
        if (o.sender == sender && o.manifest.transfer_id == transfer_id)
            return Progress{transfer_id, o.received, o.manifest.count, o.manifest.sent};
    return std::nullopt;
}

void Transfers::remove(const member::KeyBytes& sender, const TransferId& transfer_id) {
    std::erase_if(open_,
                  [&](const Open& o) { return o.sender == sender && o.manifest.transfer_id == transfer_id; });
}

void Transfers::expire(std::uint64_t now) {
    // Age is taken from the manifest's own sent time. One sent at 1000 still stands at 1120 and
    // goes at 1121.
    std::erase_if(open_, [&](const Open& o) { return saturating_add(o.manifest.sent, 120) < now; });
}

Acceptance MemberCheck::accept(const member::KeyBytes& sender, const Manifest& manifest) {
    switch (manifest.route.kind) {
        case 9:
        case 11:
            return group_message(sender, manifest);
        case 13:
            return catchup_answer(sender, manifest);
        default:
            return Acceptance::Refuse;
    }
}

Acceptance MemberCheck::group_message(const member::KeyBytes& sender, const Manifest& manifest) {
    const Route& route = manifest.route;
    if (!protocol::kind_from_byte(route.context[0])) return Acceptance::Refuse;
    const bool change = route.kind == 9;
    if (change) {
        // Context bytes 1 to 32 are compared with the head's state id and, below, bytes 33 to 64
        // with change_id_ when there is one. Without one, the first detail byte must be zero.
        if (!std::equal(head_.state_id().begin(), head_.state_id().end(), route.context.begin() + 1))
            return Acceptance::Refuse;
        if (change_id_) {
            if (!std::equal(change_id_->begin(), change_id_->end(), route.context.begin() + 33))
                return Acceptance::Refuse;
        } else if (route.detail[0] != 0) {
            return Acceptance::Refuse;
        }
    }
    const std::uint64_t deadline = saturating_add(manifest.sent, change ? 600 : 120);
    if (route.recipient != own_ && !all_zero(route.recipient)) return Acceptance::Refuse;
    if (!head_.is_member(sender)) return Acceptance::Refuse;
    // With sent at 1000, a change passes while now_ is 700 to 1599 and the other kind while it is
    // 700 to 1119, which leaves 300 for clocks that run apart.
    if (now_ >= deadline || saturating_add(now_, 300) < manifest.sent) return Acceptance::Refuse;
    // Set just before the manifest is accepted; a refusal leaves an earlier value standing, so
    // accepted is to be read after a Member or NonMember verdict.
    accepted = Accepted{sender, manifest.transfer_id, deadline,
                        change ? std::optional<std::uint32_t>(manifest.total) : std::nullopt};
    return Acceptance::Member;
}

Acceptance MemberCheck::catchup_answer(const member::KeyBytes& sender, const Manifest& manifest) {
    const Route& route = manifest.route;
    if (route.recipient != own_ || !all_zero(route.detail)) return Acceptance::Refuse;
    if (manifest.sent > saturating_add(now_, 300)) return Acceptance::Refuse;
    if (!protocol::kind_from_byte(route.context[0])) return Acceptance::Refuse;
    const auto until = syncer_.answered_until(route.context, now_);
    if (!until) return Acceptance::Refuse;
    // The earlier limit wins: sent at 1000 with until at 1500 gives 1500, and with until at 2000
    // gives 1600.
    const std::uint64_t deadline = std::min(*until, saturating_add(manifest.sent, 600));
    if (now_ >= deadline) return Acceptance::Refuse;
    // The key is the 33 sender bytes followed by the context, so a mark blocks one sender's answer
    // to one context and no other.
    AnswerKey key{};
    std::ranges::copy(sender, key.begin());
    std::ranges::copy(route.context, key.begin() + 33);
    if (answer_marks_.contains(key)) return Acceptance::Refuse;
    if (const auto f = fenced_answers_.find(route.context); f != fenced_answers_.end() && f->second > now_)
        return Acceptance::Refuse;
    accepted = Accepted{sender, manifest.transfer_id, deadline, std::nullopt};
    // A sender outside the group isn't refused here but marked NonMember, which open_transfer
    // holds to the tighter limits.
    return head_.is_member(sender) ? Acceptance::Member : Acceptance::NonMember;
}

}  // namespace relvo_core::pieces
