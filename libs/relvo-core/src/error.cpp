/*
 * Builds an error as a kind plus one payload held in a variant, then reads it back or turns it
 * into text. The factories fix the payload type that goes with their kind, while the accessors
 * look at the stored type alone and give null or an empty optional when another one is there. The
 * text functions share one renderer for the payload and differ in how they wrap it.
 */
#include "relvo_core/error.hpp"

#include "crypto/debug_text.hpp"

namespace relvo_core {

namespace {

// Bytes are written in decimal with separators between them: a key starting 1, 2, 255 reads "[1,
// 2, 255" and so on up to the closing bracket. An empty key would give "[]".
std::string byte_list(const Error::MemberKeyBytes& key) {
    std::string out = "[";
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (i != 0) out += ", ";
        out += std::to_string(key[i]);
    }
    out += "]";
    return out;
}

}  // namespace

// The views point at string literals, so they stay valid after the call.
std::string_view debug_string(ChainFault fault) noexcept {
    switch (fault) {
        case ChainFault::UnknownAnchor:
            return "UnknownAnchor";
        case ChainFault::BrokenLink:
            return "BrokenLink";
        case ChainFault::Epoch:
            return "Epoch";
        case ChainFault::Tombstone:
            return "Tombstone";
        case ChainFault::RecoveryKey:
            return "RecoveryKey";
        case ChainFault::Unverified:
            return "Unverified";
        case ChainFault::Shape:
            return "Shape";
        case ChainFault::Change:
            return "Change";
        case ChainFault::Sibling:
            return "Sibling";
        case ChainFault::RoomList:
            return "RoomList";
    }
    // Reached for a value that matches no enumerator. Keeping it outside the switch, with no
    // default case, lets a compiler warn when a new fault lacks its name.
    return "ChainFault";
}

std::string_view name(Error::Kind kind) noexcept {
    using K = Error::Kind;
    switch (kind) {
        case K::Capsule:
            return "Capsule";
        case K::Frost:
            return "Frost";
        case K::CommitmentMismatch:
            return "CommitmentMismatch";
        case K::BadSignerSet:
            return "BadSignerSet";
        case K::BadGroup:
            return "BadGroup";
        case K::Decrypt:
            return "Decrypt";
        case K::BufferTooSmall:
            return "BufferTooSmall";
        case K::Malformed:
            return "Malformed";
        case K::Expired:
            return "Expired";
        case K::Replayed:
            return "Replayed";
        case K::Busy:
            return "Busy";
        case K::WrongSealed:
            return "WrongSealed";
        case K::Piece:
            return "Piece";
        case K::Channel:
            return "Channel";
        case K::Pairing:
            return "Pairing";
        case K::State:
            return "State";
        case K::Forked:
            return "Forked";
        case K::StaleState:
            return "StaleState";
        case K::Chain:
            return "Chain";
        case K::Conflict:
            return "Conflict";
    }
    return "Error";
}

// The payload type is named with in_place_type, so the variant can't choose another alternative by
// conversion. The function is noexcept: a move that threw would end the program.
Error Error::capsule(ve_capsule::error::Error error) noexcept {
    return Error(Kind::Capsule,
                 Payload(std::in_place_type<ve_capsule::error::Error>, std::move(error)));
}

Error Error::frost(quorix_core::Error error) noexcept {
    return Error(Kind::Frost, Payload(std::in_place_type<quorix_core::Error>, std::move(error)));
}

Error Error::channel(pelu_channel::error::ChannelError error) noexcept {
    return Error(Kind::Channel,
                 Payload(std::in_place_type<pelu_channel::error::ChannelError>, std::move(error)));
}

// Text and fault travel together in one FaultText, which is how text() and channel_fault() can
// both answer for the same error.
Error Error::pairing(StaticText text, ChannelFault fault) noexcept {
    return Error(Kind::Pairing, Payload(std::in_place_type<FaultText>, FaultText{text, fault}));
}

Error Error::chain(ChainFault fault) noexcept {
    return Error(Kind::Chain, Payload(std::in_place_type<ChainFault>, fault));
}

