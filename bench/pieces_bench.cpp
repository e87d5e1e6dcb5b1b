// Sending and taking back the largest group message (4 MiB), far over one
// relay frame: the sender cuts it up and signs the list of digests; the
// receiver checks every part against that list as it arrives and puts the
// message together again.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "crypto/random.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/pieces/pieces.hpp"

namespace {

using namespace relvo_core;

struct AcceptAll final : pieces::Check {
    pieces::Acceptance accept(const member::KeyBytes&, const pieces::Manifest&) override {
        return pieces::Acceptance::Member;
    }
};

const crypto::Bytes kMessage(pieces::kMaxMessage, 0x5a);

member::MemberSecret bench_secret() {
    crypto::DeterministicRandom rng(42);
    return member::MemberSecret::random(rng);
}

void BM_SplitMessage(benchmark::State& state) {
    const auto secret = bench_secret();
    const bool small = state.range(0) != 0;
    for (auto _ : state) {
        auto s = pieces::Sending::create(small, {}, kMessage, {}, 1000, secret);
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage.size()));
}
BENCHMARK(BM_SplitMessage)->Arg(0)->Arg(1);

void BM_ReceiveMessage(benchmark::State& state) {
    const auto secret = bench_secret();
    const bool small = state.range(0) != 0;
    const auto sending = *pieces::Sending::create(small, {}, kMessage, {}, 1000, secret);
    AcceptAll accept;
    for (auto _ : state) {
        pieces::Transfers transfers(small);
        for (const auto& frame : sending.frames()) {
            auto got = transfers.receive(frame, accept);
            benchmark::DoNotOptimize(got);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage.size()));
}
BENCHMARK(BM_ReceiveMessage)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
