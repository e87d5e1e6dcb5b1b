// The delivery bundle's byte form: its caps, the packages block and the
// order of its packages, over hand-made records. Bundles made from a real
// membership are in delivery_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/random.hpp"
#include "delivery_support.hpp"
#include "relvo_core/delivery/delivery.hpp"
#include "relvo_core/protocol/frame.hpp"
#include "relvo_core/wire/wire.hpp"

namespace {

using relvo_core::delivery::Bundle;
using relvo_core::delivery::kMaxPackageSize;
using relvo_core::delivery::kMaxSize;
using relvo_core::delivery::stored_packages;
using relvo_core::test::bundle_frame;
using relvo_core::test::error_of;
using relvo_core::test::package_for;
using relvo_core::test::packages_block;
using relvo_core::test::sample_bundle;
using relvo_core::test::sized_package;

// Compares both ways round: the value read equals the one written, and writing it again gives the
// same bytes. A field that was dropped or reordered on either side would break one of the two.
TEST(BundleBytes, RoundTripKeepsEveryField) {
    const Bundle bundle = sample_bundle();
    const auto bytes = relvo_core::test::must(bundle.to_bytes());
    const auto read = Bundle::from_bytes(bytes);
    ASSERT_TRUE(read) << error_of(read);
    EXPECT_EQ(*read, bundle);
    EXPECT_EQ(relvo_core::test::must(read->to_bytes()), bytes);

    Bundle empty = sample_bundle();
    empty.packages.clear();
    const auto read_empty = Bundle::from_bytes(relvo_core::test::must(empty.to_bytes()));
    ASSERT_TRUE(read_empty) << error_of(read_empty);
    EXPECT_TRUE(read_empty->packages.empty());
}

// The whole-bundle cap is checked before any field: the largest size reads
// on to its fields (here, to the padding after them), one byte more doesn't.
TEST(BundleBytes, SizeGateIsExact) {
    auto bytes = relvo_core::test::must(sample_bundle().to_bytes());
    // The sample is far shorter than the cap, so this appends zeros behind a complete bundle.
    // Getting "trailing bytes" back shows that the fields were read first.
    bytes.resize(kMaxSize, 0);
    EXPECT_EQ(error_of(Bundle::from_bytes(bytes)), "Malformed(\"trailing bytes\")");
    bytes.push_back(0);
    EXPECT_EQ(error_of(Bundle::from_bytes(bytes)), "Malformed(\"a bundle is too large\")");

    Bundle big = sample_bundle();
    // The rooms field alone fills the cap, so its length prefix and the other fields push the
    // total over. The writer refuses this itself, with the reader's text.
    big.rooms.assign(kMaxSize, 1);
    EXPECT_EQ(error_of(big.to_bytes()), "Malformed(\"a bundle is too large\")");
}

// Each block goes behind the four good fields that bundle_frame writes, so whatever error comes
// back was caused by the block. The rules shown are: at most ten packages, each within
// kMaxPackageSize, owners strictly ascending, and nothing after the last one.
TEST(BundleBytes, PackagesBlock) {
    const auto a = package_for(0x10);
    const auto b = package_for(0x20);
    // Same owner as b but another fingerprint, so the two packages differ in bytes and only their
    // owner can make them clash.
    const auto b_again = package_for(0x20, 0x77);
    const auto max_package = sized_package(kMaxPackageSize);
    ASSERT_EQ(max_package.size(), kMaxPackageSize);

    relvo_core::wire::Writer eleven;
    eleven.u32(11);  // and no package: the count alone decides
    // One package, written by hand as a count, a length and the bytes. All the bytes are there, so
    // the refusal comes from the length being over the cap and not from a short input.
    relvo_core::wire::Writer long_package;
    long_package.u32(1).u32(kMaxPackageSize + 1);
    long_package.fixed(crypto::Bytes(kMaxPackageSize + 1, 0));
    relvo_core::wire::Writer short_count;
    short_count.u32(0);

    struct Case {
        const char* what;
        crypto::Bytes block;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"eleven packages", std::move(eleven).take(),
         "Malformed(\"a bundle holds too many packages\")"},
        {"a package one byte over", std::move(long_package).take(),
         "Malformed(\"field too long\")"},
        {"a package at the cap", packages_block({max_package}), "ok"},
        {"equal targets", packages_block({b, b_again}),
         "Malformed(\"a bundle's packages aren't sorted by owner\")"},
        {"descending targets", packages_block({b, a}),
         "Malformed(\"a bundle's packages aren't sorted by owner\")"},
        {"a byte after the last package",
         [&] {
             // This extra byte lies inside the block, whose own length counts it, so it's found
             // when the block is read to its end. The check after the loop puts the byte behind
             // the block instead, where it's left over in the bundle.
             auto block = packages_block({a});
             block.push_back(0);
             return block;
         }(),
         "Malformed(\"trailing bytes\")"},
        {"no count", crypto::Bytes{0, 0, 0}, "Malformed(\"truncated\")"},
        {"a package that isn't one", packages_block({crypto::Bytes{0xa0}}),
         "Malformed(\"a package\")"},
    };
    for (const auto& c : cases) {
        const auto read = Bundle::from_bytes(bundle_frame(c.block));
        EXPECT_EQ(error_of(read), c.expected) << c.what;
    }

