// The member's device-name book: naming devices, marking a member as being
// replaced by a new device, and saving the book through the one durable
// write.
#include <utility>

#include "relvo_core/device/runtime/device.hpp"
#include "relvo_core/names/names.hpp"

namespace relvo_core::device::runtime {

// The three outcomes are an error for an unlisted key, true for an agent host and false for an
// approver. Removed devices still in the book count as listed, so they can be renamed.
Result<bool> Device::listed_kind(const member::KeyBytes& key) const {
    if (!head.is_member(key) && !member().book.removed().contains(key))
        return fail(Error::state("a device this one doesn't list"));
    return record.kind(key);
}

Result<void> Device::rename(const member::KeyBytes& key, crypto::ByteView name) {
    auto agent_host = listed_kind(key);
    if (!agent_host) return fail(std::move(agent_host.error()));
    names::Book book = member().book;
    book.names().insert_or_assign(
        key, names::clean(name, *agent_host ? names::DeviceKind::AgentHost
                                            : names::DeviceKind::Approver));
    return save_book(std::move(book));
}

// A save that is out makes this fail, since a second state would be built on the same revision. An
// unchanged book succeeds without a write.
Result<void> Device::save_book(names::Book book) {
    if (writing()) return fail(Error::state("a save is out; try again"));
    if (book == member().book) return {};
    auto rebuilt = member().with_book(std::move(book));
    if (!rebuilt) return fail(std::move(rebuilt.error()));
    if (auto committed = commit_member(std::move(*rebuilt), next::Plain{}); !committed)
        return committed;
    refresh();
    return {};
}

Result<void> Device::mark_replaced(bool pending, const member::KeyBytes& key) {
    if (auto listed = listed_kind(key); !listed) return fail(std::move(listed.error()));
    if (adding.attempt() != nullptr)
        return fail(Error::state("A device is being added. Finish or cancel that first."));
    // One device at a time is being replaced, so choosing another clears the earlier one's mark.
    // In name_marks, 1 means set the mark and 0 means remove it.
    if (const auto* replacing = adding.replacing(); replacing != nullptr && replacing->device != key)
        name_marks.insert_or_assign(replacing->device, std::uint8_t{0});
    adding = setups::adding::Replacing{pending, key};
    name_marks.insert_or_assign(key, std::uint8_t{1});
    save_marks();
    return {};
}

Result<void> Device::replace_and_add(const member::KeyBytes& key) {
    if (auto marked = mark_replaced(true, key); !marked) return marked;
    const auto* replacing = adding.replacing();
    // A write that is out or marks still queued leave pending set, and the call succeeds without
    // starting the add. It goes on at once when neither holds, for instance when the book already
    // had the mark and nothing needed saving.
    if (replacing == nullptr || !replacing->pending || writing() || !name_marks.empty()) return {};
    // The mark is saved: the add starts now; otherwise once it is.
    adding = setups::adding::Replacing{false, replacing->device};
    return add(std::nullopt);
}

void Device::end_replace() {
    drop_replacement();
}

void Device::save_marks() {
    // Marks that can't be saved now stay in name_marks for a later call.
    if (name_marks.empty() || writing() || !running()) return;
    names::Book book = member().book;
    // The exchange empties name_marks before the book is saved, and the loop keeps the taken map
    // alive until it ends.
    for (const auto& [key, mark] : std::exchange(name_marks, {})) {
        // A device no longer listed keeps no mark.
        if (!listed_kind(key)) continue;
        if (mark == 1)
            book.replaced().insert(key);
        else
            book.replaced().erase(key);
    }
    (void)save_book(std::move(book));
}

}  // namespace relvo_core::device::runtime
