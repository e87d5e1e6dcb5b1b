// A device verifies a group's founding certificate when it makes the founding
// head, and the founding ceremony verifies the one it has just assembled: the
// full parentless check, for founding groups of growing size.
#include <benchmark/benchmark.h>

#include "founding_fixture.hpp"
#include "pelu_propagation/certified_edge.hpp"

namespace {

namespace ce = pelu_propagation::certified_edge;
using namespace pelu_propagation::test;

// n live founders at threshold t, all of rank 0.
void BM_FoundingCertificate(benchmark::State& st) {
    FoundingPlan plan;
    plan.threshold = static_cast<std::uint16_t>(st.range(1));
    plan.live.clear();
    for (std::uint32_t i = 1; i <= static_cast<std::uint32_t>(st.range(0)); ++i)
        plan.live.push_back({i});
    const auto founding = assemble(plan);
    for (auto _ : st) {
        auto verified = ce::verify_founding_certificate(founding.certificate);
        if (!verified) st.SkipWithError(verified.error().to_string().c_str());
        benchmark::DoNotOptimize(verified);
    }
}
BENCHMARK(BM_FoundingCertificate)
    ->Args({3, 2})
    ->Args({5, 3})
    ->Args({10, 5})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
