// The end of a pairing. After the founding both devices hold the new head,
// but its group record still lacks the group password. The approver (the
// joining side; the agent host never seals) seals the password to the agent
// host's capsule key, signs the seal statement of the new head with its
// member key and sends both; the agent host checks and countersigns the same
// statement and answers with the ready message carrying its signature. Each
// side then holds a seal proof signed by both members.
//
//   sealed-password frame   u32 length ‖ sealed password (≤ 65,536)
//                           u32 length ‖ sender's seal signature (≤ 80)
//   ready frame             "relvo.v1.ready" ‖ sender's seal signature
//                           (1 to 80 bytes)
//   failed frame            "relvo.v1.failed" ‖ why (1 byte)
//
// The failed frame is the approver's last word when it can't keep the
// group after the ready: it leaves the channel after a save as after a
// failure, so the agent host shows Paired on its leaving only when no
// failed frame came first.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "crypto/bytes.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/founding/founder.hpp"
#include "relvo_core/head/group_record.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/pairing/intro.hpp"
#include "relvo_core/password/sealed.hpp"
#include "relvo_core/room/room.hpp"

namespace relvo_core::pairing {

inline constexpr std::string_view kReadyLabel = "relvo.v1.ready";
inline constexpr std::string_view kFailedLabel = "relvo.v1.failed";
inline constexpr std::size_t kMaxSealSignature = 80;
inline constexpr std::size_t kMaxSealedFrameField = 65'536;

// A sealed-password frame's plaintext, read: Malformed "field too long",
// "truncated", "trailing bytes"; the sealed password's own errors.
struct SealedFrame {
    SealedPassword sealed;
    crypto::Bytes signature;
};
Result<SealedFrame> read_sealed(crypto::ByteView plaintext);
crypto::Bytes write_sealed(const SealedPassword& sealed, crypto::ByteView signature);

// A ready frame's plaintext, read: the payload after the label, or Pairing
// "the other device didn't finish pairing" unless the label leads and 1 to
// 80 bytes follow it.
Result<crypto::Bytes> read_ready(crypto::ByteView plaintext);

// Why the approver failed, as its failed frame says. A byte this device
// doesn't know reads as Other.
enum class Why : std::uint8_t {
    Other = 0,
    // The ready (or a frame before it) didn't open.
    Changed = 1,
    // Its group didn't save.
    Unsaved = 2,
};
// What the approver's failed frame says for the error that failed it: by
// the channel failure it is (Error::channel_fault), Other for any error the
// channel didn't raise.
Why why_of(const Error& error) noexcept;
// What the agent host shows for the approver's reason.
Error failed_error(Why why) noexcept;

// A failed frame's plaintext, read: Pairing "not a failed message" unless
// it is the label and exactly one byte.
Result<Why> read_failed(crypto::ByteView plaintext);
crypto::Bytes write_failed(Why why);

class Paired {
public:
    Paired(Side side, Intro other, founding::Founded founded, room::Room room)
        : side_(std::move(side)),
          other_(std::move(other)),
          founded_(std::move(founded)),
          room_(std::move(room)) {}

    // The statement for the new head with one recipient: the agent host's
    // member key and capsule key, and the digest of its sealed password.
    // Pairing "the agent host sent no key" for a recipient without a capsule
    // key.
    Result<head::SealStatement> seal_statement(const SealedPassword& sealed,
                                               const Intro& recipient) const;

    // The sealed-password frame, sealed.
    Result<crypto::Bytes> send_sealed(const SealedPassword& sealed,
                                      crypto::ByteView own_signature);
    // The other device's sealed-password frame, opened and read.
    Result<SealedFrame> receive_sealed(crypto::ByteView frame);

    // The proof of both members' signatures over the statement (this
    // device's key with its own, the other member's with the other),
    // verified at the new head. BadSignerSet when the head has no member but
    // this device; SealProof::verify_at's errors.
    Result<head::SealProof> seal_proof(const head::SealStatement& statement,
                                       crypto::ByteView own_signature,
                                       crypto::ByteView other_signature) const;

    // "relvo.v1.ready" and the payload, sealed.
    Result<crypto::Bytes> send_ready(crypto::ByteView payload);
    // The other device's ready frame, opened; its payload.
    Result<crypto::Bytes> receive_ready(crypto::ByteView frame);

    // The failed frame, sealed.
    Result<crypto::Bytes> send_failed(Why why);

    // The introduction of the device whose role is agent host: this
    // device's or the other's.
    const Intro& agent_host() const noexcept {
        return side_.own.role() == Role::AgentHost ? side_.own : other_;
    }
    // Whether this device seals the group password (the approver does).
    bool seals() const noexcept { return side_.own.role() == Role::Approver; }

    const Intro& own() const noexcept { return side_.own; }
    const Intro& other() const noexcept { return other_; }
    channel::Channel& channel() noexcept { return side_.channel; }
    const head::Head& head() const noexcept { return founded_.head; }
    const founding::Founded& founded() const noexcept { return founded_; }
    founding::Founded& founded() noexcept { return founded_; }
    const room::Room& room() const noexcept { return room_; }
    // The group's room-initialisation signature, checked when founded.
    const crypto::ByteArray<64>& room_init_signature() const noexcept {
        return *founded_.room_init_signature;
    }

    Paired(Paired&&) noexcept = default;
    Paired& operator=(Paired&&) noexcept = default;

private:
    Side side_;
    Intro other_;
    founding::Founded founded_;
    room::Room room_;
};

}  // namespace relvo_core::pairing
