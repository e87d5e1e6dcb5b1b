// Our secp256k1 code side by side with the packaged libsecp256k1 and with
// OpenSSL's generic curve code, in one run. The summary at the end prints
// the ratios against the targets: within 2x of libsecp256k1, at least 5x
// faster than OpenSSL, and the 2^19-point table of multiples of G (built by
// successive additions and batch normalisation) in under half a second.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "crypto/random.hpp"
#include "crypto/secp256k1/hash_to_curve.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/schnorr.hpp"
#include "crypto/sha256.hpp"

#include "bench_util.hpp"

namespace {

using namespace crypto;
using namespace crypto::secp256k1;

// Loops step through the inputs with i % kInputs, so they do not time a single value over and
// over. A power of two keeps that remainder cheap.
constexpr std::size_t kInputs = 64;

using brevant_bench::require;

// Random secret keys, the same for every contender.
const std::vector<ByteArray<32>>& keys() {
    // Built on the first call and then shared, so references to it and its elements stay valid for
    // the whole run.
    static const std::vector<ByteArray<32>> k = [] {
        DeterministicRandom rng(2024);
        std::vector<ByteArray<32>> v;
        while (v.size() < kInputs) {
            auto b = rng.array<32>();
            // Values at or above the group order and zero are drawn again, so later code may
            // dereference Scalar::from_bytes on these keys without a check.
            if (Scalar::from_bytes(b) && !Scalar::from_bytes(b)->is_zero()) v.push_back(b);
        }
        return v;
    }();
    return k;
}

// BIP-340 signatures over 32-byte messages, made with our signer.
struct SignedMessage {
    ByteArray<32> pub;
    ByteArray<32> msg;
    ByteArray<64> sig;
};
const std::vector<SignedMessage>& signed_messages() {
    // Entry i is signed with keys()[i]. The fixed seed gives the same messages and signatures in
    // each run.
    static const std::vector<SignedMessage> s = [] {
        std::vector<SignedMessage> v;
        DeterministicRandom rng(7);
        for (const auto& k : keys()) {
            SignedMessage m;
            m.pub = *bip340::xonly_public_key(k);
            m.msg = rng.array<32>();
            auto sig = bip340::sign(k, m.msg, rng.array<32>());
            require(sig.has_value(), "sign");
            m.sig = *sig;
            v.push_back(m);
        }
        return v;
    }();
    return s;
}

secp256k1_context* lib_ctx() {
    // Created once and kept until the process ends, so its setup cost does not recur in the timed
    // loops.
    static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    return ctx;
}

// OpenSSL's form of the shared inputs, where points[i] is scalars[i]*G. The single instance in
// ossl() lives until exit, so these handles are not freed. The BN_CTX is scratch space shared by
// the benchmarks that use it, so they must not run on several threads at once.
struct Ossl {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_secp256k1);
    BN_CTX* ctx = BN_CTX_new();
    std::vector<BIGNUM*> scalars;
    std::vector<EC_POINT*> points;
    Ossl() {
        require(group != nullptr && ctx != nullptr, "OpenSSL secp256k1");
        for (const auto& k : keys()) {
            scalars.push_back(BN_bin2bn(k.data(), 32, nullptr));
            EC_POINT* p = EC_POINT_new(group);
            // EC_POINT_mul computes n*G + m*Q. With Q and m null, just the generator term remains.
            require(EC_POINT_mul(group, p, scalars.back(), nullptr, nullptr, ctx) == 1,
                    "EC_POINT_mul");
            points.push_back(p);
        }
    }
};
Ossl& ossl() {
    static Ossl o;
    return o;
}

// ---- Fixed base: k*G to an affine public key ------------------------------

void BM_FixedBase_Ours(benchmark::State& state) {
    std::vector<Scalar> k;
    for (const auto& b : keys()) k.push_back(*Scalar::from_bytes(b));
    std::size_t i = 0;
    for (auto _ : state) {
        // The conversion to affine belongs to the measured work, because the other two contenders
        // also end with an affine result.
        AffinePoint a = mul_base(k[i++ % kInputs]).to_affine();
        benchmark::DoNotOptimize(a);
    }
}

void BM_FixedBase_Libsecp256k1(benchmark::State& state) {
    std::size_t i = 0;
    secp256k1_pubkey pk;
    for (auto _ : state) {
        // This call takes the secret as raw bytes, so parsing it is part of the time. Our loop
        // uses scalars parsed beforehand.
        require(secp256k1_ec_pubkey_create(lib_ctx(), &pk, keys()[i++ % kInputs].data()) == 1,
                "pubkey_create");
        benchmark::DoNotOptimize(pk);
    }
}

