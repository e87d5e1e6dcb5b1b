/*
 * Sorts a relay's text answer into the few kinds the room search acts on, by fixed texts and
 * prefixes, and gives each kind a name for debugging.
 */
#include "relvo_core/rooms/answer.hpp"

#include <string_view>

#include "pelu_types/cbor/io.hpp"

namespace relvo_core::rooms {

Answer::Kind Answer::read(std::optional<crypto::ByteView> answer) noexcept {
    // No answer, an empty one and bytes that aren't UTF-8 all count as unreadable.
    if (!answer || answer->empty() || !pelu_types::cbor::text::valid_utf8(*answer))
        return Kind::Unreadable;
    const std::string_view text(reinterpret_cast<const char*>(answer->data()), answer->size());
    if (text == "OK:registered") return Kind::Registered;
    if (text.starts_with("ERR:room auth failed: ")) return Kind::RoomAuthFailed;
    if (text.starts_with("ERR:cannot resolve group for ")) return Kind::CannotResolve;
    // This has to come after the narrower tests, since their texts carry the same prefixes.
    // "OK:registered now" ends up here as Other, because only the exact text counts as Registered.
    if (text.starts_with("OK:") || text.starts_with("ERR:")) return Kind::Other;
    return Kind::Unreadable;
}

std::string_view debug_string(Answer::Kind kind) noexcept {
    switch (kind) {
        case Answer::Kind::Registered:
            return "Registered";
        case Answer::Kind::RoomAuthFailed:
            return "RoomAuthFailed";
        case Answer::Kind::CannotResolve:
            return "CannotResolve";
        case Answer::Kind::Other:
            return "Other";
        case Answer::Kind::Unreadable:
            break;
    }
    return "Unreadable";
}

}  // namespace relvo_core::rooms
