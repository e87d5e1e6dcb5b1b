// A whole 3-member ranked ChillDKG under fixed random sources, kept as a
// known-answer transcript in testdata/: every message of every round, the
// group key, the chain code, the public key package and each member's
// recovery blob (by its SHA-256). The test replays it: each member runs from
// its own seed and is fed the recorded messages of the others, and every
// byte it sends or ends with must be the recorded one. A change to any byte
// of the protocol fails here.
//
// The file was written by this test with BREVANT_WRITE_TRANSCRIPT set to the
// output path; only a deliberate change to the protocol should ever rewrite
// it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "chilldkg_harness.hpp"
#include "crypto/sha256.hpp"

namespace pelu_dkg::chilldkg {
namespace {

using crypto::Bytes;
using nlohmann::json;

constexpr const char* kTranscript = BREVANT_TESTDATA_DIR "/chilldkg_transcript_ranked_2of3.json";
constexpr std::uint16_t kThreshold = 2;
const std::vector<std::uint8_t> kRanks = {0, 0, 1};
constexpr std::uint64_t kAuthKeySeed = 0x5EED0001;
constexpr std::uint64_t kMemberSeedBase = 0x5EED0100;

json to_json(const ProtocolMessage& m) {
    return json{{"round", m.round},
                {"sender", crypto::to_hex(m.sender)},
                {"recipient", m.recipient ? json(crypto::to_hex(*m.recipient)) : json(nullptr)},
                {"data", crypto::to_hex(m.data)}};
}

ProtocolMessage from_json(const json& j) {
    ProtocolMessage m;
    m.round = j.at("round").get<std::uint8_t>();
    m.sender = *crypto::array_from_hex<33>(j.at("sender").get<std::string>());
    if (!j.at("recipient").is_null())
        m.recipient = *crypto::array_from_hex<33>(j.at("recipient").get<std::string>());
    m.data = *crypto::from_hex(j.at("data").get<std::string>());
    return m;
}

json to_json(const std::vector<ProtocolMessage>& messages) {
    json out = json::array();
    for (const auto& m : messages) out.push_back(to_json(m));
    return out;
}

std::vector<ProtocolMessage> inbox(const std::vector<ProtocolMessage>& sent, const AuthKey& me) {
    std::vector<ProtocolMessage> in;
    for (const auto& m : sent)
        if (m.sender != me && (!m.recipient || *m.recipient == me)) in.push_back(m);
    return in;
}

// One round's messages as sent, compared with the record; the record's
// messages (or, when writing a new record, the ones just sent) are what the
// next round receives.
std::vector<ProtocolMessage> settle(const char* name, const std::vector<ProtocolMessage>& sent,
                                    const json* recorded, json& written) {
    written[name] = to_json(sent);
    if (recorded == nullptr) return sent;
    const json& want = recorded->at(name);
    EXPECT_EQ(want.size(), sent.size()) << name;
    for (std::size_t i = 0; i < std::min(want.size(), sent.size()); ++i)
        EXPECT_EQ(want[i].dump(), to_json(sent[i]).dump()) << name << " message " << i;
    std::vector<ProtocolMessage> out;
    for (const auto& m : want) out.push_back(from_json(m));
    return out;
}

TEST(ChillDkgTranscript, ReplaysByteForByte) {
    const char* write_to = std::getenv("BREVANT_WRITE_TRANSCRIPT");
    json recorded;
    if (write_to == nullptr) {
        std::ifstream in(kTranscript);
        ASSERT_TRUE(in) << "missing " << kTranscript;
        recorded = json::parse(in);
    }
    const json* record = write_to == nullptr ? &recorded : nullptr;

    const auto keys = test::sorted_keys(3, kAuthKeySeed);
    PartyRanks ranks;
    for (std::size_t i = 0; i < keys.size(); ++i) ranks.emplace(keys[i], kRanks[i]);
    std::vector<crypto::DeterministicRandom> rngs;
    for (std::size_t i = 0; i < keys.size(); ++i) rngs.emplace_back(kMemberSeedBase + i);

    json written;
    written["description"] =
        "ChillDKG, 3 members, threshold 2, ranks 0/0/1 in ascending auth-key order. Auth keys "
        "from crypto::DeterministicRandom(0x5EED0001); member i (in that order) draws its host "
        "key and its first round from DeterministicRandom(0x5EED0100 + i). Written by "
        "libs/key-generation/tests/chilldkg_transcript_test.cpp.";
    json key_list = json::array();
    for (const auto& k : keys) key_list.push_back(crypto::to_hex(k));
    written["participants"] = key_list;
    written["threshold"] = kThreshold;
    written["ranks"] = kRanks;
    if (record != nullptr) {
        EXPECT_EQ(record->at("participants"), key_list);
    }

    std::vector<ChillDkgRound1State> s1;
    std::vector<ProtocolMessage> sent;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto host = host_key::InMemoryHostKey::random_boxed(rngs[i]);
        auto r =
            chilldkg_round1(keys[i], keys, kThreshold, std::move(host), kRanks[i], ranks, rngs[i]);
        ASSERT_TRUE(r) << r.error().to_string();
        s1.push_back(std::move(r->first));
        sent.insert(sent.end(), r->second.begin(), r->second.end());
    }
    const auto round1 = settle("round1", sent, record, written);

    std::vector<ChillDkgRound2State> s2;
    sent.clear();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto r = chilldkg_round2(std::move(s1[i]), inbox(round1, keys[i]));
        ASSERT_TRUE(r) << r.error().to_string();
        s2.push_back(std::move(r->first));
        sent.insert(sent.end(), r->second.begin(), r->second.end());
    }
    const auto round2 = settle("round2", sent, record, written);

    std::vector<ChillDkgRound3State> s3;
    sent.clear();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto r = chilldkg_round3(std::move(s2[i]), inbox(round2, keys[i]));
        ASSERT_TRUE(r) << r.error().to_string();
        s3.push_back(std::move(r->first));
        sent.insert(sent.end(), r->second.begin(), r->second.end());
    }
    const auto round3 = settle("round3", sent, record, written);

    json blobs = json::array();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto out = chilldkg_finalize(std::move(s3[i]), inbox(round3, keys[i]));
        ASSERT_TRUE(out) << out.error().to_string();
        const auto key = out->public_key_package.verifying_key().serialize();
        const auto package = out->public_key_package.serialize();
        ASSERT_TRUE(key && package);
        // Every member ends with the same public results.
        const json results = {{"group_public_key", crypto::to_hex(*key)},
                              {"chain_code", crypto::to_hex(out->chain_code)},
                              {"public_key_package", crypto::to_hex(*package)}};
        if (i == 0) written["results"] = results;
        EXPECT_EQ(written["results"], results) << "member " << i;
        blobs.push_back(crypto::to_hex(crypto::sha256(out->recovery_blob.view())));
    }
    written["recovery_blob_sha256"] = blobs;

    if (write_to != nullptr) {
        std::ofstream(write_to) << written.dump(1) << "\n";
        GTEST_SKIP() << "transcript written to " << write_to;
    }
    EXPECT_EQ(recorded.at("results"), written["results"]);
    EXPECT_EQ(recorded.at("recovery_blob_sha256"), written["recovery_blob_sha256"]);
}

}  // namespace
}  // namespace pelu_dkg::chilldkg
