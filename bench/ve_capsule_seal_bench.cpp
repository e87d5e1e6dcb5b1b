// Sealing and opening a password capsule (one access key, as the item-read
// path seals the group password): seal, verify, contribute one partial,
// check a partial, and unseal from three partials.
//
// Cold figures come first: each operation timed once in a fresh process in
// which no table is built and no key set screened (the process is forked
// before anything of the capsule runs; contribute and unseal first verify
// the capsule untimed, as their callers must). Then the warm benchmarks.
// Screening runs on one worker unless VE_CAPSULE_RELATION_THREADS is set
// beforehand; run on one core: taskset -c 0 build/bench/bench/ve_capsule_seal_bench
//
// Aims, warm: verify under 15 ms, seal under 40 ms, contribute under 1 ms,
// unseal under 3 ms.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "ve_capsule/sealing/capsule.hpp"
#include "ve_capsule/opening/opening.hpp"

#include "bench_util.hpp"

namespace {

namespace vc = ve_capsule;
using vc::capsule::Capsule;
using vc::capsule::PrivateKey;
using vc::capsule::PublicKey;
using vc::capsule::VerifiedCapsule;
using vc::opening::Partial;

using brevant_bench::require;

PrivateKey key(const std::string& label) {
    return *PrivateKey::from_secret(crypto::sha256("bench-key:" + label));
}

// The keys of one sealed password: the secret, the device's capsule key, the
// group's gate key and three additive pieces of it.
struct Keys {
    PrivateKey secret = key("secret");
    PrivateKey device = key("device");
    PrivateKey gate = key("gate");
    std::vector<PrivateKey> pieces;
    std::vector<PublicKey> gates;
    crypto::ByteArray<33> binding{};

