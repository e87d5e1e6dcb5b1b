/*
 * Carries one member through key generation: each step checks the peers' messages, advances the
 * FROST state and produces the next messages. Data moves by ownership from the round-1 state to
 * the round-2 and round-3 states, each step taking over what the next one still needs. Host keys
 * and nonces gathered in round 2 feed the share encryption there and the decryption in round 3, so
 * both sides must derive identical pads. Round 3 signs a digest of the transcript, and finalize
 * releases keys only after every peer's signature over that same digest verifies.
 */
#include "pelu_dkg/chilldkg.hpp"

#include <algorithm>
#include <string>

#include "chilldkg_internal.hpp"
#include "crypto/declassify.hpp"
#include "crypto/random.hpp"
#include "crypto/secp256k1/schnorr.hpp"
#include "pelu_dkg/identifier.hpp"
#include "pelu_types/session.hpp"
#include "quorix_core/serialization.hpp"
#include "quorix_secp256k1_tr/keys/refresh.hpp"

namespace pelu_dkg::chilldkg {

namespace certified = pelu_types::types::certified_state;
using crypto::Bytes;
using crypto::ByteView;
using pelu_types::error::SecurityViolation;
using pelu_types::error::SerializationDirection;
using quorix_core::identifier::Identifier;
namespace dkg = quorix_core::keys::dkg;

// ---- state plumbing ------------------------------------------------------------

ChillDkgRound1State::ChillDkgRound1State(std::unique_ptr<detail::Round1Data> d)
    : d_(std::move(d)) {}
// Moves and the destructor are defaulted here, not in the header, because unique_ptr needs the
// complete Round1Data to delete it and the header only forward-declares that type. The other two
// states follow the same pattern.
ChillDkgRound1State::ChillDkgRound1State(ChillDkgRound1State&&) noexcept = default;
ChillDkgRound1State& ChillDkgRound1State::operator=(ChillDkgRound1State&&) noexcept = default;
ChillDkgRound1State::~ChillDkgRound1State() = default;

ChillDkgRound2State::ChillDkgRound2State(std::unique_ptr<detail::Round2Data> d)
    : d_(std::move(d)) {}
ChillDkgRound2State::ChillDkgRound2State(ChillDkgRound2State&&) noexcept = default;
ChillDkgRound2State& ChillDkgRound2State::operator=(ChillDkgRound2State&&) noexcept = default;
ChillDkgRound2State::~ChillDkgRound2State() = default;

// Returns a reference into the state's own data. Read or copy it before the state is moved into
// chilldkg_round3: a moved-from state holds a null pointer, and the map is gone once that round
// has consumed it.
const std::map<AuthKey, crypto::ByteArray<32>>& ChillDkgRound2State::nonce_contributions()
    const noexcept {
    return d_->nonces;
}

ChillDkgRound3State::ChillDkgRound3State(std::unique_ptr<detail::Round3Data> d)
    : d_(std::move(d)) {}
ChillDkgRound3State::ChillDkgRound3State(ChillDkgRound3State&&) noexcept = default;
ChillDkgRound3State& ChillDkgRound3State::operator=(ChillDkgRound3State&&) noexcept = default;
ChillDkgRound3State::~ChillDkgRound3State() = default;

namespace {

// The wire form of the CertEq broadcast: chilldkg_round3 writes it and verify_certeq_certificate
// reads it back.
struct Round3Payload {
    crypto::Bytes certeq_signature;  // DER P-256 ECDSA by the host key

    bool operator==(const Round3Payload&) const = default;

