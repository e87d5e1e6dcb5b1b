// What the relay's fuzzer checks, shared with the relay's test that replays
// its corpus: every frame reader writes back exactly what it accepted, an
// accepted address spells itself again, and a hub fed the bytes on every
// kind of connection answers only the connections it has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "crypto/bytes.hpp"
#include "relvo_relay/frames.hpp"
#include "relvo_relay/hub.hpp"

namespace brevant_fuzz {

// Offers the same bytes to six frame readers, then to the address parser, then to a hub, and
// returns at the first broken property. The steps don't depend on each other: bytes that one
// reader refuses still go on to the next.
inline std::optional<std::string> check_relay_frames(const std::uint8_t* data, std::size_t size) {
    namespace f = relvo_relay::frames;
    const crypto::ByteView input(data, size);
    const crypto::Bytes bytes(input.begin(), input.end());
    auto same = [&](const crypto::Bytes& written) { return written == bytes; };
    // A refusal is a pass here and in the readers below; only an accepted frame has to write back
    // to the whole input.
    if (auto v = f::read_signer_auth(input); v && !same(f::write(*v))) return "signer auth round trip";
    if (auto v = f::read_token(input); v && !same(f::write(*v))) return "token round trip";
    if (auto v = f::read_wake(input); v && !same(f::write_wake(*v))) return "wake round trip";
    if (auto v = f::read_room_init(input); v && !same(f::write(*v))) return "room init round trip";
    if (auto v = f::read_registration(input); v && !same(f::write(*v))) {
        return "registration round trip";
    }
    if (auto v = f::read_move(input); v && !same(f::write(*v))) return "move round trip";

    const std::string text(bytes.begin(), bytes.end());
    if (auto t = relvo_relay::parse_target(text)) {
        using K = relvo_relay::Target::Kind;
        // The address is rebuilt from the parsed kind and id alone, so any other spelling of the
        // same room that the parser let through would show up as a difference.
        const std::string id = f::room_id_hex(t->id);
        const std::string again = t->kind == K::Setup    ? "/setup/" + id + "?single=true"
                                  : t->kind == K::Signer ? "/v3/room/" + id + "?role=signer"
                                                         : "/v3/room/" + id + "?role=requester";
        if (again != text) return "address round trip";
    }

    relvo_relay::Hub hub(true);
    const auto message = std::make_shared<const crypto::Bytes>(bytes);
    // The order matters: connection c opens with targets[c - 1], so 1 is the signer, 2 the
    // requester and 3 the setup. All three carry the same id.
    const relvo_relay::Target targets[] = {{relvo_relay::Target::Kind::Signer, {}},
                                           {relvo_relay::Target::Kind::Requester, {}},
                                           {relvo_relay::Target::Kind::Setup, {}}};
    for (relvo_relay::ConnId c = 1; c <= 3; ++c) hub.open(c, targets[c - 1]);
    // The second round sends the same bytes to a hub that has already handled them, so repeated
    // messages are covered too.
    for (int round = 0; round < 2; ++round) {
        for (relvo_relay::ConnId c = 1; c <= 3; ++c) {
            for (const auto& out : hub.binary(c, message, 1'700'000'000)) {
                if (out.to < 1 || out.to > 3) return "an answer to a connection that isn't there";
                // A WebSocket control frame holds at most 125 bytes, and the close code takes 2 of
                // them, which leaves 123 for the reason.
                if (out.reason.size() > 123) return "a close reason too long for a close frame";
            }
        }
    }
    // Closing comes last, so that it runs on whatever state the messages left in the hub.
    for (relvo_relay::ConnId c = 1; c <= 3; ++c) hub.closed(c);
    return std::nullopt;
}

}  // namespace brevant_fuzz
