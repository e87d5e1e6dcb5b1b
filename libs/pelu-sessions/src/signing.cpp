/*
 * Creates and verifies threshold Schnorr signatures over typed intents. An intent builder fixes
 * the 32-byte message and the ceremony id; new_for_intent checks the signers, prepares their
 * coefficients and queues the round-1 message. The caller alternates generate_messages and
 * process_messages for two rounds, the first turning commitments into a signature share and the
 * second turning shares into a signature. One more generate_messages sets Complete, and finalize
 * hands out the result. The coefficients, tweak signers and merkle root kept in the session go
 * into both signing and aggregation and must be the same there.
 */
#include "pelu_sessions/sessions/signing.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "crypto/secp256k1/schnorr.hpp"
#include "crypto/sha256.hpp"
#include "pelu_dkg/identifier.hpp"
#include "pelu_frost/frost.hpp"
#include "pelu_sessions/protocol/frost.hpp"
#include "pelu_sessions/sessions.hpp"
#include "pelu_sessions/sessions/toolkit/birkhoff_coefficient.hpp"
#include "pelu_sessions/sessions/toolkit/signer_set.hpp"
#include "pelu_ssh_auth/tags.hpp"
#include "pelu_types/types/ceremony_id.hpp"
#include "quorix_secp256k1_tr/frost_core.hpp"
#include "util.hpp"

