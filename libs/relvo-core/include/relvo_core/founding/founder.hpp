// One device's driver of the founding ceremony of a new group. The ceremony
// itself is the library's (key generation, share packages, the founding
// attestation); this driver runs it for this device, passes its messages as
// signed batches (every message carries this device's member-key signature
// over its session-bound string), and, once the group exists, runs the one
// threshold signing that initialises the new group's relay room.
//
// The member key may live with the host, so the founder hands out the exact
// strings to sign and takes the signatures back:
//
//   stage 0  batch to sign        signed_ → 1 (the batch to send)
//   stage 1  collecting           receive → 0 (next round), 2, or 3
//   stage 2  attesting            signed_ (one signature) → 0
//   stage 3  room-init to sign    signed_ → 4
//   stage 4  room-init collecting receive → 3, or Founded
//   stage 5  ended                every call refused
//
// Any failed step ends the founder for good, with its sessions dropped; a
// founder is never restarted. Only flat groups with share packages are
// founded: every member live and of rank 0, 2 to 6 of them needed to approve.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "pelu_admission/transcript.hpp"
#include "pelu_sessions/sessions/founding.hpp"
#include "pelu_sessions/sessions/signing.hpp"
#include "pelu_types/error.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/session/session.hpp"

namespace relvo_core::founding {

using pelu_admission::transcript::FoundingSetupTranscript;
using pelu_sessions::sessions::founding::FoundingOutput;
using pelu_sessions::sessions::founding::FoundingSession;
using pelu_sessions::sessions::signing::SigningSession;

// The prefix of the room-initialisation signing's ceremony token; the
// founding's ceremony id follows it.
inline constexpr std::string_view kRoomInitToken = "relvo.v1.room-init";

enum class Stage : std::uint8_t {
    BatchToSign = 0,
    Collecting = 1,
    Attesting = 2,
    RoomInitToSign = 3,
    RoomInitCollecting = 4,
    Ended = 5,
};

// Strings this device's member key must sign (ECDSA P-256 over SHA-256,
// low-S DER), in order; the signatures go back in the same order.
struct Sign {
    std::vector<crypto::Bytes> strings;
};
// The bytes of one signed batch, for every other founder.
struct Send {
    crypto::Bytes batch;
};

// The founded group on this device.
struct Founded {
    // The new head with this device's key share.
    head::Head head;
    // The group's BIP-340 signature that initialises the new room; made only
    // when every member must sign (member count equal to the threshold).
    std::optional<crypto::ByteArray<64>> room_init_signature;
    // The finished ceremony: its packages, and the journal that is told when
    // the share is durably installed.
    FoundingOutput output;
    // This device's stored certified state (the key share), as its store
    // keeps it.
    crypto::SecretBytes stored;
};

using Step = std::variant<Sign, Send, Founded>;

// The room-initialisation signing, once the founding is over.
struct RoomInit {
    SigningSession session;
    head::Head head;
    FoundingOutput output;
    crypto::SecretBytes stored;
};

// The session's next outgoing messages as a batch to sign, under the
// founding's kind and the session's id as it stands after generating them.
Result<session::Unsigned> founding_batch(FoundingSession& session);

// Every library error of the ceremony: Pairing "founding the group failed"
// (the library's own error says nothing the person could act on).
Error founding_error(const pelu_types::error::CryptoError& error);

class Founder {
public:
    struct Started;

    // In order: the construction is "ve-capsule-secp256k1-v1" and every member
    // is live and of rank 0 (else Pairing "Brevant founds only flat groups
    // with packages: every member live, rank 0"); the threshold is 2 to 6
    // (else Pairing "a group with packages needs 2 to 6 devices to approve");
    // then the ceremony starts with a fresh in-memory host key, journal and
    // recovery encryption key drawn from `rng` ("founding the group failed").
    // The founder is in stage 0 with the first batch's strings.
    static Result<Started> create(const FoundingSetupTranscript& transcript,
                                  const member::KeyBytes& own_key, crypto::RandomSource& rng);

    // The signatures of the strings last handed out. Stage 0 and 3: the
    // batch, checked and signed (session's texts), to send; stage 2:
    // exactly one signature (else Pairing "one attestation signature"), the
    // next strings to sign. Stage 1 and 4: Pairing "a signature came at the
    // wrong time"; stage 5: "founding already ended". The founder is marked
    // ended first and moves on only when the step succeeds.
    Result<Step> signed_(std::span<const crypto::Bytes> signatures);

    // One batch from each other founder. The count and every batch are read
    // first (session::read's texts; Pairing "one batch from each other
    // device" for a wrong count, a batch of two senders or two batches of
    // one), leaving the founder as it was. Then, marked ended until the step
    // succeeds: stage 5 "founding already ended"; 0, 2 and 3 "a founding
    // message came at the wrong time"; 1 and 4 the round, giving the next
    // strings to sign or Founded.
    Result<Step> receive(std::span<const crypto::Bytes> batches, crypto::RandomSource& rng);

    // The finished founding: the new head, and with every member a signer,
    // the first room-initialisation batch to sign (stage 3); otherwise
    // Founded without a signature.
    Result<Step> start_room_init(FoundingSession session, crypto::RandomSource& rng);

    Stage stage() const noexcept { return stage_; }
    const std::vector<member::KeyBytes>& expected() const noexcept { return expected_; }
    const member::KeyBytes& own_key() const noexcept { return own_key_; }

    Founder(Founder&&) noexcept = default;
    Founder& operator=(Founder&&) noexcept = default;
    Founder(const Founder&) = delete;
    Founder& operator=(const Founder&) = delete;

private:
    Founder() = default;

    // The batch of the current stage, or of the room-init signing.
    Result<Step> next_batch();
    Result<Step> collect(std::vector<session::ProtocolMessage> messages,
                         crypto::RandomSource& rng);
    Result<Step> collect_room_init(std::vector<session::ProtocolMessage> messages);
    void end() noexcept;

    Stage stage_ = Stage::Ended;
    std::unique_ptr<FoundingSession> session_;
    std::unique_ptr<RoomInit> room_init_;
    std::optional<session::Unsigned> batch_;
    std::vector<member::KeyBytes> expected_;
    member::KeyBytes own_key_{};
    crypto::ByteArray<32> ceremony_id_{};
};

struct Founder::Started {
    Founder founder;
    Sign sign;
};

}  // namespace relvo_core::founding