    // The field string is the map key on the wire, so renaming it would make this member unable to
    // read its peers' signatures, and they its own.
    static constexpr auto cbor_record() {
        return pelu_types::cbor::record(
                   "Round3Payload",
                   pelu_types::cbor::field("certeq_signature", &Round3Payload::certeq_signature))
            .skip_unknown_keys();
    }
};

}  // namespace

namespace detail {

namespace {

// Wraps an error so that it converts to any Result type, which lets functions with different
// success types share the same return statement.
std::unexpected<CryptoError> fail(CryptoError e) {
    return std::unexpected(std::move(e));
}

// Blames one peer. The round passed in is the step to report, not always the round number the
// message carries. The kind stays MaliciousParty except for the repeated message in
// SenderCheck::check.
std::unexpected<CryptoError> security(std::string message, const AuthKey& sender,
                                      std::uint8_t round,
                                      SecurityViolation kind = SecurityViolation::MaliciousParty) {
    return fail(CryptoError::Security{kind, std::move(message), prefix(sender), round});
}

// Puts both round numbers in the text and again as separate fields, so a caller can compare them
// without parsing the message.
std::unexpected<CryptoError> wrong_round(int expected, const ProtocolMessage& message) {
    const std::string got = std::to_string(message.round);
    return fail(CryptoError::validation(
        "round", "expected round " + std::to_string(expected) + " message, got round " + got,
        prefix(message.sender), std::to_string(expected), got));
}

// Every payload from a peer is decoded through here, so the size limit of 0x40000, that is 262144
// bytes, applies to all three rounds alike.
template <class Payload>
Result<Payload> read_payload(const ProtocolMessage& message) {
    return pelu_types::cbor::cbor_from_slice_with_max<Payload>(message.data, kPayloadLabel,
                                                               kMaxPayloadSize);
}

// The recovery blob stores auth keys as variable-length byte strings, hence the conversion from
// the fixed 33-byte array.
Bytes bytes_of(const AuthKey& key) {
    return Bytes(key.begin(), key.end());
}

}  // namespace

std::string prefix(const AuthKey& key) {
    return pelu_types::session::auth_key_hex_prefix(key);
}

crypto::ByteArray<32> tagged_hash(std::string_view tag, ByteView message) {
    return crypto::secp256k1::tagged_hash(tag, message);
}

// Reports a failed step without accusing a peer of misconduct. Round and party are optional
// because some failures, such as those of the last step, belong to no single round or member.
std::unexpected<CryptoError> operation_failed(Operation operation, std::string message,
                                              std::optional<std::uint8_t> round,
                                              std::optional<std::string> party) {
    return fail(
        CryptoError::OperationFailed{operation, std::move(message), round, std::move(party)});
}

// Builds the shared context that goes into every pad: all host keys, then all nonce contributions,
// with no separators. Three members with 33-byte keys give 3 × 33 + 3 × 32 = 195 bytes. Both maps
// must already hold every member, the own entry included, or the pads of two members will not
// match.
Bytes compute_encryption_context(const std::map<AuthKey, Bytes>& host_pubkeys,
                                 const std::map<AuthKey, crypto::ByteArray<32>>& nonces) {
    // Sorted, not in member order: every member builds the same context
    // whatever order the messages arrived in or the roster was given.
    std::vector<Bytes> keys;
    for (const auto& [member, pk] : host_pubkeys) keys.push_back(pk);
    std::sort(keys.begin(), keys.end());
    std::vector<crypto::ByteArray<32>> contributions;
    for (const auto& [member, nonce] : nonces) contributions.push_back(nonce);
    std::sort(contributions.begin(), contributions.end());
    Bytes context;
    for (const auto& k : keys) crypto::append(context, k);
    for (const auto& c : contributions) crypto::append(context, c);
    return context;
}

// Hashes ECDH secret, sender key, recipient key and context into a 32-byte pad. ECDH gives both
// ends the same secret, so the order of the two keys is what separates the directions: the pad
// from A to B differs from the one from B to A. The caller must therefore pass the sender's key
// first on both the encrypting and the decrypting side.
crypto::SecretArray<32> derive_encryption_pad(const crypto::SecretArray<32>& ecdh,
                                              ByteView sender_host_pubkey,
                                              ByteView recipient_host_pubkey, ByteView context) {
    crypto::SecretBytes input;  // holds the ECDH secret; wiped when dropped
    // Reserving the full length up front keeps the buffer from growing while it holds the secret.
    // With three members and 33-byte keys that is 32 + 33 + 33 + 195 = 293 bytes.
    input.reserve(32 + sender_host_pubkey.size() + recipient_host_pubkey.size() + context.size());
    input.append(ecdh.view());
    input.append(sender_host_pubkey);
    input.append(recipient_host_pubkey);
    input.append(context);
    // The digest is the pad itself: copy it into wiping storage and clear
    // the plain array it came back in.
    auto digest = tagged_hash("encpedpop ecdh", input.view());
    crypto::SecretArray<32> pad(digest);
    crypto::wipe(digest);
    return pad;
}

// Serializes the round-1 transcript that all members sign: threshold, member count, then per
// member the auth key, host key, package length and package, and last the ranks if there are any.
// Members are written in roster order and not sorted, so two members given different orders get
// different bytes and reject each other's signatures. A member missing from either map is an
// error, never skipped.
Result<Bytes> compute_eq_input(std::uint16_t threshold, const std::vector<AuthKey>& participants,
                               const std::map<AuthKey, Bytes>& host_pubkeys,
                               const std::map<AuthKey, Bytes>& round1_packages,
                               const std::optional<PartyRanks>& rank_map) {
    Bytes out;
    // Both header numbers are two bytes, high byte first: threshold 2 among 3 members starts the
    // output with 00 02 00 03.
    crypto::append_u16_be(out, threshold);
    crypto::append_u16_be(out, static_cast<std::uint16_t>(participants.size()));
    for (const auto& p : participants) {
        auto pk = host_pubkeys.find(p);
        if (pk == host_pubkeys.end())
            return operation_failed(
                Operation::Keygen,
                "missing host public key for party " + prefix(p) + " in eq_input computation",
                std::nullopt, prefix(p));
        auto package = round1_packages.find(p);
        if (package == round1_packages.end())
            return operation_failed(
                Operation::Keygen,
                "missing round1 package for party " + prefix(p) + " in eq_input computation",
                std::nullopt, prefix(p));
        crypto::append(out, p);
        crypto::append(out, pk->second);
        // The package has no fixed size, so its length goes before it to mark where the next
        // member begins. A 300-byte package is preceded by 00 00 01 2c.
        crypto::append_u32_be(out, static_cast<std::uint32_t>(package->second.size()));
        crypto::append(out, package->second);
    }
    // A map holding only zeros counts as flat, so it yields the same bytes as no map at all.
    const bool ranked =
        rank_map && std::any_of(rank_map->begin(), rank_map->end(),
                                [](const auto& entry) { return entry.second != 0; });
    if (ranked) {
        // The suffix is the five letters followed by one byte per member in roster order. Ranks 0,
        // 0 and 1 append the bytes 00 00 01, and a member absent from the map counts as rank 0.
        crypto::append(out, crypto::view("ranks"));
        for (const auto& p : participants) {
            auto r = rank_map->find(p);
            out.push_back(r == rank_map->end() ? 0 : r->second);
        }
    }
    return out;
}

// Checks one round-3 message against this member's own digest and returns the sender with its
// signature. The digest is computed locally and never taken from the message, so a peer that
// signed another transcript fails here even if its signature is well formed. The operation only
// labels the missing-key error.
Result<std::pair<AuthKey, Bytes>> verify_certeq_certificate(
    const ProtocolMessage& message, const AuthKey& own_auth_key,
    const host_key::CertEqSigningDigest& digest, const std::map<AuthKey, Bytes>& host_pubkeys,
    Operation operation) {
    const AuthKey& sender = message.sender;
    if (sender == own_auth_key)
        return security("self-message rejected: party sent message to itself", sender, 3);
    if (message.round != 3) return wrong_round(3, message);
    auto payload = read_payload<Round3Payload>(message);
    if (!payload) return fail(std::move(payload.error()));
    // The verifying key is the one the sender announced in round 1, which is itself part of the
    // signed transcript. The round-3 message carries no key of its own.
    auto pk = host_pubkeys.find(sender);
    if (pk == host_pubkeys.end())
        return operation_failed(
            operation,
            "missing host public key for party " + prefix(sender) + " in CertEq verification", 3,
            prefix(sender));
    // Why the signature failed (a bad key, a malformed signature or another
    // transcript) matters less than who: the member is named, the cause dropped.
    if (!host_key::verify_host_key_signature(pk->second, digest.view(), payload->certeq_signature))
        return security("CertEq: invalid signature from party " + prefix(sender) +
                            " (transcript mismatch or forgery)",
                        sender, 3);
    return std::pair{sender, std::move(payload->certeq_signature)};
}

// Admits a sender once per step. The call records the sender, so it must be made exactly once for
// each message, before anything from that message is stored. Together with check_message_count it
// shows that all other members have spoken: n − 1 distinct senders, all participants and none of
// them this member, can only be everyone else.
Result<void> SenderCheck::check(const AuthKey& sender) {
    if (sender == own_)
        return security("self-message rejected: party sent message to itself", sender, round_);
    if (!participants_.contains(sender))
        return security(
            "non-participant message rejected: party " + prefix(sender) + " is not a participant",
            sender, round_);
    // insert reports false when the key was already there, so testing for a duplicate and
    // recording the sender are one step.
    if (!seen_.insert(sender).second)
        return security(
            "duplicate message rejected: party " + prefix(sender) + " sent more than one message",
            sender, round_, SecurityViolation::DuplicateMessage);
    return {};
}

// Requires one message from each other member: 3 participants expect 2 messages, and a single
// participant expects none. The zero case is handled apart so that the subtraction cannot wrap
// around to a huge number.
Result<void> check_message_count(std::size_t got, std::uint16_t participant_count,
                                 int message_round, const AuthKey& own) {
    const std::size_t expected = participant_count == 0 ? 0 : participant_count - 1u;
    if (got == expected) return {};
    const std::string r = std::to_string(message_round);
    return fail(CryptoError::validation("round" + r + "_messages",
                                        "expected " + std::to_string(expected) + " round " + r +
                                            " messages, got " + std::to_string(got),
                                        prefix(own), std::to_string(expected),
                                        std::to_string(got)));
}

// Shared first step of key generation and refresh. It checks the roster, runs FROST part 1,
// broadcasts the package with the host key, rank and nonce contribution, and keeps the secret part
// in the state. The own rank is sent as given here; the peers compare it with what they expect in
// run_round2.
RoundResult<ChillDkgRound1State> run_round1(
    const AuthKey& own_auth_key, const std::vector<AuthKey>& participants, std::uint16_t threshold,
    std::unique_ptr<host_key::HostKeyOps> host_key, std::uint8_t own_rank,
    const std::optional<PartyRanks>& party_ranks, Operation operation, crypto::RandomSource& rng) {
    // The roster is the set every later sender check relies on: it must name
    // this member and each member once.
    std::set<AuthKey> roster;
    // A key listed twice would raise the member count above the number of possible senders, and
    // round 2 would wait for a message that SenderCheck could never admit.
    for (const auto& p : participants)
        if (!roster.insert(p).second)
            return fail(
                CryptoError::validation("participants", "participant listed twice", prefix(p)));
    if (!roster.contains(own_auth_key))
        return fail(CryptoError::validation(
            "participants", "own auth key is not among the participants", prefix(own_auth_key)));

    auto identifier = auth_key_to_identifier(own_auth_key);
    if (!identifier) return fail(std::move(identifier.error()));
    const auto count = static_cast<std::uint16_t>(participants.size());
    // Only the polynomials differ between the two operations here. This call must stay ahead of
    // the nonce draw below, since both read the same random source and a replay depends on the
    // order.
    auto part1 = operation == Operation::Refresh ? quorix_core::keys::refresh::refresh_dkg_part1(
                                                       *identifier, count, threshold, rng)
                                                 : dkg::part1(*identifier, count, threshold, rng);
    if (!part1)
        return operation_failed(operation, "frost DKG part1 failed: " + part1.error().to_string(),
                                1, prefix(own_auth_key));
    Bytes host_pubkey = host_key->public_key();
    auto package = part1->second.serialize();
    if (!package)
        return fail(CryptoError::serialization(
            SerializationDirection::Serialize, "frost-dkg-round1",
            "failed to serialize DKG round1 package: " + package.error().to_string()));
    // The nonce contribution is public: it is broadcast in round one.
    const auto nonce = crypto::declassified(rng.array<32>());

    // The package and the host key are copied into the payload because the originals are moved
    // into the state a few lines down.
    auto data = Round1Payload{*package, host_pubkey, own_rank, nonce};
    auto payload = pelu_types::cbor::cbor_to_vec(data);
    if (!payload) return fail(std::move(payload.error()));

    // The fields are set by position, so this list must follow the declaration order of
    // Round1Data.
    auto state = std::make_unique<Round1Data>(
        Round1Data{party_ranks, participants, std::move(part1->first), std::move(*package),
                   std::move(host_pubkey), std::move(host_key), nonce, threshold, count,
                   own_auth_key, own_rank});
    std::vector<ProtocolMessage> out;
    // No recipient marks the message as a broadcast; round-2 messages name one instead.
    out.push_back(
        ProtocolMessage{1, own_auth_key, std::nullopt, std::move(*payload), std::nullopt});
    return std::pair{StateAccess::make(std::move(state)), std::move(out)};
}

// Shared second step of both operations. It reads all round-1 messages, settles the ranks, runs
// FROST part 2 and encrypts each resulting share to its recipient. The messages are read
// completely before any share is encrypted, because every pad depends on the host keys and nonces
// of all members.
RoundResult<ChillDkgRound2State> run_round2(ChillDkgRound1State state,
                                            const std::vector<ProtocolMessage>& messages,
                                            Operation operation) {
    // From here on the data belongs to this function, so each early return below destroys the
    // FROST secret and the host key.
    auto d = StateAccess::take(state);
    const AuthKey own = d->own_auth_key;
    if (auto ok = check_message_count(messages.size(), d->count, 1, own); !ok)
        return fail(std::move(ok.error()));

    // These maps start with the own entry because the own message is not among the received ones.
    // The FROST packages and the identifier lookup hold only the other members.
    std::map<AuthKey, Bytes> host_pubkeys = {{own, d->own_host_pubkey}};
    std::map<AuthKey, Bytes> round1_packages = {{own, d->own_round1_package}};
    std::map<AuthKey, crypto::ByteArray<32>> nonces = {{own, d->own_nonce}};
    dkg::Round1Packages frost_round1;
    PartyRanks declared = {{own, d->own_rank}};
    std::map<Identifier, AuthKey> key_of;

    // The 2 is the step named in errors; the messages being read must carry round 1.
    SenderCheck senders(own, d->participants, 2);
    for (const auto& message : messages) {
        const AuthKey& sender = message.sender;
        // This runs before anything is stored, so the assignments below can neither replace the
        // own entry nor overwrite an earlier sender's data.
        if (auto ok = senders.check(sender); !ok) return fail(std::move(ok.error()));
        if (message.round != 1) return wrong_round(1, message);
        auto payload = read_payload<Round1Payload>(message);
        if (!payload) return fail(std::move(payload.error()));
        host_pubkeys.insert_or_assign(sender, payload->ecdh_pubkey);
        declared.insert_or_assign(sender, payload->rank);
        round1_packages.insert_or_assign(sender, payload->dkg_package);
        nonces.insert_or_assign(sender, payload->nonce_contribution);
        auto package = dkg::round1::Package::deserialize(payload->dkg_package);
        if (!package)
            return fail(CryptoError::serialization(
                SerializationDirection::Deserialize, "frost-dkg-round1",
                "failed to deserialize DKG round1 package from party " + prefix(sender) + ": " +
                    package.error().to_string()));
        auto identifier = auth_key_to_identifier(sender);
        if (!identifier) return fail(std::move(identifier.error()));
        frost_round1.insert_or_assign(*identifier, std::move(*package));
        // FROST names members by identifier while messages use auth keys. This map is the way back
        // when the round-2 packages are addressed.
        key_of.insert_or_assign(*identifier, sender);
    }

    // Declared ranks, in ascending auth-key order; the own entry is not checked.
    for (const auto& [member, rank] : declared) {
        if (member == own) continue;
        // With ranks given, each peer must declare exactly its entry: for a map of A at 0 and B at
        // 1, B must declare 1 and an unlisted C must declare 0. With none given, every peer must
        // declare 0.
        if (d->party_ranks) {
            auto entry = d->party_ranks->find(member);
            const std::uint8_t expected = entry == d->party_ranks->end() ? 0 : entry->second;
            if (rank != expected)
                return security("party " + prefix(member) + " declared rank " +
                                    std::to_string(rank) + " but expected rank " +
                                    std::to_string(expected),
                                member, 2);
        } else if (rank != 0) {
            return security("party " + prefix(member) + " declared nonzero rank " +
                                std::to_string(rank) + " in a flat keygen",
                            member, 2);
        }
    }
    // The map decides between flat and hierarchical FROST. If all its ranks are zero it is dropped
    // after part 2, and its absence is what later tells compute_eq_input and finalize that the run
    // is flat.
    std::optional<PartyRanks> rank_map = d->party_ranks ? *d->party_ranks : declared;
    const bool ranked = std::any_of(rank_map->begin(), rank_map->end(),
                                    [](const auto& entry) { return entry.second != 0; });

    const bool refresh = operation == Operation::Refresh;
    const std::string own_tag = prefix(own);
    dkg::Ranks ranks;
    if (ranked) {
        for (const auto& [member, rank] : *rank_map) {
            auto identifier = auth_key_to_identifier(member);
            if (!identifier) return fail(std::move(identifier.error()));
            ranks.insert_or_assign(*identifier, rank);
        }
    }
    namespace tr_dkg = quorix_secp256k1_tr::keys::dkg;
    namespace tr_refresh = quorix_secp256k1_tr::keys::refresh;
    // Part 2 consumes the round-1 secret, so it is moved out of the state and cannot be used for a
    // second run.
    auto secret = std::move(d->frost_secret);
    // Two independent choices give four calls: ranked or flat, and refresh or key generation. Part
    // 2 receives only the packages of the other members.
    auto part2 =
        !ranked ? (refresh ? tr_refresh::refresh_dkg_part2(std::move(secret), frost_round1)
                           : tr_dkg::part2(std::move(secret), frost_round1))
                : (refresh ? tr_refresh::refresh_dkg_part2_hierarchical(std::move(secret),
                                                                        frost_round1, ranks)
                           : tr_dkg::part2_hierarchical(std::move(secret), frost_round1, ranks));
    if (!part2)
        return operation_failed(operation,
                                std::string(ranked ? "frost DKG part2_hierarchical failed: "
                                                   : "frost DKG part2 failed: ") +
                                    part2.error().to_string(),
                                2, own_tag);
    // A flat run keeps no rank map from here on.
    if (!ranked) rank_map.reset();

    // This must follow the message loop: a context missing one member's key or nonce would give
    // pads that no recipient could reproduce.
    const Bytes context = compute_encryption_context(host_pubkeys, nonces);
    const Bytes& own_host_pubkey = d->own_host_pubkey;
    std::vector<ProtocolMessage> out;
    // Part 2 yields one package per other member, keyed by identifier, and each becomes one
    // directed message.
    for (const auto& [recipient_id, package] : part2->second) {
        auto recipient = key_of.find(recipient_id);
        if (recipient == key_of.end())
            return operation_failed(operation, "no participant for a round-2 recipient", 2,
                                    own_tag);
        // The lookup cannot miss, because the message loop stored the host key and the identifier
        // of each sender together.
        const Bytes& recipient_host_pubkey = host_pubkeys.at(recipient->second);
        auto ecdh = d->host_key->ecdh(recipient_host_pubkey);
        if (!ecdh) return fail(std::move(ecdh.error()));
        // This member is the sender, so its key goes first. The recipient makes the same call in
        // chilldkg_round3 with the sender's key first and its own second.
        const auto pad =
            derive_encryption_pad(*ecdh, own_host_pubkey, recipient_host_pubkey, context);
        auto share = quorix_core::serialization::serialize_scalar(package.signing_share());
        // Once XORed with the pad, this buffer holds ciphertext only. That is why it may be
        // declassified next, and not before this loop.
        for (std::size_t i = 0; i < 32; ++i) share[i] ^= pad.array()[i];
        // The encrypted share is public: it travels to its recipient
        // through the relay.
        crypto::declassify(share);
        auto payload =
            pelu_types::cbor::cbor_to_vec(Round2Payload{Bytes(share.begin(), share.end())});
        if (!payload) return fail(std::move(payload.error()));
        out.push_back(
            ProtocolMessage{2, own, recipient->second, std::move(*payload), std::nullopt});
    }
    // The host key moves on because the next round needs it twice, to decrypt the incoming shares
    // and to sign the transcript digest.
    auto next = std::make_unique<Round2Data>(
        Round2Data{std::move(rank_map), std::move(d->participants), std::move(part2->first),
                   std::move(d->host_key), std::move(host_pubkeys), std::move(round1_packages),
                   std::move(nonces), std::move(frost_round1), d->threshold, d->count, own});
    return std::pair{StateAccess::make(std::move(next)), std::move(out)};
}

}  // namespace detail

using detail::Operation;
using detail::StateAccess;

// The operation passed on selects ordinary polynomials in run_round1 and labels its errors.
RoundResult<ChillDkgRound1State> chilldkg_round1(
    const AuthKey& own_auth_key, const std::vector<AuthKey>& participants, std::uint16_t threshold,
    std::unique_ptr<host_key::HostKeyOps> host_key, std::uint8_t own_rank,
    const std::optional<PartyRanks>& party_ranks, crypto::RandomSource& rng) {
    return detail::run_round1(own_auth_key, participants, threshold, std::move(host_key), own_rank,
                              party_ranks, Operation::Keygen, rng);
}

RoundResult<ChillDkgRound2State> chilldkg_round2(ChillDkgRound1State state,
                                                 const std::vector<ProtocolMessage>& messages) {
    return detail::run_round2(std::move(state), messages, Operation::Keygen);
}

// Decrypts the share from each other member, then signs the digest of the transcript and
// broadcasts the signature. Shares are only unpacked here; they enter the key computation in the
// final step. Most of the recovery blob is also filled in here, while the host keys, packages and
// encrypted shares are all at hand.
RoundResult<ChillDkgRound3State> chilldkg_round3(ChillDkgRound2State state,
                                                 const std::vector<ProtocolMessage>& messages) {
    using detail::fail;
    using detail::prefix;
    auto d = StateAccess::take(state);
    const AuthKey own = d->own_auth_key;
    if (auto ok = detail::check_message_count(messages.size(), d->count, 2, own); !ok)
        return fail(std::move(ok.error()));
    // Rebuilt from the maps kept since round 2. It equals the sender's context only if both saw
    // the same host keys and nonces; otherwise the pad differs and the decrypted bytes are not the
    // share that was sent.
    const Bytes context = detail::compute_encryption_context(d->host_pubkeys, d->nonces);
    const Bytes& own_host_pubkey = d->host_pubkeys.at(own);

    std::vector<std::tuple<Bytes, Bytes>> encrypted_shares;
    dkg::Round2Packages received;
    detail::SenderCheck senders(own, d->participants, 3);
    for (const auto& message : messages) {
        const AuthKey& sender = message.sender;
        if (auto ok = senders.check(sender); !ok) return fail(std::move(ok.error()));
        if (message.round != 2) return detail::wrong_round(2, message);
        auto payload = detail::read_payload<Round2Payload>(message);
        if (!payload) return fail(std::move(payload.error()));
        // The XOR loop below reads exactly 32 bytes, so a shorter field would be read past its
        // end.
        if (payload->encrypted_share.size() != 32)
            return fail(CryptoError::serialization(
                SerializationDirection::Deserialize, "encrypted-share",
                "encrypted share from party " + prefix(sender) + " is not 32 bytes"));
        // The blob receives the share as it arrived, still encrypted, and in order of arrival.
        encrypted_shares.emplace_back(detail::bytes_of(sender), payload->encrypted_share);
        auto pk = d->host_pubkeys.find(sender);
        if (pk == d->host_pubkeys.end())
            return fail(CryptoError::validation(
                "host_pubkey", "missing host public key for sender " + prefix(sender),
                prefix(sender)));
        auto ecdh = d->host_key->ecdh(pk->second);
        if (!ecdh) return fail(std::move(ecdh.error()));
        // The roles are swapped compared with run_round2: the peer is the sender here, so its key
        // comes first and the own key second.
        const auto pad = detail::derive_encryption_pad(*ecdh, pk->second, own_host_pubkey, context);
        crypto::SecretArray<32> share;
        // XOR with the same pad undoes the encryption: a share byte 5a under pad byte 3c travels
        // as 66, and 66 XOR 3c gives 5a again.
        for (std::size_t i = 0; i < 32; ++i)
            share.data()[i] = payload->encrypted_share[i] ^ pad.array()[i];
        // This shows only that the bytes encode a scalar, not that it is the share the sender
        // meant to give.
        auto scalar = quorix_core::serialization::deserialize_scalar(share.view());
        if (!scalar)
            return fail(
                CryptoError::serialization(SerializationDirection::Deserialize, "signing-share",
                                           "failed to deserialize decrypted share from party " +
                                               prefix(sender) + ": " + scalar.error().to_string()));
        auto identifier = auth_key_to_identifier(sender);
        if (!identifier) return fail(std::move(identifier.error()));
        received.insert_or_assign(*identifier, dkg::round2::Package::create(*scalar));
    }

    // The input covers only round-1 data, the threshold and the ranks, so it is the same for all
    // members although each received different shares.
    auto eq_input = detail::compute_eq_input(d->threshold, d->participants, d->host_pubkeys,
                                             d->round1_packages, d->rank_map);
    if (!eq_input) return fail(std::move(eq_input.error()));
    const auto digest = host_key::CertEqSigningDigest::derive(*eq_input);
    auto signature = d->host_key->sign(digest.view());
    if (!signature) return fail(std::move(signature.error()));
    // The signature is copied into the payload because the original moves into the next state,
    // where finalize uses it as the own certificate.
    auto payload = pelu_types::cbor::cbor_to_vec(Round3Payload{*signature});
    if (!payload) return fail(std::move(payload.error()));

    RecoveryBlob blob;
    blob.threshold = d->threshold;
    blob.total_parties = d->count;
    blob.own_auth_key = own;
    // The three lists are filled in the same order, so index i means the same member in each;
    // finalize relies on this. The lookups cannot miss, since the sender checks of round 2
    // admitted every other participant.
    for (const auto& p : d->participants) {
        blob.auth_keys.push_back(detail::bytes_of(p));
        blob.host_pubkeys.push_back(d->host_pubkeys.at(p));
        blob.round1_packages.push_back(d->round1_packages.at(p));
    }
    blob.encrypted_shares = std::move(encrypted_shares);
    // Copied, not moved: the next state keeps its own eq_input for the chain code and for the
    // final transcript comparison.
    blob.eq_input = *eq_input;
    // Without ranks the field stays absent and is written as null, which keeps a flat run
    // distinguishable from a ranked one.
    if (d->rank_map) {
        blob.party_ranks.emplace();
        for (const auto& [member, rank] : *d->rank_map)
            blob.party_ranks->emplace_back(detail::bytes_of(member), rank);
    }

    // The host key is not needed after this round; it is wiped here with the
    // round-2 state rather than carried to the last step.
    auto next = std::make_unique<detail::Round3Data>(
        detail::Round3Data{std::move(d->rank_map), std::move(d->participants),
                           std::move(d->frost_secret), std::move(*eq_input), std::move(*signature),
                           std::move(blob), d->threshold, std::move(d->frost_round1),
                           std::move(received), digest, std::move(d->host_pubkeys), d->count, own});
    std::vector<ProtocolMessage> out;
    out.push_back(ProtocolMessage{3, own, std::nullopt, std::move(*payload), std::nullopt});
    return std::pair{StateAccess::make(std::move(next)), std::move(out)};
}

// Last step of a key generation: it verifies every peer's signature, computes the keys and
// assembles the founding evidence. One bad or absent certificate ends the ceremony before part 3
// runs, so no key is returned on a transcript that some member did not confirm.
Result<ChillDkgOutput> chilldkg_finalize(ChillDkgRound3State state,
                                         const std::vector<ProtocolMessage>& messages) {
    using detail::fail;
    using detail::operation_failed;
    using detail::prefix;
    auto d = StateAccess::take(state);
    const AuthKey own = d->own_auth_key;
    if (auto ok = detail::check_message_count(messages.size(), d->count, 3, own); !ok)
        return fail(std::move(ok.error()));

    // The own certificate comes first and the others follow in order of arrival. The blob and the
    // founding evidence both take over this order.
    std::vector<std::pair<AuthKey, Bytes>> certificates = {{own, d->own_signature}};
    detail::SenderCheck senders(own, d->participants, 3);
    for (const auto& message : messages) {
        if (auto ok = senders.check(message.sender); !ok) return fail(std::move(ok.error()));
        auto cert = detail::verify_certeq_certificate(message, own, d->digest, d->host_pubkeys,
                                                      Operation::Keygen);
        if (!cert) return fail(std::move(cert.error()));
        certificates.push_back(std::move(*cert));
    }

    // A lambda lets the flat and the ranked path return through one Result, so the error check
    // below serves both.
    auto keys = [&]()
        -> Result<std::pair<quorix_core::keys::KeyPackage, quorix_core::keys::PublicKeyPackage>> {
        // Round 2 dropped any map of zeros, so a map still present here means that some rank is
        // non-zero. Part 3 must take the same path as part 2 did.
        if (!d->rank_map) {
            auto r = quorix_secp256k1_tr::keys::dkg::part3(d->frost_secret, d->frost_round1,
                                                           d->frost_round2);
            if (!r)
                return operation_failed(Operation::Keygen,
                                        "frost DKG part3 failed: " + r.error().to_string(),
                                        std::nullopt, prefix(own));
            return std::move(*r);
        }
        dkg::Ranks ranks;
        for (const auto& [member, rank] : *d->rank_map) {
            auto identifier = auth_key_to_identifier(member);
            if (!identifier) return fail(std::move(identifier.error()));
            ranks.insert_or_assign(*identifier, rank);
        }
        auto r = quorix_secp256k1_tr::keys::dkg::part3_hierarchical(
            d->frost_secret, d->frost_round1, d->frost_round2, ranks);
        if (!r)
            return operation_failed(Operation::Keygen,
                                    "frost DKG part3_hierarchical failed: " + r.error().to_string(),
                                    std::nullopt, prefix(own));
        return std::move(*r);
    }();
    if (!keys) return fail(std::move(keys.error()));

    // The chain code depends only on the transcript, so members whose signatures verified against
    // one another derive the same value.
    const auto chain_code = detail::tagged_hash("BIP DKG/chain_code", d->eq_input);
    // The certificates are the last part of the blob and exist only now, so this has to come
    // before the blob is serialized below.
    for (const auto& [member, signature] : certificates)
        d->blob.certeq_certificates.emplace_back(detail::bytes_of(member), signature);

    // The founding transcript rebuilt from the blob must give back the very
    // eq_input everyone signed; it orders participants by auth key, so this
    // holds only for a roster given in that order.
    std::vector<certified::FoundingDkgTranscriptParticipantV1> participants;
    // The blob lists and the participants were filled in one order in round 3, so a single index
    // serves all of them.
    for (std::size_t i = 0; i < d->blob.auth_keys.size(); ++i) {
        const Bytes& host = d->blob.host_pubkeys[i];
        // The transcript stores host keys as fixed 33-byte arrays, and the copy below relies on
        // this length. An uncompressed 65-byte key, which ecdh accepts, is refused at this point.
        if (host.size() != 33)
            return operation_failed(Operation::Keygen,
                                    "founding evidence contains a non-canonical host key",
                                    std::nullopt, std::nullopt);
        const AuthKey& member = d->participants[i];
        crypto::ByteArray<33> host_key{};
        std::copy(host.begin(), host.end(), host_key.begin());
        std::uint8_t rank = 0;
        // A member missing from the map keeps rank 0, the same rule compute_eq_input uses; any
        // other default would break the comparison below.
        if (d->rank_map)
            if (auto r = d->rank_map->find(member); r != d->rank_map->end()) rank = r->second;
        auto p = certified::FoundingDkgTranscriptParticipantV1::create(
            member, host_key, d->blob.round1_packages[i], rank);
        if (!p) return fail(std::move(p.error()));
        participants.push_back(std::move(*p));
    }
    auto transcript =
        certified::FoundingDkgTranscriptV1::create(d->threshold, std::move(participants));
    if (!transcript) return fail(std::move(transcript.error()));
    if (transcript->eq_input() != d->eq_input)
        return operation_failed(
            Operation::Keygen,
            "founding transcript decomposition does not reproduce the signed CertEq input",
            std::nullopt, std::nullopt);
    // These are the same pairs that went into the blob, here as typed certificates for the
    // founding evidence.
    std::vector<certified::FoundingCerteqCertificateV1> certeq;
    for (const auto& [member, signature] : certificates) {
        auto c = certified::FoundingCerteqCertificateV1::create(member, signature);
        if (!c) return fail(std::move(c.error()));
        certeq.push_back(std::move(*c));
    }

    // Serialized straight into wiping storage, after the last change to the blob.
    auto blob = pelu_types::cbor::cbor_to_secret(d->blob);
    if (!blob) return fail(std::move(blob.error()));
    // The rank map may be moved out only here, because the key computation and the transcript loop
    // above still read it. It is absent in the output of a flat run.
    return ChillDkgOutput{
        std::move(d->rank_map),  std::move(keys->first),
        std::move(keys->second), chain_code,
        std::move(*blob),        FoundingDkgEvidence{std::move(*transcript), std::move(certeq)}};
}

}  // namespace pelu_dkg::chilldkg
