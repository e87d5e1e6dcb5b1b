/*
 * Checks wallet seeds from single scalars up to whole chains of heads. Small deterministic seeds
 * feed validated lists, which are then encoded, decoded and used to derive chain codes and
 * commitments. Expected encodings, hashes and points are rebuilt here from lower-level primitives,
 * so the library is not merely compared with itself. The walk tests start from a consistent run of
 * heads and change it so that a chosen rule is refused. Error texts are compared literally, so
 * rewording a message in the library breaks these tests.
 */
#include "pelu_types/wallet_chain_code.hpp"

#include <gtest/gtest.h>

#include "crypto/secp256k1/point.hpp"
#include "domain_test_util.hpp"

namespace {

using namespace pelu_types;
using namespace pelu_types::wallet_chain_code;
using pelu_types::test::filled;
using pelu_types::test::hex_array;

// Writes k big-endian into the last four bytes, so different k give different seeds. The leading
// 0x10 keeps the value nonzero even for k = 0 and below the group order, which starts with 0xff.
crypto::ByteArray<32> seed_bytes(std::uint32_t k) {
    crypto::ByteArray<32> b{};
    b[0] = 0x10;  // well inside the scalar range
    b[28] = static_cast<std::uint8_t>(k >> 24);
    b[29] = static_cast<std::uint8_t>(k >> 16);
    b[30] = static_cast<std::uint8_t>(k >> 8);
    b[31] = static_cast<std::uint8_t>(k);
    return b;
}

// The seed at index i is built from k = i + 1, so seeds(3) holds k = 1, 2, 3 from oldest to
// newest. Other tests rely on this offset when they name a seed by index.
std::vector<WalletSeed> seeds(std::size_t n) {
    std::vector<WalletSeed> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(*WalletSeed::create(seed_bytes(static_cast<std::uint32_t>(i + 1))));
    return out;
}

const crypto::ByteArray<32> kOrder =
    hex_array<32>("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");

TEST(WalletChainCode, SeedScalars) {
    EXPECT_TRUE(WalletSeed::create(seed_bytes(1)));
    // The largest valid scalar is the order minus one. The last byte goes from 0x41 to 0x40, so no
    // borrow into the other bytes is needed.
    auto n_minus_1 = kOrder;
    n_minus_1[31] -= 1;
    EXPECT_TRUE(WalletSeed::create(n_minus_1));
    auto at_order = WalletSeed::create(kOrder);
    ASSERT_FALSE(at_order);
    EXPECT_EQ(at_order.error().to_string(),
              "validation error (wallet_seed): wallet seed is not a canonical secp256k1 scalar (>= "
              "group order) "
              "(expected < secp256k1 group order, got >= group order)");
    auto zero = WalletSeed::create({});
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().to_string(),
              "validation error (wallet_seed): wallet seed is the zero scalar (expected nonzero "
              "scalar, got zero)");
}

TEST(WalletChainCode, ListRules) {
    EXPECT_TRUE(WalletSeedList::create(seeds(1)));
    // 64 is the largest accepted count and 65 the first refused, so the pair pins both sides of
    // the limit.
    EXPECT_TRUE(WalletSeedList::create(seeds(64)));
    auto too_many = WalletSeedList::create(seeds(65));
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().to_string(),
              "validation error (wallet_seed_list): wallet seed list exceeds the maximum "
              "seed count (expected <= 64 seeds, got 65)");
    auto empty = WalletSeedList::create({});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(),
              "validation error (wallet_seed_list): wallet seed list must not be empty (expected "
              ">= 1 seed, got 0)");
    auto list = seeds(3);
    // The copy lands at index 3 while its twin is at index 1, so a check that compared only
    // neighbours would miss it.
    list.push_back(list[1].clone());
    auto dup = WalletSeedList::create(std::move(list));
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().to_string(),
              "validation error (wallet_seed_list): wallet seed list contains a duplicate "
              "seed (expected unique seeds, got duplicate)");
}

// Builds the list encoding by hand, without going through WalletSeedList, so it can also produce
// inputs that the type refuses. The accepted key order is version, then seeds, which is what
// to_wire_bytes emits and is not the sorted order of the two keys; seeds_first swaps them. With n
// = 0 the array is present but empty.
crypto::Bytes wire(std::uint64_t version, std::size_t n, bool seeds_first = false) {
    crypto::WipingVector buf;
    cbor::Writer w(buf);
    w.put_map_head(2);
    auto put_seeds = [&] {
        w.put_text("seeds");
        w.put_array_head(n);
        for (std::size_t i = 0; i < n; ++i)
            w.put_bytes(seed_bytes(static_cast<std::uint32_t>(i + 1)));
    };
    if (seeds_first) put_seeds();
    w.put_text("version");
    w.put_uint(version);
    if (!seeds_first) put_seeds();
    return crypto::Bytes(buf.begin(), buf.end());
}

