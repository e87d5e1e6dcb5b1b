/*
 * Prepares a single member device for tests of the device runtime, with the transport and
 * connection faked. Saved states, public records and identities all come from the shared fixture
 * group, and Loaded puts them together into a running device. The fakes record what they are asked
 * to do and can be told to refuse.
 */
#include "member_device.hpp"

namespace relvo_core::test::device {

crypto::Bytes certified_record(std::size_t h) {
    const auto& g = fixture::group();
    return must(saved::HeadRecord(saved::CertifiedHead{g.heads[h].certificate,
                                                       fixture::group_record(h)})
                    .to_bytes());
}

runtime::Public public_at(std::size_t h) {
    return {certified_record(h), fixture::stored_packages(static_cast<int>(h)), std::nullopt,
            std::nullopt};
}

saved::SavedState member_state(std::size_t length, std::uint64_t version) {
    return {saved::Member{fixture::member_at(length)}, version};
}

// The identity belongs to the fixture group, so the deleter does nothing. The pointer is good for
// as long as the group exists.
std::shared_ptr<const member::Identity> identity_of(std::size_t d) {
    return std::shared_ptr<const member::Identity>(&fixture::group().secret(d),
                                                   [](const member::Identity*) {});
}

Result<void> FakeTransport::join(const rooms::Connect& room, std::uint64_t join_number) {
    // The call is recorded before any refusal, so tests can see refused attempts as well. The
    // queries, pushes and setups below work the same way.
    joins.push_back({room, join_number});
    if (refuse_joins) return fail(Error::state("the relay is away"));
    return {};
}

Result<void> FakeTransport::sideband(std::uint64_t query, const rooms::Op& op) {
    queries.push_back({query, op});
    return {};
}

Result<void> FakeTransport::push(std::uint64_t call, const runtime::PushRequest& request) {
    pushes.push_back({call, request});
    if (refuse_pushes) return fail(Error::state("the push service is away"));
    return {};
}

Result<void> FakeTransport::setup(std::uint64_t number, const crypto::ByteArray<16>& room) {
    setups.emplace_back(number, room);
    if (refuse_setups) return fail(Error::state("the relay is away"));
    return {};
}

Result<void> FakeConnection::send(crypto::ByteView frame) {
    // Sends are counted from 0, refused ones included. With refuse holding 1, the second send
    // fails while the first and third reach the room.
    const auto n = sends++;
    for (auto r : refuse)
        if (r == n) return fail(Error::state("the connection dropped"));
    room->emplace_back(frame.begin(), frame.end());
    return {};
}

// Returns the load result as it is, so a test can look at a failure. Device d also gets its own
// relay key through the last byte set, such as 0x42 for device 2.
Result<runtime::Device> Loaded::load(std::size_t d, saved::SavedState state,
                                     runtime::Public public_, runtime::PushState push) {
    runtime::Config config{std::move(push), {}};
    config.relay_key[0] = 0x02;
    config.relay_key[1] = static_cast<std::uint8_t>(0x40 + d);
    auto device = runtime::Device::load(std::move(state), std::move(public_), identity_of(d),
                                        clock.clock(), std::move(config), transport);
    // The first screen a device publishes at load is not what these
    // tests look at.
    if (device) (void)device->take();
    return device;
}

// Heads are counted from 0, so a history of length 3 goes with the public record of head 2. The
// length must be at least 1.
runtime::Device Loaded::device(std::size_t d, std::size_t length) {
    return must(load(d, member_state(length), public_at(length - 1)));
}

}  // namespace relvo_core::test::device