namespace pelu_sessions::sessions::signing {

using crypto::secp256k1::Point;
using crypto::secp256k1::Scalar;
using pelu_ssh_auth::cc_key::CcKey;
using pelu_types::error::Operation;
using pelu_types::error::SecurityViolation;
using quorix_core::identifier::Identifier;
namespace frost = pelu_sessions::protocol::frost;

namespace {

// This label opens the approval digest, and the room token below opens the input of the ceremony
// id. Signers compute both on their own, so changing either text breaks agreement with peers that
// have the old one.
constexpr std::string_view kApprovalLabel = "pelu/signing-intent/approval/v1";
constexpr std::string_view kApprovalRoomToken = "pelu/approval";
constexpr std::string_view kTaprootContext = "group_public_key";
constexpr std::string_view kTaprootExpected = "valid x-only secp256k1 public key";

// Lets helpers that build a plain CryptoError be returned from functions with different Result
// types.
std::unexpected<CryptoError> fail(CryptoError e) {
    return std::unexpected(std::move(e));
}

CryptoError validation(std::string_view field, std::string message,
                       std::optional<std::string> party = std::nullopt,
                       std::optional<std::string> expected = std::nullopt,
                       std::optional<std::string> got = std::nullopt) {
    return CryptoError::validation(std::string(field), std::move(message), std::move(party),
                                   std::move(expected), std::move(got));
}

CryptoError signing_failure(std::string message, std::optional<std::uint8_t> round = std::nullopt) {
    return CryptoError::OperationFailed{Operation::Signing, std::move(message), round,
                                        std::nullopt};
}

CryptoError invalid_state(std::string_view expected, SigningState got) {
    return CryptoError::InvalidState{std::string(expected), std::string(debug_string(got)),
                                     Operation::Signing};
}

// The returned view points into the caller's optional, so that optional must outlive it. The calls
// below pass the session's own merkle_root_.
std::optional<crypto::ByteView> merkle_view(const std::optional<Bytes32>& root) {
    if (!root) return std::nullopt;
    return crypto::ByteView(*root);
}

// x(Q) of the share's group key, the info and room key of its relay room.
Result<Bytes32> taproot_output_x(const Bytes32& group_public_key) {
    // No merkle root is passed, so this x coordinate can differ from the output key of an intent
    // that has one.
    auto q = taproot_output_point(group_public_key, std::nullopt);
    if (!q) return fail(std::move(q.error()));
    return q->x_only_var();
}

}  // namespace

// The views refer to string literals and stay valid. The return after the switch covers a value
// outside the enumerators.
std::string_view debug_string(SigningState state) noexcept {
    switch (state) {
        case SigningState::Ready:
            return "Ready";
        case SigningState::WaitingForMessages:
            return "WaitingForMessages";
        case SigningState::Complete:
            return "Complete";
        case SigningState::Failed:
            return "Failed";
    }
    return "Unknown";
}

// ---- digests and verification ------------------------------------------------

Result<Bytes32> approval_digest(const Bytes32& group_public_key, const ApprovalFields& fields) {
    // An empty domain is refused, and the upper bound of 64 also guarantees that the length fits
    // the 16-bit field written below.
    const std::size_t n = fields.app_domain.size();
    if (n < 1 || n > 64) {
        return fail(validation("app_domain", "approval intent's app domain must be 1 to 64 bytes",
                               std::nullopt, "1..=64 bytes", std::to_string(n)));
    }
    crypto::Bytes m;
    // The terms are the label, the group key, the length field, the domain, four 32-byte values
    // and the expiry. A 10-byte domain with the 31-byte label makes 31 + 32 + 2 + 10 + 128 + 8 =
    // 211 bytes.
    m.reserve(kApprovalLabel.size() + 32 + 2 + n + 32 * 4 + 8);
    crypto::append(m, crypto::view(kApprovalLabel));
    crypto::append(m, group_public_key);
    // The domain is the one part of variable length, and the length in front of it marks where it
    // ends. The order of the parts is fixed: signer and verifier must write the same bytes to get
    // the same digest.
    crypto::append_u16_be(m, static_cast<std::uint16_t>(n));
    crypto::append(m, fields.app_domain);
    crypto::append(m, fields.request_digest);
    crypto::append(m, fields.head);
    crypto::append_u64_be(m, fields.expires_at);
    crypto::append(m, fields.attempt_id);
    crypto::append(m, fields.start_digest);
    return crypto::sha256(m);
}

// The digest is rebuilt from the fields rather than accepted from the caller, so the signature is
// tied to exactly these values. No merkle root is used, as in the intent that approval builds.
Result<void> verify_approval_signature(const Bytes32& group_public_key,
                                       const ApprovalFields& fields, const Signature64& signature) {
    auto message = approval_digest(group_public_key, fields);
    if (!message) return fail(std::move(message.error()));
    return verify_taproot_schnorr(group_public_key, std::nullopt, *message, signature);
}

// Computes Q = P + t*G as in BIP-341, where P is the point with even y lifted from the x-only key
// and t is the tweak hashed from the key and the optional root. It fails if x is on no curve
// point, if t is not below the curve order, or if the sum is the point at infinity.
Result<Point> taproot_output_point(const Bytes32& xonly_key,
                                   const std::optional<Bytes32>& merkle_root) {
    const auto p = Point::lift_x(xonly_key);
    if (!p) {
        return fail(validation(kTaprootContext, "invalid x-only public key", std::nullopt,
                               std::string(kTaprootExpected)));
    }
    const auto t = crypto::secp256k1::bip341::tweak_scalar(xonly_key, merkle_root);
    if (!t) {
        return fail(validation(kTaprootContext, "Taproot tweak is not below the curve order",
                               std::nullopt, std::string(kTaprootExpected)));
    }
    // Public values only: the variable-time sum is fine.
    const Point q = crypto::secp256k1::mul_base_add_var(*t, *p, Scalar::one());
    if (q.is_identity()) {
        return fail(validation(kTaprootContext, "Taproot output key is the point at infinity",
                               std::nullopt, std::string(kTaprootExpected)));
    }
    return q;
}

// Takes the untweaked key and applies the Taproot tweak itself, so a caller must not pass the
// output key. The two halves of the signature are parsed before verification, which gives a
// malformed encoding a validation error and a well-formed signature that does not match a Security
// error.
Result<void> verify_taproot_schnorr(const Bytes32& xonly_key,
                                    const std::optional<Bytes32>& merkle_root,
                                    const Bytes32& message, const Signature64& signature) {
    auto q = taproot_output_point(xonly_key, merkle_root);
    if (!q) return fail(std::move(q.error()));
    const crypto::ByteView sig(signature);
    // The first 32 bytes must be a valid field element (r) and the last 32 a valid scalar (s).
    if (!crypto::secp256k1::FieldElement::from_bytes(sig.first(32)) ||
        !Scalar::from_bytes(sig.last(32))) {
        return fail(schnorr_validation(
            "signature",
            "invalid Schnorr signature encoding: expected a 64-byte BIP-340 Schnorr signature"));
    }
    // BIP-340 verifies under an x-only key, so the parity of Q is dropped here.
    const Bytes32 qx = q->x_only_var();
    if (!Point::lift_x(qx)) {
        return fail(schnorr_validation("group_public_key", "invalid Taproot output key"));
    }
    if (!crypto::secp256k1::bip340::verify(qx, message, signature)) {
        return fail(
            CryptoError::Security{SecurityViolation::Authentication,
                                  "Schnorr signature does not verify for the typed signing intent",
                                  std::nullopt, std::nullopt});
    }
    return {};
}

// The key depends on the share's chain code and on the x coordinate of the Taproot output key. A
// share without a chain code is refused, so room_init and room_rotate both fail for such a share.
Result<CcKey> derive_cc_key_for_share(const KeyShare& share) {
    if (!share.chain_code) {
        return fail(validation("key_share.chain_code",
                               "typed signing intent requires a chain-code-bound key share",
                               std::nullopt, "present root chain code", "missing"));
    }
    auto qx = taproot_output_x(share.group_public_key);
    if (!qx) return fail(std::move(qx.error()));
    auto key = CcKey::derive(*share.chain_code, *qx);
    if (!key) {
        return fail(validation("key_share.chain_code", "failed to derive chain-code room key",
                               std::nullopt, "valid secp256k1 tweak"));
    }
    return std::move(*key);
}

CryptoError schnorr_validation(std::string context, std::string message) {
    return CryptoError::validation(std::move(context), std::move(message), std::nullopt,
                                   "valid BIP-340 key and signature");
}

// ---- intents -----------------------------------------------------------------

Result<SigningIntent> SigningIntent::approval(const KeyShare& share, const ApprovalFields& fields,
                                              const Bytes32& trusted_head, std::uint64_t now) {
    // The head first: a request made under another head is refused whatever
    // else it says.
    if (fields.head != trusted_head) {
        return fail(CryptoError::Security{SecurityViolation::Authentication,
                                          "approval intent names another head than the trusted one",
                                          std::nullopt, std::nullopt});
    }
    // The bound is exclusive: a request with expires_at 100 passes at 99 and is refused at 100.
    // The time is the caller's, as no clock is read here.
    if (now >= fields.expires_at) {
        return fail(validation("expires_at", "approval intent's request has expired", std::nullopt,
                               "> " + std::to_string(now), std::to_string(fields.expires_at)));
    }
    auto message = approval_digest(share.group_public_key, fields);
    if (!message) return fail(std::move(message.error()));
    // The ceremony id is derived from attempt_id and start_digest, which the message covers too.
    // Signers of the same request therefore reach the same ceremony without exchanging an id, and
    // a new attempt gets another one.
    crypto::Bytes token;
    token.reserve(kApprovalRoomToken.size() + 64);
    crypto::append(token, crypto::view(kApprovalRoomToken));
    crypto::append(token, fields.attempt_id);
    crypto::append(token, fields.start_digest);
    // merkle_root stays unset, which matches the verification in verify_approval_signature.
    SigningIntent intent;
    intent.message = *message;
    intent.ceremony_id = pelu_types::types::ceremony_id::CeremonyId::from_room_token(token).bytes();
    return intent;
}

// The message covers the Taproot output key, the room key derived from the share's chain code, and
// the epoch. The ceremony id is supplied by the caller, unlike in approval.
Result<SigningIntent> SigningIntent::room_init(const KeyShare& share, std::uint32_t epoch,
                                               const Bytes32& ceremony_id) {
    auto qx = taproot_output_x(share.group_public_key);
    if (!qx) return fail(std::move(qx.error()));
    auto room_key = derive_cc_key_for_share(share);
    if (!room_key) return fail(std::move(room_key.error()));
    SigningIntent intent;
    intent.message = pelu_ssh_auth::tags::TaggedHash::room_init(*qx, room_key->public_key(), epoch);
    intent.ceremony_id = ceremony_id;
    return intent;
}

// Derives two room keys under the same output key, the live one from the chain code passed in and
// the next one from the share. The message names them in that order, so swapping them would sign
// the move in the opposite direction.
Result<SigningIntent> SigningIntent::room_rotate(const KeyShare& share,
                                                 const Bytes32& live_chain_code,
                                                 std::uint32_t epoch, const Bytes32& ceremony_id) {
    auto qx = taproot_output_x(share.group_public_key);
    if (!qx) return fail(std::move(qx.error()));
    auto live = CcKey::derive(live_chain_code, *qx);
    if (!live) {
        return fail(validation("live_chain_code", "failed to derive the live room's key",
                               std::nullopt, "valid secp256k1 tweak"));
    }
    auto next = derive_cc_key_for_share(share);
    if (!next) return fail(std::move(next.error()));
    // The derived public keys are compared, so passing the share's own chain code as the live one
    // is caught here.
    if (live->public_key() == next->public_key()) {
        return fail(validation("live_chain_code", "a rotation must move to another room",
                               std::nullopt, "a chain code other than the key share's"));
    }
    SigningIntent intent;
    intent.message =
        pelu_ssh_auth::tags::TaggedHash::room_rotate(epoch, live->public_key(), next->public_key());
    intent.ceremony_id = ceremony_id;
    return intent;
}

// ---- session -----------------------------------------------------------------

Result<SigningSession> SigningSession::new_for_intent(const KeyShare& share,
                                                      const SigningIntent& intent,
                                                      std::vector<AuthKey> signer_auth_keys,
                                                      crypto::RandomSource& rng) {
    // Works in stages: the signer list is checked against the share, then the authenticator and
    // coefficients are prepared, and the nonces are drawn near the end. A refused signer list or a
    // missing rank thus uses no randomness.
    auto payload = frost::validate_frost_payload(share);
    if (!payload) return fail(std::move(payload.error()));

    // This is a reference, not a copy. signer_auth_keys is moved into the session near the end,
    // and `signers` must not be read after that.
    const auto& signers = signer_auth_keys;
    if (signers.empty()) {
        return fail(validation("signer_auth_keys", "signer_auth_keys must not be empty",
                               std::nullopt, ">= 1 signer", "0"));
    }
    // Exactly threshold-many signers are required, so a 2-of-3 group signs with 2 and a list of 3
    // is refused. The coefficients below are computed for precisely this set.
    if (signers.size() != share.threshold) {
        return fail(validation("signer_auth_keys",
                               "signer count " + std::to_string(signers.size()) +
                                   " does not match threshold " + std::to_string(share.threshold),
                               std::nullopt, std::to_string(share.threshold) + " signers",
                               std::to_string(signers.size())));
    }
    // A set drops repeats: A, B, A shrinks from 3 to 2 and is refused. Otherwise one party could
    // be counted twice towards the threshold.
    if (std::set<AuthKey>(signers.begin(), signers.end()).size() != signers.size()) {
        return fail(validation("signer_auth_keys", "signer_auth_keys contains duplicates",
                               std::nullopt, "unique auth keys"));
    }
    const std::string own_prefix = detail::prefix(share.own_auth_key);
    if (std::find(signers.begin(), signers.end(), share.own_auth_key) == signers.end()) {
        return fail(validation("signer_auth_keys",
                               "this party (" + own_prefix + ") is not in the signer set",
                               own_prefix, "present in signer set", "absent"));
    }
    for (const auto& s : signers) {
        if (std::find(share.auth_keys.begin(), share.auth_keys.end(), s) == share.auth_keys.end()) {
            const std::string p = detail::prefix(s);
            return fail(validation("signer_auth_keys",
                                   "signer auth key " + p + " not found in key share", p,
                                   "present in key share auth_keys", "absent"));
        }
    }

    // The partial nonce binds the message authentication of round 1 to this
    // ceremony, these signers, this group and this intent.
    crypto::Bytes intent_context;
    // One flag byte, the 32-byte message and the 32-byte root make 65. The flag keeps an absent
    // root apart from a root of zero bytes, since both write zeros in the last field.
    intent_context.reserve(65);
    intent_context.push_back(intent.merkle_root ? 1 : 0);
    crypto::append(intent_context, intent.message);
    crypto::append(intent_context, intent.merkle_root.value_or(Bytes32{}));
    const auto partial_nonce =
        compute_partial_nonce(protocol_byte::kSigning, intent.ceremony_id, signers,
                              share.group_public_key, intent_context);
    // Every signer's key is parsed once, here, for the whole session: the
    // message authenticator and the signer set share the parsed keys.
    auto signer_keys = auth::MessageAuthenticator::parse_roster(signers);
    if (!signer_keys) return fail(std::move(signer_keys.error()));
    auto authenticator = auth::MessageAuthenticator::new_mandatory_from_keys(
        protocol_byte::kSigning, partial_nonce, *signer_keys);

    // Missing ranks are an error and not read as a flat group: assuming rank 0 would select
    // Lagrange weights for a group that may be hierarchical.
    if (!share.party_ranks) {
        return fail(validation("party_ranks",
                               "key share is missing party_ranks; signing requires explicit "
                               "topology or an explicit flat-topology upgrade",
                               own_prefix, "present", "absent"));
    }
    // Collects the ranks in the order of the signer list. The explicit entry is required for each
    // signer, with no default rank, unlike the refresh.
    std::vector<RankedKey> ranked;
    ranked.reserve(signers.size());
    for (const auto& s : signers) {
        const auto entry = std::find_if(share.party_ranks->begin(), share.party_ranks->end(),
                                        [&](const auto& e) { return e.auth_key == s; });
        if (entry == share.party_ranks->end()) {
            const std::string p = detail::prefix(s);
            return fail(validation("party_ranks", "party_ranks is missing signer " + p, p,
                                   "entry for signer", "absent"));
        }
        ranked.emplace_back(s, entry->rank.value);
    }

    quorix_core::CoefficientMap coefficients;
    std::optional<quorix_secp256k1_tr::TweakSigners> tweak_signers;
    // One signer of nonzero rank is enough for the Birkhoff path. The ranks of the signers decide,
    // not those of the group: in a group with rank-1 members, a signer set of rank 0 alone takes
    // the flat branch.
    const bool hierarchical =
        std::any_of(ranked.begin(), ranked.end(), [](const auto& e) { return e.second != 0; });
    if (hierarchical) {
        auto set = signer_set::SignerSet::create(ranked, share.threshold, *signer_keys);
        if (!set) return fail(std::move(set.error()));
        auto weights = birkhoff_coefficient::BirkhoffCoefficient::compute(*set);
        if (!weights) return fail(std::move(weights.error()));
        std::vector<std::pair<AuthKey, Scalar>> by_key;
        for (const auto& w : *weights) by_key.emplace_back(w.auth_key, w.coefficient);
        // The weights come out keyed by auth key, but signing looks them up by identifier, so they
        // are converted here.
        auto map = frost::birkhoff_to_frost_coefficients_by_auth_key(by_key);
        if (!map) return fail(std::move(map.error()));
        coefficients = std::move(*map);
        // Only the signing shares (rank 0) carry the taproot tweak: their
        // Birkhoff weights sum to one, the derivatives' to zero.
        tweak_signers.emplace();
        for (const auto& [key, rank] : ranked) {
            if (rank != 0) continue;
            auto id = pelu_dkg::auth_key_to_identifier(key);
            if (!id) return fail(std::move(id.error()));
            tweak_signers->insert(*id);
        }
    } else {
        // A Lagrange weight depends on the full set of signers, so the identifiers are gathered
        // before the first weight is computed. For identifiers 1 and 2, evaluation at zero gives
        // the weights 2 and -1. tweak_signers stays unset on this path.
        std::set<Identifier> ids;
        for (const auto& s : signers) {
            auto id = pelu_dkg::auth_key_to_identifier(s);
            if (!id) return fail(std::move(id.error()));
            ids.insert(*id);
        }
        for (const auto& id : ids) {
            auto lambda = quorix_core::compute_lagrange_coefficient(ids, std::nullopt, id);
            if (!lambda) {
                return fail(
                    frost::frost_error_to_crypto(lambda.error(), Operation::Signing, std::nullopt));
            }
            coefficients.emplace(id, *lambda);
        }
    }

    // The secret nonces stay in the session and the commitments go to the peers. Signing two
    // different messages with the same nonces would expose the signing share, so they are drawn
    // afresh for this session and dropped after one use.
    auto [nonces, commitments] =
        quorix_core::round1::commit(payload->key_package.signing_share(), rng);
    auto contribution = generate_nonce_contribution(rng);
    // Serialization takes a plain array, so the contribution is copied out for it. The copy is
    // wiped before the result is checked, which covers the error path too. The original moves into
    // the session, where round one needs it for the full nonce.
    std::optional<Bytes32> contribution_copy = contribution.array();
    auto round1 = frost::serialize_signing_round1(share.own_auth_key, commitments,
                                                  share.group_epoch, contribution_copy);
    crypto::wipe(*contribution_copy);
    if (!round1) return fail(std::move(round1.error()));

    // From here the checked values are just moved or copied into the session, so the caller gets
    // either an error or a complete object.
    SigningSession session(std::move(payload->key_package), std::move(payload->public_key_package),
                           std::move(authenticator));
    session.tweak_signers_ = std::move(tweak_signers);
    session.phase_ = RoundOne{std::move(nonces)};
    session.signers_ = std::move(signer_auth_keys);
    session.pending_ = std::move(*round1);
    session.message_ = intent.message;
    session.merkle_root_ = intent.merkle_root;
    session.ceremony_id_ = intent.ceremony_id;
    session.group_public_key_ = share.group_public_key;
    session.own_nonce_contribution_ = std::move(contribution);
    session.group_epoch_ = share.group_epoch;
    session.own_auth_key_ = share.own_auth_key;
    session.coefficients_ = std::move(coefficients);
    return session;
}

// The first two calls hand out the messages of the two rounds. A third, made once the signature
// exists and nothing is pending, returns an empty list and sets Complete, which finalize requires.
Result<std::vector<ProtocolMessage>> SigningSession::generate_messages() {
    if (state_ != SigningState::Ready) return fail(invalid_state("Ready", state_));
    if (pending_.empty() && signature_) {
        state_ = SigningState::Complete;
        return std::vector<ProtocolMessage>{};
    }
    state_ = SigningState::WaitingForMessages;
    // The exchange empties pending_, so a batch is handed out once.
    return std::exchange(pending_, {});
}

// Replaces the recorded culprits and returns the error in one step. It is for failures that can be
// pinned on senders; check_message clears the list where a failure proves nothing about the named
// sender.
std::unexpected<CryptoError> SigningSession::blame(std::vector<AuthKey> signers,
                                                   CryptoError error) {
    blamed_signers_ = std::move(signers);
    return fail(std::move(error));
}

// Changes neither the state nor the phase. `earlier` is the part of the batch that already passed
// and `tracker` is the caller's working copy, so a refusal here leaves the session ready for
// another batch.
Result<void> SigningSession::check_message(const ProtocolMessage& m,
                                           std::span<const ProtocolMessage> earlier,
                                           dedup::DedupTracker& tracker) {
    // The tag first: until it verifies, the sender field is only a claim, and
    // blaming it would let anyone get an honest signer excluded.
    if (auto ok = authenticator_.verify(m); !ok) {
        blamed_signers_.clear();
        return fail(std::move(ok.error()));
    }
    // The tag has verified by now, so the round number is the sender's own statement and the
    // sender can be blamed for it.
    if (m.round != round_) {
        return blame({m.sender},
                     validation("round",
                                "message round " + std::to_string(m.round) +
                                    " does not match session round " + std::to_string(round_),
                                std::nullopt, std::to_string(round_), std::to_string(m.round)));
    }
    if (m.recipient) {
        return blame({m.sender},
                     CryptoError::Security{
                         SecurityViolation::MaliciousParty,
                         std::string(pelu_types::error::name(Operation::Signing)) + " round " +
                             std::to_string(round_) + " expects broadcast messages only",
                         detail::prefix(m.sender), round_});
    }
    if (auto ok = tracker.check(m.sender, std::nullopt, round_); !ok) {
        // Anyone on the path (the relay included) can deliver a signed message
        // twice, so an exact copy says nothing about its sender; only a second,
        // different message under the sender's tag shows that it equivocated.
        const bool replay = std::any_of(earlier.begin(), earlier.end(), [&](const auto& e) {
            // Round and recipient need no comparison, because messages that get this far have the
            // current round and no recipient.
            return e.sender == m.sender && e.data == m.data;
        });
        // If A's message x arrives twice, the batch is refused and nobody is blamed; if x is
        // followed by a different y under A's tag, A is blamed.
        if (replay) {
            blamed_signers_.clear();
            return fail(std::move(ok.error()));
        }
        return blame({m.sender}, std::move(ok.error()));
    }
    return {};
}

// Failures fall into two classes. A message refused by check_message leaves the session waiting,
// so another batch can follow. From the message count onward a failure is final: the state becomes
// Failed and the nonces are dropped.
Result<void> SigningSession::process_messages(std::span<const ProtocolMessage> messages) {
    if (state_ != SigningState::WaitingForMessages) {
        return fail(invalid_state("WaitingForMessages", state_));
    }
    // The duplicate guard takes the batch only when every message passes, so
    // a refused batch (a forged message among honest ones, say) can be sent
    // again without its honest senders counting as duplicates.
    dedup::DedupTracker tracker = dedup_;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (auto ok = check_message(messages[i], messages.first(i), tracker); !ok) return ok;
    }
    dedup_ = std::move(tracker);

