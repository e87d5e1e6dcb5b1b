// Replays the crypto fuzzers' seed corpora (and any crash input saved beside
// them) through the fuzzers' own checks.
#include <gtest/gtest.h>

#include "corpus_replay.hpp"
#include "crypto_targets.hpp"

namespace {

using brevant_fuzz::accepted_seeds;
using brevant_fuzz::replay_corpus;

TEST(FuzzCorpus, StrictDer) {
    // Requiring a result above 0 keeps a corpus with nothing to replay from passing silently.
    EXPECT_GT(replay_corpus("der", brevant_fuzz::check_der), 0u);
    // Seeds that are all refused would exercise only the error paths, so at least one has to
    // parse.
    EXPECT_GT(
        accepted_seeds(
            "der", [](const crypto::Bytes& b) { return crypto::p256::parse_der(b).has_value(); }),
        0u);
}

TEST(FuzzCorpus, Sec1Points) {
    EXPECT_GT(replay_corpus("sec1", brevant_fuzz::check_sec1), 0u);
    EXPECT_GT(
        accepted_seeds("sec1",
                       [](const crypto::Bytes& b) {
                           return crypto::p256::PublicKey::from_sec1_or_compact(b).has_value();
                       }),
        0u);
    // The same seeds serve two curves. A point of one is not expected to parse on the other, so
    // each curve needs an accepted seed of its own.
    EXPECT_GT(accepted_seeds("sec1",
                             [](const crypto::Bytes& b) {
                                 return crypto::secp256k1::Point::from_sec1(b).has_value();
                             }),
              0u);
}

TEST(FuzzCorpus, HpkeOpen) {
    EXPECT_GT(replay_corpus("hpke_open", brevant_fuzz::check_hpke_open), 0u);
    // Sealed messages the fixed recipient opens, so the fuzzer starts from
    // inputs that reach the AEAD.
    EXPECT_GT(accepted_seeds("hpke_open",
                             [](const crypto::Bytes& b) {
                                 // The input is laid out as enc, one length byte n, n bytes of
                                 // AAD, then the ciphertext. This check has to come first, as the
                                 // length byte is read right after it.
                                 if (b.size() < crypto::hpke::kEncSize + 1) return false;
                                 const crypto::ByteView in(b);
                                 const std::size_t n = in[crypto::hpke::kEncSize];
                                 // With n = 5 the AAD fills the five bytes after the length byte
                                 // and the ciphertext is what follows. Without this check the
                                 // subspans could run past the input.
                                 if (in.size() < crypto::hpke::kEncSize + 1 + n) return false;
                                 return crypto::hpke::open_base(
                                            in.first(crypto::hpke::kEncSize),
                                            brevant_fuzz::hpke_recipient(),
                                            crypto::view(brevant_fuzz::kHpkeInfo),
                                            in.subspan(crypto::hpke::kEncSize + 1, n),
                                            in.subspan(crypto::hpke::kEncSize + 1 + n))
                                     .has_value();
                             }),
              0u);
}

}  // namespace