TEST(WalletChainCode, WireBytes) {
    auto list = *WalletSeedList::create(seeds(3));
    auto bytes = list.to_wire_bytes();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(crypto::Bytes(bytes->view().begin(), bytes->view().end()), wire(1, 3));
    auto back = WalletSeedList::from_wire_bytes(bytes->view());
    ASSERT_TRUE(back) << back.error().to_string();
    ASSERT_EQ(back->seeds().size(), 3u);
    // Index 2 must come back as k = 3, which shows that decoding keeps the oldest-to-newest order
    // the walk rules depend on.
    EXPECT_TRUE(back->seeds()[2].bytes().equals(seed_bytes(3)));

    struct Case {
        const char* name;
        crypto::Bytes bytes;
        std::string error;
    };
    // Errors are listed as prefixes because the decoder appends its own detail to some of them.
    // The wrong-order case carries the same version and seeds as a valid blob, so only its
    // encoding can be the reason for refusal.
    const Case cases[] = {
        {"4097 bytes", crypto::Bytes(4097, 0xa2),
         "validation error (wallet_seed_list): wallet seed list wire blob exceeds the maximum "
         "encoded length "
         "(expected <= 4096 bytes, got 4097)"},
        // 4096 bytes pass the size gate and are refused only by the decoder.
        {"4096 bytes", crypto::Bytes(4096, 0xff),
         "serialization error (deserialize, cbor): failed to decode wallet seed list: "},
        {"keys in another order", wire(1, 2, true),
         "validation error (wallet_seed_list): wallet seed list is not canonically encoded "
         "(expected canonical CBOR "
         "encoding, got non-canonical encoding)"},
        {"version 2", wire(2, 2),
         "validation error (wallet_seed_list.version): unknown wallet seed list version (expected "
         "1, got 2)"},
        {"no seeds", wire(1, 0),
         "validation error (wallet_seed_list): wallet seed list must not be empty"},
    };
    for (const auto& c : cases) {
        auto r = WalletSeedList::from_wire_bytes(c.bytes);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().to_string().substr(0, c.error.size()), c.error) << c.name;
    }
}

TEST(WalletChainCode, ChainCodeAndCommitmentsFromTheirDefinitions) {
    const auto seed = *WalletSeed::create(seed_bytes(1));
    const auto parent = filled<32>(0xaa);
    // A second implementation of the tag and length-prefix framing, kept apart from the library's
    // so that a framing mistake there shows up as a hash mismatch.
    auto framed = [](std::string_view tag, std::initializer_list<crypto::ByteView> parts) {
        crypto::Bytes m(tag.begin(), tag.end());
        for (auto p : parts) {
            crypto::append_u64_be(m, p.size());
            crypto::append(m, p);
        }
        return crypto::sha256(m);
    };
    const auto sb = seed_bytes(1);
    const auto cc = wallet_chain_code_v1(seed, parent);
    EXPECT_EQ(cc.array(), framed("pelu/wallet-cc/v1", {sb, parent}));
    EXPECT_EQ(wallet_chain_code::kChainCodeTag.size(), 17u);
    EXPECT_EQ(kChainCodeCommitTag.size(), 24u);
    // The epoch is hashed as four big-endian bytes. 0x01020304 has four different bytes, so a
    // swapped byte order would change the hash. The temporary holding them lives until the whole
    // expression ends, which is long enough for the views passed to the lambda.
    EXPECT_EQ(wallet_cc_commitment_v1(0x01020304, parent, cc.array()),
              framed("pelu/wallet-cc-commit/v1", {crypto::Bytes{1, 2, 3, 4}, parent, cc.array()}));
    const auto cs = wallet_seed_commitment(seed);
    ASSERT_TRUE(cs);
    // The seed commitment is the seed taken as a scalar times the curve's base point, in
    // compressed form.
    EXPECT_EQ(
        *cs,
        *crypto::secp256k1::mul_base(*crypto::secp256k1::Scalar::from_bytes(sb)).to_compressed());
}

TEST(WalletChainCode, Commitments) {
    const auto cs = *wallet_seed_commitment(*WalletSeed::create(seed_bytes(5)));
    auto ok = WalletCommitments::create(filled<32>(0), cs);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->wallet_seed_commitment(), cs);
    auto bad = cs;
    // A compressed point starts with 0x02 or 0x03; 0x04 marks the uncompressed form, which does
    // not fit in 33 bytes. The first argument is the same in both calls, so the prefix alone
    // causes the refusal.
    bad[0] = 0x04;
    auto r = WalletCommitments::create(filled<32>(0), bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "validation error (wallet_seed_commitment): C_s is not a valid compressed secp256k1 "
              "point (expected "
              "canonical 33-byte compressed SEC1 point, got invalid point encoding)");
}

