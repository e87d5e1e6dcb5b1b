// Replays the fuzzers' seed corpora (and any crash input saved beside them)
// through the fuzzers' own checks.
#include <gtest/gtest.h>

#include <string>

#include "corpus_replay.hpp"
#include "pelu_types_targets.hpp"

namespace {

using brevant_fuzz::accepted_seeds;
using brevant_fuzz::read_corpus_file;
using brevant_fuzz::replay_corpus;

}  // namespace

TEST(FuzzCorpus, ProtocolMessages) {
    // A result of zero fails here, so a corpus that yields nothing cannot pass the test without a
    // check having run.
    EXPECT_GT(replay_corpus("protocol_messages", brevant_fuzz::check_protocol_messages), 0u);
    // The lenient seed is accepted, so the fuzzer starts from the reader's leniencies.
    const auto lenient = read_corpus_file("protocol_messages", "lenient");
    auto list =
        pelu_types::cbor::cbor_from_slice_with_max<std::vector<brevant_fuzz::ProtocolMessage>>(
            lenient, "protocol messages", brevant_fuzz::kMessagesCap);
    ASSERT_TRUE(list) << list.error().to_string();
    // Stops the test unless there is exactly one message, because the next check reads element 0.
    ASSERT_EQ(list->size(), 1u);
    // As CBOR integers, 0, 1 and 23 fit in the head byte while 24 is the first value that needs a
    // byte after it, so the data spans that boundary.
    EXPECT_EQ(list->at(0).data, (crypto::Bytes{0, 1, 23, 24, 24}));
}

TEST(FuzzCorpus, Canonical) {
    EXPECT_GT(replay_corpus("canonical", brevant_fuzz::check_canonical), 0u);
    const auto full = read_corpus_file("canonical", "full");
    EXPECT_TRUE((pelu_types::cbor::cbor_from_slice_canonical<brevant_fuzz::StoredRecord>(
        "stored_record", "stored record", full)));
}

// The properties themselves catch a fault: bytes that are not the writer's
// form must not pass the canonical check.
TEST(FuzzCorpus, ChecksHoldOnHandMadeInputs) {
    for (const char* h : {"", "ff", "a0", "80", "9f80ff", "c6c6c680", "5f40ff", "bf61ff"}) {
        // The result is dereferenced unchecked, so each literal above must be valid hex with an
        // even number of digits.
        const auto b = *crypto::from_hex(h);
        EXPECT_FALSE(brevant_fuzz::check_protocol_messages(b.data(), b.size())) << h;
        EXPECT_FALSE(brevant_fuzz::check_canonical(b.data(), b.size())) << h;
    }
}

TEST(FuzzCorpus, KeyShare) {
    EXPECT_GT(replay_corpus("keyshare", brevant_fuzz::check_keyshare), 0u);
    // Replaying alone does not show that a seed decodes; this asks for at least one that
    // KeyShare::from_bytes accepts.
    EXPECT_GT(
        accepted_seeds("keyshare",
                       [](const crypto::Bytes& b) {
                           return pelu_types::types::keyshare::KeyShare::from_bytes(b).has_value();
                       }),
        0u);
}

// Each record type has seeds its canonical reader accepts.
TEST(FuzzCorpus, CertificatesAndCertifiedState) {
    EXPECT_GT(replay_corpus("certificates", brevant_fuzz::check_certificates), 0u);
    EXPECT_GT(replay_corpus("certified_state", brevant_fuzz::check_certified_state), 0u);
    namespace cs = pelu_types::types::certified_state;
    namespace cbor = pelu_types::cbor;
    // Builds a predicate for accepted_seeds. The tag carries only the record type T, and a seed's
    // first byte modulo `of` picks the record: with `of` 3, a first byte of 4 gives 1 and selects
    // FoundingDkgProofV1.
    auto canonical = [](auto tag, std::uint8_t pick, std::uint8_t of) {
        // Captures by copy, since the returned lambda outlives this call's parameters.
        return [=](const crypto::Bytes& b) {
            using T = typename decltype(tag)::type;
            // The empty test must come first, because b[0] does not exist in an empty seed.
            if (b.empty() || b[0] % of != pick) return false;
            // The selector byte is not part of the record, so decoding starts at the second byte.
            return cbor::cbor_from_slice_canonical<T>("seed", "seed",
                                                      crypto::ByteView(b).subspan(1))
                .has_value();
        };
    };
    EXPECT_GT(accepted_seeds("certificates",
                             canonical(std::type_identity<cs::SuccessorCertificate>{}, 0, 3)),
              0u);
    EXPECT_GT(accepted_seeds("certificates",
                             canonical(std::type_identity<cs::FoundingDkgProofV1>{}, 1, 3)),
              0u);
    EXPECT_GT(accepted_seeds("certificates",
                             canonical(std::type_identity<cs::ThresholdAttestation>{}, 2, 3)),
              0u);
    EXPECT_GT(accepted_seeds("certified_state",
                             canonical(std::type_identity<cs::ChildPublicState>{}, 0, 2)),
              0u);
    EXPECT_GT(accepted_seeds(
                  "certified_state",
                  [](const crypto::Bytes& b) {
                      // Odd first bytes belong to the stored payload and even ones to
                      // ChildPublicState above. The payload is read through load_active_state, so
                      // the canonical helper does not fit.
                      if (b.empty() || b[0] % 2 != 1) return false;
                      const pelu_types::types::stored_certified_state::StoredCertifiedStatePayload
                          payload{crypto::SecretBytes(crypto::ByteView(b).subspan(1))};
                      return payload.load_active_state().has_value();
                  }),
              0u);
}