void BM_FixedBase_OpenSsl(benchmark::State& state) {
    Ossl& o = ossl();
    EC_POINT* r = EC_POINT_new(o.group);
    BIGNUM* x = BN_new();
    BIGNUM* y = BN_new();
    std::size_t i = 0;
    for (auto _ : state) {
        EC_POINT_mul(o.group, r, o.scalars[i++ % kInputs], nullptr, nullptr, o.ctx);
        // Reading the affine coordinates forces the field inversion that to_affine() does in our
        // version.
        EC_POINT_get_affine_coordinates(o.group, r, x, y, o.ctx);
    }
    BN_free(x);
    BN_free(y);
    EC_POINT_free(r);
}

// ---- Variable base, constant time: k*P to affine ---------------------------

void BM_VariableBase_Ours(benchmark::State& state) {
    std::vector<Scalar> k;
    std::vector<Point> p;
    for (const auto& b : keys()) {
        k.push_back(*Scalar::from_bytes(b));
        p.push_back(mul_base(k.back()));
    }
    std::size_t i = 0;
    for (auto _ : state) {
        // Each point is paired with the next key rather than the one that made it: i = 0 uses p[0]
        // with k[1], and i = 63 wraps round to k[0].
        AffinePoint a = mul(p[i % kInputs], k[(i + 1) % kInputs]).to_affine();
        ++i;
        benchmark::DoNotOptimize(a);
    }
}

void BM_VariableBase_Libsecp256k1(benchmark::State& state) {
    std::vector<secp256k1_pubkey> p(kInputs);
    for (std::size_t j = 0; j < kInputs; ++j)
        require(secp256k1_ec_pubkey_create(lib_ctx(), &p[j], keys()[j].data()) == 1,
                "pubkey_create");
    std::size_t i = 0;
    for (auto _ : state) {
        // The tweak overwrites the point in place, so later rounds start from earlier products:
        // p[0] is k0*G at first and k1*k0*G after its first turn. It stays a valid point, because
        // the keys are nonzero and the group order is prime.
        require(secp256k1_ec_pubkey_tweak_mul(lib_ctx(), &p[i % kInputs],
                                              keys()[(i + 1) % kInputs].data()) == 1,
                "tweak_mul");
        ++i;
    }
}

void BM_VariableBase_OpenSsl(benchmark::State& state) {
    Ossl& o = ossl();
    EC_POINT* r = EC_POINT_new(o.group);
    BIGNUM* x = BN_new();
    BIGNUM* y = BN_new();
    std::size_t i = 0;
    for (auto _ : state) {
        // The generator scalar is null here, which leaves just the variable-base term.
        EC_POINT_mul(o.group, r, nullptr, o.points[i % kInputs], o.scalars[(i + 1) % kInputs],
                     o.ctx);
        EC_POINT_get_affine_coordinates(o.group, r, x, y, o.ctx);
        ++i;
    }
    BN_free(x);
    BN_free(y);
    EC_POINT_free(r);
}

// ---- BIP-340 verification ---------------------------------------------------

void BM_Bip340Verify_Ours(benchmark::State& state) {
    const auto& s = signed_messages();
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& m = s[i++ % kInputs];
        // Our verify takes the x-only key as bytes, so lifting it to a point is part of each timed
        // call.
        require(bip340::verify(m.pub, m.msg, m.sig), "verify");
    }
}

void BM_Bip340Verify_Libsecp256k1(benchmark::State& state) {
    const auto& s = signed_messages();
    std::vector<secp256k1_xonly_pubkey> pk(kInputs);
    // The keys are parsed ahead of the loop, so the timed call below starts from points already
    // lifted.
    for (std::size_t j = 0; j < kInputs; ++j)
        require(secp256k1_xonly_pubkey_parse(lib_ctx(), &pk[j], s[j].pub.data()) == 1,
                "xonly parse");
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& m = s[i % kInputs];
        require(secp256k1_schnorrsig_verify(lib_ctx(), m.sig.data(), m.msg.data(), 32,
                                            &pk[i % kInputs]) == 1,
                "schnorrsig_verify");
        ++i;
    }
}

