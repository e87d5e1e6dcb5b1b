// Notices. After a change every member signs a notice that it has taken up
// the new head, sends it to the head's other members in sealed group
// messages of kind 12, and collects theirs. The group moves to the new
// head's room only once a notice from every member is held; the move start
// carries them all.
//
// A notice is a signed item under "relvo.v1.updated" whose body is the
// 32-byte state id of the head. Its notices message: kind 12, the head's
// state id, 32 zero bytes; the plaintext is one notice; the readers are the
// head's other members; at most 256 KiB.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/signed/signed.hpp"
#include "relvo_core/wire/wire.hpp"

namespace relvo_core::notice {

inline constexpr std::string_view kLabel = "relvo.v1.updated";
inline constexpr std::size_t kMessageCap = 262'144;

struct Notice {
    signed_::SignedItem item;

    // In order: the body is 32 bytes (Malformed "a notice's head"), it is
    // the head's state id (StaleState), the signer is a member of the head
    // (State "a notice from outside the head"), the signature verifies
    // (member::verify_signature's errors).
    Result<void> verify(const head::PublicHead& head) const;
    // A signed item with a body of at most 32 bytes at the reader's
    // position ("truncated", "field too long"); nothing is verified.
    static Result<Notice> read(wire::Reader& reader);
    // The signed item's bytes: what a move start embeds.
    crypto::Bytes to_bytes() const { return item.to_bytes(); }

    bool operator==(const Notice&) const = default;
};

// A group message of the current head, ready for the runtime to send.
struct Outgoing {
    history::HeadId head{};
    crypto::Bytes message;
};

// What receive() made of a message.
enum class Received : std::uint8_t {
    // A new notice was stored.
    Stored = 0,
    // Nothing new: a repeat, or a message that is not a notice for this head.
    Nothing = 1,
    // A notices message of another head.
    OtherHead = 2,
};

// The notices of one head, the device's own among them from the start.
class Notices {
public:
    // Signs the device's own notice for the head; a signing failure is
    // returned.
    static Result<Notices> create(head::PublicHead head, const member::Identity& identity);

    // Ascending by signer key.
    std::vector<Notice> held() const;
    // Every member of the head has a notice held.
    bool complete() const;

    // Reads a group message from a member of one of the heads (the runtime
    // passes its current head). A message of another head is only read,
    // never opened: OtherHead for a notices message, Nothing for any other
    // kind. A notices message for this head is opened, must hold exactly
    // one signed item with a body of at most 32 bytes ("truncated", "field
    // too long", "trailing bytes"), and its notice must verify against this
    // head. Its sender counts as heard from; the first message heard from a
    // member clears `sent`, so the runtime sends to it at once. A second
    // notice of one signer keeps the first. On an error nothing changes.
    Result<Received> receive(crypto::ByteView message,
                             std::span<const head::PublicHead* const> heads,
                             const member::Identity& identity);

    // One notices message per held notice, in signer order, to every member
    // but this device. Each notice is sealed once and its message reused, so
    // repeated calls send the same bytes. Sets `sent` to now. A sealing
    // failure is returned at once (messages sealed before it are kept, `sent`
    // stays).
    Result<std::vector<Outgoing>> outgoing(const member::Identity& identity, std::uint64_t now,
                                           crypto::RandomSource& rng);

    const head::PublicHead& head() const noexcept { return head_; }
    std::optional<std::uint64_t> sent() const noexcept { return sent_; }
    // As never sent: the next outgoing() is due at once (a new connection).
    void unsend() noexcept { sent_.reset(); }
    const std::set<member::KeyBytes>& heard() const noexcept { return heard_; }

private:
    explicit Notices(head::PublicHead head) : head_(std::move(head)) {}

    std::optional<std::uint64_t> sent_;
    head::PublicHead head_;
    std::map<member::KeyBytes, Notice> notices_;
    std::set<member::KeyBytes> heard_;
    std::map<member::KeyBytes, crypto::Bytes> sealed_;
};

}  // namespace relvo_core::notice
