// The capsule's multi-scalar sums: msm_vartime_public (the verifiers' hot
// loop) and the constant-time msm (the provers'), at 16, 64, 288 and 1024
// terms, beside 288 separate variable-base multiplications summed one by
// one, and the sum over bases fixed in advance. Each run reports the time per term; the aim for the
// public sum at 288 terms is below 5 microseconds per term on one core.
#include <benchmark/benchmark.h>

#include <vector>

#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "secp256k1/field_x8.hpp"
#include "ve_capsule/msm.hpp"

namespace {

using crypto::secp256k1::Point;
using crypto::secp256k1::Scalar;

struct Terms {
    std::vector<Point> points;
    std::vector<Scalar> scalars;
};

Terms make_terms(std::size_t n) {
    crypto::DeterministicRandom rng(n);
    Terms t;
    for (std::size_t i = 0; i < n; ++i) {
        t.points.push_back(crypto::secp256k1::mul_base(Scalar::from_bytes_reduce(rng.array<32>())));
        t.scalars.push_back(Scalar::from_bytes_reduce(rng.array<32>()));
    }
    return t;
}

void per_term(benchmark::State& state, std::size_t n) {
    // An inverted rate of terms is seconds per term; counting millions of
    // terms makes it microseconds.
    state.counters["us_per_term"] =
        benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()) / 1e6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_MsmVartimePublic(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const Terms t = make_terms(n);
    for (auto _ : state)
        benchmark::DoNotOptimize(ve_capsule::msm::msm_vartime_public(t.points, t.scalars));
    per_term(state, n);
}

// The public sum with its batched additions in the serial form, as on a
// processor without the 52-bit multiply-add instructions (the run above
// uses them where this one has them).
void BM_MsmVartimePublicSerial(benchmark::State& state) {
    crypto::secp256k1::fe8::x8_allowed = false;
    BM_MsmVartimePublic(state);
    crypto::secp256k1::fe8::x8_allowed = true;
}

void BM_MsmConstantTime(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const Terms t = make_terms(n);
    for (auto _ : state) benchmark::DoNotOptimize(ve_capsule::msm::msm(t.points, t.scalars));
    per_term(state, n);
}

// The same sum over bases fixed in advance (a proof's generators), whose
// per-window multiples are built once outside the timed loop.
void BM_FixedBaseSum(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const Terms t = make_terms(n);
    const crypto::secp256k1::FixedBaseMsm fixed(t.points);
    for (auto _ : state) benchmark::DoNotOptimize(fixed.sum_var(t.scalars));
    per_term(state, n);
}

// The yardstick: every term multiplied on its own (variable time) and added.
void BM_SeparateMulVar(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const Terms t = make_terms(n);
    for (auto _ : state) {
        Point sum;
        for (std::size_t i = 0; i < n; ++i)
            sum = sum.add_var(crypto::secp256k1::mul_var(t.points[i], t.scalars[i]));
        benchmark::DoNotOptimize(sum);
    }
    per_term(state, n);
}

BENCHMARK(BM_MsmVartimePublic)
    ->Arg(16)
    ->Arg(64)
    ->Arg(288)
    ->Arg(1024)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MsmVartimePublicSerial)->Arg(288)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MsmConstantTime)->Arg(16)->Arg(64)->Arg(288)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FixedBaseSum)->Arg(64)->Arg(289)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SeparateMulVar)->Arg(288)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
