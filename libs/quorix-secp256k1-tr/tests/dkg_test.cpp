/*
 * These tests run distributed key generation, share refresh and share repair for small groups
 * inside one process, and check the resulting shares against the group key. A run moves through a
 * Ceremony: start performs part 1 for each member, round2 uses up the first-round secrets and
 * fills the dealer-to-recipient packages, and part3_of or finish turns those into key packages.
 * The steps must run in that order, and tests tamper with the Ceremony between them. refresh_group
 * takes the same path but ends by combining the new shares with existing keys. Randomness comes
 * from seeded generators, so each run is reproducible.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "crypto/random.hpp"
#include "pelu_math/birkhoff.hpp"
#include "quorix_core/frost.hpp"
#include "quorix_secp256k1_tr/ciphersuite.hpp"
#include "quorix_secp256k1_tr/keys/dkg.hpp"
#include "quorix_secp256k1_tr/keys/refresh.hpp"
#include "quorix_secp256k1_tr/keys/repairable.hpp"
#include "test_util.hpp"

namespace quorix_secp256k1_tr {
namespace {

namespace dkg = quorix_core::keys::dkg;
namespace refresh = quorix_core::keys::refresh;
using crypto::secp256k1::mul_base;
using quorix_core::identifier::Identifier;
using quorix_core::keys::PublicKeyPackage;
using Ranks = dkg::Ranks;

using test::scalar;
// The identifier is the scalar v itself, not a hash, so expected weights can be worked out by
// hand. The result of create is dereferenced unchecked, so v must be nonzero, as FROST has no zero
// identifier.
Identifier id(std::uint64_t v) {
    return *Identifier::create(scalar(v));
}
// Converted from a kind to a whole Error once, so that comparisons and the Case table can use them
// directly.
const Error kIncorrectPackage = Error::Kind::IncorrectPackage;
const Error kUnknownIdentifier = Error::Kind::UnknownIdentifier;

// Every member's packages of one run, kept between the steps so that a test
// can tamper with what one member hands to the next step.
struct Ceremony {
    // Members run in this order and draw from one generator, so the order affects which
    // coefficients each gets.
    std::vector<Identifier> ids;
    std::uint16_t t = 0;
    // Empty selects the flat functions; a map, even one with all ranks zero, selects the
    // hierarchical ones.
    std::optional<Ranks> ranks;
    // Chooses the refresh form of parts 1 and 2. Part 3 of a refresh also needs the old keys, so
    // refresh_group handles it instead of part3_of.
    bool refresh = false;
    // round2 moves each secret out and erases its entry, so this map is empty after a successful
    // round2.
    std::map<Identifier, dkg::round1::SecretPackage> round1_secrets;
    // These stay after round2, because part 3 reads the same packages again.
    std::map<Identifier, dkg::round1::Package> round1_packages;
    // The dealers' coefficients, copied before part2 consumes them.
    std::map<Identifier, std::vector<Scalar>> coefficients;
    // Only read by part 3, so one run can be finished several times, for instance after tampering.
    std::map<Identifier, dkg::round2::SecretPackage> round2_secrets;
    // sent[dealer][recipient]
    std::map<Identifier, dkg::Round2Packages> sent;

    // Builds what one member receives in round 1. Its own package is left out because parts 2 and
    // 3 reject a map containing it with IncorrectPackage. For members 1, 2 and 3, round1_for(2)
    // holds the packages of 1 and 3.
    dkg::Round1Packages round1_for(const Identifier& me) const {
        dkg::Round1Packages out;
        for (const auto& [id, p] : round1_packages)
            if (!(id == me)) out.emplace(id, p);
        return out;
    }
    // Turns sent, which is keyed by dealer first, into the view of one recipient: dealer to
    // package. A dealer with nothing for this recipient is skipped, and the packages are cloned so
    // that sent stays intact for further calls.
    dkg::Round2Packages round2_for(const Identifier& me) const {
        dkg::Round2Packages out;
        for (const auto& [dealer, packages] : sent)
            if (auto it = packages.find(me); it != packages.end())
                out.emplace(dealer, it->second.clone());
        return out;
    }
};

// Runs part 1 for each member. The ranks are only stored here and do not influence round 1, so the
// same ids, threshold and seed give the same coefficients whether the run is flat or ranked.
Ceremony start(std::vector<Identifier> ids, std::uint16_t t, std::optional<Ranks> ranks,
               std::uint64_t seed, bool is_refresh = false) {
    Ceremony run;
    run.ids = std::move(ids);
    run.t = t;
    run.ranks = std::move(ranks);
    run.refresh = is_refresh;
    crypto::DeterministicRandom rng(seed);
    const auto n = static_cast<std::uint16_t>(run.ids.size());
    for (const auto& me : run.ids) {
        auto r = is_refresh ? refresh::refresh_dkg_part1(me, n, t, rng) : dkg::part1(me, n, t, rng);
        EXPECT_TRUE(r) << r.error().to_string();
        // This copy must come before the move on the next line. A refresh run keeps its zero
        // constant term in the list, so index 1 is the linear coefficient in both kinds of run.
        run.coefficients.emplace(me, r->first.coefficients());
        run.round1_secrets.emplace(me, std::move(r->first));
        run.round1_packages.emplace(me, std::move(r->second));
    }
    return run;
}

// Runs part 2 for each member and records the packages it sends. It returns void because
// ASSERT_TRUE needs that; a failed assertion leaves this function only, not the calling test.
void round2(Ceremony& run) {
    for (const auto& me : run.ids) {
        // Part 2 takes the secret by value. Erasing the entry keeps a moved-from secret from being
        // found in the map later.
        auto secret = std::move(run.round1_secrets.at(me));
        run.round1_secrets.erase(me);
        const auto others = run.round1_for(me);
        // The keys:: functions are this ciphersuite's own, while the bare dkg:: and refresh::
        // aliases name the generic quorix_core ones. The tests use both, so the prefix matters
        // when a call is changed.
        auto r = run.refresh
                     ? (run.ranks ? keys::refresh::refresh_dkg_part2_hierarchical(
                                        std::move(secret), others, *run.ranks)
                                  : keys::refresh::refresh_dkg_part2(std::move(secret), others))
                 : run.ranks ? keys::dkg::part2_hierarchical(std::move(secret), others, *run.ranks)
                             : keys::dkg::part2(std::move(secret), others);
        ASSERT_TRUE(r) << r.error().to_string();
        run.round2_secrets.emplace(me, std::move(r->first));
        run.sent.emplace(me, std::move(r->second));
    }
}

using Outputs = std::map<Identifier, std::pair<KeyPackage, PublicKeyPackage>>;

// Finishes the run for one member and returns the error instead of asserting, so tests can inspect
// failures. The run is const and its secret is only read, which allows repeated calls for the same
// or another member.
dkg::StepResult<KeyPackage, PublicKeyPackage> part3_of(const Ceremony& run, const Identifier& me) {
    const auto& secret = run.round2_secrets.at(me);
    return run.ranks ? keys::dkg::part3_hierarchical(secret, run.round1_for(me), run.round2_for(me),
                                                     *run.ranks)
                     : keys::dkg::part3(secret, run.round1_for(me), run.round2_for(me));
}

// A member whose part 3 fails is reported and left out of the result, so callers that need the
// whole group compare the size of the map with the number of ids.
Outputs finish(const Ceremony& run) {
    Outputs out;
    for (const auto& me : run.ids) {
        auto r = part3_of(run, me);
        EXPECT_TRUE(r) << r.error().to_string();
        if (r) out.emplace(me, std::move(*r));
    }
    return out;
}

// For tests that need only the final keys. A test that looks at coefficients or alters packages
// must call the steps itself.
Outputs full_dkg(std::vector<Identifier> ids, std::uint16_t t, std::optional<Ranks> ranks,
                 std::uint64_t seed) {
    Ceremony run = start(std::move(ids), t, std::move(ranks), seed);
    round2(run);
    return finish(run);
}

// Keeps the order of ids, which lets an index into the result also serve as an index into ids.
// Without ranks each member gets rank 0, where Birkhoff interpolation is the same as Lagrange. A
// ranks map lacking one of the ids makes at() throw.
std::vector<pelu_math::birkhoff::BirkhoffParameter> params_of(const std::vector<Identifier>& ids,
                                                              const std::optional<Ranks>& ranks) {
    std::vector<pelu_math::birkhoff::BirkhoffParameter> out;
    for (const auto& i : ids)
        out.push_back(*pelu_math::birkhoff::BirkhoffParameter::try_create(
            i.to_scalar(), ranks ? ranks->at(i) : 0));
    return out;
}

// Every accepted signer set's shares interpolate to the group secret, and
// every member's share matches its verifying share.
void expect_consistent(const Outputs& out, const std::vector<Identifier>& ids, std::uint16_t t,
                       const std::optional<Ranks>& ranks) {
    // The first member's public package is the yardstick for the rest, so out must not be empty.
    const auto& reference = out.begin()->second.second;
    // Taproot keys are x-only and stand for the point with even Y, so the key must already be
    // normalised here.
    EXPECT_TRUE(reference.verifying_key().element().has_even_y());
    EXPECT_EQ(reference.min_signers(), std::optional<std::uint16_t>(t));
    for (const auto& [me, packages] : out) {
        const auto& [kp, pkp] = packages;
        EXPECT_EQ(pkp, reference);
        EXPECT_EQ(kp.verifying_key(), reference.verifying_key());
        // Ties the secret share to the public one. If the key were negated for even Y but the
        // shares were not, the interpolation below would give the wrong point.
        EXPECT_EQ(mul_base(kp.signing_share()), kp.verifying_share());
        EXPECT_EQ(pkp.verifying_shares().at(me), kp.verifying_share());
        EXPECT_EQ(kp.min_signers(), t);
    }
    const auto params = params_of(ids, ranks);
    const auto sets = pelu_math::birkhoff::accepted_signer_sets(params, t);
    // Without this, an empty list would skip the loop and the check would pass without testing
    // anything.
    ASSERT_FALSE(sets.empty());
    for (const auto& set : sets) {
        std::vector<pelu_math::birkhoff::BirkhoffParameter> chosen;
        for (auto i : set) chosen.push_back(params[i]);
        const auto weights = pelu_math::birkhoff::compute_coefficients(chosen);
        ASSERT_TRUE(weights);
        // Adds up weight times share. With ids 5, 6, 7, ranks 0, 0, 1 and f(z) = s + a·z, members
        // 5 and 6 have weights 6 and -5: 6(s + 5a) - 5(s + 6a) = s. Members 5 and 7 have weights 1
        // and -5: (s + 5a) - 5a = s.
        Scalar secret = Scalar::zero();
        for (std::size_t k = 0; k < set.size(); ++k)
            secret += (*weights)[k] * out.at(ids[set[k]]).first.signing_share();
        EXPECT_EQ(mul_base(secret), reference.verifying_key().element());
    }
}

// The arguments after the identifier are the maximum and then the minimum number of signers. The
// second case, 1 and 2, also has a minimum above the maximum, yet InvalidMaxSigners is expected,
// which fixes which error wins.
TEST(Dkg, Part1Counts) {
    crypto::DeterministicRandom rng(1);
    EXPECT_EQ(dkg::part1(id(1), 3, 1, rng).error(), Error(Error::Kind::InvalidMinSigners));
    EXPECT_EQ(dkg::part1(id(1), 1, 2, rng).error(), Error(Error::Kind::InvalidMaxSigners));
    EXPECT_EQ(dkg::part1(id(1), 2, 3, rng).error(), Error(Error::Kind::InvalidMinSigners));
    auto ok = dkg::part1(id(1), 2, 2, rng);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->first.coefficients().size(), 2u);
    EXPECT_EQ(ok->second.commitment().size(), 2u);
    // Entry 0 commits to the constant term, the dealer's part of the group secret, and it is this
    // term whose knowledge the proof shows.
    EXPECT_EQ(ok->second.commitment()[0], mul_base(ok->first.coefficients()[0]));
    EXPECT_TRUE(dkg::verify_proof_of_knowledge(id(1), ok->second.commitment(),
                                               ok->second.proof_of_knowledge()));
}

TEST(Dkg, FlatRunsAgreeAndInterpolate) {
    for (auto [n, t] : {std::pair{3, 2}, std::pair{4, 3}}) {
        std::vector<Identifier> ids;
        // Gives 1017, 1034, 1051 and so on, so nothing can pass by relying on identifiers that run
        // from 1 to n.
        for (int i = 1; i <= n; ++i) ids.push_back(id(1000 + 17 * i));
        const auto out = full_dkg(ids, static_cast<std::uint16_t>(t), std::nullopt, 10 + n);
        // finish drops failed members, so the size shows that all of them completed.
        ASSERT_EQ(out.size(), static_cast<std::size_t>(n));
        expect_consistent(out, ids, static_cast<std::uint16_t>(t), std::nullopt);
    }
}

TEST(Dkg, RankedRunAgreesAndInterpolates) {
    const std::vector<Identifier> ids = {id(5), id(6), id(7)};
    const Ranks ranks = {{id(5), 0}, {id(6), 0}, {id(7), 1}};
    // Seeds that give both parities of the dealers' summed key, so that the
    // even-Y flip is exercised.
    std::set<bool> parities;
    for (std::uint64_t seed : {1, 2, 3, 4}) {
        Ceremony run = start(ids, 2, ranks, seed);
        round2(run);
        const auto out = finish(run);
        expect_consistent(out, ids, 2, ranks);
        // The rank-1 share of a degree-1 group polynomial is its linear
        // coefficient Σ a_{i,1}, negated when post_dkg flipped the key.
        Scalar linear = Scalar::zero();
        Point key = Point::identity();
        // The coefficients were copied in start, before any flip, so their sum shows the original
        // parity. The finished key cannot show it, since its Y is always even.
        for (const auto& [dealer, c] : run.coefficients) {
            linear += c[1];
            key += mul_base(c[0]);
        }
        parities.insert(key.has_even_y());
        if (!key.has_even_y()) linear = linear.negate();
        EXPECT_EQ(out.at(id(7)).first.signing_share(), linear);
    }
    // Two entries mean that both true and false occurred, so the seeds reached the flipped and the
    // unflipped path.
    EXPECT_EQ(parities.size(), 2u);
}

// Both runs use seed 99 and thus the same dealer polynomials. A difference could come only from
// the hierarchical parts 2 and 3, which must reduce to the flat ones when no derivative is
// involved.
TEST(Dkg, AllRankZeroHierarchicalEqualsFlat) {
    const std::vector<Identifier> ids = {id(11), id(12), id(13)};
    const Ranks zero = {{id(11), 0}, {id(12), 0}, {id(13), 0}};
    const auto flat = full_dkg(ids, 2, std::nullopt, 99);
    const auto ranked = full_dkg(ids, 2, zero, 99);
    for (const auto& me : ids) {
        EXPECT_EQ(flat.at(me).first.signing_share(), ranked.at(me).first.signing_share());
        EXPECT_EQ(flat.at(me).second, ranked.at(me).second);
    }
}

TEST(Dkg, ProofOfKnowledgeIsBoundToItsIdentifier) {
    Ceremony run = start({id(1), id(2), id(3)}, 2, std::nullopt, 5);
    const auto& p1 = run.round1_packages.at(id(1));
    EXPECT_TRUE(dkg::verify_proof_of_knowledge(id(1), p1.commitment(), p1.proof_of_knowledge()));
    const auto wrong =
        dkg::verify_proof_of_knowledge(id(2), p1.commitment(), p1.proof_of_knowledge());
    // The error names the identifier given to the check, not the member who made the proof.
    EXPECT_EQ(wrong.error(), Error::invalid_proof_of_knowledge(id(2)));
    // Member 3 publishes member 1's proof: part2 of the others names 3.
    run.round1_packages.insert_or_assign(
        id(3), dkg::round1::Package::create(run.round1_packages.at(id(3)).commitment(),
                                            p1.proof_of_knowledge()));
    // Member 2 also receives member 1's genuine package, so the expected error shows that the
    // blame falls on 3 alone.
    auto r = dkg::part2(std::move(run.round1_secrets.at(id(2))), run.round1_for(id(2)));
    EXPECT_EQ(r.error(), Error::invalid_proof_of_knowledge(id(3)));
    EXPECT_EQ(r.error().culprit(), std::optional<Identifier>(id(3)));
}

TEST(Dkg, Part2PackageChecks) {
    Ceremony run = start({id(1), id(2), id(3)}, 2, std::nullopt, 6);
    // Part 2 consumes its secret, so each check below gets a new one built from the saved
    // coefficients and commitment. The last two arguments are the minimum and maximum number of
    // signers.
    auto secret = [&](const Identifier& who) {
        return dkg::round1::SecretPackage::create(who, run.coefficients.at(who),
                                                  run.round1_packages.at(who).commitment(), 2, 3);
    };
    // Own package among the others, even with the count also wrong.
    EXPECT_EQ(dkg::part2(secret(id(1)), run.round1_packages).error(), kIncorrectPackage);
    // Member 1 expects two packages in a group of three and gets one here.
    auto short_map = run.round1_for(id(1));
    short_map.erase(id(2));
    EXPECT_EQ(dkg::part2(secret(id(1)), short_map).error(),
              Error(Error::Kind::IncorrectNumberOfPackages));
    auto long_commitment = run.round1_for(id(1));
    auto c = long_commitment.at(id(2)).commitment();
    // With a minimum of 2 the commitment must have two entries; the extra point makes three.
    c.push_back(mul_base(scalar(1)));
    long_commitment.insert_or_assign(
        id(2), dkg::round1::Package::create(c, long_commitment.at(id(2)).proof_of_knowledge()));
    EXPECT_EQ(dkg::part2(secret(id(1)), long_commitment).error(),
              Error(Error::Kind::IncorrectNumberOfCommitments));
}

TEST(Dkg, RankMapErrors) {
    const std::vector<Identifier> ids = {id(1), id(2), id(3)};
    struct Case {
        const char* name;
        Ranks ranks;
        Error error;
    };
    // With a minimum of 2 the group polynomial has degree 1. Its second derivative is zero, so a
    // rank-2 share would carry nothing, and if all members have rank 1 the constant term has
    // vanished from each share and no set can recover it.
    const std::vector<Case> cases = {
        {"one entry short", {{id(1), 0}, {id(2), 0}}, kIncorrectPackage},
        {"rank equal to min_signers", {{id(1), 0}, {id(2), 0}, {id(3), 2}}, kIncorrectPackage},
        {"no set reaches the secret", {{id(1), 1}, {id(2), 1}, {id(3), 1}}, kIncorrectPackage},
        // Right size and a valid pattern, but member 3 has no rank.
        {"outside identifier", {{id(1), 0}, {id(2), 0}, {id(4), 1}}, kUnknownIdentifier},
    };
    for (const auto& c : cases) {
        // A fresh run for each case, because part 2 consumes member 1's secret. Starting without
        // ranks is fine since round 1 ignores them.
        Ceremony run = start(ids, 2, std::nullopt, 8);
        auto r = dkg::part2_hierarchical(std::move(run.round1_secrets.at(id(1))),
                                         run.round1_for(id(1)), c.ranks);
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

TEST(Dkg, TamperedShareNamesItsDealer) {
    const std::vector<Identifier> ids = {id(1), id(2), id(3)};
    const Ranks ranks = {{id(1), 0}, {id(2), 0}, {id(3), 1}};
    for (const auto& r : {std::optional<Ranks>{}, std::optional<Ranks>{ranks}}) {
        // In the ranked run member 3 holds a derivative, so this covers the share check at rank 0
        // and at rank 1.
        for (const auto& recipient : {id(1), id(3)}) {
            Ceremony run = start(ids, 2, r, 9);
            round2(run);
            auto& packages = run.sent.at(id(2));
            // Only this recipient's package from dealer 2 changes; the published commitments stay
            // as they were, so the share no longer matches them.
            const Scalar bumped = packages.at(recipient).signing_share() + scalar(1);
            packages.insert_or_assign(recipient, dkg::round2::Package::create(bumped));
            EXPECT_EQ(part3_of(run, recipient).error(), Error::invalid_secret_share(id(2)));
            EXPECT_EQ(part3_of(run, recipient).error().culprit(), std::optional<Identifier>(id(2)));
            // The others are unaffected.
            EXPECT_TRUE(part3_of(run, recipient == id(1) ? id(3) : id(1)));
        }
    }
}

TEST(Dkg, Part3PackageChecks) {
    Ceremony run = start({id(1), id(2), id(3)}, 2, std::nullopt, 12);
    round2(run);
    const auto& secret = run.round2_secrets.at(id(1));
    auto r1 = run.round1_for(id(1));
    auto r2 = run.round2_for(id(1));
    // Passes all three round-1 packages, including member 1's own.
    EXPECT_EQ(keys::dkg::part3(secret, run.round1_packages, r2).error(), kIncorrectPackage);
    // Leaves one round-2 package where two are needed, while the round-1 map is complete.
    r2.erase(id(3));
    EXPECT_EQ(keys::dkg::part3(secret, r1, r2).error(),
              Error(Error::Kind::IncorrectNumberOfPackages));
}

// ---- refresh ------------------------------------------------------------------

struct Group {
    // These ids and ranks must be the ones the keys were generated with, since refresh_group
    // reuses them for the new run.
    std::vector<Identifier> ids;
    std::optional<Ranks> ranks;
    Outputs keys;
};

// Refreshes each member's keys with a new run whose polynomials have a zero constant term, so
// shares move while the secret stays. The threshold t must equal the one in the old keys, or the
// refresh fails with InvalidMinSigners. The finished run is handed over through observed if a test
// needs its coefficients.
Outputs refresh_group(const Group& g, std::uint16_t t, std::uint64_t seed,
                      Ceremony* observed = nullptr) {
    Ceremony run = start(g.ids, t, g.ranks, seed, /*is_refresh=*/true);
    round2(run);
    Outputs out;
    for (const auto& me : g.ids) {
        const auto& [kp, pkp] = g.keys.at(me);
        // The old key package is cloned because the call takes it by value, and tests compare the
        // old shares with the new ones afterwards.
        auto r = g.ranks ? keys::refresh::refresh_dkg_shares_hierarchical(
                               run.round2_secrets.at(me), run.round1_for(me), run.round2_for(me),
                               pkp, kp.clone(), *g.ranks)
                         : keys::refresh::refresh_dkg_shares(run.round2_secrets.at(me),
                                                             run.round1_for(me), run.round2_for(me),
                                                             pkp, kp.clone());
        EXPECT_TRUE(r) << r.error().to_string();
        if (r) out.emplace(me, std::move(*r));
    }
    if (observed != nullptr) *observed = std::move(run);
    return out;
}

