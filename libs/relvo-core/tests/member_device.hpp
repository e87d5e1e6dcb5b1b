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
crypto::Bytes certified_record(std::size_t h);

// The public material of head `h` as a host keeps it.
runtime::Public public_at(std::size_t h);

// A member active at the newest of the fixture's first `length` heads.
saved::SavedState member_state(std::size_t length = 1, std::uint64_t version = 7);

// A fixture device's member secret, shared without being owned.
std::shared_ptr<const member::Identity> identity_of(std::size_t d);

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
    Result<void> join(const rooms::Connect& room, std::uint64_t join_number) override;
    Result<void> sideband(std::uint64_t query, const rooms::Op& op) override;
    Result<void> push(std::uint64_t call, const runtime::PushRequest& request) override;
    Result<void> setup(std::uint64_t number, const crypto::ByteArray<16>& room) override;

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

    Result<void> send(crypto::ByteView frame) override;

    std::shared_ptr<std::vector<crypto::Bytes>> room;
    std::vector<std::size_t> refuse;
    std::size_t sends = 0;
};

// Device `d` loaded over a state; push notices made at once unless said.
struct Loaded {
    ManualClock clock;
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();

    Result<runtime::Device> load(std::size_t d, saved::SavedState state, runtime::Public public_,
                                 runtime::PushState push = runtime::push::AtOnce{});
    runtime::Device device(std::size_t d, std::size_t length = 1);
};

}  // namespace relvo_core::test::device
