/*
 * Connects several host ends in memory by pushing events onto each other's queues. A setup room
 * pairs the first two ends that enter it, while a group room passes each frame to every other end
 * that has joined. The connection objects handed out in the connected events lead back into the
 * relay when they send. Nothing is handled at once: a frame waits in the receiver's events until
 * that end's owner takes it.
 */
#include "host/loop_relay.hpp"

namespace relvo_core::test::loop {

// Each query uses up the next scripted reply. Once the script is empty, queries are still counted
// but no event answers them.
Result<void> RelayEnd::sideband(const host::Stamp& stamp, std::uint64_t query, const rooms::Op&) {
    queries += 1;
    if (!script.empty()) {
        events.push_back(host::event::Sideband{stamp, query, std::move(script.front())});
        script.pop_front();
    }
    return {};
}

Result<void> RelayEnd::push(const host::Stamp&, std::uint64_t,
                            const device::runtime::PushRequest&) {
    return fail(Error::state("an agent host stays connected"));
}

// The relay shares ownership of each end and passes itself to it, so it has to outlive any use of
// the ends.
std::shared_ptr<RelayEnd> MemoryRelay::end() {
    ends_.push_back(std::make_shared<RelayEnd>(this));
    return ends_.back();
}

void MemoryRelay::setup_send(const SetupEnd& from, crypto::ByteView frame) {
    // The time and size are noted before the peer is looked up, so a frame sent with nobody at the
    // other side still counts as sent, though it is dropped.
    from.end->setup_sent.emplace_back(clock_(), frame.size());
    const auto it = peers_.find({from.end, from.number});
    if (it == peers_.end()) return;
    const auto& to = it->second;
    to.end->events.push_back(
        host::event::SetupFrame{to.stamp, to.number, crypto::Bytes(frame.begin(), frame.end())});
}

void MemoryRelay::setup_leave(RelayEnd* end, std::uint64_t number) {
    const auto it = peers_.find({end, number});
    if (it == peers_.end()) return;
    // This is a copy because the erase below destroys the entry it comes from. Both directions are
    // removed, so when the other end leaves later it finds no peer and no second close event is
    // sent.
    const auto to = it->second;
    peers_.erase(it);
    peers_.erase({to.end, to.number});
    to.end->events.push_back(host::event::SetupClosed{to.stamp, to.number});
}

void MemoryRelay::room_send(const RoomEnd& from, const crypto::ByteArray<32>& room,
                            crypto::ByteView frame) {
    room_frames += 1;
    // Ends are compared without their join number, so a sender doesn't get its own frame back even
    // after joining again.
    for (const auto& other : rooms_[room])
        if (other.end != from.end)
            other.end->events.push_back(
                host::event::Frame{crypto::Bytes(frame.begin(), frame.end())});
}

Result<void> SetupConnection::send(crypto::ByteView frame) {
    relay_->setup_send(at_, frame);
    return {};
}

Result<void> RoomConnection::send(crypto::ByteView frame) {
    relay_->room_send(at_, room_, frame);
    return {};
}

void MemoryRelay::setup(const SetupEnd& at, const crypto::ByteArray<16>& room) {
    auto& ends = setup_rooms_[room];
    // An end that comes back replaces its earlier place, so it can't be paired with itself.
    std::erase_if(ends, [&](const SetupEnd& e) { return e.end == at.end; });
    ends.push_back(at);
    at.end->events.push_back(host::event::SetupConnected{
        at.stamp, at.number, std::make_shared<SetupConnection>(this, at)});
    // Each end is told it is connected on arrival, before it has a peer. With A waiting and B
    // entering, the two entries below map A to B and B to A, and frames pass from then on.
    if (ends.size() != 2) return;
    peers_[{ends[0].end, ends[0].number}] = ends[1];
    peers_[{ends[1].end, ends[1].number}] = ends[0];
    // The room is spent: a later channel on it starts over.
    ends.clear();
}

void MemoryRelay::join(const RoomEnd& at, const crypto::ByteArray<32>& room) {
    auto& ends = rooms_[room];
    // Joining again replaces the old place, so each frame reaches an end once and under its newest
    // stamp.
    std::erase_if(ends, [&](const RoomEnd& e) { return e.end == at.end; });
    ends.push_back(at);
    at.end->events.push_back(host::event::Connected{
        at.stamp, at.join, std::make_shared<RoomConnection>(this, at, room)});
}

Result<void> RelayEnd::join(const host::Stamp& stamp, const rooms::Connect& room,
                            std::uint64_t join_number) {
    relay_->join({this, stamp, join_number}, room.output_key);
    return {};
}

Result<void> RelayEnd::setup(const host::Stamp& stamp, std::uint64_t number,
                             const crypto::ByteArray<16>& room) {
    setups.emplace_back(number, room);
    relay_->setup({this, stamp, number}, room);
    return {};
}

}  // namespace relvo_core::test::loop
