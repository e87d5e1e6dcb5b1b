// The certified-edge checks a device runs on every edge it loads: the key
// package's algebra check (all accepted signer sets of the roster), the
// parent state built from public data, and one attestation signature.
#include <benchmark/benchmark.h>

#include <vector>

#include "edge_fixture.hpp"
#include "pelu_propagation/auth_key_ring.hpp"
#include "pelu_propagation/certified_edge.hpp"
#include "pelu_types/p256_ecdsa.hpp"

namespace {

namespace ce = pelu_propagation::certified_edge;
using namespace pelu_propagation::test;

// A flat roster of n members at threshold t, dealt from a polynomial.
cs::ChildPublicState flat_state(std::uint32_t n, std::uint16_t t) {
    std::vector<Seat> seats;
    for (std::uint32_t i = 1; i <= n; ++i) seats.push_back({i});
    return dealt_state(seats, t, polynomial(t));
}

void BM_AlgebraCheck(benchmark::State& st) {
    const auto state = flat_state(static_cast<std::uint32_t>(st.range(0)),
                                  static_cast<std::uint16_t>(st.range(1)));
    for (auto _ : st) {
        auto ok = ce::verify_child_pkp_algebra_consistency(state);
        if (!ok) st.SkipWithError(ok.error().to_string().c_str());
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_AlgebraCheck)
    ->Args({3, 2})
    ->Args({5, 3})
    ->Args({10, 5})
    ->Unit(benchmark::kMicrosecond);

void BM_TopologyCheck(benchmark::State& st) {
    const auto state = flat_state(5, 3);
    for (auto _ : st) {
        auto ok = ce::verify_child_public_key_package_topology(state);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_TopologyCheck)->Unit(benchmark::kMicrosecond);

void BM_ParentFromPublicState(benchmark::State& st) {
    const auto state = flat_state(5, 3);
    for (auto _ : st) {
        auto parent = ce::CertifiedParentState::from_public_state(state);
        if (!parent) st.SkipWithError(parent.error().to_string().c_str());
        benchmark::DoNotOptimize(parent);
    }
}
BENCHMARK(BM_ParentFromPublicState)->Unit(benchmark::kMicrosecond);

void BM_RingVerifySignature(benchmark::State& st) {
    std::vector<AuthKey> keys;
    for (std::uint32_t i = 1; i <= 5; ++i) keys.push_back(auth_key(i));
    const auto ring = must(pelu_propagation::auth_key_ring::AuthKeyRing::create(keys));
    const auto message = crypto::view("successor certificate statement");
    const auto sig = pelu_types::p256_ecdsa::sign_low_s_der(p256_key(3), message);
    for (auto _ : st) {
        auto ok = ring.verify_signature(keys[2], message, sig);
        if (!ok) st.SkipWithError("signature refused");
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_RingVerifySignature)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