// A run of heads, each committing the seed of the list at the given index.
std::vector<WalletWalkHead> walk(const WalletSeedList& list,
                                 std::initializer_list<std::size_t> seed_index) {
    // State ids are 32 bytes filled with 1, 2, 3 and so on, epochs count up from 1, and the first
    // parent is filled with 0x50. For indexes {0, 2} the second head therefore has epoch 2 and the
    // first head's state id as its parent.
    std::vector<WalletWalkHead> heads;
    crypto::ByteArray<32> parent = filled<32>(0x50);
    std::uint32_t epoch = 1;
    std::uint8_t id = 1;
    for (std::size_t i : seed_index) {
        WalletWalkHead h;
        h.parent_state_id = parent;
        h.state_id = filled<32>(id++);
        h.epoch = epoch++;
        const auto& seed = list.seeds()[i];
        h.wallet_seed_commitment = *wallet_seed_commitment(seed);
        // Needs the epoch set above and the parent as it was before this head. Moving the parent
        // update ahead of this line would derive the chain code from the head's own state id.
        h.wallet_cc_commitment =
            wallet_cc_commitment_v1(h.epoch, parent, wallet_chain_code_v1(seed, parent).array());
        heads.push_back(h);
        parent = h.state_id;
    }
    return heads;
}

TEST(WalletChainCode, Walk) {
    const auto three = *WalletSeedList::create(seeds(3));
    const auto one = *WalletSeedList::create(seeds(1));
    const std::string prefix = "validation error (wallet_chain_walk): ";
    const std::string suffix =
        " (expected seed list re-derives the certified head chain, got violation)";

    // A seed may serve several heads in a row, and the last head must use the newest seed. The
    // suffix form may begin at a later seed, as {2} does here, while a full walk has to begin at
    // index 0.
    EXPECT_TRUE(three.verify_walk(walk(three, {0, 0, 1, 2, 2}), true));
    EXPECT_TRUE(three.verify_against_head_suffix(walk(three, {2})));
    EXPECT_TRUE(one.verify_walk(walk(one, {0}), true));

    auto equal_epochs = walk(three, {1, 2});
    equal_epochs[1].epoch = equal_epochs[0].epoch;
    // Recommit under the equal epoch so that only the epoch rule is broken.
    equal_epochs[1].wallet_cc_commitment = wallet_cc_commitment_v1(
        equal_epochs[1].epoch, equal_epochs[1].parent_state_id,
        wallet_chain_code_v1(three.seeds()[2], equal_epochs[1].parent_state_id).array());
    // The second head keeps the commitment made for its old parent, yet the expected error is the
    // broken link.
    auto broken_chain = walk(three, {1, 2});
    broken_chain[1].parent_state_id = filled<32>(0x77);
    auto wrong_cw = walk(three, {2});
    wrong_cw[0].wallet_cc_commitment[0] ^= 1;
    // Seed 99 lies outside the list's k = 1 to 3, so its commitment matches no entry.
    auto unknown_seed = walk(three, {2});
    unknown_seed[0].wallet_seed_commitment =
        *wallet_seed_commitment(*WalletSeed::create(seed_bytes(99)));

    struct Case {
        const char* name;
        std::vector<WalletWalkHead> heads;
        bool full;
        std::string message;
    };
    // Only the second case asks for a full walk. The others pass false so that the start rule
    // stays out of the way, since several of them begin at index 1 or 2. In {0, 2} seed 1 is
    // skipped, and in {0, 1} seed 2 is left unused.
    const Case cases[] = {
        {"no heads", {}, false, "wallet chain walk must not be empty"},
        {"full walk from a later seed", walk(three, {1, 2}), true,
         "full chain walk must start at the oldest seed"},
        {"skipped seed", walk(three, {0, 2}), false,
         "seed selection must advance in contiguous oldest-to-newest segments"},
        {"trailing seed", walk(three, {0, 1}), false,
         "the newest head must commit the newest seed (unused trailing seeds refused)"},
        {"equal epochs", equal_epochs, false,
         "wallet chain walk epochs must be strictly increasing"},
        {"not contiguous", broken_chain, false,
         "wallet chain walk is not contiguous: an entry's parent_state_id does not name the "
         "previous head's "
         "state_id"},
        {"commitment differs", wrong_cw, false,
         "re-derived C_w(e) does not match the head's commitment"},
        {"unknown seed", unknown_seed, false,
         "head commits a seed this list does not contain (C_s unknown)"},
    };
    for (const auto& c : cases) {
        auto r = three.verify_walk(c.heads, c.full);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().to_string(), prefix + c.message + suffix) << c.name;
    }
    // A one-head walk that is a full walk needs a one-seed list.
    EXPECT_FALSE(three.verify_walk(walk(three, {2}), true));
}

}  // namespace
