// Replays the fuzzers' seed corpora (and any crash input saved beside them)
// through the fuzzers' own checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "pelu_types_targets.hpp"

namespace {

namespace fs = std::filesystem;

crypto::Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return crypto::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <class Check>
std::size_t replay(const std::string& name, Check check) {
    const fs::path dir = fs::path(BREVANT_FUZZ_CORPUS_DIR) / name;
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        const auto bytes = read_file(entry.path());
        auto broken = check(bytes.data(), bytes.size());
        EXPECT_FALSE(broken) << entry.path() << ": " << broken.value_or("");
        ++n;
    }
    return n;
}

}  // namespace

TEST(FuzzCorpus, ProtocolMessages) {
    EXPECT_GT(replay("protocol_messages", brevant_fuzz::check_protocol_messages), 0u);
    // The lenient seed is accepted, so the fuzzer starts from the reader's leniencies.
    const auto lenient = read_file(fs::path(BREVANT_FUZZ_CORPUS_DIR) / "protocol_messages" / "lenient");
    auto list = pelu_types::cbor::cbor_from_slice_with_max<std::vector<brevant_fuzz::ProtocolMessage>>(
        lenient, "protocol messages", brevant_fuzz::kMessagesCap);
    ASSERT_TRUE(list) << list.error().to_string();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->at(0).data, (crypto::Bytes{0, 1, 23, 24, 24}));
}

TEST(FuzzCorpus, Canonical) {
    EXPECT_GT(replay("canonical", brevant_fuzz::check_canonical), 0u);
    const auto full = read_file(fs::path(BREVANT_FUZZ_CORPUS_DIR) / "canonical" / "full");
    EXPECT_TRUE((pelu_types::cbor::cbor_from_slice_canonical<brevant_fuzz::StoredRecord>("stored_record",
                                                                                         "stored record", full)));
}

// The properties themselves catch a fault: bytes that are not the writer's
// form must not pass the canonical check.
TEST(FuzzCorpus, ChecksHoldOnHandMadeInputs) {
    for (const char* h : {"", "ff", "a0", "80", "9f80ff", "c6c6c680", "5f40ff", "bf61ff"}) {
        const auto b = *crypto::from_hex(h);
        EXPECT_FALSE(brevant_fuzz::check_protocol_messages(b.data(), b.size())) << h;
        EXPECT_FALSE(brevant_fuzz::check_canonical(b.data(), b.size())) << h;
    }
}
