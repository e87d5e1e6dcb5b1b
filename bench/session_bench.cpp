// Whole ceremonies in one process, as the members' devices run them: a 2-of-3
// signing session (both signers: session set-up with the key share's checks,
// both rounds, every message tagged by its sender and checked by its
// receiver, aggregation) and a 3-member ChillDKG (all rounds of all members).
// The figure that matters is the CPU time per member, reported as
// `cpu_per_member`.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "crypto/p256.hpp"
#include "crypto/random.hpp"
#include "pelu_dkg/chilldkg.hpp"
#include "pelu_dkg/host_key.hpp"
#include "pelu_sessions/protocol/frost.hpp"
#include "pelu_sessions/sessions/toolkit/auth.hpp"
#include "pelu_sessions/sessions/signing.hpp"
#include "pelu_types/p256_ecdsa.hpp"

#include "bench_util.hpp"

namespace {

using pelu_dkg::chilldkg::AuthKey;
using pelu_types::message::ProtocolMessage;
namespace signing = pelu_sessions::sessions::signing;

using brevant_bench::require;

// Registers the counter as a rate and then inverts it, so the library divides the elapsed CPU time
// by iterations times members. With 100 iterations, 3 members and 6 s of CPU, the rate is 300 / 6
// = 50 and the reported value is 1 / 50 = 0.02 s. It has to be called after the timed loop, when
// the iteration count is final.
void count_members(benchmark::State& state, int members) {
    state.counters["cpu_per_member"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * members,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Plays the part of the network: from everything sent in a round it keeps what this member would
// receive. A message without a recipient goes to all but its sender, and one with a recipient goes
// to that member alone. The order of sending is kept.
std::vector<ProtocolMessage> inbox(const std::vector<ProtocolMessage>& sent, const AuthKey& me) {
    std::vector<ProtocolMessage> in;
    for (const auto& m : sent)
        if (m.sender != me && (!m.recipient || *m.recipient == me)) in.push_back(m);
    return in;
}

// The private key sits behind a pointer, so sorting or moving members passes the pointer on and
// leaves the key object where it is. The auth key is the compressed form of the matching public
// key.
struct Member {
    std::unique_ptr<crypto::p256::PrivateKey> key;
    AuthKey auth_key{};
};

// The result is in ascending order of auth key, not in the order of generation, so an index means
// a position in the sorted roster.
std::vector<Member> members(std::size_t n, crypto::RandomSource& rng) {
    std::vector<Member> out;
    for (std::size_t i = 0; i < n; ++i) {
        auto key =
            std::make_unique<crypto::p256::PrivateKey>(crypto::p256::PrivateKey::generate(rng));
        // Taken while the pointer still owns the key; the next statement moves it away and leaves
        // it null.
        const auto auth = key->public_key().compressed();
        out.push_back({std::move(key), auth});
    }
    std::sort(out.begin(), out.end(),
              [](const Member& a, const Member& b) { return a.auth_key < b.auth_key; });
    return out;
}

// One whole key generation; every member's output.
std::vector<pelu_dkg::chilldkg::ChillDkgOutput> chilldkg(const std::vector<AuthKey>& keys,
                                                         std::uint16_t threshold,
                                                         crypto::RandomSource& rng) {
    using namespace pelu_dkg::chilldkg;
    // States are kept by position: entry i of each round's vector belongs to keys[i], which is
    // also the identity used to pick its inbox.
    std::vector<ChillDkgRound1State> s1;
    std::vector<ProtocolMessage> sent;
    for (const auto& me : keys) {
        auto r = chilldkg_round1(me, keys, threshold,
                                 pelu_dkg::host_key::InMemoryHostKey::random_boxed(rng), 0,
                                 std::nullopt, rng);
        require(r.has_value(), "round 1");
        s1.push_back(std::move(r->first));
        sent.insert(sent.end(), r->second.begin(), r->second.end());
    }
    // A round starts only once every member has finished the one before. If the loops were merged,
    // member 0 would run round 2 with an empty inbox, since nobody else would have sent anything
    // yet.
    std::vector<ChillDkgRound2State> s2;
    std::vector<ProtocolMessage> sent2;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Each round consumes the state of the previous one, so s1[i] must not be used after this
        // call; the later rounds follow the same pattern.
        auto r = chilldkg_round2(std::move(s1[i]), inbox(sent, keys[i]));
        require(r.has_value(), "round 2");
        s2.push_back(std::move(r->first));
        sent2.insert(sent2.end(), r->second.begin(), r->second.end());
    }
    std::vector<ChillDkgRound3State> s3;
    std::vector<ProtocolMessage> sent3;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto r = chilldkg_round3(std::move(s2[i]), inbox(sent2, keys[i]));
        require(r.has_value(), "round 3");
        s3.push_back(std::move(r->first));
        sent3.insert(sent3.end(), r->second.begin(), r->second.end());
    }
    std::vector<ChillDkgOutput> out;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Outputs are appended in the order of keys, which lets the caller match outputs[i] with
        // keys[i].
        auto r = chilldkg_finalize(std::move(s3[i]), inbox(sent3, keys[i]));
        require(r.has_value(), "finalize");
        out.push_back(std::move(*r));
    }
    return out;
}

