// The member device's room search: the finder walks the room list newest
// first, one side-band query at a time, and the device sends its queries
// under the gate, feeds the relay's answers back and saves the room the
// relay confirms.
#include <utility>

#include "relvo_core/device/runtime/device.hpp"

namespace relvo_core::device::runtime {

namespace {
// A search that ends without finding the room waits this long.
inline constexpr std::uint64_t kSearchRetry = 60;
// The second byte of a side-band query that announces a move.
inline constexpr std::uint8_t kMoveQuery = 3;
}  // namespace

void Device::end_search() {
    const bool running_search = !std::holds_alternative<search::Idle>(search);
    const std::uint64_t now = now_s();
    search_at = running_search && search_again ? now : now + kSearchRetry;
    search = search::Idle{};
}

void Device::find() {
    std::unique_ptr<rooms::Finder>* finder = nullptr;
    if (auto* searching = std::get_if<search::Searching>(&search)) finder = &searching->finder;
    if (auto* asking = std::get_if<search::Asking>(&search)) finder = &asking->finder;
    if (finder == nullptr) return;
    auto step = (*finder)->next(saved, now_s());
    if (!step) {
        end_search();
        return;
    }
    found(std::move(*step));
}

void Device::found(rooms::Found outcome) {
    if (auto* op = std::get_if<rooms::Op>(&outcome)) {
        const std::uint64_t query = next_query++;
        // A move announced to the relay goes only while the group is
        // unforked; a room query always may.
        const bool announces = op->bytes.size() > 1 && op->bytes[1] == kMoveQuery;
        const auto ticket = authority->ticket(
            head.state_id(), announces ? authority::Rule::unforked() : authority::Rule::always());
        auto sent = authority->release(ticket, [&] { return transport->sideband(query, *op); });
        if (!sent) {
            end_search();
            return;
        }
        auto* searching = std::get_if<search::Searching>(&search);
        if (searching == nullptr) return;
        // The landed finder matches an answer by the connection its query
        // went on.
        search = search::Asking{std::move(searching->finder), op->number};
        search_at = query;
        return;
    }
    if (auto* save = std::get_if<rooms::Save>(&outcome)) {
        if (!commit(std::move(save->state), next::Found{})) end_search();
        return;
    }
    if (std::holds_alternative<rooms::Settled>(outcome)) {
        search_warning = false;
    } else if (std::holds_alternative<rooms::Unreachable>(outcome)) {
        search_warning = true;
    }
    end_search();
}

void Device::sideband(std::uint64_t query, std::optional<crypto::Bytes> answer) {
    const auto* asking = std::get_if<search::Asking>(&search);
    if (asking == nullptr || search_at != query) return;
    if (!writing() && running()) {
        std::optional<crypto::ByteView> view;
        if (answer) view = crypto::ByteView(*answer);
        take_reply(query, view);
        tick();
        return;
    }
    for (const auto& input : inputs)
        if (std::holds_alternative<input::Sideband>(input)) return;
    inputs.emplace_back(input::Sideband{query, std::move(answer)});
}

void Device::take_reply(std::uint64_t query, std::optional<crypto::ByteView> answer) {
    auto* asking = std::get_if<search::Asking>(&search);
    if (asking == nullptr || search_at != query) return;
    const std::uint32_t number = asking->position;
    search = search::Searching{std::move(asking->finder)};
    auto& finder = std::get<search::Searching>(search).finder;
    auto outcome = finder->answer(saved, number, answer, now_s());
    if (!outcome) {
        end_search();
        return;
    }
    found(std::move(*outcome));
}

void Device::start_search(std::uint64_t now) {
    if (!std::holds_alternative<search::Idle>(search) || now < search_at) return;
    auto finder = rooms::Finder::create(member(), relay_key);
    if (!finder) {
        search_at = now + kSearchRetry;
        return;
    }
    search = search::Searching{std::make_unique<rooms::Finder>(std::move(*finder))};
    search_again = false;
    find();
}

}  // namespace relvo_core::device::runtime
