// The room of the test group's head 0 and its initialisation frame: the
// group's threshold signature over the room's counter 0, made by the head's
// first two members, each in a signing attempt of its own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "attempt_driver.hpp"
#include "crypto/bytes.hpp"
#include "crypto/testing.hpp"
#include "fixture_group.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/room/room.hpp"
#include "test_util.hpp"

namespace relvo_mac::test {

// Leaves the derived room in `room`, replacing anything it held, and returns the frame as a
// separate copy of its bytes.
inline crypto::Bytes init_frame_of_head_0(std::optional<relvo_core::room::Room>& room) {
    namespace signing = relvo_core::test::signing;
    using relvo_core::test::must;
    const auto& g = relvo_core::test::fixture::group();
    const std::vector<std::size_t> who(g.heads[0].members.begin(), g.heads[0].members.begin() + 2);
    std::vector<relvo_core::member::KeyBytes> signers;
    for (auto d : who) signers.push_back(g.key(d));
    // Only this list is sorted. The heads and parties keep member order, so `signers[i]` need not
    // be the key of `parties[i]`.
    std::ranges::sort(signers);
    crypto::DeterministicRandom rng(5);
    std::vector<signing::Party> parties;
    std::vector<relvo_core::head::Head> heads;
    for (auto d : who) heads.push_back(must(relvo_core::head::Head::load(g.stored(0, d))));
    for (std::size_t i = 0; i < who.size(); ++i) {
        // Each member builds the intent from its own key share, but the counter 0 and the filled
        // value are the same for both, so the two attempts are over the same room initialisation.
        const auto intent = pelu_sessions::sessions::signing::SigningIntent::room_init(heads[i].key_share(), 0,
                                                                                      signing::filled(0x1e));
        parties.push_back({&g.secret(who[i]), g.key(who[i]),
                           must(signing::Attempt::create(heads[i].key_share(), *intent, signers, g.key(who[i]), rng))});
    }
    // The exchange has to come before `signature_of` below, which reads the finished signature
    // from the first party's attempt alone.
    signing::exchange(parties);
    const auto& head = heads[0].public_();
    room.emplace(must(relvo_core::room::Room::derive(head.chain_code(), head.package())));
    const auto frame = must(room->init_frame(head.package(), signing::signature_of(parties[0].attempt)));
    return crypto::Bytes(frame.begin(), frame.end());
}

}  // namespace relvo_mac::test
