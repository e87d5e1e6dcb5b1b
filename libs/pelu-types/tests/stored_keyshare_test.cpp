/*
 * Checks how a key share becomes a stored CBOR record, is read back, and is refused when altered.
 * A small hand-written encoder supplies the expected bytes: metadata entries become a map, a tag
 * is computed over that map with a key derived from the party bytes, and an outer record holds
 * party bytes, map and tag. Tests edit entries at either level before encoding them. Global new
 * and delete are replaced for the whole program, so released heap blocks can be searched for
 * planted secrets. The needles must be filled before the scan flag is set.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "crypto/hkdf.hpp"
#include "crypto/hmac.hpp"
#include "keyshare_test_util.hpp"
#include "pelu_types/types/keyshare.hpp"
#include "pelu_types/types/stored_keyshare.hpp"
#include "test_util.hpp"

// ---- freed-memory scanner ------------------------------------------------------
//
// Every heap block of this test program is released through the operator
// delete below. While a scan is on, each released block is searched for the
// secrets a test planted; a hit is a copy of a secret that was left behind in
// memory given back to the allocator (a plain std::vector that held the share
// or an encoding of it, for example). Wiping buffers zero themselves first and
// never hit.
namespace {
constexpr std::size_t kNeedles = 3;
// Both atomics are constant-initialised, so a delete that runs during static initialisation
// already finds the flag off.
std::atomic<bool> g_scanning{false};
std::atomic<int> g_residue_hits{0};
// Plain arrays without locking: fill all three slots while scanning is off. A slot left at its
// initial zeros would match any wiped buffer of 16 bytes or more and report a false hit.
std::array<std::array<std::uint8_t, 16>, kNeedles> g_needles{};

// Runs inside operator delete, so it must not allocate or throw. A block counts once for each
// needle it contains, however often that needle occurs in it.
void scan_released(void* p) noexcept {
    if (p == nullptr || !g_scanning.load(std::memory_order_relaxed)) return;
    // The usable size can exceed the requested size, so the slack at the end of the block is
    // searched as well.
    const std::size_t n = malloc_usable_size(p);
    for (const auto& needle : g_needles)
        if (memmem(p, n, needle.data(), needle.size()) != nullptr) g_residue_hits.fetch_add(1);
}
}  // namespace

// The whole non-aligned family is replaced, so that every form of new and
// delete meets in malloc and free. Kept out of line: inlined into a delete
// expression, the free() would look like a mismatch to the compiler.
namespace {
void* allocate(std::size_t n) noexcept {
    // malloc(0) may return null, which allocate_or_throw() would take for exhausted memory, so an
    // empty request asks for one byte.
    return std::malloc(n == 0 ? 1 : n);
}
void* allocate_or_throw(std::size_t n) {
    void* p = allocate(n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void release(void* p) noexcept {
    // The scan has to come before free(), since the block may not be read once it has been given
    // back.
    scan_released(p);
    std::free(p);
}
}  // namespace

[[gnu::noinline]] void* operator new(std::size_t n) {
    return allocate_or_throw(n);
}
[[gnu::noinline]] void* operator new[](std::size_t n) {
    return allocate_or_throw(n);
}
// The nothrow forms hand a null from allocate() to the caller instead of throwing.
[[gnu::noinline]] void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return allocate(n);
}
[[gnu::noinline]] void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return allocate(n);
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
    release(p);
}
[[gnu::noinline]] void operator delete[](void* p) noexcept {
    release(p);
}
// The size argument is not needed, because the scan asks malloc for the size of the block.
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}
// The language calls the nothrow forms of delete when a constructor throws inside a nothrow new
// expression; they are replaced too, so that such blocks also end in free().
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept {
    release(p);
}
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept {
    release(p);
}

using namespace pelu_types::test;
using crypto::ByteArray;
using crypto::Bytes;
using crypto::ByteView;
using crypto::SecretArray;
using crypto::SecretBytes;
using pelu_types::types::stored_keyshare::PendingKeyShare;
using pelu_types::types::stored_keyshare::StoredKeySharePayload;
namespace ks = pelu_types::types::keyshare;

namespace {

// ---- the stored form written out by hand ---------------------------------------

Bytes head(std::uint8_t major, std::uint64_t v) {
    // A CBOR head carries the major type in its top three bits and either the value or a length
    // code in the lower five. The shortest form is chosen: with major 0, 23 gives 17, 200 gives 18
    // c8, and 300 gives 19 01 2c.
    const auto ib = static_cast<std::uint8_t>(major << 5);
    if (v < 24) return {static_cast<std::uint8_t>(ib | v)};
    if (v <= 0xff) return {static_cast<std::uint8_t>(ib | 24), static_cast<std::uint8_t>(v)};
    if (v <= 0xffff)
        return {static_cast<std::uint8_t>(ib | 25), static_cast<std::uint8_t>(v >> 8),
                static_cast<std::uint8_t>(v)};
    // The widest form written here has four value bytes, so v must fit in 32 bits.
    return {static_cast<std::uint8_t>(ib | 26), static_cast<std::uint8_t>(v >> 24),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}
// Takes the left operand by value and appends to it, so a chain of + keeps its parts in written
// order.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes uint_(std::uint64_t v) {
    return head(0, v);
}
// Major type 2: a length head followed by the raw bytes. 32 bytes become 58 20 and then the bytes,
// 34 in total.
Bytes bstr_(ByteView b) {
    return head(2, b.size()) + Bytes(b.begin(), b.end());
}
Bytes tstr_(std::string_view s) {
    return head(3, s.size()) + Bytes(s.begin(), s.end());
}
// Major type 4: each byte is an integer of its own, so its length on disk depends on its value. 7
// stays one byte, while 200 becomes 18 c8; 32 bytes of 0xcc take 2 + 64 = 66 bytes.
Bytes byte_list(ByteView b) {
    Bytes out = head(4, b.size());
    for (auto x : b) out = out + uint_(x);
    return out;
}

using Entries = std::vector<std::pair<std::string, Bytes>>;
// Writes the entries in the order given, without sorting or checking for duplicates, which lets
// tests build maps in the wrong order. The values must already be encoded.
Bytes map_(const Entries& entries) {
    Bytes out = head(5, entries.size());
    for (const auto& [k, v] : entries) out = out + tstr_(k) + v;
    return out;
}
// Returns a reference into e, so that assigning to it replaces the value in place. A missing key
// throws, so a misspelt field name cannot turn an edit into a no-op.
Bytes& value_of(Entries& e, std::string_view key) {
    for (auto& [k, v] : e)
        if (k == key) return v;
    throw std::runtime_error("no entry " + std::string(key));
}

// The metadata map: keys in field order, absent optionals left out, the chain
// code as an array of integers and the wallet chain code as a byte string.
Entries metadata_entries(const KeyShare& s) {
    // The order of these entries matters: map_() keeps it, the tag covers the resulting bytes, and
    // some tests address entries by index.
    Entries e = {{"own_auth_key", bstr_(s.own_auth_key)},
                 {"threshold", uint_(s.threshold)},
                 {"total_parties", uint_(s.total_parties)},
                 {"group_public_key", bstr_(s.group_public_key)}};
    if (s.chain_code) e.emplace_back("chain_code", byte_list(*s.chain_code));
    if (s.wallet_chain_code)
        e.emplace_back("wallet_chain_code", bstr_(s.wallet_chain_code->view()));
    e.emplace_back("rank", uint_(s.rank.value));
    Bytes keys = head(4, s.auth_keys.size());
    for (const auto& k : s.auth_keys) keys = keys + bstr_(k);
    e.emplace_back("auth_keys", keys);
    if (s.party_ranks) {
        Bytes ranks = head(4, s.party_ranks->size());
        // Each element is a two-entry map, auth_key before rank, and the elements keep the order
        // they have in the share.
        for (const auto& r : *s.party_ranks)
            ranks = ranks + head(5, 2) + tstr_("auth_key") + bstr_(r.auth_key) + tstr_("rank") +
                    uint_(r.rank.value);
        e.emplace_back("party_ranks", ranks);
    }
    e.emplace_back("group_epoch", uint_(s.group_epoch));
    return e;
}

// The tag from its definition: HMAC-SHA256 over the metadata bytes, keyed with
// HKDF-SHA256(salt "pelu:sealmeta-hkdfsalt:v1", ikm the party bytes, info
// "pelu:keyshare-storage:metadata", 32 bytes).
ByteArray<32> tag_of(ByteView party, ByteView metadata) {
    // The key comes from the raw party bytes, not from their CBOR list, while the HMAC input is
    // the complete encoded metadata map, including its head.
    auto key = crypto::hkdf(crypto::view("pelu:sealmeta-hkdfsalt:v1"), party,
                            crypto::view("pelu:keyshare-storage:metadata"), 32);
    return crypto::hmac_sha256(key->view(), metadata);
}

// The metadata goes in as a nested map, not wrapped in a byte string. The tag is passed
// separately, so a test can pair it with metadata or party bytes it was not made for.
Entries stored_entries(ByteView party, const Bytes& metadata, const ByteArray<32>& tag) {
    return {
        {"party_bytes", byte_list(party)}, {"metadata", metadata}, {"integrity_tag", bstr_(tag)}};
}

Bytes stored_form(const KeyShare& s) {
    // Encoded once and used twice, so the tag covers exactly the bytes that are embedded.
    const Bytes meta = map_(metadata_entries(s));
    return map_(stored_entries(s.party_bytes.view(), meta, tag_of(s.party_bytes.view(), meta)));
}

// Makes an ordinary copy for comparing and printing. Keep it out of the scanned section of the
// released-memory test, where such a copy of a planted secret would count as a hit.
Bytes to_plain(const SecretBytes& b) {
    return Bytes(b.view().begin(), b.view().end());
}

// Every optional field present: chain code, wallet chain code, ranks, an epoch.
KeyShare full_share() {
    KeyShare s = *ranked_share().with_wallet_chain_code(SecretArray<32>(filled32(0xd1)));
    // 300 does not fit in one byte, so the epoch is stored as 19 01 2c and exercises the two-byte
    // form of the head.
    s.group_epoch = 300;
    return s;
}

// The counterpart of full_share(): no chain code, wallet chain code or party ranks, which leaves
// the seven mandatory metadata entries.
KeyShare bare_share() {
    auto s = KeyShare::create(party_bytes(40, 200), sorted_keys()[1], 2, 2, filled32(0x47),
                              std::nullopt, ShareRank(0), roster(2));
    return std::move(*s);
}

// Compared as whole strings, so a change to the wording of the library's messages has to be
// repeated here.
const char* const kIntegrityError =
    "validation error (integrity_tag): persisted key share metadata failed integrity verification "
    "(expected "
    "metadata authenticated to stored party_bytes, got integrity tag mismatch)";
const char* const kNotCanonical =
    "validation error (key_share): stored key share is not canonically encoded (expected canonical "
    "CBOR encoding, "
    "got non-canonical encoding)";

}  // namespace

// Compares against bytes built independently of the library. A round trip alone would still pass
// if writer and reader changed together, although records already stored would no longer load.
TEST(StoredKeyShare, BytesAreExactlyTheWrittenForm) {
    for (bool full : {false, true}) {
        SCOPED_TRACE(full ? "every optional field" : "no optional field");
        const KeyShare s = full ? full_share() : bare_share();
        const Bytes meta = map_(metadata_entries(s));
        // Major type 5 puts 0xa0 in the head byte: 0xa0 + 7 is 0xa7, and the three optional fields
        // make it 0xaa.
        EXPECT_EQ(meta[0], full ? 0xaa : 0xa7);  // 7 entries plus one per optional field
        auto bytes = s.to_bytes();
        ASSERT_TRUE(bytes) << bytes.error().to_string();
        EXPECT_EQ(to_plain(*bytes), stored_form(s));

        // Checks the derived key on its own, so a wrong salt or info string shows up here and not
        // merely as a different tag.
        auto key = ks::derive_storage_integrity_key(s.party_bytes.view());
        ASSERT_TRUE(key);
        auto expected_key =
            crypto::hkdf(crypto::view("pelu:sealmeta-hkdfsalt:v1"), s.party_bytes.view(),
                         crypto::view("pelu:keyshare-storage:metadata"), 32);
        EXPECT_TRUE(key->equals(expected_key->view()));
    }
}

TEST(StoredKeyShare, RoundTrip) {
    KeyShare reordered = full_share();
    // validate() takes the ranked roster in any order; the stored form keeps it.
    std::swap(reordered.party_ranks->front(), reordered.party_ranks->back());
    ASSERT_TRUE(reordered.validate());
    std::vector<KeyShare> shares;
    shares.push_back(bare_share());
    shares.push_back(full_share());
    shares.push_back(ranked_share(2));
    shares.push_back(std::move(reordered));
    for (const auto& s : shares) {
        auto bytes = s.to_bytes();
        ASSERT_TRUE(bytes);
        auto back = KeyShare::from_bytes(bytes->view());
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(*back, s);
        // Ranks and epoch are also compared directly, so the test does not depend on operator==
        // covering them.
        EXPECT_EQ(back->party_ranks, s.party_ranks);
        EXPECT_EQ(back->group_epoch, s.group_epoch);
        // Writing the loaded share again must give the same bytes, so loading may not normalise
        // anything, such as the roster order.
        EXPECT_EQ(to_plain(*back->to_bytes()), to_plain(*bytes));
    }
}

// Changes one metadata value at a time while keeping the original tag, and expects the same
// integrity error for each field.
TEST(StoredKeyShare, MetadataEditsFailTheIntegrityCheck) {
    const KeyShare s = full_share();
    const Entries meta = metadata_entries(s);
    const ByteArray<32> tag = tag_of(s.party_bytes.view(), map_(meta));
    struct Edit {
        std::string field;
        Bytes value;
    };
    // The replacements are well-formed values for their fields. Epoch 301, for example, is 19 01
    // 2d where 300 was 19 01 2c, a difference of one byte.
    const std::vector<Edit> edits = {
        {"threshold", uint_(3)},
        {"group_epoch", uint_(301)},
        {"chain_code", byte_list(filled32(0xcd))},
        {"wallet_chain_code", bstr_(filled32(0xd2))},
        {"group_public_key", bstr_(filled32(0x48))},
        {"own_auth_key", bstr_(sorted_keys()[1])},
    };
    for (const auto& e : edits) {
        SCOPED_TRACE(e.field);
        // Every edit starts from a fresh copy, so changes do not add up across iterations.
        Entries edited = meta;
        value_of(edited, e.field) = e.value;
        // Canonical bytes, so the decoder accepts them and only the tag can object.
        const Bytes stored = map_(stored_entries(s.party_bytes.view(), map_(edited), tag));
        EXPECT_EQ(error_text(KeyShare::from_bytes(stored)), kIntegrityError);
    }

    // The tag is all that stops an edit: recomputed over the edited metadata,
    // the same bytes load.
    Entries epoch = meta;
    value_of(epoch, "group_epoch") = uint_(301);
    const Bytes retagged = map_(stored_entries(s.party_bytes.view(), map_(epoch),
                                               tag_of(s.party_bytes.view(), map_(epoch))));
    auto loaded = KeyShare::from_bytes(retagged);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(loaded->group_epoch, 301u);

    // One share's metadata and tag next to another share's party bytes.
    const SecretBytes other = party_bytes(5, 100);
    // Metadata and tag are unchanged here. The check fails because the HMAC key is derived from
    // the party bytes, and those now belong to another share.
    const Bytes moved = map_(stored_entries(other.view(), map_(meta), tag));
    EXPECT_EQ(error_text(KeyShare::from_bytes(moved)), kIntegrityError);
}

// Separates two kinds of refusal: input the decoder cannot turn into a record, reported with the
// decode prefix, and input it can read but that differs from what the writer would produce,
// reported as not canonical.
TEST(StoredKeyShare, OnlyTheWritersExactFormIsRead) {
    const KeyShare s = bare_share();
    const Entries meta = metadata_entries(s);
    const ByteArray<32> tag = tag_of(s.party_bytes.view(), map_(meta));
    const std::string decode =
        "serialization error (deserialize, cbor): failed to decode stored key share: ";

    using Edit = std::function<void(Entries&)>;
    // An edit left empty means that level stays as written. The loop tests each one before the
    // call, because calling an empty std::function throws.
    struct Case {
        std::string what;
        Edit meta_edit;
        Edit outer_edit;
        std::string expected;
    };
    // The bare share's metadata: own_auth_key, threshold, total_parties,
    // group_public_key, rank, auth_keys, group_epoch.
    const std::vector<Case> cases = {
        {"metadata keys in another order",
         [](Entries& m) { std::swap(m[1], m[2]); },
         {},
         kNotCanonical},
        {"null for an absent party_ranks",
         [](Entries& m) {
             // 0xf6 is CBOR null. It is inserted just before group_epoch, where party_ranks
             // belongs, so the key order is right and the null alone is at fault.
             m.insert(m.end() - 1, {"party_ranks", Bytes{0xf6}});
         },
         {},
         kNotCanonical},
        {"null for an absent chain_code",
         [](Entries& m) {
             // Index 4 is rank, so the new entry lands right after group_public_key, the place of
             // chain_code in the field order.
             m.insert(m.begin() + 4, {"chain_code", Bytes{0xf6}});
         },
         {},
         kNotCanonical},
        {"a missing rank read as 0", [](Entries& m) { m.erase(m.begin() + 4); }, {}, kNotCanonical},
        {"a missing group_epoch read as 0", [](Entries& m) { m.pop_back(); }, {}, kNotCanonical},
        {"threshold with a longer head than needed",
         [](Entries& m) {
             // 18 02 also means 2, but in two bytes, where the shortest form is the single byte
             // 02.
             m[1].second = {0x18, 0x02};
         },
         {},
         kNotCanonical},
        {"the chain code as a byte string",
         [](Entries& m) {
             // This adds a chain code the tag does not cover, yet the expected error is about the
             // encoding, so the form is judged before the tag.
             m.insert(m.begin() + 4, {"chain_code", bstr_(filled32(7))});
         },
         {},
         kNotCanonical},
        {"the party bytes as a byte string",
         {},
         [&](Entries& o) { o[0].second = bstr_(s.party_bytes.view()); },
         kNotCanonical},
        {"the wallet chain code as an array",
         [](Entries& m) {
             // Unlike chain_code, which is decoded from either shape and refused later, the wallet
             // chain code must be a byte string, and a list already fails in the decoder.
             m.insert(m.begin() + 4, {"wallet_chain_code", byte_list(filled32(7))});
         },
         {},
         decode + "invalid type: sequence, expected 32 bytes"},
        {"an extra key in the stored record",
         {},
         [](Entries& o) { o.emplace_back("extra", uint_(1)); },
         decode +
             "unknown field `extra`, expected one of `party_bytes`, `metadata`, `integrity_tag`"},
        {"an extra key in the metadata",
         [](Entries& m) { m.emplace_back("extra", uint_(1)); },
         {},
         decode +
             "unknown field `extra`, expected one of `own_auth_key`, `threshold`, `total_parties`, "
             "`group_public_key`, `chain_code`, `wallet_chain_code`, `rank`, `auth_keys`, "
             "`party_ranks`, "
             "`group_epoch`"},
        {"no integrity tag",
         {},
         [](Entries& o) { o.pop_back(); },
         decode + "missing field `integrity_tag`"},
        {"no auth keys",
         [](Entries& m) { m.erase(m.begin() + 5); },
         {},
         decode + "missing field `auth_keys`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Entries m = meta;
        if (c.meta_edit) c.meta_edit(m);
        // The tag of the unedited metadata: each of these decodes (if at all)
        // to the same record, so only the form itself is at fault.
        Entries outer = stored_entries(s.party_bytes.view(), map_(m), tag);
        if (c.outer_edit) c.outer_edit(outer);
        EXPECT_EQ(error_text(KeyShare::from_bytes(map_(outer))), c.expected);
    }

    Bytes appended = stored_form(s);
    // Shows that the unedited form loads, so the next failure comes from the added byte alone.
    ASSERT_TRUE(KeyShare::from_bytes(appended));
    appended.push_back(0x00);
    EXPECT_EQ(error_text(KeyShare::from_bytes(appended)), decode + "trailing bytes");

    Bytes indefinite = stored_form(s);
    // Replaces the head of the three-entry outer map, a3, with bf, which opens a map of indefinite
    // length; the ff appended next closes it. The content is unchanged, so only the canonical
    // check objects.
    indefinite[0] = 0xbf;
    indefinite.push_back(0xff);
    EXPECT_EQ(error_text(KeyShare::from_bytes(indefinite)), kNotCanonical);
    // For empty input only the prefix is compared, which leaves the decoder's own wording open.
    EXPECT_THAT(error_text(KeyShare::from_bytes({})), testing::StartsWith(decode));
}

// to_bytes() writes public fields without validating them, and from_bytes() validates what it
// reads. The tag was computed over these same ranks, so the refusal comes from the roster check
// and not from the integrity check.
TEST(StoredKeyShare, FieldsSetDirectlyAreWrittenThenRefusedOnRead) {
    KeyShare s = flat_share();
    s.party_ranks = ranks_of({sorted_keys()[0], sorted_keys()[1], sorted_keys()[5]}, {0, 0, 0});
    auto bytes = s.to_bytes();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(error_text(KeyShare::from_bytes(bytes->view())),
              "validation error (party_ranks): party_ranks must cover exactly the auth_keys set");
}

namespace {
// The address serves only for comparison with a pointer noted earlier; the memory behind it may
// already be released or reused.
struct FreedBuffer {
    const void* data;
    bool all_zero;
};
std::vector<FreedBuffer> g_freed_buffers;
void record_freed_buffer(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    // The contents are judged during the callback and stored as a flag, because they cannot be
    // read later. A buffer of size 0 counts as all zero.
    g_freed_buffers.push_back({data, std::all_of(p, p + size, [](std::uint8_t b) { return b == 0; })});
}
// An address that was never reported gives false, so a buffer that is still held, or was released
// without the observer seeing it, fails the check too.
bool freed_clean(const void* data) {
    for (const auto& f : g_freed_buffers)
        if (f.data == data) return f.all_zero;
    return false;
}
}  // namespace

TEST(StoredKeySharePayload, ThroughTheStoreAndBack) {
    const KeyShare original = full_share();
    // from_key_share() takes over its argument, so a clone is handed in and the original stays
    // available for comparison.
    KeyShare share = original.clone();
    auto pending = PendingKeyShare::from_key_share(std::move(share));
    ASSERT_TRUE(pending) << pending.error().to_string();
    EXPECT_TRUE(share.party_bytes.empty());
    EXPECT_EQ(Bytes(pending->bytes().begin(), pending->bytes().end()), stored_form(original));

    StoredKeySharePayload payload = std::move(*pending).into_storage_payload();
    // Each step of the chain consumes its source. The emptiness checks confirm that the moved-from
    // holder does not keep a second copy of the record.
    EXPECT_TRUE(pending->bytes().empty());
    SecretBytes on_disk = std::move(payload).into_local_storage_bytes();
    EXPECT_TRUE(payload.bytes().empty());

    const StoredKeySharePayload read_back(std::move(on_disk));
    auto loaded = read_back.load_key_share();
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(*loaded, original);
    EXPECT_EQ(read_back.load_key_share().value(), original);  // unchanged by loading

    // A payload that fails to load stays as it was.
    SecretBytes corrupt = read_back.clone().into_local_storage_bytes();
    ASSERT_GT(corrupt.size(), 32u);
    // integrity_tag is the last entry and its value is a byte string, so the record ends with the
    // tag. Flipping one bit there leaves the encoding canonical and makes only the tag wrong.
    corrupt.span().back() ^= 1;  // the tag's last byte
    const StoredKeySharePayload bad(corrupt.clone());
    EXPECT_EQ(error_text(bad.load_key_share()), kIntegrityError);
    // The sizes are compared first, so equals() is reached only with equal lengths.
    EXPECT_TRUE(bad.bytes().size() == corrupt.size() && corrupt.equals(bad.bytes()));
}

TEST(StoredKeySharePayload, DestroyedHoldersLeaveOnlyZeros) {
    g_freed_buffers.clear();
    const void* pending_buffer = nullptr;
    const void* payload_buffer = nullptr;
    // Set before the holders are created and reset after the inner block ends, so their
    // destructors run while releases are being recorded.
    crypto::detail::free_observer = &record_freed_buffer;
    {
        auto pending = PendingKeyShare::from_key_share(full_share());
        // The addresses are noted while the holders are alive, because bytes() cannot be asked
        // once they are destroyed.
        pending_buffer = pending->bytes().data();
        auto payload = StoredKeySharePayload(SecretBytes(pending->bytes()));
        payload_buffer = payload.bytes().data();
    }
    crypto::detail::free_observer = nullptr;
    EXPECT_TRUE(freed_clean(pending_buffer));
    EXPECT_TRUE(freed_clean(payload_buffer));

    StoredKeySharePayload p(SecretBytes(filled(40, 0xee)));
    // Taken before wipe(), since bytes() is empty afterwards. Reading the 40 bytes through this
    // pointer relies on wipe() keeping its buffer allocated.
    const std::uint8_t* data = p.bytes().data();
    p.wipe();
    EXPECT_TRUE(p.bytes().empty());
    EXPECT_TRUE(std::all_of(data, data + 40, [](std::uint8_t b) { return b == 0; }));
}

// Plants the party bytes, the wallet chain code and the integrity key as
// needles, runs every path that handles them, and finds no copy of them in
// any memory given back meanwhile.
TEST(StoredKeyShare, NoCopyOfTheSecretsIsLeftInReleasedMemory) {
    // Party bytes below 24 are written as themselves inside the CBOR array,
    // so an encoding left behind carries the needle too.
    SecretBytes secret(48);
    // Yields values from 1 to 23, starting 4, 11, 18, 2. Steps of 7 modulo 23 repeat only after 23
    // bytes, so a 16-byte needle has 16 different values and no zero.
    for (std::size_t i = 0; i < secret.size(); ++i)
        secret[i] = static_cast<std::uint8_t>((i * 7 + 3) % 23 + 1);
    KeyShare s = *KeyShare::create(secret.clone(), sorted_keys()[0], 2, 3, filled32(0x47),
                                   filled32(0xcc), ShareRank(0), roster(3));
    // Created empty and filled in place, so the test itself makes no temporary copy of the wallet
    // chain code. The largest value, 0x80 + 3 * 31 = 0xdd, still fits in a byte.
    s.wallet_chain_code.emplace();
    for (std::size_t i = 0; i < 32; ++i)
        s.wallet_chain_code->data()[i] = static_cast<std::uint8_t>(0x80 + 3 * i);
    s.party_ranks = ranks_of(roster(3), {0, 1, 1});
    const auto key = ks::derive_storage_integrity_key(secret.view());
    // Each needle is the 16 bytes from offset 8, so a leftover copy is still found if its first 8
    // bytes have been overwritten.
    std::copy_n(secret.data() + 8, 16, g_needles[0].begin());
    std::copy_n(s.wallet_chain_code->data() + 8, 16, g_needles[1].begin());
    std::copy_n(key->data() + 8, 16, g_needles[2].begin());

    // Inputs for the failing paths, made before the scan.
    SecretBytes good = *s.to_bytes();
    SecretBytes trailing = good.clone();
    // The three failing inputs stop at different stages: this one on its trailing byte, the next
    // on a flipped tag bit, and the last on a rank that was changed before the tag was computed.
    trailing.push_back(0);
    SecretBytes tampered = good.clone();
    tampered[tampered.size() - 1] ^= 1;
    KeyShare invalid = s.clone();
    invalid.party_ranks->back().rank = ShareRank(5);
    SecretBytes invalid_bytes = *invalid.to_bytes();

    // A lambda, so that its locals are destroyed before the scan flag is cleared. Written inline,
    // the last buffers would be released after the scan and escape it.
    auto run_paths = [&] {
        auto bytes = s.to_bytes();
        auto back = KeyShare::from_bytes(bytes->view());
        EXPECT_TRUE(back);
        auto pending = PendingKeyShare::from_key_share(std::move(*back));
        auto raw = std::move(*pending).into_storage_payload().into_local_storage_bytes();
        auto loaded = StoredKeySharePayload(std::move(raw)).load_key_share();
        EXPECT_TRUE(loaded);
        EXPECT_FALSE(KeyShare::from_bytes(trailing.view()));
        EXPECT_FALSE(KeyShare::from_bytes(tampered.view()));
        EXPECT_FALSE(KeyShare::from_bytes(invalid_bytes.view()));
        // The refused clones hold the secrets as well, so their release on the error path is
        // scanned too.
        EXPECT_FALSE(s.clone().with_party_ranks(ranks_of(roster(3), {0, 0, 1})));
        EXPECT_FALSE(s.clone().with_flat_party_ranks());
    };

    g_residue_hits = 0;
    g_scanning = true;
    run_paths();
    // Cleared before the expectation, so that the test framework's own releases are not searched.
    g_scanning = false;
    EXPECT_EQ(g_residue_hits.load(), 0);

    // The scanner does see a secret left in an ordinary vector.
    g_scanning = true;
    { Bytes leaked(secret.view().begin(), secret.view().end()); }
    g_scanning = false;
    // The counter is not reset after the first scan, which leaves it at zero in a passing run. The
    // hit then comes from the leaked vector, whose bytes 8 to 23 are the first needle.
    EXPECT_GT(g_residue_hits.load(), 0);
}
