// The material of a device that took part in a change: the checkpoint it
// saved during the ceremony holds its new share, and the certificate
// finishes it.
#include <utility>
#include <vector>

#include "pelu_sessions/sessions/reconfigure_group/artifacts.hpp"
#include "pelu_types/types/active_certified_state.hpp"
#include "pelu_types/types/stored_keyshare.hpp"
#include "relvo_core/activate/evidence.hpp"
#include "relvo_core/head/group_record.hpp"
#include "relvo_core/history/history.hpp"

namespace relvo_core::activate {

namespace rg = pelu_sessions::sessions::reconfigure_group;
namespace sk = pelu_types::types::stored_keyshare;

Result<Material> contributor_ready(const saved::Checkpoint& checkpoint,
                                   const SuccessorCertificate& certificate,
                                   const ChildPublicState& parent, crypto::ByteView record) {
    // Which head first: nothing secret is read for a checkpoint of another
    // change.
    auto certified_id = history::state_id(certificate.child_public_state());
    auto checkpoint_id = history::state_id(checkpoint.child());
    if (!certified_id || !checkpoint_id) return fail(Error::malformed("a public state doesn't hash"));
    if (*certified_id != *checkpoint_id)
        return fail(Error::state("the checkpoint is for another head"));
    if (auto read = head::GroupRecord::from_bytes_at(record, checkpoint.child()); !read)
        return fail(std::move(read.error()));

    // The stored share is loaded into a key share that wipes itself, then
    // made pending (which wipes the key share whatever happens).
    const sk::StoredKeySharePayload stored(checkpoint.share().clone());
    auto share = stored.load_key_share();
    if (!share) return fail(Error::state("the checkpoint's share doesn't load"));
    auto pending = sk::PendingKeyShare::from_key_share(std::move(*share));
    if (!pending) return fail(Error::state("the checkpoint's share doesn't load"));

    auto certified_parent = parent_of(parent);
    if (!certified_parent) return fail(std::move(certified_parent.error()));

    auto output = rg::ReconfigureGroupOutput::create(std::move(*pending), checkpoint.child(),
                                                     certificate, checkpoint.packages());
    if (!output) return fail(Error::state("pelu refused this device's new share"));
    auto state = std::move(*output).into_pending_certified_state(*certified_parent);
    if (!state) return fail(Error::state("pelu refused this device's new share"));
    auto bytes = std::move(*state).into_storage_payload().into_local_storage_bytes();
    return certified(certificate, record, checkpoint.packages(), std::move(bytes));
}

}  // namespace relvo_core::activate
