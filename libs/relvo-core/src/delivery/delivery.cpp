/*
 * Packs a member's history, room list, rollback set, record and share packages into one bundle,
 * and seals it for a single device. Bundle::of takes them from a saved membership; answering does
 * the same, then shortens the history to start at a head the receiver names. seal looks up the
 * newest head, checks that the receiver is in it and encrypts what to_bytes wrote. from_bytes
 * reads that form back. Packages must be in strictly ascending order of owner, which
 * stored_packages arranges and from_bytes demands.
 */
#include "relvo_core/delivery/delivery.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "relvo_core/protocol/frame.hpp"
#include "relvo_core/wire/wire.hpp"

namespace relvo_core::delivery {

namespace {

// Looks for a neighbouring pair where the first id isn't below the second. Equal ids make such a
// pair, so two packages for one owner fail; an empty list passes.
bool ascending(const std::vector<ForwardSharePackage>& packages) {
    return std::ranges::adjacent_find(packages, [](const auto& a, const auto& b) {
               return !(a.target_identity_id().bytes() < b.target_identity_id().bytes());
           }) == packages.end();
}

Error unsorted() {
    return Error::malformed("a bundle's packages aren't sorted by owner");
}
Error too_many() {
    return Error::malformed("a bundle holds too many packages");
}

// Checks the count, the sizes and the encoding, but leaves the order of owners to from_bytes.
Result<std::vector<ForwardSharePackage>> read_packages(crypto::ByteView block) {
    wire::Reader r(block);
    auto count = r.u32();
    if (!count) return fail(std::move(count.error()));
    // The count is checked before a package is read, so a block that claims
    // more than a bundle may hold costs nothing to refuse.
    if (*count > kMaxPackages) return fail(too_many());
    std::vector<ForwardSharePackage> packages;
    packages.reserve(*count);
    for (std::uint32_t k = 0; k < *count; ++k) {
        auto bytes = r.bytes(kMaxPackageSize);
        if (!bytes) return fail(std::move(bytes.error()));
        auto package =
            history::read_cbor<ForwardSharePackage>(*bytes, "a package", kMaxPackageSize);
        if (!package) return fail(std::move(package.error()));
        packages.push_back(std::move(*package));
    }
    if (auto end = r.finish(); !end) return fail(std::move(end.error()));
    return packages;
}

}  // namespace

Result<std::vector<ForwardSharePackage>> stored_packages(std::span<const crypto::Bytes> stored) {
    std::vector<ForwardSharePackage> packages;
    // One more than the limit is enough to reserve, since a longer list is refused below anyway.
    packages.reserve(std::min(stored.size(), kMaxPackages + 1));
    for (const auto& bytes : stored) {
        auto package = history::read_cbor<ForwardSharePackage>(bytes, "a package", kMaxPackageSize);
        if (!package) return fail(std::move(package.error()));
        packages.push_back(std::move(*package));
    }
    std::ranges::stable_sort(
        packages, {}, [](const ForwardSharePackage& p) { return p.target_identity_id().bytes(); });
    // A reader refuses a bundle with more packages than it may hold or two
    // for one owner; handing such a bundle out would look like a delivery
    // and reach nobody.
    if (packages.size() > kMaxPackages) return fail(too_many());
    // After the sort only equal ids can fail this, so here the error means two packages for one
    // owner.
    if (!ascending(packages)) return fail(unsorted());
    return packages;
}

Result<Bundle> Bundle::of(const saved::Membership& membership, crypto::ByteView record,
                          std::span<const crypto::Bytes> packages) {
    // A member that has forked, or whose active head is behind the newest one it knows, would pass
    // on a state that isn't current.
    if (membership.fork || membership.active != membership.newest)
        return fail(Error::state("only a current member delivers"));
    // Every receiver refuses a longer record field; a bundle carrying one
    // would be handed out as a delivery and reach nobody.
    if (record.size() > kMaxRecordSize) return fail(Error::malformed("field too long"));
    auto read = stored_packages(packages);
    if (!read) return fail(std::move(read.error()));
    // The history is made again with the full state of its anchor, found by position in the room
    // list, so the receiver gets a state to start from and not only an id.
    const auto floor = membership.rooms.position(membership.history.anchor());
    if (!floor) return fail(Error::state("the floor isn't in the room list"));
    auto history =
        history::History::create(membership.history.anchor(), membership.rooms.states()[*floor],
                                 membership.history.certificates());
    if (!history) return fail(std::move(history.error()));
    auto rooms = membership.rooms.to_bytes();
    if (!rooms) return fail(std::move(rooms.error()));
    return Bundle{std::move(*history), std::move(*rooms), membership.rollback,
                  crypto::Bytes(record.begin(), record.end()), std::move(*read)};
}

// Builds the whole bundle first, then replaces its history with one that starts at the given head.
// That one carries no anchor state, so the receiver must already hold the state of the head it
// named.
Result<Bundle> Bundle::answering(const saved::Membership& membership, const history::HeadId& head,
                                 crypto::ByteView record, std::span<const crypto::Bytes> packages) {
    auto bundle = of(membership, record, packages);
    if (!bundle) return bundle;
    const auto i = membership.rooms.position(membership.history.anchor());
    const auto k = membership.rooms.position(head);
    const auto& certificates = membership.history.certificates();
    // The test for k below i comes before the subtraction, which is unsigned and would wrap round
    // to a huge distance.
    if (!i || !k || *k < *i || *k - *i > certificates.size())
        return fail(Error::state("the history doesn't reach that head"));
    // Each step in the room list from the anchor stands for one certificate. With the anchor at
    // position 2, the head at 5 and seven certificates, the first three are dropped and the last
    // four remain.
    auto history = history::History::create(
        head, std::nullopt,
        {certificates.begin() + static_cast<std::ptrdiff_t>(*k - *i), certificates.end()});
    if (!history) return fail(std::move(history.error()));
    bundle->history = std::move(*history);
    return bundle;
}

// The last certificate's child is the newest state; without certificates it is the anchor's own. A
// history with neither gives null, which seal refuses. The pointer leads into this bundle's
// history, so it must not outlive the bundle or a change to it.
const history::ChildPublicState* Bundle::newest() const noexcept {
    if (!history.certificates().empty()) return &history.certificates().back().child_public_state();
    return history.anchor_state() ? &*history.anchor_state() : nullptr;
}

Result<crypto::Bytes> Bundle::to_bytes() const {
    wire::Writer block;
    block.u32(static_cast<std::uint32_t>(packages.size()));
    for (const auto& package : packages) {
        auto bytes = history::write_cbor(package);
        if (!bytes) return fail(std::move(bytes.error()));
        block.bytes(*bytes);
    }
    auto history_bytes = history.to_bytes();
    if (!history_bytes) return fail(std::move(history_bytes.error()));
    const auto rollback_bytes = rollback.to_bytes();

    // Five fields, each behind a four-byte length. The sum is exact, so an oversized bundle is
    // refused before its parts are copied together.
    const std::size_t total = 5 * 4 + history_bytes->size() + rooms.size() + rollback_bytes.size() +
                              record.size() + block.size();
    if (total > kMaxSize) return fail(Error::malformed("a bundle is too large"));
    wire::Writer out(total);
    // from_bytes reads the fields in this order.
    out.bytes(*history_bytes).bytes(rooms).bytes(rollback_bytes).bytes(record).bytes(block.view());
    return std::move(out).take();
}

Result<Bundle> Bundle::from_bytes(crypto::ByteView bytes) {
    if (bytes.size() > kMaxSize) return fail(Error::malformed("a bundle is too large"));
    wire::Reader r(bytes);

    auto history_bytes = r.bytes(kMaxHistorySize);
    if (!history_bytes) return fail(std::move(history_bytes.error()));
    auto read_history = history::History::from_bytes(*history_bytes);
    if (!read_history) return fail(std::move(read_history.error()));

    // The room list stays as raw bytes; unlike the history and the rollback set it isn't decoded
    // here.
    auto room_bytes = r.bytes(kMaxRoomsSize);
    if (!room_bytes) return fail(std::move(room_bytes.error()));

    auto rollback_bytes = r.bytes(kMaxRollbackSize);
    if (!rollback_bytes) return fail(std::move(rollback_bytes.error()));
    auto read_rollback = rooms::RollbackSet::from_bytes(*rollback_bytes);
    if (!read_rollback) return fail(std::move(read_rollback.error()));

    auto record_bytes = r.bytes(kMaxRecordSize);
    if (!record_bytes) return fail(std::move(record_bytes.error()));
    auto block = r.bytes(kMaxPackagesSize);
    if (!block) return fail(std::move(block.error()));
    // Trailing bytes are refused before the packages are decoded.
    if (auto end = r.finish(); !end) return fail(std::move(end.error()));

    auto packages = read_packages(*block);
    if (!packages) return fail(std::move(packages.error()));
    if (!ascending(*packages)) return fail(unsorted());

    return Bundle{std::move(*read_history), std::move(*room_bytes), std::move(*read_rollback),
                  std::move(*record_bytes), std::move(*packages)};
}

Result<crypto::Bytes> seal(const Bundle& bundle, const crypto::ByteArray<32>& tag,
                           const member::KeyBytes& receiver, const member::Identity& identity,
                           crypto::RandomSource& rng) {
    // The frame is bound to the newest head, not to the one the history starts from.
    const auto* head = bundle.newest();
    if (!head) return fail(Error::malformed("a bundle names no head"));
    // The receiver is looked up by its auth key among the newest head's participants, so a device
    // that a later change retired gets no bundle.
    if (std::ranges::find(head->participants(), receiver,
                          &pelu_types::types::certified_state::ChildParticipant::auth_key) ==
        head->participants().end())
        return fail(Error::state("the newest head doesn't hold that device"));
    auto id = history::state_id(*head);
    if (!id) return fail(std::move(id.error()));
    auto payload = bundle.to_bytes();
    if (!payload) return fail(std::move(payload.error()));
    const auto context = protocol::make_context(protocol::MessageKind::Delivery, *id, tag);
    const std::array<member::KeyBytes, 1> readers{receiver};
    return protocol::seal_within(context, readers, *payload, identity, kMessageCap, rng);
}

}  // namespace relvo_core::delivery
