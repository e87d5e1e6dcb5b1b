// The group's distributed key generation as three message rounds and a final
// step, in the manner of ChillDKG: FROST key generation carried over an
// untrusted relay, every secret share encrypted to its recipient's
// per-ceremony host key, and a CertEq round in which each member signs a
// digest of the whole round-1 transcript, so that a member accepts the result
// only when every other member saw the same transcript.
//
//   chilldkg_round1 → broadcast → chilldkg_round2 (the n − 1 round-1
//   messages) → one directed message per other member → chilldkg_round3 (the
//   n − 1 round-2 messages addressed to this member) → broadcast →
//   chilldkg_finalize (the n − 1 round-3 messages) → ChillDkgOutput.
//
// The share refresh runs the same rounds with zero-constant polynomials:
// chilldkg_refresh_round1 → chilldkg_refresh_round2 → chilldkg_round3 →
// chilldkg_refresh_finalize; the group key stays bit for bit the same.
//
// The functions never send, store or read a clock: they take the previous
// state and the messages received and return the next state and the messages
// to send (sender set to the own auth key, authentication tag left empty for
// the session to add). Each consumes its input state; on any error that state
// is dropped, wiping the FROST secrets and the host key, and the ceremony
// cannot continue.
//
// Every round refuses a message from itself, from a key that is not among the
// participants, or a second message from one sender, so a share is never
// encrypted to a stranger's host key and no sender counts twice.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "pelu_dkg/host_key.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/message.hpp"
#include "pelu_types/types/founding.hpp"
#include "quorix_core/keys.hpp"
#include "quorix_core/keys/dkg/round1.hpp"
#include "quorix_core/keys/dkg/round2.hpp"
#include "quorix_secp256k1_tr/keys/dkg.hpp"

namespace pelu_dkg::chilldkg {

using AuthKey = crypto::ByteArray<33>;
// Rank of each member by auth key: 0 signing share, 1 recovery share.
using PartyRanks = std::map<AuthKey, std::uint8_t>;
using pelu_types::error::CryptoError;
using pelu_types::error::Result;
using pelu_types::message::ProtocolMessage;

// Readers of the payloads: at most this many bytes of message data.
inline constexpr std::size_t kMaxPayloadSize = 0x40000;
// The payload name the readers report.
inline constexpr std::string_view kPayloadLabel = "cbor-chilldkg";

// ---- payloads ------------------------------------------------------------------
// CBOR maps keyed by field name, byte fields as arrays of integers; readers
// skip keys they do not know.

struct Round1Payload {
    crypto::Bytes dkg_package;  // the FROST round-1 package
    crypto::Bytes ecdh_pubkey;  // the host public key
    std::uint8_t rank = 0;
    crypto::ByteArray<32> nonce_contribution{};

    bool operator==(const Round1Payload&) const = default;

    static constexpr auto cbor_record() {
        using P = Round1Payload;
        using pelu_types::cbor::field;
        return pelu_types::cbor::record("Round1Payload", field("dkg_package", &P::dkg_package),
                                        field("ecdh_pubkey", &P::ecdh_pubkey),
                                        field("rank", &P::rank),
                                        field("nonce_contribution", &P::nonce_contribution,
                                              pelu_types::cbor::FixedByteListCodec<32>{}))
            .skip_unknown_keys();
    }
};

struct Round2Payload {
    crypto::Bytes encrypted_share;  // the recipient's 32-byte share XOR its pad

    bool operator==(const Round2Payload&) const = default;

    static constexpr auto cbor_record() {
        return pelu_types::cbor::record(
                   "Round2Payload",
                   pelu_types::cbor::field("encrypted_share", &Round2Payload::encrypted_share))
            .skip_unknown_keys();
    }
};

// The record of one run that the last step hands to its caller.
struct RecoveryBlob {
    std::uint16_t threshold = 0;
    std::uint16_t total_parties = 0;
    AuthKey own_auth_key{};
    std::vector<crypto::Bytes> auth_keys;        // the participants, in order
    std::vector<crypto::Bytes> host_pubkeys;     // in participant order
    std::vector<crypto::Bytes> round1_packages;  // in participant order, own included
    // (sender auth key, encrypted share), in the order received.
    std::vector<std::tuple<crypto::Bytes, crypto::Bytes>> encrypted_shares;
    crypto::Bytes eq_input;
    // (auth key, CertEq signature): own first, then the senders in the order
    // received; empty after a refresh.
    std::vector<std::tuple<crypto::Bytes, crypto::Bytes>> certeq_certificates;
    // Absent (null) for a flat run; else (auth key, rank) in ascending key order.
    std::optional<std::vector<std::tuple<crypto::Bytes, std::uint8_t>>> party_ranks;

    bool operator==(const RecoveryBlob&) const = default;

