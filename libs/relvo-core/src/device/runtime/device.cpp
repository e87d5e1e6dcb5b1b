// Loading a member device, and committing a new saved state.
#include "relvo_core/device/runtime/device.hpp"

#include <algorithm>
#include <utility>

#include "relvo_core/device/runtime/notices.hpp"
#include "relvo_core/fatal.hpp"
#include "relvo_core/saved/head_record.hpp"
#include "relvo_core/wakes/wakes.hpp"

namespace relvo_core::device::runtime {

// The share is set after construction because it is duplicated through its own clone call. A form
// without a share gives a copy without one.
Form Form::clone() const {
    Form out{head_record, packages, std::nullopt, barrier};
    if (share) out.share = share->clone();
    return out;
}

Public Public::clone() const {
    Public out{head_record, packages, std::nullopt, std::nullopt};
    if (pending) out.pending = pending->clone();
    if (next) out.next = next->clone();
    return out;
}

// There are three outcomes: an error, an empty optional when there is nothing to send with yet,
// and the notices themselves. Waiting gives the empty one at once, and a PushId gives it until
// notice_ready agrees for this head. Any other alternative of PushState goes straight to creation.
Result<std::optional<notice::Notices>> notices_for(const PushState& push,
                                                   const saved::Membership& membership,
                                                   const head::PublicHead& head,
                                                   const member::Identity& identity) {
    if (std::holds_alternative<push::Waiting>(push)) return std::optional<notice::Notices>();
    if (const auto* id = std::get_if<PushId>(&push)) {
        auto ready = wakes::notice_ready(membership, head.state_id(), *id);
        if (!ready) return fail(std::move(ready.error()));
        if (!*ready) return std::optional<notice::Notices>();
    }
    auto made = notice::Notices::create(head, identity);
    if (!made) return fail(std::move(made.error()));
    return std::optional<notice::Notices>(std::move(*made));
}

Device::Device(saved::SavedState saved, head::PublicHead head, head::GroupRecord record,
               Public public_, crypto::Bytes record_bytes)
    : saved(std::move(saved)),
      head(std::move(head)),
      record(std::move(record)),
      public_(std::move(public_)),
      record_bytes(std::move(record_bytes)) {}

Result<Device> Device::load(saved::SavedState saved, Public public_,
                            std::shared_ptr<const member::Identity> identity, Clock clock,
                            Config config, std::shared_ptr<Transport> transport) {
    // This pointer is borrowed from saved, so each use of it has to come before saved is moved
    // into the device below.
    const saved::Membership* membership = saved.membership();
    if (membership == nullptr) return fail(Error::state("not a member"));

    saved::KnownHead known;
    // No secret is passed, so this settles only the public head and the group record. The same
    // known is kept on the device afterwards, and own_head hands it to certified_at again when a
    // secret is there.
    auto loaded = saved::certified_at(known, public_.head_record, public_.packages, std::nullopt,
                                      membership->active, false);
    if (!loaded) return fail(std::move(loaded.error()));
    const auto& members = loaded->public_head.members();
    // A binary search needs the members in ascending key order; in an unsorted list a real member
    // could be missed and the load refused.
    if (!std::ranges::binary_search(members, identity->public_key()))
        return fail(Error::state("this device isn't a member of its group"));

    // certified_at has read the record in its certified form already.
    auto read = saved::HeadRecord::from_bytes(public_.head_record);
    if (!read) return fail(std::move(read.error()));
    // The raw bytes are kept beside the parsed record because take_sync hands them to the
    // answerer.
    crypto::Bytes record_bytes = read->certified()->group_record;

    auto authority = authority::Authority::create(*membership, saved.revision);

    auto notices = notices_for(config.push_id, *membership, loaded->public_head, *identity);
    if (!notices) return fail(std::move(notices.error()));

    std::optional<changes::Activation> activation;
    // An activation is restored only when the membership's pending head is marked ready and the
    // public material for it is present. If either is missing, the device starts without one.
    if (membership->pending && membership->pending->ready && public_.pending) {
        // Only the public forms: the pending share stays with the host until
        // the activation asks for it.
        activation = changes::Activation{changes::activation::Ready{
            Public{public_.pending->head_record, public_.pending->packages, std::nullopt,
                   std::nullopt},
            std::nullopt, membership->pending->head}};
    }

    // The authority, notices and activation are made before this point because they read values
    // that are moved away here. From now on the membership is reached through device.member().
    Device device(std::move(saved), std::move(loaded->public_head), std::move(loaded->record),
                  std::move(public_), std::move(record_bytes));
    device.known_head = std::move(known);
    device.identity = std::move(identity);
    device.clock = std::move(clock);
    device.authority = std::move(authority);
    device.transport = std::move(transport);
    device.push_id = std::move(config.push_id);
    device.relay_key = config.relay_key;
    device.notices = std::move(*notices);
    if (activation) device.activation = std::move(*activation);
    // Evidence saved before a restart is checked before anything else.
    if (device.member().checking) {
        if (auto verified = device.verify_saved(std::nullopt); !verified)
            return fail(std::move(verified.error()));
    }
    // This comes after the evidence check, so a load that fails there returns without a refresh.
    device.refresh();
    return device;
}

// load refuses a state without a membership, so callers use the result without a check and a later
// absence is fatal. The reference points into saved and mustn't be kept across a replacement of
// it.
const saved::Membership& Device::member() const {
    const saved::Membership* membership = saved.membership();
    if (membership == nullptr) fatal("a member's runtime");
    return *membership;
}

// The next state is numbered from the one in memory: with saved at revision 7, the write carries 8
// while saved itself stays at 7 here.
Result<void> Device::commit_member(saved::Membership membership, Next next) {
    saved::SavedState state{saved::Member{std::move(membership)}, saved.revision + 1};
    return commit(std::move(state), std::move(next));
}

// The state is needed twice, by the Save write and by the continuation, so the write is built
// before state is moved on.
Result<void> Device::commit(saved::SavedState state, Next next) {
    std::vector<ledger::Write> writes;
    writes.emplace_back(ledger::Save{state});
    return run_writes(std::move(writes), std::move(state), std::move(next));
}

// Success means only that the operation is queued in outputs. saved isn't changed here: the new
// state travels inside the continuation, together with what to do next. If the ledger refuses the
// run, no output is queued.
Result<void> Device::run_writes(std::vector<ledger::Write> writes, saved::SavedState state,
                                Next next) {
    then::Commit then{std::make_unique<saved::SavedState>(std::move(state)), std::move(next)};
    auto operation = ledger.run(std::move(writes), Then(std::move(then)));
    if (!operation) return fail(std::move(operation.error()));
    outputs.emplace_back(output::Run{std::move(*operation)});
    return {};
}

// The secret is checked against the active head, and a share is handed out only if it belongs to
// this device's key. Material that fails certification, material with no share and another
// member's share each end in an error.
Result<head::Head> Device::own_head(crypto::ByteView secret) const {
    auto loaded = saved::certified_at(known_head, public_.head_record, public_.packages, secret,
                                      member().active, true);
    if (!loaded) return fail(std::move(loaded.error()));
    if (!loaded->head) return fail(Error::state("no share in this material"));
    // A head that isn't ours wipes its share as it goes.
    if (loaded->head->member_key() != identity->public_key())
        return fail(Error::state("another device's share"));
    return std::move(*loaded->head);
}

// The head holding the share is local and goes at return, so the caller gets a clone that outlives
// it.
Result<KeyShare> Device::share_of(crypto::ByteView secret) const {
    auto own = own_head(secret);
    if (!own) return fail(std::move(own.error()));
    return own->key_share().clone();
}

}  // namespace relvo_core::device::runtime
