// The transport's hot paths: every group message is sealed once to the
// head's members and opened once per member; every approver's piece is one
// v3 ciphertext; every setup-channel frame is one directional seal and open.
#include <benchmark/benchmark.h>

#include <vector>

#include "crypto/p256.hpp"
#include "crypto/random.hpp"
#include "pelu_channel/cipher.hpp"
#include "pelu_envelope/p256_encryption.hpp"
#include "pelu_envelope/readers.hpp"

#include "bench_util.hpp"

namespace {

using namespace crypto;
using pelu_envelope::readers::ReaderEnvelope;
using pelu_envelope::readers::ReaderKey;

using brevant_bench::require;

// keys[i] and readers[i] are the private and public halves of one reader. The generator is seeded
// with the size, so groups of equal size have equal keys across benchmarks.
struct Group {
    std::vector<p256::PrivateKey> keys;
    std::vector<ReaderKey> readers;
    explicit Group(std::size_t n) {
        DeterministicRandom rng(n);
        for (std::size_t i = 0; i < n; ++i) {
            keys.push_back(p256::PrivateKey::generate(rng));
            readers.push_back(keys.back().public_key().compressed());
        }
    }
};

// Spelled out character by character, which gives exactly 16 bytes; a string literal's array would
// add a terminating zero.
const Bytes kDomain = {'r', 'e', 'l', 'v', 'o', '.', 'v', '1',
                       '.', 'm', 'e', 's', 's', 'a', 'g', 'e'};

// Args: readers, payload bytes.
void BM_EnvelopeSeal(benchmark::State& state) {
    const Group g(static_cast<std::size_t>(state.range(0)));
    const Bytes payload(static_cast<std::size_t>(state.range(1)), 0x42);
    const Bytes context(65, 1);
    DeterministicRandom rng(1);
    for (auto _ : state) {
        auto env = ReaderEnvelope::seal(kDomain, context, g.readers, payload, rng);
        require(env.has_value(), "seal");
        benchmark::DoNotOptimize(env);
    }
    // Counts the payload once, however many readers there are. Ten iterations at 1024 bytes count
    // as 10,240 bytes for 3 readers and for 16 alike, so the cost of more readers shows up as
    // lower throughput.
    state.SetBytesProcessed(state.iterations() * state.range(1));
}
// The first two cases change only the number of readers, the first and third only the payload,
// from 1 KiB to 4 MiB (4 << 20 = 4,194,304 bytes).
BENCHMARK(BM_EnvelopeSeal)->Args({3, 1024})->Args({16, 1024})->Args({3, 4 << 20});

// Parse the wire bytes and open as the last reader, as a receiving member does.
void BM_EnvelopeParseAndOpen(benchmark::State& state) {
    const Group g(static_cast<std::size_t>(state.range(0)));
    const Bytes payload(static_cast<std::size_t>(state.range(1)), 0x42);
    DeterministicRandom rng(2);
    // Sealed once before the loop, so the timing covers parsing and opening alone.
    const Bytes wire =
        ReaderEnvelope::seal(kDomain, Bytes(65, 1), g.readers, payload, rng)->to_bytes();
    const p256::PrivateKey& me = g.keys.back();
    // Lets the envelope ask for a shared secret without being handed the private key; a failed
    // agreement becomes an empty optional. The callback holds a reference into the group, so the
    // group must outlive it.
    const pelu_envelope::readers::KeyAgreement agree =
        [&](const p256::PublicKey& p) -> std::optional<SecretArray<32>> {
        auto x = me.ecdh(p);
        if (!x) return std::nullopt;
        return std::move(*x);
    };
    for (auto _ : state) {
        auto env = ReaderEnvelope::from_bytes(wire);
        require(env.has_value(), "from_bytes");
        // The reader named here must be the one whose key the callback uses: both are the last
        // entry of the group.
        auto opened = env->open(g.readers.back(), agree);
        require(opened.has_value(), "open");
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(state.iterations() * state.range(1));
}
BENCHMARK(BM_EnvelopeParseAndOpen)->Args({3, 1024})->Args({16, 1024})->Args({3, 4 << 20});

// Encrypts one 32-byte piece to a single reader under a 64-byte context, with fresh randomness
// drawn in each iteration.
void BM_V3Encrypt(benchmark::State& state) {
    const Group g(1);
    const Bytes piece(32, 7);
    const Bytes context(64, 9);
    DeterministicRandom rng(3);
    for (auto _ : state) {
        auto ct = pelu_envelope::p256_encryption::encrypt(g.readers[0], piece, context, rng);
        require(ct.has_value(), "encrypt");
        benchmark::DoNotOptimize(ct);
    }
}
BENCHMARK(BM_V3Encrypt);

void BM_V3Decrypt(benchmark::State& state) {
    const Group g(1);
    const Bytes context(64, 9);
    DeterministicRandom rng(4);
    // Made once, outside the timing. Decryption below uses the private key that matches readers[0]
    // and the same context the ciphertext was made with.
    const Bytes ct =
        *pelu_envelope::p256_encryption::encrypt(g.readers[0], Bytes(32, 7), context, rng);
    for (auto _ : state) {
        auto plain = pelu_envelope::p256_encryption::decrypt(ct, g.keys[0], context);
        require(plain.has_value(), "decrypt");
        benchmark::DoNotOptimize(plain);
    }
}
BENCHMARK(BM_V3Decrypt);

// One channel frame of the given size sealed by one direction and opened by
// its peer.
void BM_ChannelFrame(benchmark::State& state) {
    using pelu_channel::cipher::CipherKey;
    using pelu_channel::cipher::DirectionalCipher;
    const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x33);
    const ByteArray<8> aad{};
    // Both ends are built from the same key and the same four bytes, so they form the two ends of
    // one direction. They live outside the loop, and any state they hold carries over between
    // iterations.
    DirectionalCipher send(CipherKey(SecretArray<32>(ByteArray<32>{1})), {0, 0, 0, 1});
    DirectionalCipher receive(CipherKey(SecretArray<32>(ByteArray<32>{1})), {0, 0, 0, 1});
    for (auto _ : state) {
        // Each frame is opened before the next is sealed, so the receiver sees every frame once
        // and in order, with the nonce the sender returned for it.
        auto sealed = send.encrypt(plaintext, aad);
        require(sealed.has_value(), "encrypt");
        auto plain = receive.decrypt(sealed->ciphertext, aad, sealed->nonce);
        require(plain.has_value(), "decrypt");
        benchmark::DoNotOptimize(plain);
    }
    // The plaintext is counted once per iteration although it is both sealed and opened, so the
    // throughput is that of the round trip.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChannelFrame)->Arg(1024)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
