/*
 * Runs a share refresh on the same round steps as key generation, passing Operation::Refresh along
 * so that the shared code knows which run it serves. Rounds one and two only forward to those
 * steps. The last step uses up the round-three state, checks the certificate in each message
 * against the digest held there, and only then combines the round packages with the old key
 * packages into new keys, a chain code and a recovery blob.
 */
#include "chilldkg_internal.hpp"
#include "pelu_dkg/chilldkg.hpp"
#include "pelu_dkg/identifier.hpp"
#include "quorix_secp256k1_tr/keys/refresh.hpp"

namespace pelu_dkg::chilldkg {

using detail::Operation;
using detail::StateAccess;

RoundResult<ChillDkgRound1State> chilldkg_refresh_round1(
    const AuthKey& own_auth_key, const std::vector<AuthKey>& participants, std::uint16_t threshold,
    std::unique_ptr<host_key::HostKeyOps> host_key, std::uint8_t own_rank,
    const std::optional<PartyRanks>& party_ranks, crypto::RandomSource& rng) {
    return detail::run_round1(own_auth_key, participants, threshold, std::move(host_key), own_rank,
                              party_ranks, Operation::Refresh, rng);
}

RoundResult<ChillDkgRound2State> chilldkg_refresh_round2(
    ChillDkgRound1State state, const std::vector<ProtocolMessage>& messages) {
    return detail::run_round2(std::move(state), messages, Operation::Refresh);
}

// The state is used up even when an error is returned, so a failed call can't be repeated with the
// same state.
Result<ChillDkgOutput> chilldkg_refresh_finalize(
    ChillDkgRound3State state, const std::vector<ProtocolMessage>& messages,
    quorix_core::keys::KeyPackage old_key_package,
    quorix_core::keys::PublicKeyPackage old_public_key_package) {
    auto d = StateAccess::take(state);
    const AuthKey own = d->own_auth_key;
    // The count is settled before the loop because the loop only judges messages that arrived. A
    // short list would otherwise pass with a certificate missing.
    if (auto ok = detail::check_message_count(messages.size(), d->count, 3, own); !ok)
        return std::unexpected(std::move(ok.error()));

    // Every signature is checked, none is kept: a refresh has no founding
    // record to carry certificates.
    detail::SenderCheck senders(own, d->participants, 3);
    for (const auto& message : messages) {
        if (auto ok = senders.check(message.sender); !ok)
            return std::unexpected(std::move(ok.error()));
        auto cert = detail::verify_certeq_certificate(message, own, d->digest, d->host_pubkeys,
                                                      Operation::Refresh);
        if (!cert) return std::unexpected(std::move(cert.error()));
    }

    // The ranked refresh takes one rank per participant, from the
    // participants rather than from the map's entries: a member the map
    // lacks holds rank 0.
    quorix_core::keys::dkg::Ranks ranks;
    if (d->rank_map) {
        for (const auto& member : d->participants) {
            auto identifier = auth_key_to_identifier(member);
            if (!identifier) return std::unexpected(std::move(identifier.error()));
            auto r = d->rank_map->find(member);
            ranks.insert_or_assign(*identifier, r == d->rank_map->end() ? 0 : r->second);
        }
    }
    namespace tr_refresh = quorix_secp256k1_tr::keys::refresh;
    // The presence of a rank map picks the variant, and ranks is filled only in that case. Both
    // branches move the old packages, but only the chosen branch runs, so they are given away
    // once.
    auto keys = d->rank_map
                    ? tr_refresh::refresh_dkg_shares_hierarchical(
                          d->frost_secret, d->frost_round1, d->frost_round2,
                          std::move(old_public_key_package), std::move(old_key_package), ranks)
                    : tr_refresh::refresh_dkg_shares(
                          d->frost_secret, d->frost_round1, d->frost_round2,
                          std::move(old_public_key_package), std::move(old_key_package));
    if (!keys)
        return detail::operation_failed(
            Operation::Refresh,
            std::string(d->rank_map ? "frost refresh DKG shares (hierarchical) failed: "
                                    : "frost refresh DKG shares failed: ") +
                keys.error().to_string(),
            std::nullopt, detail::prefix(own));

    // The chain code is hashed from the eq_input of this run, not carried over from the old
    // packages, so members with the same input get the same value.
    const auto chain_code = detail::tagged_hash("BIP DKG/chain_code", d->eq_input);
    auto blob = pelu_types::cbor::cbor_to_secret(d->blob);
    if (!blob) return std::unexpected(std::move(blob.error()));
    // The rank map is moved out last because the choice of variant and the error text above still
    // read it.
    return ChillDkgOutput{std::move(d->rank_map),  std::move(keys->first),
                          std::move(keys->second), chain_code,
                          std::move(*blob),        std::nullopt};
}

}  // namespace pelu_dkg::chilldkg