// A 2-of-3 group made once: the members and their key shares.
struct Group {
    // The two vectors run in parallel: shares[i] is the key share of members[i], and both follow
    // the sorted order of auth keys.
    std::vector<Member> members;
    std::vector<pelu_types::types::keyshare::KeyShare> shares;
};

// The group is built on the first call and shared afterwards. Callers should fetch it before their
// timed loop, or the key generation would be counted in the first iteration.
const Group& group() {
    static const Group g = [] {
        // A fixed seed makes the group's keys repeatable from run to run.
        crypto::DeterministicRandom rng(0xBE);
        Group out;
        out.members = members(3, rng);
        std::vector<AuthKey> keys;
        for (const auto& m : out.members) keys.push_back(m.auth_key);
        auto outputs = chilldkg(keys, 2, rng);
        std::vector<pelu_types::types::keyshare::PartyRank> roster;
        for (const auto& k : keys) roster.push_back({k, {}});
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // Output, auth key and roster must describe the same member order; index i picks the
            // member's own package and key, while keys and roster cover all three.
            auto share = pelu_sessions::protocol::frost::FrostAdapter::
                key_package_to_key_share_with_topology(outputs[i].key_package,
                                                       outputs[i].public_key_package, keys[i], keys,
                                                       outputs[i].chain_code, roster);
            require(share.has_value(), "key share");
            out.shares.push_back(std::move(*share));
        }
        return out;
    }();
    return g;
}

// Signs the canonical form of the message bound to the signing protocol byte and the session id,
// and writes the tag into the message in place. The id must be that of the session the message
// belongs to.
void tag(ProtocolMessage& m, const crypto::p256::PrivateKey& key,
         const signing::Bytes32& session_id) {
    const auto canonical = pelu_sessions::sessions::auth::canonicalize(
        pelu_sessions::sessions::protocol_byte::kSigning, session_id, m);
    m.auth_tag = pelu_types::p256_ecdsa::sign_low_s_der(key, canonical);
}

// Members 0 and 2 sign one approval: set-up, two rounds, finalize.
void BM_SigningSession_2of3(benchmark::State& state) {
    const Group& g = group();
    // Maps a session's position to a group member: session 0 is member 0, session 1 is member 2.
    // The signers list below has the same two members in the same order.
    const std::size_t who[2] = {0, 2};
    const std::vector<AuthKey> signers = {g.members[0].auth_key, g.members[2].auth_key};
    signing::SigningIntent intent;
    intent.message.fill(0x5A);
    intent.ceremony_id.fill(0xC1);
    // Declared outside the loop, so the generator runs on from one iteration to the next and is
    // not reseeded for each ceremony.
    crypto::DeterministicRandom rng(7);
    for (auto _ : state) {
        std::vector<signing::SigningSession> sessions;
        for (auto i : who) {
            auto s = signing::SigningSession::new_for_intent(g.shares[i], intent, signers, rng);
            require(s.has_value(), "session");
            sessions.push_back(std::move(*s));
        }
        // Both signers produce and tag their messages before either processes any, as each needs
        // the other's output of the same round. With two signers, out[1 - k] is the peer's:
        // session 0 reads out[1] and session 1 reads out[0].
        for (int round = 1; round <= 2; ++round) {
            std::vector<std::vector<ProtocolMessage>> out(2);
            for (std::size_t k = 0; k < 2; ++k) {
                auto msgs = sessions[k].generate_messages();
                require(msgs.has_value(), "messages");
                for (auto& m : *msgs) tag(m, *g.members[who[k]].key, sessions[k].session_id());
                out[k] = std::move(*msgs);
            }
            for (std::size_t k = 0; k < 2; ++k)
                require(sessions[k].process_messages(out[1 - k]).has_value(), "process");
        }
        for (auto& s : sessions) {
            // After the second round is processed, each session is asked for messages once more
            // before it is finalized. They are checked for success but not delivered. Finalizing
            // consumes the session.
            require(s.generate_messages().has_value(), "last messages");
            auto sig = std::move(s).finalize();
            require(sig.has_value(), "signature");
            benchmark::DoNotOptimize(*sig);
        }
    }
    count_members(state, 2);
}
BENCHMARK(BM_SigningSession_2of3)->Unit(benchmark::kMillisecond);

void BM_ChillDkg_3Members(benchmark::State& state) {
    crypto::DeterministicRandom rng(9);
    const auto ms = members(3, rng);
    std::vector<AuthKey> keys;
    for (const auto& m : ms) keys.push_back(m.auth_key);
    // Only the key generation is timed; the members and their sorted key list are made once
    // beforehand. Host keys are drawn inside chilldkg, so their creation counts.
    for (auto _ : state) benchmark::DoNotOptimize(chilldkg(keys, 2, rng));
    count_members(state, 3);
}
BENCHMARK(BM_ChillDkg_3Members)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