// OpenSSL has no BIP-340; the same verification built from its primitives:
// lift the x-only key (even y), the tagged challenge hash reduced mod n,
// R = s*G - e*P to affine, then the parity and x checks.
void BM_Bip340Verify_OpenSsl(benchmark::State& state) {
    Ossl& o = ossl();
    const auto& s = signed_messages();
    // A get0 call returns a pointer that the group still owns, so n is left out of the frees at
    // the end.
    const BIGNUM* n = EC_GROUP_get0_order(o.group);
    EC_POINT* p = EC_POINT_new(o.group);
    EC_POINT* r = EC_POINT_new(o.group);
    BIGNUM* px = BN_new();
    BIGNUM* sb = BN_new();
    BIGNUM* e = BN_new();
    BIGNUM* x = BN_new();
    BIGNUM* y = BN_new();
    // Holds the hash state after the tag prefix. Each iteration copies it, so the tag is not
    // hashed again.
    const Sha256 challenge = tagged_hasher("BIP0340/challenge");
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& m = s[i++ % kInputs];
        BN_bin2bn(m.pub.data(), 32, px);
        // The 0 asks for the even y. The call fails if no curve point has this x, and that failure
        // is carried in ok.
        bool ok = EC_POINT_set_compressed_coordinates(o.group, p, px, 0, o.ctx) == 1;
        // A signature is 64 bytes: R's x in bytes 0 to 31 and s in bytes 32 to 63. BIP-340 rejects
        // s at or above the group order.
        BN_bin2bn(m.sig.data() + 32, 32, sb);
        ok &= BN_cmp(sb, n) < 0;
        Digest32 h = Sha256(challenge)
                         .update(ByteView(m.sig.data(), 32))
                         .update(m.pub)
                         .update(m.msg)
                         .finalize();
        BN_bin2bn(h.data(), 32, e);
        BN_mod(e, e, n, o.ctx);
        BN_sub(e, n, e);  // -e mod n (e = 0 is negligible here)
        // One call does both products and the sum. Because e already holds the negated challenge,
        // adding e*P subtracts the original one.
        EC_POINT_mul(o.group, r, sb, p, e, o.ctx);
        EC_POINT_get_affine_coordinates(o.group, r, x, y, o.ctx);
        ByteArray<32> rx{};
        // Padded to the full 32 bytes, so an x with leading zero bytes still lines up with the
        // first half of the signature.
        BN_bn2binpad(x, rx.data(), 32);
        ok &= !BN_is_odd(y) && std::equal(rx.begin(), rx.end(), m.sig.begin());
        require(ok, "OpenSSL BIP-340 verification");
    }
    for (BIGNUM* b : {px, sb, e, x, y}) BN_free(b);
    EC_POINT_free(p);
    EC_POINT_free(r);
}

// ---- The 2^19 table: j*G for j = 1..2^19 ------------------------------------

void BM_Table2p19_Ours(benchmark::State& state) {
    // 2^19 is 524288, so the work falls into 8 batches of 65536 points. Batches bound the memory
    // needed for points that are not yet affine.
    constexpr std::size_t kTotal = std::size_t{1} << 19;
    constexpr std::size_t kBatch = 65536;
    const AffinePoint g = Point::generator().to_affine();
    std::vector<Point> batch(kBatch);
    std::vector<AffinePoint> out(kTotal);
    for (auto _ : state) {
        // Starts as the identity and carries over from batch to batch. The first addition gives G
        // and the second is G + G, so the addition must also cope with equal points.
        Point acc;
        for (std::size_t done = 0; done < kTotal; done += kBatch) {
            for (std::size_t j = 0; j < kBatch; ++j) {
                acc = acc.add_affine_var(g);
                batch[j] = acc;
            }
            // Normalising a whole batch shares one costly inversion among many points. With done =
            // 65536 this fills out[65536] to out[131071].
            Point::batch_to_affine(batch, std::span<AffinePoint>(out).subspan(done, kBatch));
        }
        benchmark::DoNotOptimize(out.data());
    }
    // The last entry, at index 524287, must be 524288*G. Each sum builds on the one before, so
    // this single comparison covers the whole chain of additions, and it runs outside the timing.
    require(Point::from_affine(out.back()) == mul_base(Scalar::from_u64(kTotal)), "table check");
}

// ---- Other operations of ours, for reference --------------------------------

void BM_Bip340Sign_Ours(benchmark::State& state) {
    // Message and auxiliary bytes stay all zero throughout, so just the key changes between
    // iterations.
    ByteArray<32> msg{}, aux{};
    std::size_t i = 0;
    for (auto _ : state) {
        auto sig = bip340::sign(keys()[i++ % kInputs], msg, aux);
        benchmark::DoNotOptimize(sig);
    }
}

