// The readers of an admission's two records: what the library writes reads
// back equal, and anything but the one encoding is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relvo_core/setup/records.hpp"
#include "saved_fixture.hpp"
#include "test_util.hpp"

namespace {

using relvo_core::test::error_of;
using relvo_core::test::key33;
using relvo_core::test::sample_setup;
namespace setup = relvo_core::setup;

using relvo_core::test::malformed_text;

// The epoch is given to the writer and again to the reader, which refuses a setup written under a
// different one.
constexpr std::uint64_t kEpoch = 7;
// Version, label, parent id, epoch and the three counts.
constexpr std::size_t kRosterAt = 1 + 4 + 25 + 4 + 32 + 8 + 12;

// The writer also encodes setups that the reader refuses for size, which is how the tests below
// get their oversized fields.
crypto::Bytes setup_bytes(const setup::ReconfigureSetup& s) {
    return *s.digest_encoding(kEpoch);
}

TEST(SetupReader, ReadsWhatTheLibraryWrites) {
    auto bound = sample_setup();
    // One byte is enough here, as the reader keeps the signature's bytes without parsing them.
    bound.enrollee_binding_signature = crypto::Bytes{0x30};
    // 65,536 is the largest roster size that reads; the refusals below try one more.
    for (const auto& s : {sample_setup(), bound, sample_setup(65'536)}) {
        auto read = setup::from_bytes(setup_bytes(s), kEpoch);
        ASSERT_TRUE(read) << error_of(read);
        EXPECT_EQ(*read, s);
    }
    // An empty signature field is how an absent one is written.
    auto empty = sample_setup();
    // Present but empty comes back as absent, so this setup doesn't read back equal and can't join
    // the loop above.
    empty.enrollee_binding_signature = crypto::Bytes{};
    EXPECT_FALSE(setup::from_bytes(setup_bytes(empty), kEpoch)->enrollee_binding_signature);

    const auto admission = relvo_core::test::sample_admission(sample_setup());
    const auto bytes = *admission.encode();
    auto read = setup::admission_from_bytes(bytes);
    ASSERT_TRUE(read) << error_of(read);
    EXPECT_EQ(*read, admission);
}

TEST(SetupReader, SetupRefusals) {
    const auto good = setup_bytes(sample_setup());
    // Changes one byte and keeps the length. The offsets follow the layout: label length at 1 to
    // 4, label from 5, parent id length at 30 to 33, epoch at 66 to 73, counts from 74 and the
    // roster at 86. Numbers are big-endian, so the last byte of a length holds its small values.
    auto with = [&](std::size_t at, std::uint8_t v) {
        auto b = good;
        b[at] = v;
        return b;
    };
    // The parent roster written unsorted: every field reads.
    relvo_core::wire::Writer unsorted;
    // Keeps the 86 bytes before the roster and writes its three keys out of order. A key takes 37
    // bytes, 4 of length and 33 of key, so the rest is copied from 86 + 4 + 111 = 201.
    unsorted.fixed(crypto::ByteView(good).first(kRosterAt)).u32(3);
    for (std::uint8_t k : {2, 1, 3}) unsorted.bytes(key33(k));
    unsorted.fixed(crypto::ByteView(good).subspan(kRosterAt + 4 + 3 * 37));
    auto big_roster = sample_setup(65'537);
    auto long_binding = sample_setup();
    long_binding.enrollee_binding_signature = crypto::Bytes(81, 1);
    auto appended = good;
    appended.push_back(0);

    // A length one too small reads and is then refused as the wrong size, while one too large is
    // stopped by the field's cap, so the two give different errors. Setting the second byte of a
    // four-byte count to 1 makes it at least 65,536.
    const std::vector<std::pair<crypto::Bytes, std::string>> rows = {
        {std::move(unsorted).take(), malformed_text("a setup isn't in its one encoding")},
        {with(0, 2), malformed_text("not a setup")},
        {with(4, 26), malformed_text("field too long")},
        {with(5, 'q'), malformed_text("not a setup")},
        {with(33, 31), malformed_text("a setup's parent isn't 32 bytes")},
        {with(33, 33), malformed_text("field too long")},
        {with(kRosterAt - 12 - 1, kEpoch + 1), malformed_text("a setup under another epoch")},
        {with(kRosterAt - 11, 1), malformed_text("a setup's count is too large")},
        {with(kRosterAt + 3, 12), malformed_text("a setup's list is too long")},
        {with(kRosterAt + 7, 32), malformed_text("a setup's key isn't 33 bytes")},
        {with(kRosterAt + 7, 34), malformed_text("field too long")},
        {setup_bytes(big_roster), malformed_text("field too long")},
        {setup_bytes(long_binding), malformed_text("field too long")},
        {appended, malformed_text("trailing bytes")},
        {crypto::Bytes(good.begin(), good.end() - 1), malformed_text("truncated")},
    };
    for (const auto& [bytes, error] : rows)
        EXPECT_EQ(error_of(setup::from_bytes(bytes, kEpoch)), error) << error;
    // The bytes are good here and the caller's epoch is the wrong one: the error is the same as
    // for a changed epoch byte.
    EXPECT_EQ(error_of(setup::from_bytes(good, kEpoch + 1)),
              malformed_text("a setup under another epoch"));
}

TEST(SetupReader, KeyLists) {
    // The count is written apart from the keys, so a list can claim more than it holds.
    auto list = [](std::uint32_t count, std::size_t keys) {
        relvo_core::wire::Writer w;
        w.u32(count);
        for (std::size_t i = 0; i < keys; ++i) w.bytes(key33(static_cast<std::uint8_t>(i)));
        return std::move(w).take();
    };
    const auto eleven = list(11, 11);
    relvo_core::wire::Reader r(eleven);
    EXPECT_EQ(setup::keys(r)->size(), 11u);
    EXPECT_TRUE(r.at_end());
    // Twelve are refused on the count, before a key is read.
    const auto twelve = list(12, 0);
    // With no keys behind the count, a reader that went on to the first key would report truncated
    // bytes instead.
    relvo_core::wire::Reader r12(twelve);
    EXPECT_EQ(error_of(setup::keys(r12)), malformed_text("a setup's list is too long"));
}

TEST(SetupReader, AdmissionRefusals) {
    const auto good = *relvo_core::test::sample_admission(sample_setup()).encode();
    // Offsets work as for the setup: byte 4 ends the label's length, and adding 3 to the start of
    // a field reaches the low byte of its length.
    auto with = [&](std::size_t at, std::uint8_t v) {
        auto b = good;
        b[at] = v;
        return b;
    };
    auto appended = good;
    appended.push_back(0);
    // Version, label: then the host channel key's length.
    const std::size_t host_key = 1 + 4 + 38;
    // Host and joining channel keys, parent id and group key: the counts.
    const std::size_t counts = host_key + 2 * 37 + 2 * 36;
    // The host key's length starts at 43, the parent id's at 43 + 74 = 117 and the counts at 117 +
    // 72 = 189. Each length is tried one below and one above its true value, 33 for the key and 32
    // for the id.
    const std::vector<std::pair<crypto::Bytes, std::string>> rows = {
        {with(0, 1), malformed_text("not an admission transcript")},
        {with(4, 39), malformed_text("field too long")},
        {with(6, 'x'), malformed_text("not an admission transcript")},
        {with(host_key + 3, 32), malformed_text("an admission field is the wrong length")},
        {with(host_key + 3, 34), malformed_text("field too long")},
        {with(host_key + 2 * 37 + 3, 33), malformed_text("field too long")},
        {with(host_key + 2 * 37 + 3, 31), malformed_text("an admission field is the wrong length")},
        {with(counts + 1, 1), malformed_text("a setup's count is too large")},
        {appended, malformed_text("trailing bytes")},
        {crypto::Bytes(good.begin(), good.end() - 1), malformed_text("truncated")},
    };
    for (const auto& [bytes, error] : rows)
        EXPECT_EQ(error_of(setup::admission_from_bytes(bytes)), error) << error;
}

}  // namespace
