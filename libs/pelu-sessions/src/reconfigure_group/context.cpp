/*
 * Copies a preparation context field by field, taking the key share through its own clone(). A
 * field later added to the struct must be copied here too; if it is forgotten, the code still
 * compiles and the clone holds that field's default value.
 */
#include "pelu_sessions/sessions/reconfigure_group/context.hpp"

namespace pelu_sessions::sessions::reconfigure_group {

ReconfigureGroupPreparationContext ReconfigureGroupPreparationContext::clone() const {
    ReconfigureGroupPreparationContext out;
    out.key_share = key_share.clone();
    out.parent_state_id = parent_state_id;
    out.ceremony_value = ceremony_value;
    out.contributor_auth_keys = contributor_auth_keys;
    out.ranked_roster = ranked_roster;
    out.retired_logical_ids = retired_logical_ids;
    out.tombstoned_logical_ids = tombstoned_logical_ids;
    out.child_participants = child_participants;
    out.child_verifying_shares = child_verifying_shares;
    out.child_public_key_package = child_public_key_package;
    out.package_construction = package_construction;
    out.threshold = threshold;
    out.group_epoch = group_epoch;
    out.chain_code = chain_code;
    return out;
}

}  // namespace pelu_sessions::sessions::reconfigure_group
