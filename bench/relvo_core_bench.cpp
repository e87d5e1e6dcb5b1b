// The core's per-message costs: a member signature made and checked over a
// typed message (every group message and signed item carries one), a signed
// item read and verified, and the largest device-name book read back.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "crypto/random.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/names/names.hpp"
#include "relvo_core/signed/signed.hpp"
#include "relvo_core/wire/wire.hpp"

namespace {

using namespace relvo_core;

member::MemberSecret bench_secret() {
    crypto::DeterministicRandom rng(42);
    return member::MemberSecret::random(rng);
}

const crypto::Bytes kBody(256, 0x5a);

void BM_Sign(benchmark::State& state) {
    const auto secret = bench_secret();
    for (auto _ : state) {
        auto sig = secret.sign(member::typed_message("relvo.v1.envelope", kBody));
        benchmark::DoNotOptimize(sig);
    }
}
BENCHMARK(BM_Sign);

void BM_VerifySignature(benchmark::State& state) {
    const auto secret = bench_secret();
    const auto message = member::typed_message("relvo.v1.envelope", kBody);
    const auto sig = *secret.sign(message);
    const auto key = secret.public_();
    for (auto _ : state) {
        auto ok = member::verify_signature(key, message, sig);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_VerifySignature);

void BM_SignedItemReadVerify(benchmark::State& state) {
    const auto secret = bench_secret();
    const auto bytes = signed_::SignedItem::sign("relvo.v1.sync", kBody, secret)->to_bytes();
    for (auto _ : state) {
        auto item = signed_::SignedItem::from_bytes(bytes, kBody.size());
        auto ok = item->verify("relvo.v1.sync");
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_SignedItemReadVerify);

// 100 named devices, all of them also marked and removed: the most a book
// that fits holds.
void BM_FullBookRead(benchmark::State& state) {
    names::Book book;
    for (unsigned i = 0; i < names::kMaxDevices; ++i) {
        names::Book::Key key{0x02, static_cast<std::uint8_t>(i)};
        book.suggest(key, crypto::view("a device with a long name of 40 bytes .."),
                     names::DeviceKind::Approver);
        book.replaced().insert(key);
        book.removed(key, names::DeviceKind::AgentHost, 1700000000 + i);
    }
    wire::Writer w;
    book.write(w);
    const auto bytes = std::move(w).take();
    for (auto _ : state) {
        wire::Reader r(bytes);
        auto read = names::Book::read(r);
        benchmark::DoNotOptimize(read);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_FullBookRead);

}  // namespace

BENCHMARK_MAIN();