TEST(Refresh, Round1PackagesOmitTheZeroTerm) {
    crypto::DeterministicRandom rng(3);
    auto r = refresh::refresh_dkg_part1(id(1), 3, 2, rng);
    ASSERT_TRUE(r);
    // The secret side keeps both coefficients, the first being zero, while the commitment omits
    // that term. Commitment index k therefore belongs to coefficient index k + 1.
    EXPECT_EQ(r->second.commitment().size(), 1u);
    EXPECT_TRUE(r->first.coefficients()[0].is_zero());
    EXPECT_EQ(r->second.commitment()[0], mul_base(r->first.coefficients()[1]));
    EXPECT_EQ(refresh::refresh_dkg_part1(id(1), 1, 2, rng).error(),
              Error(Error::Kind::InvalidMaxSigners));

    Ceremony run = start({id(1), id(2), id(3)}, 2, std::nullopt, 4, true);
    // A corrupt proof of knowledge is not looked at.
    const auto& p2 = run.round1_packages.at(id(2));
    // p2 refers to the map's slot, so after this call it reads the replacement package, and its
    // proof further down is the made-up one.
    run.round1_packages.insert_or_assign(
        id(2), dkg::round1::Package::create(p2.commitment(), quorix_core::signature::Signature(
                                                                 mul_base(scalar(1)), scalar(1))));
    // Round 2 succeeding is the actual check that the proof is ignored; ordinary part 2 rejects a
    // bad one.
    round2(run);
    EXPECT_EQ(run.round2_secrets.at(id(1)).commitment().size(), 1u);

    // A commitment with the zero term's point included is one too long.
    Ceremony again = start({id(1), id(2), id(3)}, 2, std::nullopt, 4, true);
    auto c = again.round1_packages.at(id(2)).commitment();
    // A refresh with a minimum of 2 expects one entry, and this makes two, the length an ordinary
    // key generation would use.
    c.insert(c.begin(), mul_base(scalar(1)));
    again.round1_packages.insert_or_assign(
        id(2), dkg::round1::Package::create(c, p2.proof_of_knowledge()));
    EXPECT_EQ(refresh::refresh_dkg_part2(std::move(again.round1_secrets.at(id(1))),
                                         again.round1_for(id(1)))
                  .error(),
              Error(Error::Kind::IncorrectNumberOfCommitments));
}