// The key is copied into the payload, so the caller's array needn't outlive the error.
Error Error::conflict(const MemberKeyBytes& member) noexcept {
    return Error(Kind::Conflict, Payload(std::in_place_type<MemberKeyBytes>, member));
}

// Two payload types carry text, the plain one and the one paired with a channel fault, and both
// must be tried.
std::optional<std::string_view> Error::text() const noexcept {
    if (const auto* t = std::get_if<StaticText>(&payload_)) return t->view();
    if (const auto* t = std::get_if<FaultText>(&payload_)) return t->text.view();
    return std::nullopt;
}

std::optional<ChannelFault> Error::channel_fault() const noexcept {
    if (const auto* t = std::get_if<FaultText>(&payload_)) return t->fault;
    return std::nullopt;
}

// The pointer leads into this error's own payload. It is null for another payload type and must
// not be used once the error is moved from, assigned or destroyed.
const ve_capsule::error::Error* Error::capsule_error() const noexcept {
    return std::get_if<ve_capsule::error::Error>(&payload_);
}

const quorix_core::Error* Error::frost_error() const noexcept {
    return std::get_if<quorix_core::Error>(&payload_);
}

const pelu_channel::error::ChannelError* Error::channel_error() const noexcept {
    return std::get_if<pelu_channel::error::ChannelError>(&payload_);
}

std::optional<ChainFault> Error::chain_fault() const noexcept {
    if (const auto* f = std::get_if<ChainFault>(&payload_)) return *f;
    return std::nullopt;
}

const Error::MemberKeyBytes* Error::conflict_key() const noexcept {
    return std::get_if<MemberKeyBytes>(&payload_);
}

// Visits the payload with one overload for each alternative, so a new payload type needs its own
// overload here. An empty optional means there is no payload, which the callers print as a bare
// name.
std::optional<std::string> Error::payload_debug_string() const {
    struct Render {
        std::optional<std::string> operator()(std::monostate) const { return std::nullopt; }
        std::optional<std::string> operator()(const StaticText& t) const {
            return crypto::debug_quoted(t.view());
        }
        std::optional<std::string> operator()(const FaultText& t) const {
            return crypto::debug_quoted(t.text.view());
        }
        std::optional<std::string> operator()(ChainFault f) const {
            return std::string(relvo_core::debug_string(f));
        }
        std::optional<std::string> operator()(const MemberKeyBytes& key) const {
            return byte_list(key);
        }
        std::optional<std::string> operator()(const ve_capsule::error::Error& e) const {
            return e.debug_string();
        }
        std::optional<std::string> operator()(const quorix_core::Error& e) const {
            return e.debug_string();
        }
        std::optional<std::string> operator()(const pelu_channel::error::ChannelError& e) const {
            return e.debug_string();
        }
    };
    return std::visit(Render{}, payload_);
}

// A chain error with BrokenLink gives "Chain(BrokenLink)"; an error without a payload gives its
// kind's name and no brackets.
std::string Error::debug_string() const {
    std::string out(name(kind_));
    if (auto payload = payload_debug_string()) {
        out += '(';
        out += *payload;
        out += ')';
    }
    return out;
}

// Malformed, Pairing and State errors show their text bare, without the kind's name or quoting. If
// that text is absent or empty, the result falls back to the debug form, so the string is never
// blank.
std::string Error::shown() const {
    switch (kind_) {
        case Kind::Malformed:
        case Kind::Pairing:
        case Kind::State:
            if (const auto t = text(); t && !t->empty()) return std::string(*t);
            break;
        default:
            break;
    }
    return debug_string();
}

// Holds the same parts as debug_string, but puts the payload on its own line, indented by four
// spaces and followed by a comma.
std::string Error::pretty_debug_string() const {
    std::string out(name(kind_));
    if (auto payload = payload_debug_string()) {
        out += "(\n    ";
        out += *payload;
        out += ",\n)";
    }
    return out;
}

}  // namespace relvo_core