    static constexpr auto cbor_record() {
        using B = RecoveryBlob;
        using pelu_types::cbor::field;
        return pelu_types::cbor::record(
            "RecoveryBlob", field("threshold", &B::threshold),
            field("total_parties", &B::total_parties),
            field("own_auth_key", &B::own_auth_key, pelu_types::cbor::FixedByteListCodec<33>{}),
            field("auth_keys", &B::auth_keys), field("host_pubkeys", &B::host_pubkeys),
            field("round1_packages", &B::round1_packages),
            field("encrypted_shares", &B::encrypted_shares), field("eq_input", &B::eq_input),
            field("certeq_certificates", &B::certeq_certificates),
            field("party_ranks", &B::party_ranks).null_when_absent());
    }
};

// What a founding keeps of its key generation: the transcript (threshold and,
// per participant, auth key, host key, round-1 package and rank) and every
// participant's CertEq certificate, own first.
struct FoundingDkgEvidence {
    pelu_types::types::certified_state::FoundingDkgTranscriptV1 transcript;
    std::vector<pelu_types::types::certified_state::FoundingCerteqCertificateV1>
        certeq_certificates;
};

struct ChillDkgOutput {
    // Present when the run was ranked (some rank non-zero).
    std::optional<PartyRanks> rank_map;
    quorix_core::keys::KeyPackage key_package;
    quorix_core::keys::PublicKeyPackage public_key_package;
    // Tagged hash "BIP DKG/chain_code" of eq_input.
    crypto::ByteArray<32> chain_code{};
    // The CBOR of the RecoveryBlob; wiped when dropped.
    crypto::SecretBytes recovery_blob;
    // Present after a key generation, absent after a refresh.
    std::optional<FoundingDkgEvidence> founding_evidence;
};

// ---- round states ----------------------------------------------------------------
// Opaque between rounds; each holds secrets (the FROST secret package, the
// host key, decrypted shares) that are wiped when it is dropped.

namespace detail {
struct StateAccess;
struct Round1Data;
struct Round2Data;
struct Round3Data;
}  // namespace detail

class ChillDkgRound1State {
public:
    ChillDkgRound1State(ChillDkgRound1State&&) noexcept;
    ChillDkgRound1State& operator=(ChillDkgRound1State&&) noexcept;
    ~ChillDkgRound1State();

private:
    friend struct detail::StateAccess;
    explicit ChillDkgRound1State(std::unique_ptr<detail::Round1Data> d);
    std::unique_ptr<detail::Round1Data> d_;
};

class ChillDkgRound2State {
public:
    ChillDkgRound2State(ChillDkgRound2State&&) noexcept;
    ChillDkgRound2State& operator=(ChillDkgRound2State&&) noexcept;
    ~ChillDkgRound2State();

    // Every participant's 32-byte nonce contribution (own included), by auth
    // key: the session derives its nonce for the later rounds from them.
    const std::map<AuthKey, crypto::ByteArray<32>>& nonce_contributions() const noexcept;

private:
    friend struct detail::StateAccess;
    explicit ChillDkgRound2State(std::unique_ptr<detail::Round2Data> d);
    std::unique_ptr<detail::Round2Data> d_;
};

class ChillDkgRound3State {
public:
    ChillDkgRound3State(ChillDkgRound3State&&) noexcept;
    ChillDkgRound3State& operator=(ChillDkgRound3State&&) noexcept;
    ~ChillDkgRound3State();

private:
    friend struct detail::StateAccess;
    explicit ChillDkgRound3State(std::unique_ptr<detail::Round3Data> d);
    std::unique_ptr<detail::Round3Data> d_;
};

template <class State>
using RoundResult = Result<std::pair<State, std::vector<ProtocolMessage>>>;

// ---- key generation --------------------------------------------------------------

// participants: every member's auth key, own included, in one order shared by
// all members (finalize succeeds only for ascending order). party_ranks, when
// given, is the rank each other member must declare (0 when absent from it).
// rng gives the polynomial, the proof's nonce and then the nonce
// contribution, in that order; a run is replayable under a fixed source.
RoundResult<ChillDkgRound1State> chilldkg_round1(
    const AuthKey& own_auth_key, const std::vector<AuthKey>& participants, std::uint16_t threshold,
    std::unique_ptr<host_key::HostKeyOps> host_key, std::uint8_t own_rank,
    const std::optional<PartyRanks>& party_ranks, crypto::RandomSource& rng = crypto::os_random());

// The n − 1 round-1 messages of the others → one round-2 message per other member.
RoundResult<ChillDkgRound2State> chilldkg_round2(ChillDkgRound1State state,
                                                 const std::vector<ProtocolMessage>& messages);

// The n − 1 round-2 messages addressed to this member → the CertEq broadcast.
// Shared by key generation and refresh.
RoundResult<ChillDkgRound3State> chilldkg_round3(ChillDkgRound2State state,
                                                 const std::vector<ProtocolMessage>& messages);

// The n − 1 round-3 messages → the key, with the founding evidence.
Result<ChillDkgOutput> chilldkg_finalize(ChillDkgRound3State state,
                                         const std::vector<ProtocolMessage>& messages);

// ---- share refresh ---------------------------------------------------------------

// As chilldkg_round1 and chilldkg_round2, with the refresh polynomials.
RoundResult<ChillDkgRound1State> chilldkg_refresh_round1(
    const AuthKey& own_auth_key, const std::vector<AuthKey>& participants, std::uint16_t threshold,
    std::unique_ptr<host_key::HostKeyOps> host_key, std::uint8_t own_rank,
    const std::optional<PartyRanks>& party_ranks, crypto::RandomSource& rng = crypto::os_random());
RoundResult<ChillDkgRound2State> chilldkg_refresh_round2(
    ChillDkgRound1State state, const std::vector<ProtocolMessage>& messages);

// The n − 1 round-3 messages, the member's old key package (consumed and
// wiped) and the group's old public key package → the refreshed packages with
// the same verifying key; no founding evidence, no certificates in the blob.
Result<ChillDkgOutput> chilldkg_refresh_finalize(
    ChillDkgRound3State state, const std::vector<ProtocolMessage>& messages,
    quorix_core::keys::KeyPackage old_key_package,
    quorix_core::keys::PublicKeyPackage old_public_key_package);

}  // namespace pelu_dkg::chilldkg
