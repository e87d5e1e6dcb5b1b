// The key fuzzers' seed corpora, replayed through their checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app_key_targets.hpp"
#include "corpus_replay.hpp"
#include "relvo_mac/armed/sealing_key.hpp"
#include "relvo_mac/envelope/envelope.hpp"

namespace {

namespace keys = brevant_app::keys;
namespace se = brevant_app::secure_envelope;

// Runs the saved inputs of two fuzz targets, app_envelope and app_key_records, through the
// fuzzers' check functions, then counts how many of them the app's own readers accept. When
// BREVANT_WRITE_CORPUS is set, each test first writes its seed files, so the replay that follows
// already covers the new ones. The lower bound on accepted seeds is needed because a replay alone
// would also pass over a corpus that the readers reject throughout.
void write_seed(const std::string& corpus, const std::string& name, crypto::ByteView bytes) {
    std::ofstream(std::filesystem::path(BREVANT_FUZZ_CORPUS_DIR) / corpus / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The first byte of a seed picks the reader and the rest is that reader's input; the acceptance
// check below takes it apart the same way. Changing the enum's values would therefore send seeds
// already on disk to a different reader.
crypto::Bytes with_reader(brevant_fuzz::KeyRecordReader reader, crypto::ByteView rest) {
    crypto::Bytes out(1 + rest.size());
    out[0] = static_cast<std::uint8_t>(reader);
    std::copy(rest.begin(), rest.end(), out.begin() + 1);
    return out;
}

// Only whether the variable is set counts, so a value of 0, or an empty one, turns writing on too.
TEST(FuzzCorpus, AppEnvelope) {
    // BREVANT_WRITE_CORPUS=1 writes the seeds afresh: envelopes the helper
    // sealed to the fuzzer's key, and near misses.
    if (std::getenv("BREVANT_WRITE_CORPUS") != nullptr) {
        // Key, context and name here must be those the acceptance check opens with. If one of them
        // changes on one side only, the sealed seeds no longer open and the bound of 3 fails.
        const auto to = relvo_mac::armed::SealingKey::from_x963(brevant_fuzz::fuzz_envelope_key().recipient_key());
        crypto::DeterministicRandom rng(3);
        const auto sealed = [&](std::string_view secret) {
            return *relvo_mac::envelope::seal(crypto::view(secret), brevant_fuzz::kFuzzEnvelopeContext,
                                              brevant_fuzz::kFuzzEnvelopeName, *to, rng);
        };
        // Whole envelopes around secrets of 0, 32 and 300 bytes: the three that the bound below
        // counts on.
        write_seed("app_envelope", "sealed-empty", sealed(""));
        write_seed("app_envelope", "sealed-share", sealed(std::string(32, 's')));
        write_seed("app_envelope", "sealed-long", sealed(std::string(300, 'l')));
        // The near misses begin as properly sealed envelopes and are then spoiled in one place, so
        // the rest of their bytes stay true to the format.
        auto truncated = sealed("t");
        truncated.resize(80);
        write_seed("app_envelope", "truncated", truncated);
        auto version = sealed("v");
        version[4] = 2;
        write_seed("app_envelope", "version-2", version);
    }
    // A missing or empty folder would otherwise pass with nothing checked.
    EXPECT_GT(brevant_fuzz::replay_corpus("app_envelope", brevant_fuzz::check_app_envelope), 0u);
    EXPECT_GE(brevant_fuzz::accepted_seeds("app_envelope",
                                           [](const crypto::Bytes& b) {
                                               return se::open(b, brevant_fuzz::kFuzzEnvelopeContext,
                                                               brevant_fuzz::kFuzzEnvelopeName,
                                                               brevant_fuzz::fuzz_envelope_key())
                                                   .has_value();
                                           }),
              3u);
}

TEST(FuzzCorpus, AppKeyRecords) {
    using Reader = brevant_fuzz::KeyRecordReader;
    // BREVANT_WRITE_CORPUS=1 writes the seeds afresh: records, metadata and
    // items as the app's own code writes them.
    if (std::getenv("BREVANT_WRITE_CORPUS") != nullptr) {
        // One generator serves the whole block, so a draw added in the middle changes what the
        // later steps get.
        crypto::DeterministicRandom rng(4);
        const auto key = *se::make_wrapping_key(se::KeyPolicy::softwareForTesting, rng);
        write_seed("app_key_records", "record-software", with_reader(Reader::wrapping_key, key.record().view()));
        write_seed("app_key_records", "record-version-2",
                   with_reader(Reader::wrapping_key,
                               crypto::view(std::string_view(R"({"version":2,"backing":"software","keyData":"AA=="})"))));
        // Gives a value to all four fields, while meta-bare below has the mode alone, so the
        // reader meets the optional ones both present and absent.
        const keys::ArmingKey::Meta full{keys::ArmingMode::enrolledFingers, std::string(64, 'e'), crypto::Bytes{1, 2, 3},
                                         crypto::Bytes(key.recipient_key().begin(), key.recipient_key().end())};
        write_seed("app_key_records", "meta-full", with_reader(Reader::meta, crypto::view(full.to_json())));
        write_seed("app_key_records", "meta-bare", with_reader(Reader::meta, crypto::view(std::string_view(R"({"mode":"anyFinger"})"))));

        keys::FakeKeyStore store;
        keys::FakeAuthenticator person;
        person.set_touch_id({5, 5});
        const auto made = keys::ArmingKey(store, person, rng).make(keys::ArmingMode::enrolledFingers);
        // The item is read back from the store after make, so the seed has the attributes the app
        // itself writes and not a hand-made copy of them.
        const auto arming = store.item(std::string(keys::ArmingKey::kItemPrefix) + made->account);
        write_seed("app_key_records", "arming-item", with_reader(Reader::arming_item, keys::encode_item(*arming)->view()));
        // Dropping generic gives an item without metadata, which ArmingKey must still list. The
        // change is made on a clone, so arming itself stays whole.
        auto bare = arming->clone();
        bare.attributes.erase("generic");
        write_seed("app_key_records", "arming-item-bare", with_reader(Reader::arming_item, keys::encode_item(bare)->view()));
        (void)keys::ApprovalKey(store, person, rng).make();
        // Both calls to make leave their item under the one name approval-key, so this one has to
        // be written out before the second call.
        write_seed("app_key_records", "approval-item-touch-id",
                   with_reader(Reader::approval_item, keys::encode_item(*store.item("approval-key"))->view()));
        person.set_no_biometrics();
        (void)keys::ApprovalKey(store, person, rng).make();
        write_seed("app_key_records", "approval-item",
                   with_reader(Reader::approval_item, keys::encode_item(*store.item("approval-key"))->view()));
    }
    EXPECT_GT(brevant_fuzz::replay_corpus("app_key_records", brevant_fuzz::check_app_key_records), 0u);
    // The app's own records and items are among the seeds, and they read.
    EXPECT_GE(brevant_fuzz::accepted_seeds("app_key_records",
                                           [](const crypto::Bytes& b) {
                                               // An empty seed has no reader byte, and b[0] below
                                               // would read past its end.
                                               if (b.empty()) return false;
                                               const crypto::ByteView rest = crypto::ByteView(b).subspan(1);
                                               switch (static_cast<Reader>(b[0])) {
                                                   case Reader::wrapping_key:
                                                       return se::WrappingKey::create(rest, se::KeyPolicy::softwareForTesting)
                                                           .has_value();
                                                   case Reader::meta:
                                                       return keys::ArmingKey::Meta::from_json(std::string_view(
                                                                  reinterpret_cast<const char*>(rest.data()), rest.size()))
                                                           .has_value();
                                                   // Takes arming and approval items alike, and also a
                                                   // first byte that matches no reader. The name x is
                                                   // only a filler, as an item's name is passed in
                                                   // beside its bytes.
                                                   default:
                                                       return keys::decode_item("x", rest).has_value();
                                               }
                                           }),
              6u);
}

}  // namespace
