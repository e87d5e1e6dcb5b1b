// A device checks every edge of a saved history against the public state
// before it (and each new edge when it rebuilds or reconciles): the full
// successor-certificate check with the parent built from public data, for a
// reconfigure edge and a substitution edge.
#include <benchmark/benchmark.h>

#include "pelu_propagation/certified_edge.hpp"
#include "successor_fixture.hpp"

namespace {

namespace ce = pelu_propagation::certified_edge;
using namespace pelu_propagation::test;

// n members at threshold t; the edge retires member n and admits member
// n + 1, attested by the first t members.
void BM_ReconfigureEdgeWithPublicParent(benchmark::State& st) {
    const auto n = static_cast<std::uint32_t>(st.range(0));
    const auto t = static_cast<std::uint16_t>(st.range(1));
    std::vector<Seat> seats, kept;
    std::vector<std::uint32_t> attesters;
    for (std::uint32_t i = 1; i <= n; ++i) seats.push_back({i});
    for (std::uint32_t i = 1; i < n; ++i) kept.push_back({i});
    for (std::uint32_t i = 1; i <= t; ++i) attesters.push_back(i);
    const auto parent = make_parent(roster(seats, t));
    const auto cert = reconfigure_certificate(
        make_child(parent, edge(kept, {{n + 1}}, {n}, attesters)), attesters);
    for (auto _ : st) {
        auto verified = ce::verify_successor_certificate_with_public_parent(cert, parent.state);
        if (!verified) st.SkipWithError(verified.error().to_string().c_str());
        benchmark::DoNotOptimize(verified);
    }
}
BENCHMARK(BM_ReconfigureEdgeWithPublicParent)
    ->Args({3, 2})
    ->Args({5, 3})
    ->Args({10, 5})
    ->Unit(benchmark::kMillisecond);

void BM_SubstitutionEdgeWithPublicParent(benchmark::State& st) {
    const auto parent = make_parent(roster({{1}, {2}, {3}, {4}, {5}}, 3));
    const auto child = make_child(parent, edge({{1}, {2}, {4}, {5}}, {{7}}, {3}, {1, 2, 3}));
    const auto cert = substitution_certificate(parent, child, 3, 7, {1, 2});
    for (auto _ : st) {
        auto verified = ce::verify_successor_certificate_with_public_parent(cert, parent.state);
        if (!verified) st.SkipWithError(verified.error().to_string().c_str());
        benchmark::DoNotOptimize(verified);
    }
}
BENCHMARK(BM_SubstitutionEdgeWithPublicParent)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
