// Long group messages in pieces. A message too long for one relay frame
// (change batches, catch-up answers, deliveries: up to 4 MiB) travels as a
// signed manifest naming the SHA-256 of every piece, then the numbered
// pieces. A receiver keeps a piece only when its hash matches the manifest,
// asks again for the ones it missed, and gets the message back once every
// piece is in. Plain data on the group loop thread.
//
// Piece frame: "P", sender key (33), transfer id (16), index (u16 BE;
// 0xFFFF for the manifest), then the piece bytes or the signed manifest.
// Piece-request frame: "Q", then a signed item whose signer is the asker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "relvo_core/catchup/catchup.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/protocol/frame.hpp"

namespace relvo_core::pieces {

inline constexpr std::size_t kSmallPieceSize = 40'960;
inline constexpr std::size_t kLargePieceSize = 163'840;
inline constexpr std::size_t kMaxMessage = 4'194'304;
inline constexpr std::size_t kMaxSmallPieces = 103;
inline constexpr std::size_t kMaxLargePieces = 26;
inline constexpr std::uint16_t kManifestIndex = 0xFFFF;
inline constexpr std::uint8_t kPieceTag = 0x50;    // "P"
inline constexpr std::uint8_t kRequestTag = 0x51;  // "Q"
inline constexpr std::size_t kHeaderSize = 52;
inline constexpr std::size_t kRouteSize = 101;
inline constexpr std::size_t kManifestFixedSize = 131;
inline constexpr std::size_t kMaxManifestBody = kManifestFixedSize + kMaxSmallPieces * 32;
inline constexpr std::size_t kMaxRequestBody = 256;
inline constexpr std::size_t kRequestFixedSize = 50;
inline constexpr std::string_view kManifestLabel = "relvo.v1.pieces";
inline constexpr std::string_view kRequestLabel = "relvo.v1.piece-request";

// Open transfers a receiver holds at once, in all and from non-members.
inline constexpr std::size_t kMaxOpen = 4;
inline constexpr std::uint64_t kMaxOpenBytes = 8'388'608;
inline constexpr std::uint64_t kMaxNonMemberBytes = 4'194'304;

using TransferId = crypto::ByteArray<16>;
using Hash = crypto::ByteArray<32>;

inline std::size_t piece_size(bool small_pieces) noexcept {
    return small_pieces ? kSmallPieceSize : kLargePieceSize;
}
inline std::size_t max_pieces(bool small_pieces) noexcept {
    return small_pieces ? kMaxSmallPieces : kMaxLargePieces;
}

// What the sender says about the message it splits; signed into the manifest.
struct Route {
    // The carried group message's kind (9, 11, 13 or 15 in use).
    std::uint8_t kind = 0;
    // The carried message's envelope context.
    protocol::Context context{};
    // Set by the sender; zero for deliveries and catch-up answers.
    crypto::ByteArray<2> detail{};
    // The one device the message is for, or all zeros for the whole group.
    member::KeyBytes recipient{};

    crypto::ByteArray<kRouteSize> to_bytes() const noexcept;
    static Route from_bytes(std::span<const std::uint8_t, kRouteSize> bytes) noexcept;
    bool operator==(const Route&) const = default;
};

crypto::Bytes piece_frame(const member::KeyBytes& sender, const TransferId& transfer_id,
                          std::uint16_t index, crypto::ByteView bytes);

struct Manifest {
    Route route;
    TransferId transfer_id{};
    std::uint64_t sent = 0;
    std::uint32_t total = 0;
    std::uint16_t count = 0;
    std::vector<Hash> hashes;

    // Malformed "truncated", "trailing bytes" or "a transfer's pieces don't
    // fit its length" (a total outside 1 to 4 MiB, or a count that isn't the
    // total over the piece size rounded up, or is over the limit).
    static Result<Manifest> from_payload(crypto::ByteView payload, bool small_pieces);
    crypto::Bytes to_payload() const;
    bool operator==(const Manifest&) const = default;
};

struct PieceRequest {
    // The transfer's sender.
    member::KeyBytes sender{};
    TransferId transfer_id{};
    std::vector<std::uint16_t> indexes;

    // The "Q" frame signed by the asker; Malformed "a piece request names 1
    // to 103 pieces" for an empty or longer list.
    Result<crypto::Bytes> sign(const member::Identity& identity) const;
    bool operator==(const PieceRequest&) const = default;
};

// A piece request whose signature verified, with who signed it.
struct SignedRequest {
    PieceRequest request;
    member::KeyBytes signer{};
};

Result<SignedRequest> read_request(crypto::ByteView frame);

// The sender's record of one transfer.
class Sending {
public:
    // Malformed "a message too long to send in pieces" for an empty message,
    // one over 4 MiB, or one needing more pieces than the size allows.
    static Result<Sending> create(bool small_pieces, const Route& route, crypto::ByteView message,
                                  const TransferId& transfer_id, std::uint64_t now,
                                  const member::Identity& identity);

    // The frames to send again for a request: empty unless it is for this
    // transfer, names 1 to 103 indexes all below the count, and comes from
    // a member not answered before. Each piece goes out again at most once,
    // whoever asks: the room carries it to every member.
    std::vector<crypto::Bytes> answer(const member::KeyBytes& asker, const PieceRequest& request);

