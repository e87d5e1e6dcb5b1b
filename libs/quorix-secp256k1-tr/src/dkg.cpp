/*
 * Runs distributed key generation, in which each member deals a random polynomial and nobody ever
 * holds the sum of the constant terms, the group secret. part1 makes the polynomial, its
 * commitment and a proof of knowledge; part2 checks the others' proofs and evaluates the
 * polynomial for each of them; part3 checks the received values against the round 1 commitments
 * and adds them up. The same round 1 packages must go to part2 and part3. The hierarchical
 * variants give a member of rank r the r-th derivative instead of the plain value, and need the
 * same ranks in both steps. Both paths end in finish, which gives the group key an even y.
 */
#include "quorix_secp256k1_tr/keys/dkg.hpp"

#include <vector>

#include "crypto/declassify.hpp"
#include "quorix_core/serialization.hpp"
#include "quorix_secp256k1_tr/ciphersuite.hpp"

namespace quorix_core::keys::dkg {

namespace {

using quorix_secp256k1_tr::Secp256K1Sha256TR;

// c = HDKG(identifier ‖ φ_0 ‖ R), both points compressed.
error::Result<Scalar> proof_challenge(const Identifier& identifier, const Point& phi0,
                                      const Point& R) {
    auto phi0_bytes = serialization::serialize_element(phi0);
    if (!phi0_bytes) return error::fail(phi0_bytes.error());
    auto R_bytes = serialization::serialize_element(R);
    if (!R_bytes) return error::fail(R_bytes.error());
    crypto::Bytes input;
    // A 32-byte identifier and two 33-byte compressed points make 98 bytes. Hashing the identifier
    // ties the proof to its sender, so another member cannot present it as its own.
    input.reserve(98);
    crypto::append(input, identifier.serialize());
    crypto::append(input, *phi0_bytes);
    crypto::append(input, *R_bytes);
    return Secp256K1Sha256TR::HDKG(input);
}

// Checks shared by part2 and part2_hierarchical, in their order.
error::Result<void> check_round1_packages(const round1::SecretPackage& secret,
                                          const Round1Packages& packages) {
    // The map holds only the other members' packages: with max_signers = 5 it must have exactly 4
    // entries, none under the own identifier.
    if (packages.contains(secret.identifier())) return error::fail(Error::Kind::IncorrectPackage);
    if (packages.size() != static_cast<std::size_t>(secret.max_signers()) - 1)
        return error::fail(Error::Kind::IncorrectNumberOfPackages);
    // A commitment has one point per coefficient. A longer one would raise the degree of the
    // summed polynomial, and with it the number of shares needed to recover the secret.
    for (const auto& [id, package] : packages)
        if (package.commitment().size() != secret.min_signers())
            return error::fail(Error::Kind::IncorrectNumberOfCommitments);
    return {};
}

// Checks shared by part3 and part3_hierarchical (steps 1 to 3).
error::Result<void> check_part3_packages(const round2::SecretPackage& secret,
                                         const Round1Packages& round1_packages,
                                         const Round2Packages& round2_packages) {
    const auto& own = secret.identifier();
    if (round1_packages.contains(own) || round2_packages.contains(own))
        return error::fail(Error::Kind::IncorrectPackage);
    if (round1_packages.size() != static_cast<std::size_t>(secret.max_signers()) - 1 ||
        round2_packages.size() != round1_packages.size())
        return error::fail(Error::Kind::IncorrectNumberOfPackages);
    // The two maps have equal size here, so finding each round 1 sender in round 2 proves that
    // both hold the same senders.
    for (const auto& [id, package] : round1_packages)
        if (!round2_packages.contains(id)) return error::fail(Error::Kind::IncorrectPackage);
    return {};
}

// Shared body of both part2 variants. A null ranks pointer means the flat scheme, which is handled
// as rank 0 for everyone, since the derivative of order 0 is the polynomial itself.
StepResult<round2::SecretPackage, Round2Packages> part2_with(round1::SecretPackage secret,
                                                             const Round1Packages& packages,
                                                             const Ranks* ranks) {
    if (ranks != nullptr) {
        if (auto ok =
                validate_hierarchical_ranks(*ranks, secret.min_signers(), secret.max_signers());
            !ok)
            return error::fail(ok.error());
    }
    if (auto ok = check_round1_packages(secret, packages); !ok) return error::fail(ok.error());

    // An empty result means the member is missing from the ranks, which callers turn into
    // UnknownIdentifier.
    auto rank_of = [&](const Identifier& id) -> std::optional<std::uint32_t> {
        if (ranks == nullptr) return 0;
        auto it = ranks->find(id);
        if (it == ranks->end()) return std::nullopt;
        return it->second;
    };

    Round2Packages out;
    for (const auto& [sender, package] : packages) {
        // A failed proof ends the whole step, and the packages built so far are dropped. Without
        // this proof a dealer could choose its constant-term commitment to cancel the others' and
        // so steer the group key.
        if (auto ok = verify_proof_of_knowledge(sender, package.commitment(),
                                                package.proof_of_knowledge());
            !ok)
            return error::fail(ok.error());
        const auto rank = rank_of(sender);
        if (!rank) return error::fail(Error::Kind::UnknownIdentifier);
        // The sender of the round 1 package is the recipient here: the own polynomial is evaluated
        // at that member's identifier and stored under it. For f(x) = 7 + 3x + 2x² and identifier
        // 2, rank 0 receives f(2) = 21 and rank 1 receives f'(2) = 3 + 4·2 = 11.
        out.emplace(sender, round2::Package::create(evaluate_polynomial_derivative(
                                sender, secret.coefficients(), *rank)));
    }
    const auto own_rank = rank_of(secret.identifier());
    if (!own_rank) return error::fail(Error::Kind::UnknownIdentifier);
    // Nobody sends this member its own value, so it is computed now, while the coefficients still
    // exist, and kept for part3 to add.
    const Scalar own_value =
        evaluate_polynomial_derivative(secret.identifier(), secret.coefficients(), *own_rank);
    auto next = round2::SecretPackage::create(secret.identifier(), secret.commitment(), own_value,
                                              secret.min_signers(), secret.max_signers());
    return std::pair{std::move(next), std::move(out)};
    // `secret` goes out of scope here and its coefficients wipe themselves.
}

// The group key must be even-Y for BIP-340 (the ciphersuite's post_dkg).
StepResult<KeyPackage, PublicKeyPackage> finish(KeyPackage key_package,
                                                PublicKeyPackage public_key_package) {
    return Secp256K1Sha256TR::post_dkg(std::move(key_package), std::move(public_key_package));
}

}  // namespace

StepResult<round1::SecretPackage, round1::Package> part1(const Identifier& identifier,
                                                         std::uint16_t max_signers,
                                                         std::uint16_t min_signers,
                                                         crypto::RandomSource& rng) {
    // The order decides which error is given: (min 2, max 1) reports InvalidMaxSigners, while (min
    // 3, max 2) reaches the last check and reports InvalidMinSigners. Since min_signers is at
    // least 2 afterwards, the min_signers − 1 below cannot be negative.
    if (min_signers < 2) return error::fail(Error::Kind::InvalidMinSigners);
    if (max_signers < 2) return error::fail(Error::Kind::InvalidMaxSigners);
    if (min_signers > max_signers) return error::fail(Error::Kind::InvalidMinSigners);

    // This is the constant term, the member's contribution to the group secret. The remaining
    // min_signers − 1 coefficients bring the polynomial to degree min_signers − 1, so min_signers
    // shares determine it.
    const Scalar secret = random_nonzero(rng);
    std::vector<Scalar> further;
    further.reserve(min_signers - 1);
    for (std::uint16_t i = 1; i < min_signers; ++i) further.push_back(random_scalar(rng));
    auto poly = generate_secret_polynomial(secret, max_signers, min_signers, std::move(further));
    if (!poly) return error::fail(poly.error());
    auto proof = compute_proof_of_knowledge(identifier, poly->coefficients, poly->commitment, rng);
    if (!proof) return error::fail(proof.error());
    // The public package and the proof take what they need from poly before the next statement
    // moves its coefficients and commitment away.
    auto package = round1::Package::create(poly->commitment, *proof);
    auto secret_package =
        round1::SecretPackage::create(identifier, std::move(poly->coefficients),
                                      std::move(poly->commitment), min_signers, max_signers);
    return std::pair{std::move(secret_package), std::move(package)};
}

StepResult<round2::SecretPackage, Round2Packages> part2(round1::SecretPackage secret_package,
                                                        const Round1Packages& round1_packages) {
    return part2_with(std::move(secret_package), round1_packages, nullptr);
}

StepResult<round2::SecretPackage, Round2Packages> part2_hierarchical(
    round1::SecretPackage secret_package, const Round1Packages& round1_packages,
    const Ranks& ranks) {
    return part2_with(std::move(secret_package), round1_packages, &ranks);
}

// Adds the values dealt to this member into its signing share, after checking each one against its
// dealer's commitment. Nothing is returned unless all of them pass.
StepResult<KeyPackage, PublicKeyPackage> part3(const round2::SecretPackage& secret_package,
                                               const Round1Packages& round1_packages,
                                               const Round2Packages& round2_packages) {
    if (auto ok = check_part3_packages(secret_package, round1_packages, round2_packages); !ok)
        return error::fail(ok.error());
    const Identifier& own = secret_package.identifier();
    Scalar signing_share = Scalar::zero();
    for (const auto& [sender, package] : round2_packages) {
        auto r1 = round1_packages.find(sender);
        if (r1 == round1_packages.end()) return error::fail(Error::Kind::PackageNotFound);
        const auto share =
            SecretShare::create(own, package.signing_share(), r1->second.commitment());
        // The error from verify() does not say who dealt the share, so it is rebuilt with the
        // sender's identifier. Other errors pass through unchanged.
        if (auto ok = share.verify(); !ok) {
            if (ok.error().kind() == Error::Kind::InvalidSecretShare)
                return error::fail(Error::invalid_secret_share(sender));
            return error::fail(ok.error());
        }
        signing_share += package.signing_share();
    }
    // The own dealt value belongs to the sum as well. With received values 4 and 9 and an own
    // value of 2, the signing share is 15; without the 2 it would not match the group key, which
    // includes this member's commitment.
    signing_share += secret_package.secret_share();
    const Point verifying_share = verifying_share_of(signing_share);

    std::map<Identifier, std::vector<Point>> commitments;
    for (const auto& [id, package] : round1_packages) commitments.emplace(id, package.commitment());
    // The round 1 map excludes this member, so its commitment is added here. Leaving it out would
    // give a group key and verifying shares that differ from those of the other members.
    commitments.emplace(own, secret_package.commitment());
    auto public_key_package = PublicKeyPackage::from_dkg_commitments(commitments);
    if (!public_key_package) return error::fail(public_key_package.error());
    auto key_package =
        KeyPackage::create(own, signing_share, verifying_share, public_key_package->verifying_key(),
                           secret_package.min_signers());
    return finish(std::move(key_package), std::move(*public_key_package));
}

StepResult<KeyPackage, PublicKeyPackage> part3_hierarchical(
    const round2::SecretPackage& secret_package, const Round1Packages& round1_packages,
    const Round2Packages& round2_packages, const Ranks& ranks) {
    // The ranks are passed in anew and are not taken from part2, so they are validated again. They
    // must be the ones used there, or honest shares fail the check below.
    if (auto ok = validate_hierarchical_ranks(ranks, secret_package.min_signers(),
                                              secret_package.max_signers());
        !ok)
        return error::fail(ok.error());
    if (auto ok = check_part3_packages(secret_package, round1_packages, round2_packages); !ok)
        return error::fail(ok.error());
    const Identifier& own = secret_package.identifier();
    const auto own_rank = ranks.find(own);
    if (own_rank == ranks.end()) return error::fail(Error::Kind::UnknownIdentifier);

    Scalar signing_share = Scalar::zero();
    for (const auto& [sender, package] : round2_packages) {
        auto r1 = round1_packages.find(sender);
        if (r1 == round1_packages.end()) return error::fail(Error::Kind::PackageNotFound);
        // Computes from public points what the share times G must be. For commitment points φ_0,
        // φ_1, φ_2, identifier 2 and rank 1 this is φ_1 + 4·φ_2, matching the derivative 3 + 4x in
        // part2.
        const Point expected =
            evaluate_vss_derivative(own, r1->second.commitment(), own_rank->second);
        if (!share_matches(package.signing_share(), expected))
            return error::fail(Error::invalid_secret_share(sender));
        signing_share += package.signing_share();
    }
    signing_share += secret_package.secret_share();
    const Point verifying_share = verifying_share_of(signing_share);

    std::map<Identifier, std::vector<Point>> commitments;
    for (const auto& [id, package] : round1_packages) commitments.emplace(id, package.commitment());
    commitments.emplace(own, secret_package.commitment());
    std::vector<Commitment> list;
    list.reserve(commitments.size());
    for (const auto& [id, c] : commitments) list.push_back(c);
    // Adds the dealers' commitments coefficient by coefficient, which gives the commitment of the
    // summed polynomial. Its first point is the group key, and each member's verifying share then
    // takes one evaluation rather than one per dealer.
    auto group = sum_commitments(list);
    if (!group) return error::fail(group.error());
    if (group->empty()) return error::fail(Error::Kind::MissingCommitment);
    const VerifyingKey verifying_key(group->front());

    PublicKeyPackage::VerifyingShares shares;
    for (const auto& [id, c] : commitments) {
        auto rank = ranks.find(id);
        if (rank == ranks.end()) return error::fail(Error::Kind::UnknownIdentifier);
        // Each member is evaluated at its own rank, since that is the derivative its signing share
        // was built from.
        shares.emplace(id, evaluate_vss_derivative(id, *group, rank->second));
    }
    auto key_package = KeyPackage::create(own, signing_share, verifying_share, verifying_key,
                                          secret_package.min_signers());
    auto public_key_package =
        PublicKeyPackage::create(std::move(shares), verifying_key, secret_package.min_signers());
    return finish(std::move(key_package), std::move(public_key_package));
}

error::Result<signature::Signature> compute_proof_of_knowledge(const Identifier& identifier,
                                                               std::span<const Scalar> coefficients,
                                                               std::span<const Point> commitment,
                                                               crypto::RandomSource& rng) {
    auto [k, R] = Secp256K1Sha256TR::generate_nonce(rng);
    if (commitment.empty() || coefficients.empty())
        return error::fail(Error::Kind::MissingCommitment);
    auto c = proof_challenge(identifier, commitment.front(), R);
    if (!c) return error::fail(c.error());
    // The proof is public: it is broadcast with the commitment.
    const Scalar z = crypto::declassified(k + coefficients.front() * *c);
    return signature::Signature(R, z);
    // k wipes itself when it goes out of scope.
}

error::Result<void> verify_proof_of_knowledge(const Identifier& identifier,
                                              std::span<const Point> commitment,
                                              const signature::Signature& proof) {
    if (commitment.empty()) return error::fail(Error::Kind::MissingCommitment);
    auto c = proof_challenge(identifier, commitment.front(), proof.R());
    if (!c) return error::fail(c.error());
    // An honest proof gives z·G − c·φ_0 = (k + a_0·c)·G − c·a_0·G = k·G. With k = 5, a_0 = 3 and c
    // = 2, z is 11 and 11 − 6 = 5. The comparison covers the whole point, so −R in place of R is
    // refused.
    const Point expected =
        crypto::secp256k1::mul_base_add_var(proof.z(), commitment.front(), c->negate());
    if (!(expected == proof.R())) return error::fail(Error::invalid_proof_of_knowledge(identifier));
    return {};
}

}  // namespace quorix_core::keys::dkg