    // Ends the session for the failures that follow. It does not touch blamed_signers_, so
    // culprits recorded by a round step remain available.
    auto failed = [&](CryptoError e) {
        state_ = SigningState::Failed;
        phase_ = Taken{};  // drops (and wipes) the nonces
        return fail(std::move(e));
    };
    // One message is due from each other signer, so 3 signers mean 2 messages. The subtraction
    // cannot wrap, because new_for_intent refuses an empty signer list.
    if (messages.size() != signers_.size() - 1) {
        return failed(signing_failure("expected " + std::to_string(signers_.size() - 1) +
                                      " messages, received " + std::to_string(messages.size())));
    }
    std::set<AuthKey> others(signers_.begin(), signers_.end());
    others.erase(own_auth_key_);
    // Together with the count above, equal sets mean exactly one message per peer.
    if (auto ok = validate_sender_set(others, messages, round_); !ok) {
        return failed(std::move(ok.error()));
    }

    // The phase leaves the session before its step runs. Whatever the step returns, the round-one
    // nonces are no longer stored here and cannot sign a second time.
    Phase phase = std::exchange(phase_, Taken{});
    Result<void> result;
    if (auto* one = std::get_if<RoundOne>(&phase)) {
        result = process_round_one(std::move(*one), messages);
    } else if (auto* two = std::get_if<RoundTwo>(&phase)) {
        result = process_round_two(std::move(*two), messages);
    } else {
        result = fail(signing_failure("session already completed or failed"));
    }
    if (!result) return failed(std::move(result.error()));

