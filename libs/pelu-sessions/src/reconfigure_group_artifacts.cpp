/*
 * Checks a locally stored child key share against the child's public state, and merges the
 * parent's tombstones with newly retired ids. The two functions are independent and share no
 * state. Each returns an error in place of a result when its input does not hold up.
 */
#include "pelu_sessions/sessions/reconfigure_group/artifacts.hpp"

#include <algorithm>
#include <utility>

#include "pelu_sessions/sessions/reconfigure_group/active_state.hpp"

namespace pelu_sessions::sessions::reconfigure_group {

using pelu_types::error::CryptoError;
using pelu_types::error::Result;

Result<PendingKeyShare> validate_local_child_share(PendingKeyShare pending,
                                                   const ChildPublicState& child) {
    // The stored bytes are wiped when `stored` goes out of scope, the share
    // when it does or when from_key_share consumes it.
    const auto stored = std::move(pending).into_storage_payload();
    auto share = stored.load_key_share();
    if (!share) return std::unexpected(std::move(share.error()));
    // This check must come before the return below, which moves the share away.
    if (auto ok = validate_key_share_matches_child_public_state(*share, child); !ok)
        return std::unexpected(std::move(ok.error()));
    return PendingKeyShare::from_key_share(std::move(*share));
}

Result<std::vector<LogicalIdentityId>> successor_tombstones(
    std::span<const LogicalIdentityId> parent_tombstones,
    std::span<const LogicalIdentityId> retired_logical_ids) {
    std::vector<LogicalIdentityId> out(parent_tombstones.begin(), parent_tombstones.end());
    std::sort(out.begin(), out.end());
    // adjacent_find sees only neighbouring equals, so it depends on the sort above. A repeat
    // within the parent list is an error, while repeats that involve retired ids are merged below.
    if (std::adjacent_find(out.begin(), out.end()) != out.end()) {
        return std::unexpected(CryptoError::validation(
            "parent_tombstoned_logical_ids", "parent tombstones must be unique", std::nullopt,
            "unique parent tombstones", "duplicate parent tombstone"));
    }
    out.insert(out.end(), retired_logical_ids.begin(), retired_logical_ids.end());
    std::sort(out.begin(), out.end());
    // unique also drops only neighbours, hence the second sort. With ids written as numbers,
    // parents {3, 1} and retired {2, 3, 2} give {1, 2, 3}, whereas parents {3, 1, 3} have already
    // failed.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace pelu_sessions::sessions::reconfigure_group
