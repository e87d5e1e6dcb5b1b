/*
 * Splits one helper's weighted signing share into deltas, one per helper, that add up to the
 * coefficient times the share. The first function validates the helper list and draws the random
 * scalars. The second hands them out in set order and gives the last helper the remainder.
 */
#include "quorix_core/keys/repairable.hpp"

#include "quorix_core/keys/dkg.hpp"

namespace quorix_core::keys::repairable {

error::Result<Deltas> repair_share_part1_with_coefficient(const std::vector<Identifier>& helpers,
                                                          const Identifier& own_identifier,
                                                          const Scalar& own_signing_share,
                                                          crypto::RandomSource& rng,
                                                          const Scalar& coefficient) {
    // With a single helper the only delta would be the weighted share itself, with no randomness
    // to mask it.
    if (helpers.size() < 2) return error::fail(Error::Kind::IncorrectNumberOfIdentifiers);
    bool own_is_helper = false;
    for (const auto& h : helpers) own_is_helper = own_is_helper || h == own_identifier;
    if (!own_is_helper) return error::fail(Error::Kind::UnknownIdentifier);
    // {1, 1} passes both checks above, but the set shrinks to one element and exposes the repeat.
    const std::set<Identifier> helper_set(helpers.begin(), helpers.end());
    if (helper_set.size() != helpers.size()) return error::fail(Error::Kind::DuplicatedIdentifier);

    std::vector<Scalar> random_scalars;  // each wipes itself when dropped
    random_scalars.reserve(helpers.size() - 1);
    for (std::size_t i = 0; i + 1 < helpers.size(); ++i)
        random_scalars.push_back(random_scalar(rng));
    const Scalar weighted = coefficient * own_signing_share;
    return distribute_weighted_share(helper_set, random_scalars, weighted);
}

error::Result<Deltas> distribute_weighted_share(const std::set<Identifier>& helpers,
                                                const std::vector<Scalar>& random_scalars,
                                                const Scalar& weighted_value) {
    // Deltas are scalars that wipe themselves, so a map dropped on the error
    // path leaves nothing behind.
    Deltas out;
    if (helpers.empty()) return error::fail(Error::Kind::IncorrectNumberOfIdentifiers);
    Scalar sum = Scalar::zero();
    auto helper = helpers.begin();
    // std::prev needs a non-empty set, so the check above must come first.
    const auto last = std::prev(helpers.end());
    for (std::size_t i = 0; i < random_scalars.size() && helper != last; ++i, ++helper) {
        out.emplace(*helper, random_scalars[i]);
        sum += random_scalars[i];
    }
    // With a weighted value of 15 and random scalars 4 and 6, the last delta is 5.
    out.emplace(*last, weighted_value - sum);
    return out;
}

}  // namespace quorix_core::keys::repairable