TEST(Refresh, KeepsTheKeyAndChangesEveryShare) {
    const std::vector<Identifier> ids = {id(21), id(22), id(23)};
    const Ranks ranks = {{id(21), 0}, {id(22), 0}, {id(23), 1}};
    for (const auto& r : {std::optional<Ranks>{}, std::optional<Ranks>{ranks}}) {
        Group g{ids, r, full_dkg(ids, 2, r, 31)};
        Ceremony run;
        const auto out = refresh_group(g, 2, 32, &run);
        ASSERT_EQ(out.size(), 3u);
        // The refreshed shares must pass the same checks as freshly generated ones, including
        // interpolation over each accepted set.
        expect_consistent(out, ids, 2, r);
        const auto old_key = g.keys.at(id(21)).second.verifying_key().serialize();
        for (const auto& me : ids) {
            EXPECT_EQ(out.at(me).second.verifying_key().serialize(), old_key);
            EXPECT_FALSE(out.at(me).first.signing_share() == g.keys.at(me).first.signing_share());
        }
        // The refresh adds g(z) = z·Σ a_{i,1}. Rank-0 member 21 moves by 21 times that sum, but
        // rank-1 member 23 holds g', so it moves by the sum itself. No negation is needed, because
        // g(0) = 0 leaves the already even key unchanged.
        if (r) {
            // The recovery share moved by Σ a_{i,1} exactly.
            Scalar linear = Scalar::zero();
            for (const auto& [dealer, c] : run.coefficients) linear += c[1];
            EXPECT_EQ(out.at(id(23)).first.signing_share(),
                      g.keys.at(id(23)).first.signing_share() + linear);
        }
    }
}

