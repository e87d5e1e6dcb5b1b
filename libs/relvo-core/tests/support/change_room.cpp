/*
 * Puts several whole devices in one room, each with a store and a fake connection, on a shared
 * clock. A pass carries out the devices' outputs, flushes their outboxes and hands each sent frame
 * to the other members, and settle repeats passes until the room is quiet. Along the way the room
 * notes how large the frames are and what secrets were asked for. A store must be filled before
 * its device is added, since loading needs a member.
 */
#include "change_room.hpp"

namespace relvo_core::test::device {

// The length counts heads, so the newest one is length - 1: a length of 3 files the stored head,
// record and packages of head 2. It must be at least 1.
void fill_store(host::InMemoryPlatform& store, std::size_t d, std::size_t length) {
    const auto& g = fixture::group();
    // An empty store takes revision 0 first.
    const auto state = member_state(length, 0);
    std::vector<ledger::Write> writes;
    writes.emplace_back(ledger::Save{state});
    writes.emplace_back(ledger::File{
        state.membership()->active_generation,
        ledger::Filed{crypto::SecretBytes(g.stored(length - 1, d)), certified_record(length - 1),
                      fixture::stored_packages(static_cast<int>(length - 1))}});
    if (!store.run(std::move(writes))) throw std::runtime_error("a store that doesn't fill");
    store.set_identity(identity_of(d));
}

// Feeds the frame to a throwaway Transfers whose check notes the manifest and refuses it, so no
// transfer is taken up. The result is empty if the frame isn't a piece or offers no manifest.
std::optional<pieces::Manifest> manifest_in(crypto::ByteView frame, bool small_pieces) {
    struct Seen final : pieces::Check {
        std::optional<pieces::Manifest> manifest;
        pieces::Acceptance accept(const member::KeyBytes&, const pieces::Manifest& m) override {
            manifest = m;
            return pieces::Acceptance::Refuse;
        }
    } seen;
    pieces::Transfers transfers(small_pieces);
    // Emptiness is tested first, as the tag is read from the first byte.
    if (frame.empty() || frame[0] != pieces::kPieceTag) return std::nullopt;
    (void)transfers.receive(frame, seen);
    return seen.manifest;
}

runtime::Device& ChangeRoom::add(host::Platform& store, std::size_t fixture_device) {
    Member member;
    // Only a pointer is kept, so the store must outlive the room.
    member.store = &store;
    member.fixture = fixture_device;
    members.push_back(std::move(member));
    load(members.size() - 1);
    return at(members.size() - 1);
}

// Serves both a new member and a restart. The old device goes before the store is read, so the new
// one starts from what was saved.
void ChangeRoom::load(std::size_t m) {
    auto& member = members[m];
    member.device.reset();
    auto stored = must(member.store->load());
    if (!stored.member) throw std::runtime_error("a store without a member");
    runtime::Config config{runtime::push::AtOnce{}, {}};
    config.relay_key[0] = 0x02;
    // Gives each member its own relay key: member 0 gets 0x40 and member 1 gets 0x41 in the second
    // byte.
    config.relay_key[1] = static_cast<std::uint8_t>(0x40 + m);
    member.device.emplace(must(runtime::Device::load(
        std::move(stored.member->state), std::move(stored.member->public_), stored.member->identity,
        clock.clock(), std::move(config), member.transport)));
    member.device->transfers = pieces::Transfers(small_pieces);
    // A new connection, on which the device joins the room again.
    member.connection = std::make_shared<FakeConnection>();
    // This counts frames read from the connection just replaced, so it starts again from 0.
    member.seen = 0;
}

void ChangeRoom::answer(std::size_t m, const ledger::Ask& ask) {
    auto& member = members[m];
    // Recorded whether or not it is answered, so purposes() counts the asks that are left open as
    // well.
    member.asked.push_back(ask);
    if (ask.purpose != ledger::Ask::ChangeApproval && ask.purpose != ledger::Ask::Checkpoint &&
        ask.purpose != ledger::Ask::UpdateFromPackage)
        return;
    // The store is tried first. Only an update from a package may fall back on the fixture's
    // recovery secret, and the other two purposes fail the test if the store has none.
    auto secret = member.store->secret(ask);
    if (auto* held = std::get_if<crypto::LockedSecret>(&secret)) {
        EXPECT_TRUE(at(m).secret(ask.id, crypto::SecretBytes(held->as_bytes())));
    } else if (ask.purpose == ledger::Ask::UpdateFromPackage) {
        const auto& recovery = fixture::group().devices[member.fixture].recovery;
        EXPECT_TRUE(at(m).secret(ask.id, crypto::SecretBytes(recovery.view())));
    } else {
        ADD_FAILURE() << "member " << m << " has no secret for purpose " << int(ask.purpose);
    }
}

// Returns whether anything was carried out, joined or delivered. Ticks at the end don't count,
// though they may leave work for the next pass.
bool ChangeRoom::pass() {
    bool moved = false;
    for (std::size_t m = 0; m < members.size(); ++m) {
        auto& device = at(m);
        for (auto& out : device.take()) {
            if (auto* run = std::get_if<runtime::output::Run>(&out)) {
                // The writes are run before the device hears that they are done, so it never
                // builds on a save that hasn't been made.
                EXPECT_TRUE(members[m].store->run(std::move(run->operation.writes)));
                EXPECT_TRUE(device.done(run->operation.id));
                moved = true;
            } else if (auto* ask = std::get_if<runtime::output::Ask>(&out)) {
                answer(m, ask->ask);
                moved = true;
            }
        }
        if (const auto* joining = std::get_if<runtime::connection::Joining>(&device.connection)) {
            device.connected(joining->join_number, members[m].connection);
            // A connection that opens starts the outbox afresh.
            device.outbox.small_pieces = small_pieces;
            moved = true;
        }
    }
    // What each member sends goes to every other member.
    for (std::size_t m = 0; m < members.size(); ++m) {
        auto& device = at(m);
        // At most 256 flushes per member, so an outbox that keeps refilling can't hold up the
        // pass. The rest waits for the next one.
        for (int guard = 0; guard < 256 && !device.outbox.queue.empty(); ++guard) {
            *clock.ms = std::max(*clock.ms, device.outbox.next_send);
            device.flush();
        }
        auto& member = members[m];
        const auto& sent = *member.connection->room;
        // Reads on from where the last pass stopped, so a frame is handed over once.
        while (member.seen < sent.size()) {
            const auto frame = sent[member.seen++];
            note(frame);
            moved = true;
            for (std::size_t other = 0; other < members.size(); ++other) {
                if (other == m) continue;
                at(other).frame(frame);
                if (delivered) delivered(other, frame);
            }
        }
    }
    // Ticked after all deliveries, with the clock already moved on by the flushes.
    for (std::size_t m = 0; m < members.size(); ++m) at(m).tick();
    return moved;
}

void ChangeRoom::note(const crypto::Bytes& frame) {
    largest = std::max(largest, frame.size());
    constexpr auto kChange = static_cast<std::uint8_t>(protocol::MessageKind::Change);
    // A change sent in pieces is measured by its manifest's total, and one that fits a single
    // frame by that frame. Pieces without a manifest count only towards the largest frame.
    if (auto manifest = manifest_in(frame, small_pieces)) {
        if (manifest->route.kind != kChange) return;
        largest_change = std::max<std::size_t>(largest_change, manifest->total);
        change_transfers.push_back(std::move(*manifest));
    } else if (auto message = protocol::Unchecked::read(frame);
               message && message->kind() == protocol::MessageKind::Change) {
        largest_change = std::max(largest_change, frame.size());
    }
}

void ChangeRoom::settle() {
    // Stops after three idle passes in a row, since a tick can produce work that only the next
    // pass sees. A busy pass sets the count back to 0. After 400 passes it returns even if the
    // room is still busy.
    for (int i = 0, idle = 0; i < 400 && idle < 3; ++i) idle = pass() ? 0 : idle + 1;
}

std::size_t ChangeRoom::purposes(std::size_t m, std::uint8_t purpose) const {
    return static_cast<std::size_t>(
        std::ranges::count(members[m].asked, purpose, &ledger::Ask::purpose));
}

}  // namespace relvo_core::test::device
