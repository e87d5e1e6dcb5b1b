// What the key-generation and the refresh rounds share: the contents of the
// round states and the helpers both use (share pads, eq_input, the CertEq
// check of one message, the sender checks).
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "pelu_dkg/chilldkg.hpp"
#include "pelu_dkg/host_key.hpp"

namespace pelu_dkg::chilldkg::detail {

namespace dkg = quorix_core::keys::dkg;
using pelu_types::error::Operation;

struct Round1Data {
    std::optional<PartyRanks> party_ranks;
    std::vector<AuthKey> participants;
    dkg::round1::SecretPackage frost_secret;
    crypto::Bytes own_round1_package;
    crypto::Bytes own_host_pubkey;
    std::unique_ptr<host_key::HostKeyOps> host_key;
    crypto::ByteArray<32> own_nonce{};
    std::uint16_t threshold = 0;
    std::uint16_t count = 0;
    AuthKey own_auth_key{};
    std::uint8_t own_rank = 0;
};

struct Round2Data {
    // Present only when the run is ranked.
    std::optional<PartyRanks> rank_map;
    std::vector<AuthKey> participants;
    dkg::round2::SecretPackage frost_secret;
    std::unique_ptr<host_key::HostKeyOps> host_key;
    // Per member, own entries included.
    std::map<AuthKey, crypto::Bytes> host_pubkeys;
    std::map<AuthKey, crypto::Bytes> round1_packages;
    std::map<AuthKey, crypto::ByteArray<32>> nonces;
    // The others' FROST round-1 packages.
    dkg::Round1Packages frost_round1;
    std::uint16_t threshold = 0;
    std::uint16_t count = 0;
    AuthKey own_auth_key{};
};

struct Round3Data {
    std::optional<PartyRanks> rank_map;
    std::vector<AuthKey> participants;
    dkg::round2::SecretPackage frost_secret;
    crypto::Bytes eq_input;
    crypto::Bytes own_signature;
    RecoveryBlob blob;  // every field but certeq_certificates
    std::uint16_t threshold = 0;
    dkg::Round1Packages frost_round1;
    dkg::Round2Packages frost_round2;  // the decrypted shares, by sender
    host_key::CertEqSigningDigest digest;
    std::map<AuthKey, crypto::Bytes> host_pubkeys;
    std::uint16_t count = 0;
    AuthKey own_auth_key{};
};

struct StateAccess {
    static ChillDkgRound1State make(std::unique_ptr<Round1Data> d) {
        return ChillDkgRound1State(std::move(d));
    }
    static ChillDkgRound2State make(std::unique_ptr<Round2Data> d) {
        return ChillDkgRound2State(std::move(d));
    }
    static ChillDkgRound3State make(std::unique_ptr<Round3Data> d) {
        return ChillDkgRound3State(std::move(d));
    }
    static std::unique_ptr<Round1Data> take(ChillDkgRound1State& s) { return std::move(s.d_); }
    static std::unique_ptr<Round2Data> take(ChillDkgRound2State& s) { return std::move(s.d_); }
    static std::unique_ptr<Round3Data> take(ChillDkgRound3State& s) { return std::move(s.d_); }
};

// The short tag of an auth key used in every error that names a member.
std::string prefix(const AuthKey& key);

// SHA-256(SHA-256(tag) ‖ SHA-256(tag) ‖ message).
crypto::ByteArray<32> tagged_hash(std::string_view tag, crypto::ByteView message);

// The host keys sorted and concatenated, then the nonce contributions sorted
// and concatenated (the two lists sorted independently).
crypto::Bytes compute_encryption_context(const std::map<AuthKey, crypto::Bytes>& host_pubkeys,
                                         const std::map<AuthKey, crypto::ByteArray<32>>& nonces);

// tagged_hash("encpedpop ecdh", ecdh ‖ sender host key ‖ recipient host key ‖
// context); the same pad on both sides.
crypto::SecretArray<32> derive_encryption_pad(const crypto::SecretArray<32>& ecdh,
                                              crypto::ByteView sender_host_pubkey,
                                              crypto::ByteView recipient_host_pubkey,
                                              crypto::ByteView context);

Result<crypto::Bytes> compute_eq_input(std::uint16_t threshold,
                                       const std::vector<AuthKey>& participants,
                                       const std::map<AuthKey, crypto::Bytes>& host_pubkeys,
                                       const std::map<AuthKey, crypto::Bytes>& round1_packages,
                                       const std::optional<PartyRanks>& rank_map);

// Checks one round-3 message's CertEq signature against its sender's host key.
Result<std::pair<AuthKey, crypto::Bytes>> verify_certeq_certificate(
    const ProtocolMessage& message, const AuthKey& own_auth_key,
    const host_key::CertEqSigningDigest& digest,
    const std::map<AuthKey, crypto::Bytes>& host_pubkeys, Operation operation);

// The sender checks every round runs on each message before reading it: not
// itself, one of the participants, and not seen before in this batch.
class SenderCheck {
public:
    SenderCheck(const AuthKey& own, const std::vector<AuthKey>& participants, std::uint8_t round)
        : own_(own), participants_(participants.begin(), participants.end()), round_(round) {}
    Result<void> check(const AuthKey& sender);

private:
    AuthKey own_;
    std::set<AuthKey> participants_;
    std::set<AuthKey> seen_;
    std::uint8_t round_;
};

// The count check that opens rounds 2 and 3 and the last step ("round1_messages", ...).
Result<void> check_message_count(std::size_t got, std::uint16_t participant_count,
                                 int message_round, const AuthKey& own);

// The first two rounds, for key generation and for refresh.
RoundResult<ChillDkgRound1State> run_round1(
    const AuthKey& own_auth_key, const std::vector<AuthKey>& participants, std::uint16_t threshold,
    std::unique_ptr<host_key::HostKeyOps> host_key, std::uint8_t own_rank,
    const std::optional<PartyRanks>& party_ranks, Operation operation, crypto::RandomSource& rng);
RoundResult<ChillDkgRound2State> run_round2(ChillDkgRound1State state,
                                            const std::vector<ProtocolMessage>& messages,
                                            Operation operation);

std::unexpected<CryptoError> operation_failed(Operation operation, std::string message,
                                              std::optional<std::uint8_t> round,
                                              std::optional<std::string> party);

}  // namespace pelu_dkg::chilldkg::detail
