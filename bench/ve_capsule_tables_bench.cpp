// The capsule's lookup tables and degeneracy screens: the time to build each
// table, the peak resident memory of a process that builds all four, the
// constant-time limb recovery, and a full screening of one capsule on one
// worker and on every core.
//
// Targets: the recovery-key table built in under 0.3 s on one core; the four
// tables within about 46 MiB. Before the benchmarks run, the program builds
// the four process-wide tables in a fresh process and prints its peak
// resident memory (getrusage) before and after.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "ve_capsule/screens/bsgs.hpp"
#include "ve_capsule/codec.hpp"
#include "ve_capsule/error.hpp"
#include "ve_capsule/generators.hpp"
#include "ve_capsule/opening/limb_recovery.hpp"
#include "ve_capsule/screens/parallel.hpp"
#include "ve_capsule/screens/relations.hpp"
#include "ve_capsule/screens/screens.hpp"

#include "bench_util.hpp"

namespace {

using namespace ve_capsule;
using crypto::secp256k1::mul_base;
using crypto::secp256k1::Point;
using crypto::secp256k1::Scalar;

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;  // KiB on Linux
}

// The resident memory now (VmRSS), in KiB, or -1 where /proc is missing.
long current_rss_kib() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
    }
    std::fclose(f);
    return kib;
}

using brevant_bench::require;

Point random_point(crypto::RandomSource& rng) {
    return mul_base(Scalar::from_bytes_reduce(rng.array<32>()));
}

std::vector<Point> random_points(std::uint64_t seed, std::size_t n) {
    crypto::DeterministicRandom rng(seed);
    std::vector<Point> out(n);
    for (Point& p : out) p = random_point(rng);
    return out;
}

// Arg 0: every core; otherwise that many workers.
void set_workers(std::int64_t workers) {
    const std::size_t n =
        workers == 0 ? parallel::available_parallelism().value_or(1) : std::size_t(workers);
    ::setenv("VE_CAPSULE_RELATION_THREADS", std::to_string(n).c_str(), 1);
}

// ---- Table builds (one core) ------------------------------------------------------

void BM_PublicRecoveryKeyTableBuild(benchmark::State& state) {
    for (auto _ : state) {
        auto table = bsgs::PublicRecoveryKeyTable::create();
        benchmark::DoNotOptimize(table);
    }
}
BENCHMARK(BM_PublicRecoveryKeyTableBuild)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_BabyTableBuild(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(bsgs::BabyTable::create());
}
BENCHMARK(BM_BabyTableBuild)->Unit(benchmark::kMillisecond);

void BM_PublicGBoundaryTableBuild(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(assembly::PublicGBoundaryTable::create());
}
BENCHMARK(BM_PublicGBoundaryTableBuild)->Unit(benchmark::kMillisecond);

void BM_SmallSignedHTableBuild(benchmark::State& state) {
    const Point h = generators::h();
    for (auto _ : state) benchmark::DoNotOptimize(assembly::SmallSignedPointTable::create(h, 4096));
}
BENCHMARK(BM_SmallSignedHTableBuild)->Unit(benchmark::kMillisecond);

// ---- Limb recovery (constant time: the same work for every value) ---------------------

