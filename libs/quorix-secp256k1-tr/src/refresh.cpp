/*
 * Refreshes threshold key shares: each member deals a polynomial with a zero constant term, and
 * the dealt values are added to the old shares, so the shares change while the group key stays.
 * Part 1 draws the polynomial and its commitment, part 2 evaluates it for the other members, and
 * the last step checks the received values and builds the new packages. The secret package
 * returned by one step is the input of the next. Plain and hierarchical entry points run the same
 * code, told apart by a null or non-null rank table. A separate helper sums repair deltas.
 */
#include "quorix_secp256k1_tr/keys/refresh.hpp"

#include <optional>
#include <vector>

#include "quorix_secp256k1_tr/keys/repairable.hpp"

namespace quorix_core::keys::refresh {

namespace {

using dkg::round1::SecretPackage;

// A refresh commitment with the identity (the zero constant term) put back
// in front.
Commitment full_commitment(const Commitment& refresh_commitment) {
    // Commitments travel without their first point, so a threshold of 3 means 2 points on the wire
    // and 3 here. Without the identity in front, each remaining point would be matched with the
    // wrong power of x.
    Commitment full;
    full.reserve(refresh_commitment.size() + 1);
    full.push_back(Point::identity());
    full.insert(full.end(), refresh_commitment.begin(), refresh_commitment.end());
    return full;
}

std::optional<std::uint32_t> rank_of(const Ranks* ranks, const Identifier& id) {
    // No rank table means rank 0 for everyone, that is, the polynomial itself and no derivative.
    // With a table, a missing identifier gives nullopt, which callers must keep apart from a real
    // rank 0.
    if (ranks == nullptr) return 0;
    auto it = ranks->find(id);
    if (it == ranks->end()) return std::nullopt;
    return it->second;
}

// Evaluates the member's own zero-constant polynomial once per sender in packages, plus once for
// itself. The received commitments are checked for length but not stored, so the caller must keep
// the round 1 packages for shares_with.
StepResult<dkg::round2::SecretPackage, Round2Packages> part2_with(SecretPackage secret,
                                                                  const Round1Packages& packages,
                                                                  const Ranks* ranks) {
    if (ranks != nullptr) {
        if (auto ok = dkg::validate_hierarchical_ranks(*ranks, secret.min_signers(),
                                                       secret.max_signers());
            !ok)
            return error::fail(ok.error());
    }
    // The map must hold the other members and nobody else: with max_signers 5, that is exactly 4
    // packages, none under our own identifier.
    if (packages.contains(secret.identifier())) return error::fail(Error::Kind::IncorrectPackage);
    if (packages.size() != static_cast<std::size_t>(secret.max_signers()) - 1)
        return error::fail(Error::Kind::IncorrectNumberOfPackages);

    // Proofs of knowledge are not checked: a refresh dealer's constant term is
    // zero by construction, and its commitment alone ties its shares.
    Round2Packages out;
    for (const auto& [sender, package] : packages) {
        // The +1 stands for the omitted constant term: a threshold of 3 needs 2 transmitted
        // points. A different length would mean a polynomial of another degree and so another
        // threshold.
        if (package.commitment().size() + 1 != secret.min_signers())
            return error::fail(Error::Kind::IncorrectNumberOfCommitments);
        // The derivative order is the recipient's rank, not ours. With coefficients 0, 4, 5 a rank
        // 0 member x gets 4x + 5x², and a rank 1 member gets 4 + 10x.
        const auto rank = rank_of(ranks, sender);
        if (!rank) return error::fail(Error::Kind::UnknownIdentifier);
        out.emplace(sender, dkg::round2::Package::create(dkg::evaluate_polynomial_derivative(
                                sender, secret.coefficients(), *rank)));
    }
    // Our own identifier is not among the packages, so its rank needs a separate lookup and its
    // value a separate evaluation; shares_with adds that value to the received ones.
    const auto own_rank = rank_of(ranks, secret.identifier());
    if (!own_rank) return error::fail(Error::Kind::UnknownIdentifier);
    const Scalar own_value =
        dkg::evaluate_polynomial_derivative(secret.identifier(), secret.coefficients(), *own_rank);
    // The commitment is passed on in its short form; shares_with puts the identity back.
    auto next =
        dkg::round2::SecretPackage::create(secret.identifier(), secret.commitment(), own_value,
                                           secret.min_signers(), secret.max_signers());
    return std::pair{std::move(next), std::move(out)};
}

// Checks the packages first, then adds the refresh values to the old share, and finally derives
// the new verifying shares of all members from the commitments. A failed check returns before any
// package is built, so the caller never gets a half-refreshed key.
StepResult<KeyPackage, PublicKeyPackage> shares_with(const dkg::round2::SecretPackage& secret,
                                                     const Round1Packages& round1_packages,
                                                     const Round2Packages& round2_packages,
                                                     const PublicKeyPackage& old_public,
                                                     const KeyPackage& old_key,
                                                     const Ranks* ranks) {
    const Identifier& own = secret.identifier();
    if (ranks != nullptr) {
        if (auto ok = dkg::validate_hierarchical_ranks(*ranks, secret.min_signers(),
                                                       secret.max_signers());
            !ok)
            return error::fail(ok.error());
    } else if (secret.min_signers() != old_key.min_signers()) {
        return error::fail(Error::Kind::InvalidMinSigners);
    }
    if (round1_packages.contains(own) || round2_packages.contains(own))
        return error::fail(Error::Kind::IncorrectPackage);
    if (ranks != nullptr && secret.min_signers() != old_key.min_signers())
        return error::fail(Error::Kind::InvalidMinSigners);

    // Keyed by dealer and including our own commitment, since the new verifying shares depend on
    // the sum over all dealers, not just those we received from.
    std::map<Identifier, Commitment> full;
    full.emplace(own, full_commitment(secret.commitment()));
    for (const auto& [id, package] : round1_packages)
        full.emplace(id, full_commitment(package.commitment()));

    if (round1_packages.size() != static_cast<std::size_t>(secret.max_signers()) - 1 ||
        round2_packages.size() != round1_packages.size())
        return error::fail(Error::Kind::IncorrectNumberOfPackages);
    // The two maps have equal size at this point, so finding each round 1 identifier in round 2
    // proves that both hold the same senders.
    for (const auto& [id, package] : round1_packages)
        if (!round2_packages.contains(id)) return error::fail(Error::Kind::IncorrectPackage);

    // One rank serves the whole loop below, because all the received values were evaluated for us
    // as recipient.
    std::uint32_t own_rank = 0;
    if (ranks != nullptr) {
        auto r = ranks->find(own);
        if (r == ranks->end()) return error::fail(Error::Kind::UnknownIdentifier);
        own_rank = r->second;
    }

    Scalar signing_share = Scalar::zero();
    for (const auto& [sender, package] : round2_packages) {
        auto commitment = full.find(sender);
        if (commitment == full.end()) return error::fail(Error::Kind::PackageNotFound);
        if (ranks == nullptr) {
            // The plain check uses the restored commitment, whose identity in front also holds the
            // dealer to a zero constant term: a value from a polynomial with another constant
            // would not match.
            const auto share =
                SecretShare::create(own, package.signing_share(), commitment->second);
            if (auto ok = share.verify(); !ok) return error::fail(ok.error());
        } else {
            // The ranked check evaluates the same derivative on the committed points as the dealer
            // did on the coefficients, and the error names the sender whose value does not match.
            const Point expected = dkg::evaluate_vss_derivative(own, commitment->second, own_rank);
            if (!share_matches(package.signing_share(), expected))
                return error::fail(Error::invalid_secret_share(sender));
        }
        signing_share += package.signing_share();
    }
    // The new share is the received values plus our own value plus the old share. For values 3 and
    // 5, own value 2 and old share 10 it is 20. The zero constant terms add nothing to the group
    // secret.
    signing_share += secret.secret_share();
    signing_share += old_key.signing_share();
    const Point verifying_share = verifying_share_of(signing_share);

    // The zero-sharing's verifying shares Z_j, added to the old ones.
    PublicKeyPackage::VerifyingShares shares;
    if (ranks == nullptr) {
        // Gives the verifying share of the zero sharing for each identifier in full; a member that
        // the old public package does not know ends the refresh with an error.
        auto zero_sharing = PublicKeyPackage::from_dkg_commitments(full);
        if (!zero_sharing) return error::fail(zero_sharing.error());
        for (const auto& [id, z] : zero_sharing->verifying_shares()) {
            auto old = old_public.verifying_shares().find(id);
            if (old == old_public.verifying_shares().end())
                return error::fail(Error::Kind::UnknownIdentifier);
            shares.emplace(id, z + old->second);
        }
    } else {
        std::vector<Commitment> list;
        list.reserve(full.size());
        for (const auto& [id, c] : full) list.push_back(c);
        // Adding the commitments term by term gives the commitment to the sum of all dealt
        // polynomials, so one evaluation per member is enough instead of one per dealer and
        // member.
        auto group = sum_commitments(list);
        if (!group) return error::fail(group.error());
        for (const auto& [id, c] : full) {
            auto rank = ranks->find(id);
            if (rank == ranks->end()) return error::fail(Error::Kind::UnknownIdentifier);
            const Point z = dkg::evaluate_vss_derivative(id, *group, rank->second);
            auto old = old_public.verifying_shares().find(id);
            if (old == old_public.verifying_shares().end())
                return error::fail(Error::Kind::UnknownIdentifier);
            shares.emplace(id, z + old->second);
        }
    }

    // The verifying key is copied, never recomputed: the zero sharing cannot
    // move it.
    auto public_key_package = PublicKeyPackage::create(
        std::move(shares), old_public.verifying_key(), secret.min_signers());
    auto key_package = KeyPackage::create(own, signing_share, verifying_share,
                                          old_public.verifying_key(), secret.min_signers());
    return std::pair{std::move(key_package), std::move(public_key_package)};
}

}  // namespace

StepResult<dkg::round1::SecretPackage, dkg::round1::Package> refresh_dkg_part1(
    const Identifier& identifier, std::uint16_t max_signers, std::uint16_t min_signers,
    crypto::RandomSource& rng) {
    // These bounds come before the allocation: with min_signers 0, min_signers - 1 would turn into
    // a huge size in reserve.
    if (min_signers < 2) return error::fail(Error::Kind::InvalidMinSigners);
    if (max_signers < 2) return error::fail(Error::Kind::InvalidMaxSigners);
    if (min_signers > max_signers) return error::fail(Error::Kind::InvalidMinSigners);

    std::vector<Scalar> further;
    further.reserve(min_signers - 1);
    // Counting from 1 leaves out the constant term, which is passed separately as zero. A
    // threshold of 3 draws two scalars, for x and x².
    for (std::uint16_t i = 1; i < min_signers; ++i) further.push_back(random_scalar(rng));
    auto poly =
        generate_secret_polynomial(Scalar::zero(), max_signers, min_signers, std::move(further));
    if (!poly) return error::fail(poly.error());
    // Drops the commitment to the zero constant term, which is the identity; full_commitment
    // restores it on the receiving side.
    Commitment commitment(poly->commitment.begin() + 1, poly->commitment.end());
    auto proof = dkg::compute_proof_of_knowledge(identifier, poly->coefficients, commitment, rng);
    if (!proof) return error::fail(proof.error());
    // The package takes its commitment before the next statement moves that vector, and the
    // coefficients move only after the proof has used them.
    auto package = dkg::round1::Package::create(commitment, *proof);
    auto secret = dkg::round1::SecretPackage::create(
        identifier, std::move(poly->coefficients), std::move(commitment), min_signers, max_signers);
    return std::pair{std::move(secret), std::move(package)};
}

StepResult<dkg::round2::SecretPackage, Round2Packages> refresh_dkg_part2(
    dkg::round1::SecretPackage secret_package, const Round1Packages& round1_packages) {
    return part2_with(std::move(secret_package), round1_packages, nullptr);
}

StepResult<dkg::round2::SecretPackage, Round2Packages> refresh_dkg_part2_hierarchical(
    dkg::round1::SecretPackage secret_package, const Round1Packages& round1_packages,
    const Ranks& ranks) {
    return part2_with(std::move(secret_package), round1_packages, &ranks);
}

StepResult<KeyPackage, PublicKeyPackage> refresh_dkg_shares(
    const dkg::round2::SecretPackage& secret_package, const Round1Packages& round1_packages,
    const Round2Packages& round2_packages, PublicKeyPackage old_public_key_package,
    KeyPackage old_key_package) {
    // old_key_package is a by-value parameter: its signing share wipes itself
    // when the call returns, on success and on error alike.
    return shares_with(secret_package, round1_packages, round2_packages, old_public_key_package,
                       old_key_package, nullptr);
}

StepResult<KeyPackage, PublicKeyPackage> refresh_dkg_shares_hierarchical(
    const dkg::round2::SecretPackage& secret_package, const Round1Packages& round1_packages,
    const Round2Packages& round2_packages, PublicKeyPackage old_public_key_package,
    KeyPackage old_key_package, const Ranks& ranks) {
    return shares_with(secret_package, round1_packages, round2_packages, old_public_key_package,
                       old_key_package, &ranks);
}

}  // namespace quorix_core::keys::refresh

namespace quorix_secp256k1_tr::keys::repairable {

// Adds the deltas modulo the group order; their sequence does not matter, and an empty span gives
// zero.
crypto::secp256k1::Scalar repair_share_part2(std::span<const Delta> deltas) {
    crypto::secp256k1::Scalar sigma = crypto::secp256k1::Scalar::zero();
    for (const auto& d : deltas) sigma += d;
    return sigma;
}

}  // namespace quorix_secp256k1_tr::keys::repairable
