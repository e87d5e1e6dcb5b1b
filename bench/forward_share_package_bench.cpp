// A member checks the forward-share package of its new share before it
// activates it (the full check, whose cost is the Case of the helpers'
// capsules), and the founding journal and compact recovery payloads check a
// package's metadata only. One package of two sealed pieces.
//
// Before a founder or a reconfiguration's contributor attests a child state,
// it checks every package of the child in full: BM_ChildPackageChecks checks
// the three packages of a child whose shares two or three contributors dealt
// (one sealed piece per contributor in each package), on one screening
// worker (second argument 0) and on every core (1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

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

// The contributors 1 and 2, or 1, 2 and 3, in key order as a child's
// manifest lists them.
std::vector<std::uint32_t> contributors_of(std::int64_t count) {
    std::vector<std::uint32_t> out =
        count == 2 ? std::vector<std::uint32_t>{1, 2} : std::vector<std::uint32_t>{1, 2, 3};
    std::sort(out.begin(), out.end(), [](auto a, auto b) { return auth_key(a) < auth_key(b); });
    return out;
}

// The child of three members with every package sealed for real by those
// contributors.
const CapsuleEdge& child_edge(std::int64_t contributors) {
    const auto make = [](std::int64_t count) {
        EdgeShape shape;
        shape.helpers = contributors_of(count);
        shape.make_fragment = sealed_fragment;
        return make_capsule_edge(shape);
    };
    static const CapsuleEdge two = make(2);
    static const CapsuleEdge three = make(3);
    return contributors == 2 ? two : three;
}

void BM_ChildPackageChecks(benchmark::State& st) {
    if (st.range(1) == 0) {
        ::setenv("VE_CAPSULE_RELATION_THREADS", "1", 1);
    } else {
        ::unsetenv("VE_CAPSULE_RELATION_THREADS");
    }
    const auto& edge = child_edge(st.range(0));
    const auto contributors = keys_of(contributors_of(st.range(0)));
    for (auto _ : st) {
        for (const auto& [member, package] : edge.packages) {
            auto ok =
                ce::verify_forward_share_package_for_activation(edge.child, package, contributors);
            if (!ok) {
                st.SkipWithError(ok.error().to_string().c_str());
                return;
            }
        }
    }
    st.counters["packages"] = static_cast<double>(edge.packages.size());
}
BENCHMARK(BM_ChildPackageChecks)
    ->ArgsProduct({{2, 3}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Seal the packages before timing.
    sealed_edge();
    child_edge(2);
    child_edge(3);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
