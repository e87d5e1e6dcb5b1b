// What the fuzzer of the core's chain records checks (histories, fork
// proofs, room lists, rollback sets), shared with the test that replays its
// corpus. The first byte picks the reader; the rest is its input (for a room
// list, the 32-byte head it must end at, then the list). Every record that
// reads must write back to exactly the bytes it was read from, and keep its
// caps.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "crypto/bytes.hpp"
#include "relvo_core/forks/forks.hpp"
#include "relvo_core/history/history.hpp"
#include "relvo_core/rooms/list.hpp"

namespace brevant_fuzz {

inline bool same(const crypto::Bytes& out, crypto::ByteView in) {
    return std::ranges::equal(out, in);
}

inline std::optional<std::string> check_history(crypto::ByteView in) {
    auto history = relvo_core::history::History::from_bytes(in);
    if (!history) return std::nullopt;
    if (history->certificates().size() > relvo_core::history::kMaxCertificates)
        return "history: too many certificates read";
    auto out = history->to_bytes();
    if (!out || !same(*out, in)) return "history: read then written differs";
    return std::nullopt;
}

inline std::optional<std::string> check_fork_proof(crypto::ByteView in) {
    auto proof = relvo_core::forks::Proof::from_bytes(in);
    if (!proof) return std::nullopt;
    const auto& c = proof->certificates();
    const relvo_core::forks::Fork fork{c.front().parent_state_id().bytes(),
                                       c.front().child_state_id().bytes(),
                                       c.back().child_state_id().bytes()};
    if (!proof->fits(fork)) return "fork proof: doesn't fit its own fork";
    auto out = proof->to_bytes();
    if (!out || !same(*out, in)) return "fork proof: read then written differs";
    return std::nullopt;
}

inline std::optional<std::string> check_room_list(crypto::ByteView in) {
    if (in.size() < 32) return std::nullopt;
    relvo_core::history::HeadId head;
    std::copy_n(in.begin(), 32, head.begin());
    const auto body = in.subspan(32);
    auto list = relvo_core::rooms::RoomList::from_bytes(body, head);
    if (!list) return std::nullopt;
    if (list->ids().back() != head || list->ids().size() != list->states().size() ||
        list->states().size() > relvo_core::rooms::kMaxStates)
        return "room list: read a list that doesn't end at its head";
    auto out = list->to_bytes();
    if (!out || !same(*out, body)) return "room list: read then written differs";
    return std::nullopt;
}

inline std::optional<std::string> check_rollback_set(crypto::ByteView in) {
    auto set = relvo_core::rooms::RollbackSet::from_bytes(in);
    if (!set) return std::nullopt;
    if (set->entries().size() > relvo_core::rooms::kMaxRollbackEntries)
        return "rollback set: too many entries read";
    if (!same(set->to_bytes(), in)) return "rollback set: read then written differs";
    return std::nullopt;
}

inline std::optional<std::string> check_relvo_history(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return std::nullopt;
    const crypto::ByteView in(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            return check_history(in);
        case 1:
            return check_fork_proof(in);
        case 2:
            return check_room_list(in);
        default:
            return check_rollback_set(in);
    }
}

}  // namespace brevant_fuzz