void BM_Bip340Sign_Libsecp256k1(benchmark::State& state) {
    // Key pairs are made up front, so this loop does not derive public keys. Our signer starts
    // from the raw secret each time.
    std::vector<secp256k1_keypair> kp(kInputs);
    for (std::size_t j = 0; j < kInputs; ++j)
        require(secp256k1_keypair_create(lib_ctx(), &kp[j], keys()[j].data()) == 1, "keypair");
    ByteArray<32> msg{}, aux{};
    unsigned char sig[64];
    std::size_t i = 0;
    for (auto _ : state) {
        require(secp256k1_schnorrsig_sign32(lib_ctx(), sig, msg.data(), &kp[i++ % kInputs],
                                            aux.data()) == 1,
                "sign");
        benchmark::DoNotOptimize(sig);
    }
}

void BM_MulVar_Ours(benchmark::State& state) {
    std::vector<Scalar> k;
    std::vector<Point> p;
    for (const auto& b : keys()) {
        k.push_back(*Scalar::from_bytes(b));
        p.push_back(mul_base(k.back()));
    }
    std::size_t i = 0;
    for (auto _ : state) {
        // The result is not converted to affine, so this time leaves out the final inversion that
        // BM_VariableBase_Ours includes.
        Point r = mul_var(p[i % kInputs], k[(i + 1) % kInputs]);
        ++i;
        benchmark::DoNotOptimize(r);
    }
}

void BM_HashToCurve_Ours(benchmark::State& state) {
    const ByteArray<32> msg{};
    for (auto _ : state) {
        auto p = hash_to_curve(msg, view("QUUX-V01-CS02-with-secp256k1_XMD:SHA-256_SSWU_RO_"));
        benchmark::DoNotOptimize(p);
    }
}

void BM_Msm_Ours(benchmark::State& state) {
    // The first argument is the number of terms and the second picks the routine: 0 for msm_var,
    // anything else for lincomb.
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    DeterministicRandom rng(99);
    std::vector<Scalar> s;
    std::vector<Point> p;
    for (std::size_t j = 0; j < n; ++j) {
        // Reducing modulo the order accepts whatever bytes are drawn, so no retry loop is needed
        // here as it is in keys().
        s.push_back(Scalar::from_bytes_reduce(rng.array<32>()));
        p.push_back(mul_base(Scalar::from_bytes_reduce(rng.array<32>())));
    }
    for (auto _ : state) {
        Point r = state.range(1) ? lincomb(s, p) : msm_var(s, p);
        benchmark::DoNotOptimize(r);
    }
}

// ---- Building blocks ----------------------------------------------------------

void BM_FieldMul(benchmark::State& state) {
    // The inverses of 3 and 5 are full-width field values, unlike the small numbers themselves.
    // Each product feeds the next, so the loop measures a chain of dependent multiplications.
    FieldElement a = FieldElement::from_u64(3).inverse(), b = FieldElement::from_u64(5).inverse();
    for (auto _ : state) {
        a = a * b;
        benchmark::DoNotOptimize(a);
    }
}

void BM_FieldSqr(benchmark::State& state) {
    FieldElement a = FieldElement::from_u64(3).inverse();
    for (auto _ : state) {
        a = a.square();
        benchmark::DoNotOptimize(a);
    }
}

void BM_FieldInverse(benchmark::State& state) {
    FieldElement a = FieldElement::from_u64(3).inverse();
    for (auto _ : state) {
        // Inverting the result again alternates between 1/3 and 3. Argument 1 selects inverse_var
        // and 0 selects inverse.
        a = state.range(0) ? a.inverse_var() : a.inverse();
        benchmark::DoNotOptimize(a);
    }
}

void BM_PointDouble(benchmark::State& state) {
    // Repeated doubling never reaches the identity, because the group order is an odd prime.
    Point p = Point::generator();
    for (auto _ : state) {
        p = p.dbl();
        benchmark::DoNotOptimize(p);
    }
}

void BM_PointAdd(benchmark::State& state) {
    // Starts at 2G and adds G each time, giving 3G, 4G and so on. Starting at G would make the
    // first addition a doubling.
    Point p = Point::generator().dbl(), q = Point::generator();
    for (auto _ : state) {
        p = state.range(0) ? p.add_var(q) : p + q;
        benchmark::DoNotOptimize(p);
    }
}