TEST(Refresh, SharesErrors) {
    const std::vector<Identifier> ids = {id(1), id(2), id(3)};
    const Ranks ranks = {{id(1), 0}, {id(2), 0}, {id(3), 1}};
    Group g{ids, ranks, full_dkg(ids, 2, ranks, 41)};
    Ceremony run = start(ids, 2, ranks, 42, true);
    round2(run);
    const auto& [kp, pkp] = g.keys.at(id(1));
    const auto& secret = run.round2_secrets.at(id(1));
    // Differs from the real key package only in its minimum, 3 instead of 2, so that is the sole
    // mismatch the refresh can report.
    const auto other_min = KeyPackage::create(kp.identifier(), kp.signing_share(),
                                              kp.verifying_share(), kp.verifying_key(), 3);
    EXPECT_EQ(refresh::refresh_dkg_shares(secret, run.round1_for(id(1)), run.round2_for(id(1)), pkp,
                                          other_min.clone())
                  .error(),
              Error(Error::Kind::InvalidMinSigners));
    // In the ranked variant a bad ranks map is reported before that.
    const Ranks bad = {{id(1), 1}, {id(2), 1}, {id(3), 1}};
    EXPECT_EQ(refresh::refresh_dkg_shares_hierarchical(
                  secret, run.round1_for(id(1)), run.round2_for(id(1)), pkp, other_min.clone(), bad)
                  .error(),
              kIncorrectPackage);
    auto shares = pkp.verifying_shares();
    shares.erase(id(3));
    // The old public package without member 3. Its refreshed verifying share builds on the old
    // one, so the missing entry must be an error in both variants.
    const auto lacking = PublicKeyPackage::create(shares, pkp.verifying_key(), 2);
    for (const bool ranked : {false, true}) {
        auto r = ranked ? refresh::refresh_dkg_shares_hierarchical(secret, run.round1_for(id(1)),
                                                                   run.round2_for(id(1)), lacking,
                                                                   kp.clone(), ranks)
                        : refresh::refresh_dkg_shares(secret, run.round1_for(id(1)),
                                                      run.round2_for(id(1)), lacking, kp.clone());
        EXPECT_EQ(r.error(), kUnknownIdentifier);
    }
    // A bad share: no culprit in the flat check, its dealer in the ranked one.
    auto r2 = run.round2_for(id(1));
    // Raises dealer 2's share by one and leaves its commitment alone; r2 is a local copy, so the
    // run itself is unchanged.
    r2.insert_or_assign(id(2),
                        dkg::round2::Package::create(r2.at(id(2)).signing_share() + scalar(1)));
    EXPECT_EQ(refresh::refresh_dkg_shares(secret, run.round1_for(id(1)), r2, pkp, kp.clone())
                  .error()
                  .culprit(),
              std::nullopt);
    EXPECT_EQ(refresh::refresh_dkg_shares_hierarchical(secret, run.round1_for(id(1)), r2, pkp,
                                                       kp.clone(), ranks)
                  .error(),
              Error::invalid_secret_share(id(2)));
}

