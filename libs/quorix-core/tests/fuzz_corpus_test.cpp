// Replays the FROST formats fuzzer's seed corpus (and any crash input saved
// beside it) through the fuzzer's own check.
#include <gtest/gtest.h>

#include "corpus_replay.hpp"
#include "frost_targets.hpp"

namespace {

TEST(FuzzCorpus, FrostFormats) {
    EXPECT_GT(brevant_fuzz::replay_corpus("frost_formats", brevant_fuzz::check_frost_formats), 0u);
    // Every reader has seeds it accepts, so the fuzzer starts from each
    // reader's accepting paths.
    using namespace quorix_core;
    for (std::uint8_t reader = 0; reader < brevant_fuzz::kFrostReaders; ++reader) {
        const auto accepted =
            brevant_fuzz::accepted_seeds("frost_formats", [reader](const crypto::Bytes& b) {
                if (b.empty() || b[0] % brevant_fuzz::kFrostReaders != reader) return false;
                const crypto::ByteView in = crypto::ByteView(b).subspan(1);
                switch (reader) {
                    case 0:
                        return keys::KeyPackage::deserialize(in).has_value();
                    case 1:
                        return keys::PublicKeyPackage::deserialize(in).has_value();
                    case 2:
                        return keys::dkg::round1::Package::deserialize(in).has_value();
                    case 3:
                        return round1::SigningCommitments::deserialize(in).has_value();
                    case 4:
                        return round2::SignatureShare::deserialize(in).has_value();
                    default:
                        return signature::Signature::deserialize(in).has_value();
                }
            });
        EXPECT_GT(accepted, 0u) << "reader " << int(reader);
    }
}

}  // namespace