void BM_RecoverLimb(benchmark::State& state) {
    const auto& table = bsgs::baby_table();
    const std::uint64_t bound = std::uint64_t{1} << 24;
    crypto::DeterministicRandom rng(1);
    const Point point =
        state.range(0) < 0 ? random_point(rng)
                           : mul_base(Scalar::from_u64(static_cast<std::uint64_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(table.recover_bounded_complete(point, bound));
}
BENCHMARK(BM_RecoverLimb)
    ->ArgName("value")
    ->Arg(0)
    ->Arg(4096)
    ->Arg((1 << 24) - 1)
    ->Arg(-1)  // no small multiple
    ->Unit(benchmark::kMillisecond);

// The opener's eleven limbs recovered together, as unsealing does.
void BM_RecoverElevenLimbsTogether(benchmark::State& state) {
    const auto& table = limb_recovery::sorted_baby_table();
    std::vector<Point> points;
    for (std::uint64_t k = 0; k < 11; ++k)
        points.push_back(mul_base(Scalar::from_u64((k * 0x9E3779B1u) % (std::uint64_t{1} << 24))));
    for (auto _ : state)
        benchmark::DoNotOptimize(table.recover_secret(points, std::uint64_t{1} << 24));
}
BENCHMARK(BM_RecoverElevenLimbsTogether)->Unit(benchmark::kMillisecond);

// ---- One capsule's screens ----------------------------------------------------------

// The published points of one capsule: a recipient key and two access keys,
// the aggregated encryption key, 11 ElGamal masks and 32 statement
// commitments, all random (so every screen runs to its end and passes).
struct Capsule {
    Point recipient;
    std::vector<Point> access;
    Point encryption_key;
    std::vector<Point> masks;
    std::vector<Point> limb, complement, carry;
};

Capsule capsule(std::uint64_t seed) {
    const std::vector<Point> p = random_points(seed, 4 + 11 + 32);
    Capsule c;
    c.recipient = p[0];
    c.access = {p[1], p[2]};
    c.encryption_key = p[3];
    c.masks.assign(p.begin() + 4, p.begin() + 15);
    c.limb.assign(p.begin() + 15, p.begin() + 26);
    c.complement.assign(p.begin() + 26, p.begin() + 37);
    c.carry.assign(p.begin() + 37, p.end());
    return c;
}

// Fills the key cache with unrelated keys, so that no benchmarked key is ever
// cached and every key screen runs in full.
void saturate_key_cache() {
    for (const Point& p : random_points(99, 256)) {
        assembly::cache_public_key_screening(codec::encode_point(p));
    }
}

// The relation probes of an opening binding with two access keys: component
// keys, the pair probes over every ordered pair, then the mixed, subset-target
// and unit-subset probes.
bool relation_found(const Capsule& c) {
    const std::vector<Point> points = {c.recipient, c.access[0], c.access[1]};
    const auto keys = composite::build_component_keys(points, {true, false, false});
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t a = 0; a < keys.size(); ++a)
        for (std::size_t t = 0; t < keys.size(); ++t)
            if (a != t) pairs.emplace_back(a, t);
    const auto offsets = composite::two_source_offsets(keys, pairs);
    using composite::RelationVerdict;
    return composite::has_pair_component_relation(keys, pairs, offsets) != RelationVerdict::None ||
           composite::has_mixed_coefficient_signed_subset_target_relation(keys) !=
               RelationVerdict::None ||
           composite::has_low_coefficient_signed_subset_target_relation(keys) !=
               RelationVerdict::None ||
           composite::has_unit_signed_subset_relation(keys) != RelationVerdict::None;
}

// Every screen of one capsule; true when all pass. The sealing side screens
// the encryption key too; the verifying side rebuilds the same binding and
// runs the same key, relation, mask and commitment screens.
bool screen(const Capsule& c, bool sealing) {
    if (!composite::screen_component_keys(c.recipient, c.access)) return false;
    if (relation_found(c)) return false;
    if (sealing && !assembly::reject_degenerate_recovery_key(c.encryption_key,
                                                             error::Error::DegenerateInput)) {
        return false;
    }
    if (assembly::degenerate_elgamal_mask(c.masks)) return false;
    return !assembly::degenerate_pedersen_commitment(c.limb, c.complement, c.carry);
}

void BM_ScreenOneCapsule(benchmark::State& state) {
    set_workers(state.range(0));
    saturate_key_cache();
    const Capsule c = capsule(7);
    const bool sealing = state.range(1) == 1;
    require(screen(c, sealing), "a random capsule passes every screen");
    for (auto _ : state) benchmark::DoNotOptimize(screen(c, sealing));
    state.SetLabel(sealing ? "sealing side" : "verifying side");
}
BENCHMARK(BM_ScreenOneCapsule)
    ->ArgNames({"workers(0=all)", "sealing"})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The parts, on every core.
void BM_KeyScreenInFull(benchmark::State& state) {
    set_workers(0);
    saturate_key_cache();
    const Point key = random_points(8, 1)[0];
    for (auto _ : state) {
        benchmark::DoNotOptimize(assembly::degenerate_public_key(key, assembly::KeyRole::Access));
    }
}
BENCHMARK(BM_KeyScreenInFull)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RelationProbesTwoAccessKeys(benchmark::State& state) {
    set_workers(state.range(0));
    const Capsule c = capsule(9);
    for (auto _ : state) benchmark::DoNotOptimize(relation_found(c));
}
BENCHMARK(BM_RelationProbesTwoAccessKeys)
    ->ArgName("workers(0=all)")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_MaskScreen(benchmark::State& state) {
    set_workers(state.range(0));
    const std::vector<Point> masks = random_points(10, 11);
    for (auto _ : state) benchmark::DoNotOptimize(assembly::degenerate_elgamal_mask(masks));
}
BENCHMARK(BM_MaskScreen)
    ->ArgName("workers(0=all)")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_CommitmentScreen(benchmark::State& state) {
    const Capsule c = capsule(11);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            assembly::degenerate_pedersen_commitment(c.limb, c.complement, c.carry));
    }
}
BENCHMARK(BM_CommitmentScreen)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // First, in this fresh process: the four process-wide tables, as the
    // capsule builds them on first use.
    const long before = peak_rss_kib();
    const auto& recovery = bsgs::public_recovery_key_table();
    const auto& baby = bsgs::baby_table();
    const auto& boundary = assembly::public_g_boundary_table();
    const auto& nums = assembly::small_signed_h_relation_table();
    benchmark::DoNotOptimize(&recovery);
    benchmark::DoNotOptimize(&baby);
    benchmark::DoNotOptimize(&boundary);
    benchmark::DoNotOptimize(&nums);
    const long after = peak_rss_kib();
    std::printf(
        "peak resident memory: %.1f MiB before the tables, %.1f MiB after building all four "
        "(%.1f MiB more); resident once built: %.1f MiB\n",
        before / 1024.0, after / 1024.0, (after - before) / 1024.0, current_rss_kib() / 1024.0);
    std::fflush(stdout);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