    ++round_;
    dedup_.advance_round(round_);
    state_ = SigningState::Ready;
    return {};
}

// Turns the peers' commitments into this party's signature share. Epochs and nonce contributions
// are checked before anything is signed; then the authenticator switches to the full nonce, the
// own commitments join the package, and the share is queued for sending.
Result<void> SigningSession::process_round_one(RoundOne phase,
                                               std::span<const ProtocolMessage> messages) {
    auto decoded = frost::deserialize_signing_round1(messages);
    if (!decoded) {
        // The batch decoder's error does not say here whose message was bad, so the messages are
        // decoded one at a time to find out. The list stays empty if each decodes alone and the
        // batch fails just as a whole.
        std::vector<AuthKey> culprits;
        for (const auto& m : messages)
            if (!frost::deserialize_signing_round1(std::span(&m, 1))) culprits.push_back(m.sender);
        return blame(std::move(culprits), std::move(decoded.error()));
    }
    // Shares from different epochs belong to different sharings of the key and would not combine
    // into a valid signature. The first peer with another epoch is blamed and the loop stops.
    for (const auto& [sender, epoch] : decoded->epochs) {
        if (epoch == group_epoch_) continue;
        const std::string p = detail::prefix(sender);
        return blame({sender},
                     validation("group_epoch",
                                "epoch mismatch: local epoch " + std::to_string(group_epoch_) +
                                    " but peer " + p + " has epoch " + std::to_string(epoch),
                                p, std::to_string(group_epoch_), std::to_string(epoch)));
    }
    for (const auto& m : messages) {
        if (decoded->nonce_contributions.contains(m.sender)) continue;
        const std::string p = detail::prefix(m.sender);
        return blame({m.sender},
                     validation("nonce_contribution",
                                "missing nonce contribution in round-1 payload from signer " + p, p,
                                "32-byte nonce contribution", "absent"));
    }

    // Round 2 is authenticated under the full nonce, which every signer's
    // contribution shapes.
    auto contributions = std::move(decoded->nonce_contributions);
    // The own contribution is not among the received messages, yet the peers hash it as well.
    // Without it the local nonce would differ from theirs and the round-2 tags would not verify.
    contributions.insert_or_assign(own_auth_key_, std::move(own_nonce_contribution_));
    authenticator_.set_session_id(
        derive_full_nonce(protocol_byte::kSigning, group_public_key_, contributions));

    const Identifier own_id = key_package_->identifier();
    auto commitments = std::move(decoded->commitments);
    // The commitments of this party are added as well, because the group commitment is formed from
    // the whole list and signing needs its own entry there.
    commitments.insert_or_assign(own_id, phase.nonces.commitments());
    auto package = quorix_core::SigningPackage::create(std::move(commitments), message_);

    // The coefficients are keyed by identifiers derived from the signers' auth keys, so this
    // triggers when the key package carries an identifier outside that set.
    if (!coefficients_.contains(own_id)) {
        return fail(signing_failure("no pre-computed coefficient for own party"));
    }
    // The merkle root, coefficients and tweak signers are passed again to aggregate in round two.
    // If they differed there, correct shares would not add up to a valid signature.
    auto share =
        quorix_secp256k1_tr::round2::sign(package, phase.nonces, *key_package_,
                                          merkle_view(merkle_root_), coefficients_, tweak_signers_);
    if (!share) return fail(signing_failure(share.error().to_string(), 2));

    // The nonces go with `phase` when this returns.
    pending_ = frost::serialize_signing_round2(own_auth_key_, share->share());
    // The own share is kept for aggregation, since the peers' round-2 messages do not include it.
    // The signing package is kept too, so that aggregation works on the same commitments and
    // message.
    phase_ = RoundTwo{std::move(package), *share, public_key_package_};
    return {};
}

