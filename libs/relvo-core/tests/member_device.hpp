// Member devices of the fixture group for the runtime's tests: a device's
// saved state and public material at a fixture head, a clock the test
// moves, and a transport and connections that record what the device asks
// of the relay and sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "delivery_fixture.hpp"
#include "relvo_core/device/runtime/device.hpp"
#include "relvo_core/saved/head_record.hpp"
#include "test_util.hpp"

namespace relvo_core::test::device {

namespace runtime = relvo_core::device::runtime;

// The head's stored head record, in its certified form.
inline crypto::Bytes certified_record(std::size_t h) {
    const auto& g = fixture::group();
    return must(saved::HeadRecord(saved::CertifiedHead{g.heads[h].certificate,
                                                       fixture::group_record(h)})
                    .to_bytes());
}

// The public material of head `h` as a host keeps it.
inline runtime::Public public_at(std::size_t h) {
    return {certified_record(h), fixture::stored_packages(static_cast<int>(h)), std::nullopt,
            std::nullopt};
}

// A member active at the newest of the fixture's first `length` heads.
inline saved::SavedState member_state(std::size_t length = 1, std::uint64_t version = 7) {
    return {saved::Member{fixture::member_at(length)}, version};
}

// A fixture device's member secret, shared without being owned.
inline std::shared_ptr<const member::Identity> identity_of(std::size_t d) {
    return std::shared_ptr<const member::Identity>(&fixture::group().secret(d),
                                                   [](const member::Identity*) {});
}

struct ManualClock {
    std::shared_ptr<std::uint64_t> ms = std::make_shared<std::uint64_t>(1'700'000'000'000);

    runtime::Clock clock() const {
        return [ms = ms] { return *ms; };
    }
    void advance_s(std::uint64_t s) { *ms += s * 1000; }
    std::uint64_t now_s() const { return *ms / 1000; }
};

// Records what the device asks of the relay; a join can be made to fail.
class FakeTransport final : public runtime::Transport {
public:
    Result<void> join(const rooms::Connect& room, std::uint64_t join_number) override {
        joins.push_back({room, join_number});
        if (refuse_joins) return fail(Error::state("the relay is away"));
        return {};
    }
    Result<void> sideband(std::uint64_t query, const rooms::Op& op) override {
        queries.push_back({query, op});
        return {};
    }
    Result<void> push(std::uint64_t call, const runtime::PushRequest& request) override {
        pushes.push_back({call, request});
        if (refuse_pushes) return fail(Error::state("the push service is away"));
        return {};
    }
    Result<void> setup(std::uint64_t number, const crypto::ByteArray<16>& room) override {
        setups.emplace_back(number, room);
        if (refuse_setups) return fail(Error::state("the relay is away"));
        return {};
    }

    struct Join {
        rooms::Connect room;
        std::uint64_t join_number = 0;
    };
    std::vector<Join> joins;
    bool refuse_joins = false;
    struct Query {
        std::uint64_t id = 0;
        rooms::Op op;
    };
    std::vector<Query> queries;
    std::vector<std::pair<std::uint64_t, runtime::PushRequest>> pushes;
    bool refuse_pushes = false;
    std::vector<std::pair<std::uint64_t, crypto::ByteArray<16>>> setups;
    bool refuse_setups = false;
};

// Appends every frame it sends to a shared room; the sends numbered in
// `refuse` fail (counting from 0).
class FakeConnection final : public runtime::Connection {
public:
    explicit FakeConnection(std::shared_ptr<std::vector<crypto::Bytes>> room =
                                std::make_shared<std::vector<crypto::Bytes>>())
        : room(std::move(room)) {}

    Result<void> send(crypto::ByteView frame) override {
        const auto n = sends++;
        for (auto r : refuse)
            if (r == n) return fail(Error::state("the connection dropped"));
        room->emplace_back(frame.begin(), frame.end());
        return {};
    }

    std::shared_ptr<std::vector<crypto::Bytes>> room;
    std::vector<std::size_t> refuse;
    std::size_t sends = 0;
};

// Device `d` loaded over a state; push notices made at once unless said.
struct Loaded {
    ManualClock clock;
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();

    Result<runtime::Device> load(std::size_t d, saved::SavedState state, runtime::Public public_,
                                 runtime::PushState push = runtime::push::AtOnce{}) {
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
    runtime::Device device(std::size_t d, std::size_t length = 1) {
        return must(load(d, member_state(length), public_at(length - 1)));
    }
};

}  // namespace relvo_core::test::device
