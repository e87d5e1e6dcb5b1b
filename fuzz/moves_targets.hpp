// What the fuzzer of the move readers checks (move starts, their bodies, and
// the finished-move message of kind 16), shared with the test that replays
// its corpus. The first byte picks the reader; the rest is its input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/moves/mover.hpp"
#include "relvo_core/moves/start.hpp"
#include "relvo_core/protocol/frame.hpp"

namespace brevant_fuzz {

// A body that reads writes back to the same bytes, within its caps.
inline std::optional<std::string> check_start_body(crypto::ByteView in) {
    using relvo_core::moves::StartBody;
    auto body = StartBody::read(in);
    if (!body) return std::nullopt;
    if (body->signers.empty() || body->signers.size() > relvo_core::moves::kMaxSigners)
        return "start body: a signer count outside 1 to 10 read";
    if (body->notices.size() > relvo_core::moves::kMaxNotices)
        return "start body: more than ten notices read";
    for (const auto& n : body->notices)
        if (n.item.body.size() > relvo_core::moves::kNoticeBodyCap)
            return "start body: a notice body over its cap read";
    if (!std::ranges::equal(body->to_bytes(), in)) return "start body: read then written differs";
    return std::nullopt;
}

// A start that reads is its item's bytes exactly, led by its signer.
inline std::optional<std::string> check_start(crypto::ByteView in) {
    using relvo_core::moves::MoveStart;
    auto start = MoveStart::from_bytes(in);
    if (!start) return std::nullopt;
    if (!std::ranges::equal(start->to_bytes(), in)) return "start: read then written differs";
    if (start->starter() != start->item.signer) return "start: led by another than its signer";
    if (start->item.body.size() > relvo_core::moves::kMaxStartBody)
        return "start: a body over its cap read";
    if (!std::ranges::equal(start->body.to_bytes(), start->item.body))
        return "start: body written back differs";
    if (auto again = MoveStart::from_bytes(start->to_bytes()); !again || !(*again == *start))
        return "start: written form doesn't read back the same";
    return check_start_body(start->item.body);
}

// A move that reads, sealed as kind 16, opens to the same move under the
// context that names the head and the room it leaves.
inline std::optional<std::string> check_done(crypto::ByteView in) {
    namespace moves = relvo_core::moves;
    namespace protocol = relvo_core::protocol;
    auto move = moves::Move::from_bytes(in);
    if (!move) return std::nullopt;
    static const auto sender =
        relvo_core::member::MemberSecret::from_bytes(crypto::ByteArray<32>{1, 2, 3});
    static const auto reader =
        relvo_core::member::MemberSecret::from_bytes(crypto::ByteArray<32>{4, 5, 6});
    if (!sender || !reader) return "done: fixed member secrets don't load";
    crypto::DeterministicRandom rng(in);
    const relvo_core::history::HeadId head{9};
    const relvo_core::member::KeyBytes readers[] = {reader->public_()};
    auto sealed = moves::done(*move, head, readers, move->from, *sender, rng);
    if (!sealed) return "done: a move wouldn't seal";
    const relvo_core::member::KeyBytes senders[] = {sender->public_()};
    auto checked = protocol::Checked::read_from(*sealed, senders);
    if (!checked) return "done: the sealed message doesn't read";
    if (checked->kind() != protocol::MessageKind::MoveDone || checked->head() != head ||
        checked->tail() != crypto::sha256(move->from))
        return "done: the context isn't 16, the head and the left room's hash";
    auto plain = checked->open(*reader);
    if (!plain) return "done: the reader can't open it";
    auto back = moves::Move::from_bytes(plain->view());
    if (!back || !(*back == *move)) return "done: opens to another move";
    return std::nullopt;
}

inline std::optional<std::string> check_moves(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return std::nullopt;
    const crypto::ByteView in(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            return check_start(in);
        case 1:
            return check_done(in);
        default:
            return check_start_body(in);
    }
}

}  // namespace brevant_fuzz