    auto after_block = bundle_frame(packages_block({a, b}));
    EXPECT_TRUE(Bundle::from_bytes(after_block));
    // Now the byte follows the block's counted length, so the block itself reads and the bundle's
    // own end check refuses it.
    after_block.push_back(0);
    EXPECT_EQ(error_of(Bundle::from_bytes(after_block)), "Malformed(\"trailing bytes\")");
}

// The history is the bundle's first field, so these inputs can stop right after it. In the last
// one, 0, 0, 0, 1 is a length of one and 9 is the only byte of history.
TEST(BundleBytes, FieldCapsAndTheirReaders) {
    // A length over the history's cap is refused before the history is read.
    relvo_core::wire::Writer w;
    // Nothing follows the length, so "field too long" instead of "truncated" proves that the cap
    // is compared before the bytes are looked for.
    w.u32(relvo_core::delivery::kMaxHistorySize + 1);
    EXPECT_EQ(error_of(Bundle::from_bytes(std::move(w).take())), "Malformed(\"field too long\")");
    EXPECT_EQ(error_of(Bundle::from_bytes(crypto::Bytes{0, 0})), "Malformed(\"truncated\")");
    // A history that doesn't read gives the history reader's own text.
    EXPECT_EQ(error_of(Bundle::from_bytes(crypto::Bytes{0, 0, 0, 1, 9})),
              "Malformed(\"unknown history version\")");
}

// What a member hands out must be a bundle every receiver reads: packages
// for one owner twice, or more than ten, are refused when the bundle is made.
TEST(BundleBytes, StoredPackagesAreSortedAndRefusedWhereAReaderWouldRefuse) {
    const auto a = package_for(0x10);
    const auto b = package_for(0x20);
    // Handed over in descending order on purpose: stored_packages sorts, so a member may keep its
    // packages in any order.
    const auto sorted = stored_packages(std::vector<crypto::Bytes>{b, a});
    ASSERT_TRUE(sorted) << error_of(sorted);
    ASSERT_EQ(sorted->size(), 2u);
    EXPECT_LT(sorted->front().target_identity_id().bytes(),
              sorted->back().target_identity_id().bytes());

    // Sorting puts the two packages for 0x20 next to each other, but the order has to be strictly
    // ascending, so equal owners are still refused.
    EXPECT_EQ(error_of(stored_packages(std::vector<crypto::Bytes>{b, package_for(0x20, 0x77)})),
              "Malformed(\"a bundle's packages aren't sorted by owner\")");
    std::vector<crypto::Bytes> eleven;
    // Owners 0 to 10 are all different, so the count is the only thing wrong.
    for (std::uint8_t k = 0; k < 11; ++k) eleven.push_back(package_for(k));
    EXPECT_EQ(error_of(stored_packages(eleven)), "Malformed(\"a bundle holds too many packages\")");
    EXPECT_EQ(error_of(stored_packages(std::vector<crypto::Bytes>{crypto::Bytes{0xa0}})),
              "Malformed(\"a package\")");
}

}  // namespace

namespace {

using relvo_core::protocol::Unchecked;

// Looks at the sealed message from outside, without opening it: seal takes the head from the
// bundle's newest state, and the tail, the one reader and the sender from its arguments. The later
// cases show what seal needs first, a newest head and a receiver which that head holds.
TEST(BundleSeal, SealsToTheReceiverAloneUnderTheNewestHeadAndTag) {
    const Bundle bundle = sample_bundle();
    const auto sender = relvo_core::test::secret_of(5);
    const auto receiver = pelu_types::test::auth_key(2);
    const auto tag = relvo_core::test::fill32(0x7a);
    crypto::DeterministicRandom rng(9);

    const auto sealed = relvo_core::delivery::seal(bundle, tag, receiver, sender, rng);
    ASSERT_TRUE(sealed) << error_of(sealed);
    const auto message = Unchecked::read(*sealed);
    ASSERT_TRUE(message) << error_of(message);
    EXPECT_EQ(message->kind(), relvo_core::protocol::MessageKind::Delivery);
    EXPECT_EQ(message->head(), relvo_core::test::id_of(*bundle.newest()));
    EXPECT_EQ(message->tail(), tag);
    EXPECT_EQ(message->readers(), std::vector<relvo_core::member::KeyBytes>{receiver});
    EXPECT_EQ(message->sender(), sender.public_());
    EXPECT_TRUE(message->check_from(std::vector{sender.public_()}));

    // The bundle is the same one that was sealed above; only the receiver's key changes, to one
    // the newest head doesn't list.
    EXPECT_EQ(error_of(relvo_core::delivery::seal(bundle, tag, pelu_types::test::auth_key(9),
                                                  sender, rng)),
              "State(\"the newest head doesn't hold that device\")");
    Bundle headless = sample_bundle();
    // With neither an anchor state nor a certificate the history has only an id, so there's no
    // state in which to look the receiver up.
    headless.history = relvo_core::test::must(
        relvo_core::history::History::create(headless.history.anchor(), std::nullopt, {}));
    EXPECT_EQ(error_of(relvo_core::delivery::seal(headless, tag, receiver, sender, rng)),
              "Malformed(\"a bundle names no head\")");
    // Without certificates the anchor's own state is the newest head.
    Bundle anchored = sample_bundle();
    anchored.history = relvo_core::test::must(relvo_core::history::History::create(
        anchored.history.anchor(), anchored.history.anchor_state(), {}));
    EXPECT_TRUE(relvo_core::delivery::seal(anchored, tag, receiver, sender, rng));
}

}  // namespace
