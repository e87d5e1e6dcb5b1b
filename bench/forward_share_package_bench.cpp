// A member checks the forward-share package of its new share before it
// activates it (the full check, whose cost is the Case of the helpers'
// capsules), and the founding journal and compact recovery payloads check a
// package's metadata only. One package of two sealed pieces.
#include <benchmark/benchmark.h>

#include "package_fixture.hpp"
#include "pelu_propagation/certified_edge.hpp"

namespace {

namespace ce = pelu_propagation::certified_edge;
using namespace pelu_propagation::test;

const CapsuleEdge& sealed_edge() {
    static const CapsuleEdge edge = [] {
        EdgeShape shape;
        shape.targets = std::vector<std::uint32_t>{4};
        shape.make_fragment = sealed_fragment;
        return make_capsule_edge(shape);
    }();
    return edge;
}

void BM_PackageActivation(benchmark::State& st) {
    const auto& edge = sealed_edge();
    const auto contributors = keys_of({1, 2});
    for (auto _ : st) {
        auto ok = ce::verify_forward_share_package_for_activation(edge.child, edge.packages.at(4),
                                                                  contributors);
        if (!ok) st.SkipWithError(ok.error().to_string().c_str());
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_PackageActivation)->Unit(benchmark::kMillisecond);

void BM_PackageMetadataOnly(benchmark::State& st) {
    const auto& edge = sealed_edge();
    const auto contributors = keys_of({1, 2});
    for (auto _ : st) {
        auto ok = ce::verify_forward_share_package_for_activation_metadata_only(
            edge.child, edge.packages.at(4), contributors);
        if (!ok) st.SkipWithError(ok.error().to_string().c_str());
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_PackageMetadataOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
