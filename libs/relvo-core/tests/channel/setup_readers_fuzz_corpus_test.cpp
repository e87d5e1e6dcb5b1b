// Replays the setup readers' seed corpus through the fuzzer's own checks.
#include <gtest/gtest.h>

#include "corpus_replay.hpp"
#include "setup_readers_targets.hpp"

namespace {

TEST(FuzzCorpus, SetupReaders) {
    EXPECT_GT(brevant_fuzz::replay_corpus("setup_readers", brevant_fuzz::check_setup_readers), 0u);
}

// The seeds made outside (in Python) read, so the fuzzer starts from the
// readers' accepting paths: the links, the first frames of both ends'
// directions, and the batches.
TEST(FuzzCorpus, SetupReaderSeedsRead) {
    namespace fixed = brevant_fuzz::setup_readers;
    const auto reads = [](const crypto::Bytes& seed) {
        const crypto::ByteView in = crypto::ByteView(seed).subspan(1);
        switch (seed[0]) {
            case 0:
                return relvo_core::device::codes::Code::parse(
                           std::string_view(reinterpret_cast<const char*>(in.data()), in.size()))
                    .has_value();
            case 1: {
                auto [host, joining] = fixed::ends();
                return joining.open(in).has_value() || host.open(in).has_value();
            }
            default: {
                const std::vector<relvo_core::member::KeyBytes> expected{fixed::member_key(3),
                                                                         fixed::member_key(4)};
                return relvo_core::session::read(in, expected, fixed::member_key(5)).has_value();
            }
        }
    };
    EXPECT_EQ(brevant_fuzz::accepted_seeds("setup_readers", reads), 7u);
    const auto batch = brevant_fuzz::read_corpus_file("setup_readers", "batch");
    EXPECT_EQ(relvo_core::session::read(crypto::ByteView(batch).subspan(1),
                                        std::vector{fixed::member_key(3), fixed::member_key(4)},
                                        fixed::member_key(5))
                  ->size(),
              2u);
}

}  // namespace