BENCHMARK(BM_FieldMul);
BENCHMARK(BM_FieldSqr);
BENCHMARK(BM_FieldInverse)->Arg(0)->Arg(1);
BENCHMARK(BM_PointDouble);
BENCHMARK(BM_PointAdd)->Arg(0)->Arg(1);
// The names of the FixedBase, VariableBase and Bip340Verify benchmarks are looked up as text in
// print_summary(), so renaming one there or here drops its row.
BENCHMARK(BM_FixedBase_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FixedBase_Libsecp256k1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FixedBase_OpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VariableBase_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VariableBase_Libsecp256k1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VariableBase_OpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bip340Verify_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bip340Verify_Libsecp256k1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bip340Verify_OpenSsl)->Unit(benchmark::kMicrosecond);
// A fixed iteration count makes the library add "/iterations:3" to the reported name. The lookup
// in print_summary() spells out that suffix, so the two must change together.
BENCHMARK(BM_Table2p19_Ours)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Bip340Sign_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bip340Sign_Libsecp256k1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MulVar_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HashToCurve_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Msm_Ours)
    ->Args({16, 0})
    ->Args({16, 1})
    ->Args({256, 0})
    ->Args({256, 1})
    ->Unit(benchmark::kMicrosecond);

// Remembers each benchmark's real time per iteration, in seconds.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    // Colours only on a terminal, as the library's own reporter does.
    SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    // Keyed by the full reported name, including any argument or iteration suffix. main() reads it
    // after the run.
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // Aggregates such as means and medians are left out, as are failed runs. If a
            // benchmark is repeated, the last repetition overwrites the earlier ones.
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            // The adjusted time is in the benchmark's own unit and the multiplier is units per
            // second: 50 microseconds become 50 / 1e6 = 0.00005 s. That makes results in different
            // units comparable.
            seconds[r.benchmark_name()] =
                r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
        }
        // The base class still prints the usual table; this override just listens in.
        ConsoleReporter::ReportRuns(runs);
    }
};

void print_summary(const std::map<std::string, double>& t) {
    // A missing name gives -1, which the sign checks below treat as not measured.
    auto get = [&](const std::string& name) {
        auto it = t.find(name);
        return it == t.end() ? -1.0 : it->second;
    };
    bool all_met = true;
    int compared = 0;
    std::printf("\nsummary (ratios of time per operation)\n");
    std::printf("%-26s %12s %14s %12s %14s\n", "operation", "ours", "ours/libsecp", "target",
                "OpenSSL/ours");
    for (const char* op : {"FixedBase", "VariableBase", "Bip340Verify"}) {
        double ours = get(std::string("BM_") + op + "_Ours");
        double lib = get(std::string("BM_") + op + "_Libsecp256k1");
        double ossl = get(std::string("BM_") + op + "_OpenSsl");
        // A filter may have left out one contender, and no ratio can be formed without all three.
        // This also keeps the divisions away from zero.
        if (ours <= 0 || lib <= 0 || ossl <= 0) continue;
        // Both ratios are set up around our time: ours 30 us, libsecp256k1 20 us and OpenSSL 300
        // us give 1.5 and 10, which meets both bounds.
        double vs_lib = ours / lib, vs_ossl = ossl / ours;
        bool met = vs_lib <= 2.0 && vs_ossl >= 5.0;
        all_met &= met;
        ++compared;
        std::printf("%-26s %10.1fus %13.2fx %12s %13.1fx  %s\n", op, ours * 1e6, vs_lib,
                    "<=2x, >=5x", vs_ossl, met ? "met" : "MISSED");
    }
    double table = get("BM_Table2p19_Ours/iterations:3");
    if (table > 0) {
        bool met = table < 0.5;
        all_met &= met;
        ++compared;
        std::printf("%-26s %11.3fs %14s %12s %14s  %s\n", "Table 2^19 (adds+affine)", table, "",
                    "< 0.5 s", "", met ? "met" : "MISSED");
    }
    // Without this case a run that compared nothing would report success, as all_met starts out
    // true.
    if (compared == 0)
        std::printf("(no target comparison ran: check --benchmark_filter)\n");
    else
        std::printf("%s\n", all_met ? "all targets met" : "some targets missed");
}

}  // namespace

// Written out instead of using BENCHMARK_MAIN, because the reporter has to outlive the run for its
// times to be summarised.
int main(int argc, char** argv) {
    // Initialize takes the library's own flags out of argv, so whatever is left over is reported
    // as unrecognised and ends the program with status 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The summary is informative: a missed target is printed but the exit status remains 0.
    print_summary(reporter.seconds);
    benchmark::Shutdown();
    return 0;
}