// ---- repair -------------------------------------------------------------------

TEST(Repair, HelpersRebuildTheLostRecoveryShare) {
    const std::vector<Identifier> ids = {id(51), id(52), id(53)};
    const Ranks ranks = {{id(51), 0}, {id(52), 0}, {id(53), 1}};
    const auto out = full_dkg(ids, 2, ranks, 61);
    const std::vector<Identifier> helpers = {id(51), id(52)};
    const auto params = params_of(ids, ranks);
    // Weights that express the lost share through the helpers' shares. For f(z) = s + a·z the lost
    // value is f'(53) = a = f(52) - f(51), so the weights are -1 and 1.
    const auto weights = pelu_math::birkhoff::compute_target_row_coefficients(
        std::vector{params[0], params[1]}, params[2]);
    ASSERT_TRUE(weights);
    crypto::DeterministicRandom rng(62);
    std::map<Identifier, std::vector<Scalar>> received;
    for (std::size_t j = 0; j < helpers.size(); ++j) {
        const auto& kp = out.at(helpers[j]).first;
        // Each helper splits its weighted share into random deltas, one for each helper, so no
        // single delta reveals the share.
        auto deltas = quorix_core::keys::repairable::repair_share_part1_with_coefficient(
            helpers, helpers[j], kp.signing_share(), rng, (*weights)[j]);
        ASSERT_TRUE(deltas);
        // Regroups the deltas by recipient: with two helpers, each ends up with two, one from
        // itself and one from the other.
        for (const auto& [to, d] : *deltas) received[to].push_back(d);
    }
    // Part 2 sums what one helper received, and adding those sums restores the total of weight
    // times share, which is the lost share. The random parts cancel only if the deltas of all
    // helpers are included.
    Scalar repaired = Scalar::zero();
    for (const auto& [helper, deltas] : received)
        repaired += keys::repairable::repair_share_part2(deltas);
    EXPECT_EQ(repaired, out.at(id(53)).first.signing_share());
    // An empty list of deltas gives zero, not an error.
    EXPECT_TRUE(keys::repairable::repair_share_part2({}).is_zero());
}

}  // namespace
}  // namespace quorix_secp256k1_tr
