/*
 * Refreshes the shares of a group key: the contributors end up with new shares of the same key,
 * one epoch later. new_inner checks the inputs, runs round 1 and leaves its messages in outgoing_.
 * The caller then alternates generate_messages, which hands out the batch and starts waiting, with
 * process_messages, which checks the replies and advances phase_. The third processed batch stores
 * result_, one more generate_messages moves the session to Complete, and finalize takes the share
 * out. A batch that fails ends the session.
 */
#include "pelu_sessions/sessions/refresh.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "pelu_sessions/sessions.hpp"
#include "util.hpp"

namespace pelu_sessions::sessions::refresh {

namespace chilldkg = pelu_dkg::chilldkg;
namespace frost = pelu_sessions::protocol::frost;
using pelu_types::error::Operation;
using pelu_types::error::SecurityViolation;
using pelu_types::types::share_rank::ShareRank;

namespace {

constexpr std::string_view kContributorsField = "expected_auth_keys";

// Wraps an error so that it converts to a Result of whatever value type the calling function
// returns.
std::unexpected<CryptoError> fail(CryptoError e) {
    return std::unexpected(std::move(e));
}

CryptoError invalid_state(std::string_view expected, RefreshState got) {
    return CryptoError::InvalidState{std::string(expected), std::string(debug_string(got)),
                                     Operation::Refresh};
}

CryptoError refresh_failure(std::string message, const AuthKey& party) {
    return CryptoError::OperationFailed{Operation::Refresh, std::move(message), std::nullopt,
                                        detail::prefix(party)};
}

}  // namespace

// The switch has no default, which lets a compiler warn about a state without a name; the last
// return covers values outside the enumerators. The views point at string literals and stay valid.
std::string_view debug_string(RefreshState state) noexcept {
    switch (state) {
        case RefreshState::Ready:
            return "Ready";
        case RefreshState::WaitingForMessages:
            return "WaitingForMessages";
        case RefreshState::Complete:
            return "Complete";
        case RefreshState::Failed:
            return "Failed";
    }
    return "Unknown";
}

RefreshSession::~RefreshSession() = default;

// Runs the checks, binds the authenticator to this ceremony and executes the first DKG round, so
// the returned session already holds messages to send. The contributor list and the host key are
// consumed.
Result<RefreshSession> RefreshSession::new_inner(
    const KeyShare& parent, std::vector<AuthKey> contributors,
    std::unique_ptr<pelu_dkg::host_key::HostKeyOps> host_key,
    const crypto::ByteArray<32>& ceremony_value, bool reconfiguration,
    std::optional<RefreshSubstitution> substitution, crypto::RandomSource& rng) {
    if (!reconfiguration) {
        return fail(CryptoError::validation(
            "reconfiguration",
            "a share refresh runs only as the first phase of a reconfiguration"));
    }
    if (!host_key) {
        return fail(CryptoError::validation("host_key", "host key is missing"));
    }
    // The packages in this payload are not needed until the last step, but validating the parent
    // here makes a bad share fail before a message goes out.
    auto payload = frost::validate_frost_payload(parent);
    if (!payload) return fail(std::move(payload.error()));

    const AuthKey& own = parent.own_auth_key;
    const std::string own_tag = detail::prefix(own);
    // Sorting serves several steps: adjacent_find sees equal keys as neighbours, binary_search
    // needs ordered input, and round 1 gets one order whatever the caller passed. B, A, B becomes
    // A, B, B and is refused.
    std::sort(contributors.begin(), contributors.end());
    if (std::adjacent_find(contributors.begin(), contributors.end()) != contributors.end()) {
        return fail(CryptoError::validation(
            std::string(kContributorsField), "expected_auth_keys must be unique", std::nullopt,
            "strictly sorted unique auth keys", "duplicate auth key present"));
    }
    // A sorted copy, since binary_search needs order and the parent is const.
    std::vector<AuthKey> parent_keys = parent.auth_keys;
    std::sort(parent_keys.begin(), parent_keys.end());
    // The count must equal the threshold, not just reach it: for a threshold of 2 in a roster of
    // 3, sets of 1 and of 3 are both refused.
    if (contributors.size() != parent.threshold) {
        return fail(CryptoError::validation(
            std::string(kContributorsField),
            "reconfiguration refresh requires exactly threshold-many parent contributors", own_tag,
            std::to_string(parent.threshold), std::to_string(contributors.size())));
    }
    for (const auto& c : contributors) {
        if (!std::binary_search(parent_keys.begin(), parent_keys.end(), c)) {
            return fail(CryptoError::validation(
                std::string(kContributorsField),
                "reconfiguration refresh contributor is not in the parent roster",
                detail::prefix(c), "parent roster member", "non-member"));
        }
    }
    if (!std::binary_search(contributors.begin(), contributors.end(), own)) {
        return fail(CryptoError::validation(
            std::string(kContributorsField),
            "local parent identity must be in the reconfiguration contributor set", own_tag,
            "own_auth_key present", "absent"));
    }

    // Round 1 is authenticated under a nonce bound to this ceremony, these
    // contributors, this group and its epoch.
    crypto::Bytes epoch;
    // The epoch is hashed as four big-endian bytes, so epoch 5 becomes 00 00 00 05 for each party.
    crypto::append_u32_be(epoch, parent.group_epoch);
    const auto partial_nonce = compute_partial_nonce(protocol_byte::kRefresh, ceremony_value,
                                                     contributors, parent.group_public_key, epoch);
    // A substitution adds a slot and a successor key to the authenticator. The partial nonce is
    // the same either way, because it is computed from the contributor list before the
    // substitution is looked at.
    auto authenticator =
        substitution
            ? sessions::auth::MessageAuthenticator::new_mandatory_from_bytes_with_substitution(
                  protocol_byte::kRefresh, partial_nonce, contributors,
                  substitution->substituted_slot, substitution->successor_key)
            : sessions::auth::MessageAuthenticator::new_mandatory_from_bytes(
                  protocol_byte::kRefresh, partial_nonce, contributors);
    if (!authenticator) return fail(std::move(authenticator.error()));

    // The refresh keeps the parent's ranks; only the contributors take part,
    // so only their entries go in.
    std::optional<std::vector<PartyRank>> party_ranks;
    // The ranks are kept twice: the list stays in the session for building the final share, and
    // the map goes to round 1. Both remain unset for a parent without ranks, and finish picks the
    // flat path by that.
    std::optional<chilldkg::PartyRanks> rank_map;
    if (parent.party_ranks) {
        party_ranks.emplace();
        rank_map.emplace();
        for (const auto& c : contributors) {
            // A contributor for whom the parent gives no rank is treated as rank 0.
            const std::uint8_t rank = parent.rank_for_auth_key(c).value_or(ShareRank(0)).value;
            party_ranks->push_back({c, ShareRank(rank)});
            rank_map->emplace(c, rank);
        }
    }
    const std::uint8_t own_rank = parent.rank.value;

    auto round1 = chilldkg::chilldkg_refresh_round1(own, contributors, parent.threshold,
                                                    std::move(host_key), own_rank, rank_map, rng);
    if (!round1) return fail(std::move(round1.error()));

    // The steps that can fail are done, so a caller gets either an error or a fully filled
    // session.
    RefreshSession session(std::move(*authenticator));
    session.phase_ = Round1{std::move(round1->first)};
    session.outgoing_ = std::move(round1->second);
    session.contributors_ = std::move(contributors);
    session.party_ranks_ = std::move(party_ranks);
    session.parent_payload_ = std::move(*payload);
    session.parent_group_key_ = parent.group_public_key;
    session.group_epoch_ = parent.group_epoch;
    session.threshold_ = parent.threshold;
    session.own_rank_ = own_rank;
    session.own_auth_key_ = own;
    return session;
}

// Hands out the pending batch and starts waiting for replies. Once the last step has stored
// result_ and nothing is left to send, the call returns an empty list and sets Complete instead;
// finalize refuses to deliver without that extra call.
Result<std::vector<ProtocolMessage>> RefreshSession::generate_messages() {
    if (state_ != RefreshState::Ready) return fail(invalid_state("Ready", state_));
    if (outgoing_.empty() && result_) {
        state_ = RefreshState::Complete;
        return std::vector<ProtocolMessage>{};
    }
    state_ = RefreshState::WaitingForMessages;
    // The exchange leaves outgoing_ empty, so a batch is handed out once.
    return std::exchange(outgoing_, {});
}

// The order of the checks matters: the duplicate tracker is asked after the tag has verified, so a
// forged message does not count against the sender it names.
Result<void> RefreshSession::check_message(const ProtocolMessage& m) {
    if (m.round != round_) {
        const std::string expected = std::to_string(round_);
        const std::string got = std::to_string(m.round);
        return fail(CryptoError::validation(
            "round", "message round " + got + " does not match session round " + expected,
            std::nullopt, expected, got));
    }
    if (auto ok = authenticator_.verify(m); !ok) return ok;
    if (auto ok = dedup_.check(m.sender, m.recipient, round_); !ok) return ok;
    // Round 2 carries messages addressed to a single party. The other rounds are broadcasts, and a
    // recipient set there is reported as misbehaviour of the sender.
    if (round_ == 2) return enforce_directed_to_self(m, own_auth_key_, Operation::Refresh, round_);
    if (m.recipient) {
        return fail(CryptoError::Security{SecurityViolation::MaliciousParty,
                                          std::string(pelu_types::error::name(Operation::Refresh)) +
                                              " round " + std::to_string(round_) +
                                              " expects broadcast messages only",
                                          detail::prefix(m.sender), round_});
    }
    return {};
}

// A call in the wrong state is refused and changes nothing. A failure inside the batch is final:
// the round state, the parent's packages and unsent messages are dropped, and later batches meet
// the Failed state. On success the round counter, the duplicate tracker and the state move on
// together.
Result<void> RefreshSession::process_messages(std::span<const ProtocolMessage> messages) {
    if (state_ != RefreshState::WaitingForMessages) {
        return fail(invalid_state("WaitingForMessages", state_));
    }
    if (auto ok = process_inner(messages); !ok) {
        state_ = RefreshState::Failed;
        phase_ = std::monostate{};  // the round secrets wipe themselves
        parent_payload_.reset();
        outgoing_.clear();
        return ok;
    }
    ++round_;
    dedup_.advance_round(round_);
    state_ = RefreshState::Ready;
    return {};
}

Result<void> RefreshSession::process_inner(std::span<const ProtocolMessage> messages) {
    for (const auto& m : messages) {
        if (auto ok = check_message(m); !ok) return ok;
    }
    // The local party gets no message from itself, so it is left out: with contributors A, B, C
    // and own key B, the senders must be exactly A and C.
    std::set<AuthKey> others(contributors_.begin(), contributors_.end());
    others.erase(own_auth_key_);
    if (auto ok = validate_sender_set(others, messages, round_); !ok) return ok;

    const std::vector<ProtocolMessage> batch(messages.begin(), messages.end());
    // The phase is moved out before its step runs. Until a branch stores the successor, phase_ is
    // empty, so a step that fails cannot be repeated with round state that was already used.
    Phase phase = std::exchange(phase_, std::monostate{});
    if (auto* one = std::get_if<Round1>(&phase)) {
        auto next = chilldkg::chilldkg_refresh_round2(std::move(one->state), batch);
        if (!next) return fail(std::move(next.error()));
        NonceContributions contributions;
        for (const auto& [key, contribution] : next->first.nonce_contributions()) {
            contributions.emplace(key, NonceContribution(contribution));
        }
        // Replaces the partial nonce with one derived from the round-1 contributions. It has to
        // happen before the next batch arrives, because check_message verifies those tags under
        // the new id.
        authenticator_.set_session_id(
            derive_full_nonce(protocol_byte::kRefresh, parent_group_key_, contributions));
        outgoing_ = std::move(next->second);
        phase_ = Round2{std::move(next->first)};
        return {};
    }
    if (auto* two = std::get_if<Round2>(&phase)) {
        auto next = chilldkg::chilldkg_round3(std::move(two->state), batch);
        if (!next) return fail(std::move(next.error()));
        outgoing_ = std::move(next->second);
        // This state sits behind a unique_ptr, which is why the last branch tests the pointer as
        // well as the variant.
        phase_ = Round3{std::make_unique<chilldkg::ChillDkgRound3State>(std::move(next->first))};
        return {};
    }
    auto* three = std::get_if<Round3>(&phase);
    if (three == nullptr || !three->state || !parent_payload_) {
        return fail(CryptoError::OperationFailed{Operation::Refresh, "no round state to continue",
                                                 round_, detail::prefix(own_auth_key_)});
    }
    // The parent's packages go into the last step, which wipes the old share.
    auto parent = std::move(*parent_payload_);
    // Moving out of an optional leaves it engaged with a moved-from value. The reset empties it,
    // so the test above can tell whether the parent's packages are still there.
    parent_payload_.reset();
    auto output = chilldkg::chilldkg_refresh_finalize(std::move(*three->state), batch,
                                                      std::move(parent.key_package),
                                                      std::move(parent.public_key_package));
    if (!output) return fail(std::move(output.error()));
    return finish(std::move(*output));
}

// Turns the DKG output into the pending share, and stores it after three checks: the share
// validates, the group key is unchanged, and the epoch has a successor. A parent at epoch 7 gives
// a share at epoch 8.
Result<void> RefreshSession::finish(chilldkg::ChillDkgOutput output) {
    // The output's recovery record is not kept: it wipes itself when
    // `output` goes.
    auto share = [&]() -> Result<KeyShare> {
        // A parent without ranks takes the flat conversion, and the result then passes through
        // with_flat_party_ranks. Otherwise the ranks collected in new_inner are written into the
        // new share.
        if (!party_ranks_) {
            auto flat = frost::FrostAdapter::key_package_to_key_share(
                output.key_package, output.public_key_package, own_auth_key_, contributors_,
                output.chain_code, own_rank_);
            if (!flat) return fail(std::move(flat.error()));
            return std::move(*flat).with_flat_party_ranks();
        }
        return frost::FrostAdapter::key_package_to_key_share_with_topology(
            output.key_package, output.public_key_package, own_auth_key_, contributors_,
            output.chain_code, *party_ranks_);
    }();
    if (!share) return fail(std::move(share.error()));
    if (auto ok = frost::validate_frost_payload(*share); !ok) return fail(std::move(ok.error()));
    // A refresh replaces the shares but not the key they belong to, so another group key means the
    // output does not continue the parent group.
    if (share->group_public_key != parent_group_key_) {
        return fail(refresh_failure("group public key mismatch after refresh", own_auth_key_));
    }
    // The epoch is a u32 on every record that carries it: the last one has
    // no successor, and wrapping to 0 would name an epoch no state may have.
    if (group_epoch_ == std::numeric_limits<std::uint32_t>::max()) {
        return fail(refresh_failure("group epoch cannot advance past 4294967295", own_auth_key_));
    }
    share->group_epoch = group_epoch_ + 1;
    auto pending = PendingKeyShare::from_key_share(std::move(*share));
    if (!pending) return fail(std::move(pending.error()));
    result_ = std::move(*pending);
    // An empty outgoing_ together with a stored result_ is what generate_messages takes as the end
    // of the protocol.
    outgoing_.clear();
    phase_ = Done{};
    return {};
}

// Uses the session up. The outcome is computed in a lambda so that one cleanup path follows both
// success and error: the result, phase and parent payload are cleared and the state becomes
// Failed. Calling this before Complete therefore loses the result.
Result<PendingKeyShare> RefreshSession::finalize() && {
    Result<PendingKeyShare> out = [&]() -> Result<PendingKeyShare> {
        if (state_ != RefreshState::Complete) return fail(invalid_state("Complete", state_));
        if (!result_) {
            return fail(CryptoError::OperationFailed{Operation::Refresh, "no protocol result",
                                                     std::nullopt, std::nullopt});
        }
        return std::move(*result_);
    }();
    result_.reset();
    phase_ = std::monostate{};
    parent_payload_.reset();
    state_ = RefreshState::Failed;
    return out;
}

}  // namespace pelu_sessions::sessions::refresh
