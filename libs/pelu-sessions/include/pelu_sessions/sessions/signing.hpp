// Every group signature goes through one SigningSession: two-round FROST
// signing among exactly threshold signers over a 32-byte message fixed by a
// SigningIntent (an item-read approval, the initialisation of the group's
// relay room, or a move to another room). The module also checks group
// signatures against the group's taproot output key.
//
// A session is a plain value owned by one caller. It reads no clock and
// starts no thread; the caller carries its messages to the other signers and
// back, and adds each message's authentication tag.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "pelu_sessions/sessions/toolkit/auth.hpp"
#include "pelu_sessions/sessions/toolkit/dedup.hpp"
#include "pelu_sessions/sessions/types.hpp"
#include "pelu_ssh_auth/cc_key.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/message.hpp"
#include "pelu_types/types/keyshare.hpp"
#include "quorix_core/frost.hpp"
#include "quorix_core/keys.hpp"
#include "quorix_core/round1.hpp"
#include "quorix_core/round2.hpp"
#include "quorix_core/signing_package.hpp"
#include "quorix_secp256k1_tr/signing.hpp"

namespace pelu_sessions::sessions::signing {

using pelu_types::error::CryptoError;
using pelu_types::error::Result;
using pelu_types::message::ProtocolMessage;
using pelu_types::types::keyshare::KeyShare;
using Bytes32 = crypto::ByteArray<32>;
using Signature64 = crypto::ByteArray<64>;

// The caller's description of one approved item read. The library treats
// the 32-byte values as opaque.
struct ApprovalFields {
    crypto::Bytes app_domain;  // 1 to 64 bytes
    Bytes32 request_digest{};
    Bytes32 head{};                // state id of the group head the request was made under
    std::uint64_t expires_at = 0;  // seconds since the Unix epoch
    Bytes32 attempt_id{};
    Bytes32 start_digest{};
};

// What a session signs.
struct SigningIntent {
    std::optional<Bytes32> merkle_root;  // left absent by all three constructors
    Bytes32 message{};
    Bytes32 ceremony_id{};  // binds the nonces and the message authentication

    // Refused when the fields name another head than the trusted one (checked
    // first) or when the request has expired (now >= expires_at).
    static Result<SigningIntent> approval(const KeyShare& share, const ApprovalFields& fields,
                                          const Bytes32& trusted_head, std::uint64_t now);
    static Result<SigningIntent> room_init(const KeyShare& share, std::uint32_t epoch,
                                           const Bytes32& ceremony_id);
    // live_chain_code: the chain code of the room the group leaves.
    static Result<SigningIntent> room_rotate(const KeyShare& share, const Bytes32& live_chain_code,
                                             std::uint32_t epoch, const Bytes32& ceremony_id);
};

// SHA-256 of "pelu/signing-intent/approval/v1" ‖ group key ‖ u16 length ‖
// app domain ‖ request digest ‖ head ‖ u64 expiry ‖ attempt id ‖ start digest.
Result<Bytes32> approval_digest(const Bytes32& group_public_key, const ApprovalFields& fields);
// The approval digest checked as a BIP-340 signature under the group's
// taproot output key.
Result<void> verify_approval_signature(const Bytes32& group_public_key,
                                       const ApprovalFields& fields, const Signature64& signature);
// BIP-341: lift_x(x) + TapTweak(x ‖ merkle root?)·G.
Result<crypto::secp256k1::Point> taproot_output_point(const Bytes32& xonly_key,
                                                      const std::optional<Bytes32>& merkle_root);
// BIP-340 verification under the taproot output key of the x-only key.
Result<void> verify_taproot_schnorr(const Bytes32& xonly_key,
                                    const std::optional<Bytes32>& merkle_root,
                                    const Bytes32& message, const Signature64& signature);
// The room key of the share's own relay room: its chain code with x(Q) as info.
Result<pelu_ssh_auth::cc_key::CcKey> derive_cc_key_for_share(const KeyShare& share);
// The validation error of a failed key or signature check.
CryptoError schnorr_validation(std::string context, std::string message);

enum class SigningState : std::uint8_t { Ready, WaitingForMessages, Complete, Failed };
// "Ready", "WaitingForMessages", "Complete", "Failed": the names errors use.
std::string_view debug_string(SigningState state) noexcept;

// One signer's side of one signing.
//
// Calling order: create; generate_messages and send what it returns; gather
// the other signers' round-1 messages and pass them in one call to
// process_messages; generate_messages and send; gather the round-2 messages
// and pass them in one call; generate_messages, which now returns nothing and
// leaves the state Complete; finalize.
//
// Message authentication: generate_messages hands out messages without a
// tag. The caller signs each message of a round under the session id current
// for that round (session_id() read right after generate_messages): the
// round-1 messages under the partial nonce fixed at creation, the round-2
// messages under the full nonce that replaces it once every round-1
// contribution has been processed. Incoming messages are checked the same
// way. A message whose tag does not verify, or an exact copy of a message
// already in the batch, is refused without blaming anyone: its claimed
// sender may not have sent it, or may have sent it only once.
class SigningSession {
  public:
    // The signers must number exactly the share's threshold, be distinct,
    // include this member and all belong to the share.
    static Result<SigningSession> new_for_intent(const KeyShare& share, const SigningIntent& intent,
                                                 std::vector<AuthKey> signer_auth_keys,
                                                 crypto::RandomSource& rng = crypto::os_random());

