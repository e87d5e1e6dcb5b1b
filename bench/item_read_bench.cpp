// An item read end to end in one process: the 2-of-3 read of the core's
// test group, from the requester's request to the opened password. Device 0
// of head 0 (an agent host holding a sealed copy) asks, devices 1 and 2 run
// the approver, device 1 approves; the rounds run, device 1 sends its piece,
// the requester closes the read approved and opens the password with its
// capsule secret. The room carries every frame to every party, as the relay
// does. The heads are loaded before the clock starts, as a running device
// holds them; the approving member loads its share when it approves.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "read_room.hpp"
#include "relvo_core/approver/approver.hpp"

namespace {

using namespace relvo_core;
using namespace relvo_core::test;
using namespace relvo_core::test::read;

// A member device running the approver in the requester's room.
struct Member {
    AtHead at;
    std::size_t device;
    approver::Approver approver;
    crypto::DeterministicRandom rng;
    std::vector<request::Request> asked;

    Member(std::size_t device, std::uint64_t seed) : at(0, device), device(device), rng(seed) {}

    const member::MemberSecret& identity() const { return fixture::group().secret(device); }

    Frames take(crypto::ByteView frame, std::uint64_t now) {
        Frames out;
        for (auto& e : approver.receive(frame, at.head, at.record, identity(), now, rng)) {
            if (auto* a = std::get_if<approver::Asked>(&e)) asked.push_back(a->request);
            if (auto* s = std::get_if<approver::Send>(&e)) out.push_back(s->frame);
        }
        return out;
    }

    crypto::Bytes approve(std::uint64_t now) {
        if (asked.empty()) throw std::runtime_error("the member wasn't asked");
        return must(approver.approve(asked.back().digest(),
                                     must(head::Head::load(fixture::group().stored(0, device))),
                                     at.record, identity(), now, rng));
    }
};

// One read: request, both members asked, device 1 approves, the attempt and
// the piece, the close, and the password opened.
std::size_t read_once(BasicRoom<Member>& room, Member& one) {
    room.open_request();
    room.carry({one.approve(room.now)});
    if (room.requester->outcome().kind != requester::Outcome::Kind::Approved)
        throw std::runtime_error("the read wasn't approved");
    std::vector<std::uint8_t> out(4096);
    auto n = room.requester->open(room.own.context(), records().devices[0], room.now, out, room.rng);
    if (!n) throw std::runtime_error(n.error().debug_string());
    return *n;
}

struct Parties {
    BasicRoom<Member> room{0, 900};
    Member one{1, 11};
    Member two{2, 12};

    Parties() { room.approvers = {&one, &two}; }
};

void BM_ItemRead(benchmark::State& state) {
    {
        // The capsule's tables are built by the first read of the process.
        Parties warm;
        if (read_once(warm.room, warm.one) != records().password.size())
            throw std::runtime_error("the opened password isn't the group's");
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto parties = std::make_unique<Parties>();
        state.ResumeTiming();
        auto n = read_once(parties->room, parties->one);
        benchmark::DoNotOptimize(n);
        state.PauseTiming();
        parties.reset();
        state.ResumeTiming();
    }
}
// Wall-clock time; the CPU column counts every thread, the capsule's screening
// workers included.
BENCHMARK(BM_ItemRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