    Keys() {
        pieces.push_back(key("piece-0"));
        pieces.push_back(key("piece-1"));
        pieces.push_back(*PrivateKey::from_secret(
            (gate.scalar() - pieces[0].scalar() - pieces[1].scalar()).to_bytes()));
        gates.push_back(gate.public_key());
        binding = gate.public_key().to_canonical_bytes();
    }
};

const Keys& keys() {
    static const Keys k;
    return k;
}

Capsule seal(crypto::RandomSource& rng) {
    const Keys& k = keys();
    const PublicKey recipient = k.device.public_key();
    auto c = vc::capsule::CapsuleBuilder<vc::capsule::PasswordContext>(k.secret.scalar(), recipient,
                                                                       k.gates, k.binding)
                 .seal(rng);
    require(c.has_value(), "sealing");
    return std::move(*c);
}

VerifiedCapsule verify(const Capsule& c) {
    const Keys& k = keys();
    auto v = c.verify(k.secret.public_key(), k.device.public_key(), k.gates, k.binding);
    require(v.has_value(), "verification");
    return std::move(*v);
}

std::vector<Partial> contributions(const VerifiedCapsule& v, crypto::RandomSource& rng) {
    std::vector<Partial> out;
    for (const PrivateKey& piece : keys().pieces) {
        auto p = v.contribute_for_gate(piece, keys().gate.public_key(), rng);
        require(p.has_value(), "contribution");
        out.push_back(std::move(*p));
    }
    return out;
}

// ---- Cold: one run in a fresh process ------------------------------------------

using Clock = std::chrono::steady_clock;

// Runs body in a forked child, which writes back a byte string.
crypto::Bytes in_child(const std::function<crypto::Bytes()>& body) {
    int fds[2];
    require(::pipe(fds) == 0, "pipe");
    const pid_t pid = ::fork();
    require(pid >= 0, "fork");
    if (pid == 0) {
        ::close(fds[0]);
        const crypto::Bytes out = body();
        const std::size_t n = out.size();
        bool ok = ::write(fds[1], &n, sizeof n) == static_cast<ssize_t>(sizeof n);
        ok = ok && ::write(fds[1], out.data(), n) == static_cast<ssize_t>(n);
        ::_exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    std::size_t n = 0;
    crypto::Bytes out;
    if (::read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) {
        out.resize(n);
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::read(fds[0], out.data() + got, n - got);
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        require(got == n, "reading the child's answer");
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    require(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the child process");
    return out;
}

// The time of `op` in a fresh process, after `setup` (untimed).
double cold_ms(const std::function<void()>& setup, const std::function<void()>& op) {
    const crypto::Bytes answer = in_child([&] {
        setup();
        const auto t0 = Clock::now();
        op();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        crypto::Bytes out(sizeof ms);
        std::memcpy(out.data(), &ms, sizeof ms);
        return out;
    });
    double ms = 0;
    require(answer.size() == sizeof ms, "the child's time");
    std::memcpy(&ms, answer.data(), sizeof ms);
    return ms;
}

void print_cold_figures() {
    // A capsule and three partials, made in a child so that this process
    // stays cold for the children forked after it.
    const crypto::Bytes fixture = in_child([] {
        crypto::DeterministicRandom rng(1);
        const Capsule c = seal(rng);
        crypto::Bytes out = c.to_canonical_bytes();
        for (const Partial& p : contributions(verify(c), rng)) {
            const crypto::Bytes b = *p.to_canonical_bytes();
            out.insert(out.end(), b.begin(), b.end());
        }
        return out;
    });
    const std::size_t cap = vc::capsule::kCapsuleSize;
    require(fixture.size() == cap + 3 * vc::opening::kPartialSize, "fixture size");
    const crypto::ByteView capsule_bytes = crypto::ByteView(fixture).first(cap);
    auto read_capsule = [&] { return *Capsule::from_canonical_bytes(capsule_bytes); };
    auto read_partials = [&] {
        std::vector<Partial> out;
        for (std::size_t i = 0; i < 3; ++i) {
            out.push_back(*Partial::from_canonical_bytes(crypto::ByteView(fixture).subspan(
                cap + i * vc::opening::kPartialSize, vc::opening::kPartialSize)));
        }
        return out;
    };

    const double seal_ms = cold_ms([] {},
                                   [] {
                                       crypto::DeterministicRandom rng(2);
                                       benchmark::DoNotOptimize(seal(rng));
                                   });
    const double verify_ms =
        cold_ms([] {}, [&] { benchmark::DoNotOptimize(verify(read_capsule())); });
    std::optional<VerifiedCapsule> v;
    const double contribute_ms = cold_ms([&] { v.emplace(verify(read_capsule())); },
                                         [&] {
                                             crypto::DeterministicRandom rng(3);
                                             benchmark::DoNotOptimize(v->contribute_for_gate(
                                                 keys().pieces[0], keys().gate.public_key(), rng));
                                         });
    std::vector<Partial> partials;
    const double unseal_ms = cold_ms(
        [&] {
            v.emplace(verify(read_capsule()));
            partials = read_partials();
        },
        [&] {
            auto x = v->unseal(keys().device, partials);
            require(x.has_value() && *x == keys().secret.scalar(), "cold unseal");
        });
    std::printf("cold, one run each in a fresh process (tables not built, no key set screened):\n");
    std::printf(
        "  seal %.1f ms, verify %.1f ms, contribute %.2f ms (after an untimed verify), "
        "unseal of three partials %.1f ms (after an untimed verify)\n\n",
        seal_ms, verify_ms, contribute_ms, unseal_ms);
}

// ---- Warm ------------------------------------------------------------------------------

struct Warm {
    Capsule capsule;
    std::optional<VerifiedCapsule> verified;
    std::vector<Partial> partials;
};

const Warm& warm() {
    static const Warm* w = [] {
        auto* out = new Warm;
        crypto::DeterministicRandom rng(4);
        out->capsule = seal(rng);
        out->verified.emplace(verify(out->capsule));
        out->partials = contributions(*out->verified, rng);
        return out;
    }();
    return *w;
}

void BM_Seal(benchmark::State& state) {
    warm();
    crypto::DeterministicRandom rng(5);
    for (auto _ : state) benchmark::DoNotOptimize(seal(rng));
}
BENCHMARK(BM_Seal)->Unit(benchmark::kMillisecond);

// From the capsule's bytes, as a requester or approver checks it.
void BM_ReadAndVerify(benchmark::State& state) {
    const crypto::Bytes bytes = warm().capsule.to_canonical_bytes();
    for (auto _ : state) {
        auto c = Capsule::from_canonical_bytes(bytes);
        benchmark::DoNotOptimize(verify(*c));
    }
}
BENCHMARK(BM_ReadAndVerify)->Unit(benchmark::kMillisecond);

void BM_Contribute(benchmark::State& state) {
    const Warm& w = warm();
    crypto::DeterministicRandom rng(6);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            w.verified->contribute_for_gate(keys().pieces[0], keys().gate.public_key(), rng));
    }
}
BENCHMARK(BM_Contribute)->Unit(benchmark::kMillisecond);

void BM_VerifyPartial(benchmark::State& state) {
    const Warm& w = warm();
    for (auto _ : state) {
        auto ok = w.verified->verify_partial(w.partials[0]);
        require(ok.has_value(), "partial check");
    }
}
BENCHMARK(BM_VerifyPartial)->Unit(benchmark::kMillisecond);

// Checks the three partials and recovers the 11 limbs in constant time.
void BM_Unseal(benchmark::State& state) {
    const Warm& w = warm();
    for (auto _ : state) {
        auto x = w.verified->unseal(keys().device, w.partials);
        require(x.has_value(), "unseal");
    }
}
BENCHMARK(BM_Unseal)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    ::setenv("VE_CAPSULE_RELATION_THREADS", "1", 0);
    print_cold_figures();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