// Combines the peers' shares with the own one into the final signature. If aggregation finds bad
// shares, their identifiers are traced back to auth keys, so the caller learns whom to exclude.
Result<void> SigningSession::process_round_two(RoundTwo phase,
                                               std::span<const ProtocolMessage> messages) {
    auto decoded = frost::deserialize_signing_round2(messages);
    if (!decoded) {
        std::vector<AuthKey> culprits;
        // As in round one, decoding each message alone shows whose payload is malformed.
        for (const auto& m : messages)
            if (!frost::deserialize_signing_round2(std::span(&m, 1))) culprits.push_back(m.sender);
        return blame(std::move(culprits), std::move(decoded.error()));
    }
    quorix_core::round2::SignatureShares shares;
    for (const auto& [id, z] : *decoded)
        shares.emplace(id, quorix_core::round2::SignatureShare::create(z));
    // Added after the peers' shares, so an entry under the local identifier is replaced by the
    // share computed here.
    shares.insert_or_assign(key_package_->identifier(), phase.own_share);

    auto signature =
        quorix_secp256k1_tr::aggregate(phase.signing_package, shares, phase.public_key_package,
                                       merkle_view(merkle_root_), coefficients_, tweak_signers_);
    if (!signature) {
        const auto& error = signature.error();
        // This error kind lists the identifiers whose shares failed. The signers' auth keys are
        // converted the same way as in new_for_intent and compared with that list; other kinds are
        // returned without blaming anyone.
        if (error.kind() == quorix_core::Error::Kind::InvalidSignatureShare) {
            std::vector<AuthKey> culprits;
            for (const auto& s : signers_) {
                auto id = pelu_dkg::auth_key_to_identifier(s);
                if (id && std::find(error.culprits().begin(), error.culprits().end(), *id) !=
                              error.culprits().end())
                    culprits.push_back(s);
            }
            return blame(std::move(culprits),
                         frost::frost_error_to_crypto(error, Operation::Signing, std::nullopt));
        }
        return fail(frost::frost_error_to_crypto(error, Operation::Signing, std::nullopt));
    }
    auto bytes = pelu_frost::frost_to_signature(*signature);
    if (!bytes) return fail(std::move(bytes.error()));
    signature_ = *bytes;
    // An empty pending_ and a set signature_ are the condition under which generate_messages
    // reports the end of the protocol.
    pending_.clear();
    phase_ = Done{};
    return {};
}

// Uses the session up. The signature is copied out before wipe clears the stored one. Called
// before Complete, this returns an error and wipes as well, so the signing cannot be continued
// afterwards.
Result<Signature64> SigningSession::finalize() && {
    Result<Signature64> result = [&]() -> Result<Signature64> {
        if (state_ != SigningState::Complete) return fail(invalid_state("Complete", state_));
        if (!signature_) return fail(signing_failure("no protocol result"));
        return *signature_;
    }();
    wipe();
    return result;
}

// Drops the members that hold secrets: the phase with its nonces, the key package and the own
// nonce contribution. Setting Failed makes later calls to generate_messages and process_messages
// fail their state check, so they do not reach the emptied key package.
void SigningSession::wipe() noexcept {
    phase_ = Taken{};
    key_package_.reset();
    own_nonce_contribution_ = crypto::SecretArray<32>{};
    pending_.clear();
    signature_.reset();
    state_ = SigningState::Failed;
}

}  // namespace pelu_sessions::sessions::signing
