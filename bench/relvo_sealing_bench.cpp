// The costs of the core's sealing records: sealing the longest password to a
// device (the capsule's proofs dominate), sealing and reading back a group
// message, and reading a group record at its head (its seal signatures
// checked).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_util.hpp"
#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "relvo_core/head/group_record.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/password/sealed.hpp"
#include "relvo_core/protocol/frame.hpp"
#include "relvo_core/wire/wire.hpp"
#include "relvo_records_targets.hpp"

namespace {

using namespace relvo_core;
using brevant_bench::require;

// The P-256 secret i: the members of the fuzzer's record head.
member::MemberSecret secret_for(std::uint8_t i) {
    // The scalar is big-endian, so putting i in the last byte gives the number i. It must not be
    // 0, which is no valid P-256 secret key.
    crypto::ByteArray<32> scalar{};
    scalar[31] = i;
    return *member::MemberSecret::from_bytes(scalar);
}

// A public package made without any key shares: its verifying key is simply 5*G, and sealing needs
// no matching secret.
quorix_core::keys::PublicKeyPackage group() {
    return quorix_core::keys::PublicKeyPackage::create(
        {},
        quorix_core::keys::VerifyingKey(
            crypto::secp256k1::mul_base(crypto::secp256k1::Scalar::from_u64(5))),
        2);
}

void BM_SealLongestPassword(benchmark::State& state) {
    // Seeded once outside the loop, so runs are repeatable while successive seals still draw
    // different random bytes.
    crypto::DeterministicRandom rng(1);
    const auto device = new_device_key(rng).public_key();
    const crypto::Bytes password(kMaxPasswordSize, 'p');
    const auto package = group();
    for (auto _ : state) {
        auto sealed = seal(password, device, package, rng);
        require(sealed.has_value(), "seal");
        benchmark::DoNotOptimize(sealed);
    }
}
BENCHMARK(BM_SealLongestPassword)->Unit(benchmark::kMillisecond);

// Built on the first call and reused, so deriving the two public keys is not repeated for each
// frame. Secret 1 is left out because it is the sender.
const std::vector<member::KeyBytes>& readers() {
    static const std::vector<member::KeyBytes> keys{secret_for(2).public_(),
                                                    secret_for(3).public_()};
    return keys;
}

// The same 32 bytes stand in both id positions. Sealing and reading share this helper.
protocol::Context context() {
    crypto::ByteArray<32> head{};
    head.fill(7);
    return protocol::make_context(protocol::MessageKind::Request, head, head);
}

void BM_SealWithin(benchmark::State& state) {
    crypto::DeterministicRandom rng(2);
    const auto sender = secret_for(1);
    const crypto::Bytes payload(1024, 0x5a);
    for (auto _ : state) {
        auto frame = protocol::seal_within(context(), readers(), payload, sender,
                                           protocol::kSmallFrameCap, rng);
        require(frame.has_value(), "seal_within");
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(BM_SealWithin)->Unit(benchmark::kMicrosecond);

void BM_ReadFromAndOpen(benchmark::State& state) {
    crypto::DeterministicRandom rng(3);
    // Sealed once before the loop, so just the reading side is timed.
    const auto frame = *protocol::seal_within(context(), readers(), crypto::Bytes(1024, 0x5a),
                                              secret_for(1), protocol::kSmallFrameCap, rng);
    // Holds the sender's key as well as the two readers' keys, since the frame is read against the
    // whole membership.
    const std::vector<member::KeyBytes> members{secret_for(1).public_(), secret_for(2).public_(),
                                                secret_for(3).public_()};
    // Has to be one of the keys in readers(), or there would be nothing in the frame for it to
    // open.
    const auto reader = secret_for(2);
    for (auto _ : state) {
        auto checked = protocol::Checked::read_from(frame, members);
        require(checked.has_value(), "read_from");
        auto payload = checked->open(reader);
        require(payload.has_value(), "open");
        benchmark::DoNotOptimize(payload);
    }
}
BENCHMARK(BM_ReadFromAndOpen)->Unit(benchmark::kMicrosecond);

// A record of two hand-made copies (a record never opens them), signed by
// two members.
void BM_GroupRecordRead(benchmark::State& state) {
    const auto& head = brevant_fuzz::records::record_state();
    // The entries go into the signed statement and the copies into the record. Both are filled
    // from the same sealed value in one pass, so that they match.
    std::vector<head::SealEntry> entries;
    std::vector<std::pair<member::KeyBytes, SealedPassword>> copies;
    for (std::uint8_t i : {1, 3}) {
        crypto::ByteArray<32> k{};
        k[31] = i;
        // The filler byte is i, so the two copies differ in content as well as in key.
        const SealedPassword sealed(ve_capsule::capsule::PrivateKey::from_secret(k)->public_key(),
                                    crypto::Bytes(8'000, i), {}, crypto::Bytes(4'112, i));
        // Binds a member's key to the capsule key and the digest of its copy.
        head::SealEntry e{secret_for(i).public_(), sealed.key().to_canonical_bytes(),
                          sealed.digest()};
        entries.push_back(e);
        copies.emplace_back(e.member_key, sealed);
    }
    // The statement names the state id of this head, which is why the same head is passed again
    // when the record is made and read.
    const auto statement = *head::SealStatement::create(*history::state_id(head), entries);
    head::SealProof proof{statement, {}};
    // The signers are members 1 and 2 while the copies belong to 1 and 3: signing the statement
    // does not depend on holding a copy.
    for (std::uint8_t i : {1, 2})
        proof.signatures[secret_for(i).public_()] =
            *secret_for(i).sign(statement.signing_message());
    // Serialised before the loop, so building and signing the record stay out of the timing.
    const auto bytes = head::GroupRecord::new_at(head, proof, copies)->to_bytes();
    for (auto _ : state) {
        auto record = head::GroupRecord::from_bytes_at(bytes, head);
        require(record.has_value(), "from_bytes_at");
        benchmark::DoNotOptimize(record);
    }
}
BENCHMARK(BM_GroupRecordRead)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
