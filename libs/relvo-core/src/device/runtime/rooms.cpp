// The member device's room: the live room it computes from its membership,
// the credentials request threads use in it, and the connection's reports.
#include <utility>

#include "relvo_core/device/runtime/device.hpp"
#include "relvo_core/room/room.hpp"

namespace relvo_core::device::runtime {

namespace {
// A dropped connection is joined again no sooner than this.
inline constexpr std::uint64_t kJoinRetry = 5;
}  // namespace

std::optional<moves::RoomAt> Device::live_at() const {
    const auto& m = member();
    if (live_cache && live_cache->active == head.state_id() && live_cache->live == m.live_room)
        return live_cache->room;
    auto room = moves::room_at(m.rooms, head.package(), m.live_room);
    if (!room) return std::nullopt;
    live_cache = LiveCache{head.state_id(), m.live_room, *room};
    return *room;
}

std::optional<LiveRoom> Device::live_room() const {
    const auto live = live_at();
    if (!live) return std::nullopt;
    // The room key wipes itself when the room goes.
    auto room = room::Room::derive(live->chain_code, head.package());
    if (!room) return std::nullopt;
    return LiveRoom{room->output_key(), room->public_key(),
                    room::endorse(room->key(), room->output_key(), relay_key)};
}

void Device::connected(std::uint64_t number, std::shared_ptr<Connection> open) {
    const auto* joining = std::get_if<connection::Joining>(&connection);
    // A late report of an older join: its connection is let go here.
    if (joining == nullptr || joining->join_number != number) return;
    connection = connection::Joined{joining->room, number, std::move(open)};
    // Frames queued for an earlier connection go no further.
    outbox = outbox::Outbox();
    // What went on the old connection may not have arrived: a sync and the
    // notices go again at once.
    syncer.forget_last();
    fork_at = 0;
    if (notices) notices->unsend();
    // The change's sends and attestation go out again on this connection,
    // but not a send whose time is up; carrying an item keeps its copy.
    if (change) {
        if (auto* attempt = changes::attempt_of(*change)) {
            const std::uint64_t now = now_s();
            auto sent = std::exchange(attempt->sent, {});
            for (auto& item : sent) {
                const auto* send = std::get_if<changes::work::Send>(&item);
                if (send != nullptr && send->until <= now) continue;
                (void)carry(std::move(item));
            }
        }
    }
    tick();
    (void)hello();
    flush();
}

void Device::disconnected(std::uint64_t number) {
    std::optional<std::uint64_t> current;
    if (const auto* joining = std::get_if<connection::Joining>(&connection))
        current = joining->join_number;
    if (const auto* joined = std::get_if<connection::Joined>(&connection))
        current = joined->join_number;
    if (current != number) return;
    connection = connection::NotJoined{};
    join_at = now_s() + kJoinRetry;
    outbox = outbox::Outbox();
}

void Device::join_room(std::uint64_t now) {
    const auto live = live_at();
    if (!live || now < join_at) return;
    const moves::RoomAt* current = nullptr;
    if (const auto* joining = std::get_if<connection::Joining>(&connection))
        current = &joining->room;
    if (const auto* joined = std::get_if<connection::Joined>(&connection))
        current = &joined->room;
    if (current != nullptr && *current == *live) return;

    auto room = room::Room::derive(live->chain_code, head.package());
    if (!room) return;
    const rooms::Connect connect{*live, room->output_key(),
                                 room::signer_auth(room->key(), *room, now)};
    const auto ticket = authority->ticket(head.state_id(), authority::Rule::always());
    const std::uint64_t number = join_number;
    auto joined =
        authority->release(ticket, [&] { return transport->join(connect, number); });
    if (!joined) {
        join_at = now + kJoinRetry;
        return;
    }
    join_number += 1;
    connection = connection::Joining{*live, number};
    outbox = outbox::Outbox();
}

}  // namespace relvo_core::device::runtime
