// Cases, their cross-piece screens and recipient recovery, as a
// reconfiguration meets them: helpers seal their pieces of a member's share
// (one capsule and one recovery hint each, 1 to 6 helpers); activation
// verifies the pieces as one case, the metadata check screens the hints
// against the capsules, and the member recovers its share from the compact
// payload of the hints.
//
// The case benchmarks run for 2 and 6 pieces, the screens on one worker and
// (names ending in /all) on every core. Run on an idle machine; the one-worker
// figures are the ones to compare across machines.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "ve_capsule/sealing/capsule.hpp"
#include "ve_capsule/sealing/case.hpp"
#include "ve_capsule/screens/case_screens.hpp"
#include "ve_capsule/recovery/compact_payload.hpp"
#include "ve_capsule/recovery/provision.hpp"
#include "ve_capsule/recovery/recover.hpp"

#include "bench_util.hpp"

namespace {

namespace vc = ve_capsule;
using crypto::secp256k1::Point;
using crypto::secp256k1::Scalar;
using vc::capsule::Capsule;
using vc::capsule::PrivateKey;
using vc::capsule::PublicKey;

using brevant_bench::require;

PrivateKey key(const std::string& label) {
    return *PrivateKey::from_secret(crypto::sha256("bench-recovery:" + label));
}

// Six helpers' pieces of one share, each sealed as a capsule and a hint.
struct Sealed {
    PrivateKey recovery = key("recovery");
    PrivateKey share = key("share");
    crypto::Bytes binding = crypto::Bytes(72, 0x5A);
    crypto::Bytes epoch = {0, 0, 0, 1};
    std::vector<Scalar> pieces;
    std::vector<Capsule> capsules;
    std::vector<crypto::Bytes> capsule_bytes;
    std::vector<crypto::ByteArray<65>> hints;

    vc::hint::HintTarget target() const { return {share.public_key().point(), binding, epoch}; }

    Sealed() {
        crypto::DeterministicRandom rng(1);
        Scalar rest = share.scalar();
        for (int i = 0; i < 5; ++i) {
            pieces.push_back(key("piece-" + std::to_string(i)).scalar());
            rest = rest - pieces.back();
        }
        pieces.push_back(rest);
        const PublicKey recipient = recovery.public_key();
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            auto c = vc::capsule::CapsuleBuilder<vc::capsule::ReconfigureShareContext>(
                         pieces[i], recipient, {}, binding)
                         .seal(rng);
            require(c.has_value(), "sealing a piece");
            capsule_bytes.push_back(c->to_canonical_bytes());
            capsules.push_back(std::move(*c));
            auto h = vc::provision::seal_recovery_hint(pieces[i], recipient, target(),
                                                       static_cast<std::uint32_t>(i), rng);
            require(h.has_value(), "sealing a hint");
            hints.push_back(*h);
        }
    }

    // The first n pieces, with the commitment they add up to.
    vc::case_::Case case_of(std::size_t n, Point& expected) const {
        expected = Point();
        for (std::size_t i = 0; i < n; ++i) expected = expected + capsules[i].commitment;
        return *vc::case_::Case::create(
            std::vector<Capsule>(capsules.begin(), capsules.begin() + n));
    }
};

const Sealed& sealed() {
    static const Sealed s;
    return s;
}

void set_workers(const benchmark::State& state) {
    if (state.range(1) == 0) {
        ::setenv("VE_CAPSULE_RELATION_THREADS", "1", 1);
    } else {
        ::unsetenv("VE_CAPSULE_RELATION_THREADS");
    }
}

void BM_VerifyCase(benchmark::State& state) {
    const Sealed& s = sealed();
    set_workers(state);
    Point expected;
    const auto c = s.case_of(static_cast<std::size_t>(state.range(0)), expected);
    for (auto _ : state) {
        auto v = c.verify(PublicKey(expected), s.recovery.public_key(), {}, s.binding);
        require(v.has_value(), "case verification");
    }
}
BENCHMARK(BM_VerifyCase)->ArgsProduct({{1, 2, 6}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_CrossPieceMaskScreen(benchmark::State& state) {
    const Sealed& s = sealed();
    set_workers(state);
    std::vector<std::vector<Point>> masks;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        auto& m = masks.emplace_back();
        for (const auto& ct : s.capsules[i].proof.ciphertexts) m.push_back(ct.e);
    }
    for (auto _ : state) {
        require(!vc::assembly::cross_piece_elgamal_mask_relation(masks), "mask screen");
    }
}
BENCHMARK(BM_CrossPieceMaskScreen)->ArgsProduct({{2, 6}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_CrossPieceCommitmentScreen(benchmark::State& state) {
    const Sealed& s = sealed();
    set_workers(state);
    std::vector<const vc::assembly::Proof*> proofs;
    for (std::int64_t i = 0; i < state.range(0); ++i) proofs.push_back(&s.capsules[i].proof);
    for (auto _ : state) {
        require(!vc::assembly::cross_piece_pedersen_commitment_relation(proofs),
                "commitment screen");
    }
}
BENCHMARK(BM_CrossPieceCommitmentScreen)
    ->ArgsProduct({{2, 6}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// The metadata check's screen of six hints against their capsules, from bytes.
void BM_HintsAgainstCapsules(benchmark::State& state) {
    const Sealed& s = sealed();
    set_workers(state);
    std::vector<vc::provision::HintAndCapsule> pairs;
    for (std::size_t i = 0; i < s.hints.size(); ++i)
        pairs.push_back({s.hints[i], s.capsule_bytes[i]});
    for (auto _ : state) {
        require(vc::provision::validate_recovery_hints_against_capsules(pairs).has_value(),
                "hints against capsules");
    }
}
BENCHMARK(BM_HintsAgainstCapsules)->ArgsProduct({{6}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_SealRecoveryHint(benchmark::State& state) {
    const Sealed& s = sealed();
    crypto::DeterministicRandom rng(2);
    const PublicKey recipient = s.recovery.public_key();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            vc::provision::seal_recovery_hint(s.pieces[0], recipient, s.target(), 0, rng));
    }
}
BENCHMARK(BM_SealRecoveryHint)->Unit(benchmark::kMicrosecond);

// Reading a six-piece payload and recovering the share from it.
void BM_RecoverFromPayload(benchmark::State& state) {
    const Sealed& s = sealed();
    std::vector<vc::provision::HintPiece> pieces;
    for (std::size_t i = 0; i < s.hints.size(); ++i)
        pieces.push_back({static_cast<std::uint32_t>(i), s.hints[i]});
    const crypto::Bytes bytes =
        *vc::provision::assemble_recipient_recovery_payload(s.share.public_key(), pieces);
    for (auto _ : state) {
        auto p = vc::compact_payload::CompactRecoveryPayload::from_canonical_bytes(bytes);
        auto secret =
            vc::recover::recover_recipient_secret_from_payload(*p, s.recovery, s.target());
        require(secret.has_value() && secret->scalar() == s.share.scalar(), "recovery");
    }
}
BENCHMARK(BM_RecoverFromPayload)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    sealed();  // seal the pieces and build the tables before timing
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