    SigningSession(SigningSession&&) noexcept = default;
    SigningSession& operator=(SigningSession&&) noexcept = default;
    SigningSession(const SigningSession&) = delete;
    SigningSession& operator=(const SigningSession&) = delete;
    ~SigningSession() = default;  // nonces, key package and contribution wipe themselves

    // Only in state Ready: the pending messages (then WaitingForMessages), or
    // nothing once the signature is held (then Complete).
    Result<std::vector<ProtocolMessage>> generate_messages();
    // Only in state WaitingForMessages: this round's messages of every other
    // signer, in one batch. A refusal of one message leaves the state (and
    // the duplicate guard) as it was; a later refusal leaves it Failed.
    Result<void> process_messages(std::span<const ProtocolMessage> messages);
    // Only in state Complete: the 64-byte BIP-340 signature. Ends the session
    // and wipes it whatever the outcome.
    Result<Signature64> finalize() &&;

    SigningState state() const noexcept { return state_; }
    std::uint8_t round() const noexcept { return round_; }
    // The id under which this round's messages are signed and checked.
    const Bytes32& session_id() const noexcept { return authenticator_.session_id(); }
    // The signers blamed by the latest refusal that named any.
    const std::vector<AuthKey>& blamed_signers() const noexcept { return blamed_signers_; }
    const std::vector<AuthKey>& signers() const noexcept { return signers_; }

  private:
    struct RoundOne {
        quorix_core::round1::SigningNonces nonces;
    };
    struct RoundTwo {
        quorix_core::SigningPackage signing_package;
        quorix_core::round2::SignatureShare own_share;
        quorix_core::keys::PublicKeyPackage public_key_package;
    };
    struct Done {};
    struct Taken {};
    using Phase = std::variant<RoundOne, RoundTwo, Done, Taken>;

    SigningSession(quorix_core::keys::KeyPackage key_package,
                   quorix_core::keys::PublicKeyPackage public_key_package,
                   sessions::auth::MessageAuthenticator authenticator)
        : key_package_(std::move(key_package)),
          public_key_package_(std::move(public_key_package)),
          authenticator_(std::move(authenticator)) {}

    // `earlier`: the messages of the same batch before m, all accepted.
    Result<void> check_message(const ProtocolMessage& m, std::span<const ProtocolMessage> earlier,
                               dedup::DedupTracker& tracker);
    Result<void> process_round_one(RoundOne phase, std::span<const ProtocolMessage> messages);
    Result<void> process_round_two(RoundTwo phase, std::span<const ProtocolMessage> messages);
    std::unexpected<CryptoError> blame(std::vector<AuthKey> signers, CryptoError error);
    void wipe() noexcept;

    std::optional<quorix_secp256k1_tr::TweakSigners> tweak_signers_;
    Phase phase_ = Taken{};
    std::vector<AuthKey> signers_;
    std::vector<ProtocolMessage> pending_;
    std::vector<AuthKey> blamed_signers_;
    std::optional<quorix_core::keys::KeyPackage> key_package_;
    quorix_core::keys::PublicKeyPackage public_key_package_;
    dedup::DedupTracker dedup_{1};
    Bytes32 message_{};
    std::optional<Bytes32> merkle_root_;
    Bytes32 ceremony_id_{};
    sessions::auth::MessageAuthenticator authenticator_;
    Bytes32 group_public_key_{};
    crypto::SecretArray<32> own_nonce_contribution_;
    std::uint32_t group_epoch_ = 0;
    std::optional<Signature64> signature_;
    SigningState state_ = SigningState::Ready;
    AuthKey own_auth_key_{};
    std::uint8_t round_ = 1;
    quorix_core::CoefficientMap coefficients_;
};

}  // namespace pelu_sessions::sessions::signing