    const std::vector<Hash>& hashes() const noexcept { return hashes_; }
    std::size_t count() const noexcept { return hashes_.size(); }
    const TransferId& transfer_id() const noexcept { return transfer_id_; }
    std::uint64_t sent() const noexcept { return sent_; }
    std::uint32_t total() const noexcept { return total_; }
    const Route& route() const noexcept { return route_; }
    const member::KeyBytes& sender() const noexcept { return sender_; }
    // The manifest frame first, then pieces 0 to n-1.
    const std::vector<crypto::Bytes>& frames() const noexcept { return frames_; }

private:
    Sending() = default;

    std::vector<Hash> hashes_;
    TransferId transfer_id_{};
    std::uint64_t sent_ = 0;
    std::uint32_t total_ = 0;
    Route route_;
    member::KeyBytes sender_{};
    std::vector<crypto::Bytes> frames_;
    std::set<member::KeyBytes> answered_;
    std::vector<bool> resent_;
};

// A receiver's verdict on a manifest.
enum class Acceptance : std::uint8_t { Refuse, Member, NonMember };

// Each receiving instance brings its own check of a verified manifest.
class Check {
public:
    virtual ~Check() = default;
    virtual Acceptance accept(const member::KeyBytes& sender, const Manifest& manifest) = 0;
};

struct Open {
    Manifest manifest;
    std::vector<std::optional<crypto::Bytes>> slots;
    std::size_t received = 0;
    std::uint64_t serial = 0;
    bool non_member = false;
    member::KeyBytes sender{};
};

struct Whole {
    Manifest manifest;
    crypto::Bytes message;
};

// How far an open transfer has come.
struct Progress {
    TransferId transfer_id{};
    std::size_t received = 0;
    std::uint16_t count = 0;
    std::uint64_t sent = 0;
    bool operator==(const Progress&) const = default;
};

// The receiver's table of open transfers.
class Transfers {
public:
    explicit Transfers(bool small_pieces) noexcept : small_pieces_(small_pieces) {}

    // A whole message when this frame completed one; nothing for a manifest
    // or piece taken or dropped. Errors: Malformed "truncated", "not a
    // piece", "a manifest for another transfer", those of the signed item
    // and of from_payload; State "a manifest signed by someone else".
    Result<std::optional<Whole>> receive(crypto::ByteView frame, Check& check);
    // A manifest accepted from the sender. Dropped when the sender has one
    // open already or there is no room (see the limits above).
    void open_transfer(const member::KeyBytes& sender, bool non_member, Manifest manifest);
    // A piece of an open transfer; anything that doesn't fit is dropped.
    std::optional<Whole> piece(const member::KeyBytes& sender, const TransferId& transfer_id,
                               std::uint16_t index, crypto::ByteView bytes);
    std::optional<Progress> arriving(const member::KeyBytes& sender,
                                     const TransferId& transfer_id) const;

    // Drops the sender's open transfer with this id, if any (a member's mark
    // ran out).
    void remove(const member::KeyBytes& sender, const TransferId& transfer_id);
    // Drops every transfer sent more than 120 seconds before now (a joining
    // device's limit).
    void expire(std::uint64_t now);

    const std::vector<Open>& open() const noexcept { return open_; }
    bool small_pieces() const noexcept { return small_pieces_; }

private:
    std::vector<Open> open_;
    std::uint64_t serial_ = 0;
    bool small_pieces_;
};

// What a member device keeps of the catch-up answers it has taken: by sender
// key and answer context, and by answer context alone.
using AnswerKey = crypto::ByteArray<33 + protocol::kContextSize>;
using AnswerMarks = std::map<AnswerKey, std::uint64_t>;
using FencedAnswers = std::map<protocol::Context, std::uint64_t>;

// The acceptance check of a member device, over what the device supplies.
// What it accepted it records in `accepted` for the device to keep: the
// transfer's deadline and, for a change, its total length.
class MemberCheck final : public Check {
public:
    struct Accepted {
        member::KeyBytes sender{};
        TransferId transfer_id{};
        std::uint64_t deadline = 0;
        // Set for a change transfer: the length it announces.
        std::optional<std::uint32_t> change_length;
    };

    MemberCheck(const head::PublicHead& head, const member::KeyBytes& own,
                std::optional<Hash> change_id, catchup::Syncer& syncer, std::uint64_t now,
                const AnswerMarks& answer_marks, const FencedAnswers& fenced_answers) noexcept
        : head_(head),
          own_(own),
          change_id_(change_id),
          syncer_(syncer),
          now_(now),
          answer_marks_(answer_marks),
          fenced_answers_(fenced_answers) {}

    Acceptance accept(const member::KeyBytes& sender, const Manifest& manifest) override;

    std::optional<Accepted> accepted;

private:
    Acceptance group_message(const member::KeyBytes& sender, const Manifest& manifest);
    Acceptance catchup_answer(const member::KeyBytes& sender, const Manifest& manifest);

    const head::PublicHead& head_;
    member::KeyBytes own_;
    std::optional<Hash> change_id_;
    catchup::Syncer& syncer_;
    std::uint64_t now_;
    const AnswerMarks& answer_marks_;
    const FencedAnswers& fenced_answers_;
};

}  // namespace relvo_core::pieces
