/*
 * Tests how a child's state is built, ordered, hashed, checked and read back from CBOR. The
 * fixtures supply valid arguments, a test changes one part, and create(), validate() or the capped
 * reader must then give an exact state, byte string or error text. The CBOR tests edit at the byte
 * level: an encoding is cut into map entries, changed and joined again without the writer judging
 * the result, so malformed and out-of-order input can reach the reader. The StateId is a hash of
 * the canonical bytes, so the order and byte tests also pin the identity that members must agree
 * on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "certified_fixtures.hpp"
#include "crypto/sha256.hpp"
#include "pelu_types/types/child_public_state.hpp"
#include "test_util.hpp"

using namespace pelu_types;
using namespace pelu_types::test;
using crypto::ByteArray;
using crypto::Bytes;
using cs::ChildParticipant;
using cs::ChildPublicState;
using cs::ChildPublicStateTestAccess;
using cs::ChildSharePackageEntry;
using cs::FoundingContextV1;
using cs::LogicalIdentityId;

namespace {

// The label comes back inside the reader's error text, so kReadPrefix below spells out the same
// words twice. A change to one needs the same change to the other, or the refusal cases of the
// reader stop matching.
constexpr std::string_view kLabel = "a child's state";
constexpr std::size_t kCap = 32768;
const std::string kReadPrefix =
    "serialization error (deserialize, a child's state): failed to deserialize a child's state "
    "payload: ";

// The order counts here: the full encoding's keys are compared with this list element by element,
// and the list of required keys is filtered from it. A new field must be put in at the place where
// the writer emits it.
const std::vector<std::string> kAllKeys = {"parent_state_id",
                                           "threshold",
                                           "chain_code",
                                           "founding_context",
                                           "wallet_cc_commitment",
                                           "wallet_seed_commitment",
                                           "group_epoch",
                                           "package_construction_id",
                                           "protocol_family",
                                           "required_capabilities",
                                           "participants",
                                           "retired_logical_ids",
                                           "tombstoned_logical_ids",
                                           "public_key_package",
                                           "package_entries"};

// The copy takes its length from `b`, so the caller must pass at most 33 bytes. A shorter input
// would leave zeros at the end of the array.
ByteArray<33> key33(const Bytes& b) {
    ByteArray<33> a{};
    std::copy(b.begin(), b.end(), a.begin());
    return a;
}

// The tests repeat the values 0x77 and 77·G when they compare the commitments or damage the seed
// point, so they must change together.
wallet_chain_code::WalletCommitments wallet() {
    return must(wallet_chain_code::WalletCommitments::create(fill32(0x77), key33(capsule_key(77))));
}

// The keys are handed over as 2, 1, 3 and not in ascending order of their bytes by design of the
// call, so the stored live set shows the sorting done by create().
FoundingContextV1 founding() {
    return must(FoundingContextV1::create({auth_key(2), auth_key(1), auth_key(3)}, fill32(0xee)));
}

// The state with all four optional fields set.
ChildPublicState full_state() {
    // create() has no parameter for the founding context or the wallet commitments, so they are
    // added afterwards. The fourth optional field, the chain code, is already set by the default
    // in StateArgs.
    return must(capsule_state_args().build())
        .with_founding_context_field(founding())
        .with_wallet_commitments(wallet());
}

// One map entry of an encoding: the key's text and the value's raw bytes.
struct MapEntry {
    std::string key;
    // Kept with its CBOR head and never decoded, so a value of the wrong type or in a longer form
    // than needed passes through join_map unchanged.
    Bytes value;
};

// Cuts a map into entries in the order they stand, duplicates included. For the bytes a1 61 61 05
// the key is "a", the value starts at position 3 and the reader stands at 4 after the skip, so the
// value is the one byte 05.
std::vector<MapEntry> split_map(const Bytes& bytes) {
    cbor::Reader r(bytes);
    auto map = r.enter_map();
    if (!map) throw std::runtime_error("not a map");
    std::vector<MapEntry> out;
    while (*map->next(r)) {
        std::string key(*r.read_key());
        // The position is taken after the key and before the skip. The skip passes one whole
        // value, nested arrays and maps included, so the two positions enclose exactly that value.
        const auto start = r.position();
        if (!r.skip()) throw std::runtime_error("bad value");
        out.push_back({key, Bytes(bytes.begin() + start, bytes.begin() + r.position())});
    }
    return out;
}

enum class KeyForm { Text, ByteString };
// Writes the entries as they stand, without sorting them or looking for duplicates. The head
// counts the entries given, so a map with a repeated or missing key is still well-formed CBOR and
// the reader must find the real fault.
Bytes join_map(const std::vector<MapEntry>& entries, KeyForm form = KeyForm::Text) {
    crypto::WipingVector head;
    cbor::Writer w(head);
    w.put_map_head(entries.size());
    Bytes out(head.begin(), head.end());
    for (const auto& e : entries) {
        // Both forms carry the same letters. They differ in the major type of the head, 3 for text
        // and 2 for a byte string, which is what the tolerant reading test relies on.
        const Bytes k =
            form == KeyForm::Text ? tstr(e.key) : bstr(Bytes(e.key.begin(), e.key.end()));
        out.insert(out.end(), k.begin(), k.end());
        out.insert(out.end(), e.value.begin(), e.value.end());
    }
    return out;
}

// Keeps the order of the encoding and any repeated key, so comparing the result with a list checks
// the field order as well as the set of fields.
std::vector<std::string> keys_of(const Bytes& bytes) {
    std::vector<std::string> keys;
    for (const auto& e : split_map(bytes)) keys.push_back(e.key);
    return keys;
}

// The encoding with one value replaced (or removed, or added at the end).
Bytes with_value(const Bytes& bytes, const std::string& key, std::optional<Bytes> value) {
    // The new value is raw CBOR and is spliced in unchecked. An existing key keeps its place in
    // the map, so replacing a value does not also disturb the key order. An absent key goes to the
    // end, which is how a field foreign to the record gets in.
    auto entries = split_map(bytes);
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const MapEntry& e) { return e.key == key; });
    if (!value) {
        // Removing a key that is not there leaves the entries as they were, so a misspelt key here
        // would show up as a case that fails to be refused.
        if (it != entries.end()) entries.erase(it);
    } else if (it != entries.end()) {
        it->value = *value;
    } else {
        entries.push_back({key, *value});
    }
    return join_map(entries);
}

// The bytes with the first occurrence of `a` followed by `b` swapped to `b` then `a`.
// The search starts after `after` when it is given.
Bytes swap_adjacent(Bytes bytes, const Bytes& a, const Bytes& b, const Bytes& after = {}) {
    const Bytes ab = cat(a, b);
    // An empty `after` matches at the very beginning, so the whole input is searched. If a given
    // `after` does not occur, `from` is the end, the next search finds nothing and the function
    // throws instead of returning unchanged bytes.
    auto from = std::search(bytes.begin(), bytes.end(), after.begin(), after.end());
    auto at = std::search(from, bytes.end(), ab.begin(), ab.end());
    if (at == bytes.end()) throw std::runtime_error("sequence not found");
    const Bytes ba = cat(b, a);
    // Both orders have the same total length, even when `a` and `b` differ in length, so
    // overwriting in place leaves the surrounding CBOR heads correct.
    std::copy(ba.begin(), ba.end(), at);
    return bytes;
}

error::Result<ChildPublicState> read_capped(const Bytes& bytes) {
    return cbor::cbor_from_slice_with_max<ChildPublicState>(bytes, kLabel, kCap);
}

// Drops the value and keeps the error, so that results of create(), which hold a state, and
// results of validate(), which hold nothing, fit the one function type used in the case table.
template <class T>
error::Result<void> verdict(const error::Result<T>& r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace

// ---- order and identity ----------------------------------------------------------

TEST(ChildPublicState, AnyMemberOrderGivesTheSameBytesAndStateId) {
    const auto base = capsule_state_args(3);
    const ChildPublicState reference = must(base.build());
    const Bytes reference_bytes = must(cbor::cbor_to_vec(reference));

    // StateId is SHA-256 of the 19-byte label followed directly by the CBOR.
    const auto id = must(reference.state_id());
    // The label is given as single characters, so no terminating zero byte enters the hash.
    // Nothing separates it from the CBOR either; a length or a separator would give a different
    // id.
    EXPECT_EQ(id.bytes(), crypto::sha256(cat(Bytes{'p', 'e', 'l', 'u', '/', 'g', 'r', 'o', 'u', 'p',
                                                   '-', 's', 't', 'a', 't', 'e', '/', 'v', '1'},
                                             reference_bytes)));

    // next_permutation goes through all orders only from the smallest one. Starting at 0, 1, 2
    // gives six rounds, the last with 2, 1, 0, after which it returns false.
    std::vector<int> order{0, 1, 2};
    do {
        auto args = base;
        args.participants.clear();
        args.package_entries.clear();
        for (int i : order) {
            // The members are copied from `base`, so a member takes its rank with it when it
            // moves. Ranks assigned anew by position would be different data and would rightly
            // change the id.
            args.participants.push_back(base.participants[i]);
            // Contributors given in descending order come back ascending.
            args.package_entries.push_back(
                entry_for(base.participants[i], {auth_key(2), auth_key(1)}));
        }
        // `args` is a fresh copy in each round, so these lists are always the reverse of those
        // behind `reference`: "recovery", "wallet" here against "wallet", "recovery" there.
        std::reverse(args.required_capabilities.begin(), args.required_capabilities.end());
        std::reverse(args.tombstoned_logical_ids.begin(), args.tombstoned_logical_ids.end());
        const ChildPublicState s = must(args.build());
        EXPECT_EQ(s, reference);
        EXPECT_EQ(must(cbor::cbor_to_vec(s)), reference_bytes);
        EXPECT_EQ(must(s.state_id()), id);
    } while (std::next_permutation(order.begin(), order.end()));

    // Every list is held in ascending order.
    const auto& ps = reference.participants();
    // is_sorted would also accept equal neighbours. That duplicates are refused is checked by the
    // cases of the refusal test.
    EXPECT_TRUE(std::is_sorted(ps.begin(), ps.end(), [](const auto& a, const auto& b) {
        return a.auth_key() < b.auth_key();
    }));
    const auto& es = reference.package_entries();
    EXPECT_TRUE(std::is_sorted(es.begin(), es.end(), [](const auto& a, const auto& b) {
        return a.logical_identity_id() < b.logical_identity_id();
    }));
    EXPECT_EQ(reference.required_capabilities(), (std::vector<std::string>{"recovery", "wallet"}));
    EXPECT_TRUE(std::is_sorted(reference.tombstoned_logical_ids().begin(),
                               reference.tombstoned_logical_ids().end()));
    EXPECT_TRUE(std::is_sorted(es[0].contributor_set().begin(), es[0].contributor_set().end()));
    EXPECT_EQ(must(reference.package_construction()),
              cs::PackageConstructionId::VeCapsuleSecp256k1V1);
}

// An optional field must change the id when it is set, and must leave no trace in the hashed bytes
// once it is cleared. If an absent field were written as null, a state would have two encodings
// and so two ids.
TEST(ChildPublicState, FoundingContextAndWalletCommitmentsAreCoveredByTheStateId) {
    const ChildPublicState plain = must(capsule_state_args().build());
    EXPECT_FALSE(plain.founding_context() || plain.wallet_cc_commitment() ||
                 plain.wallet_seed_commitment());
    const auto plain_id = must(plain.state_id());

    // Works on a copy, so `plain` stays as it was and can serve again as the start of the wallet
    // half below.
    ChildPublicState founded = ChildPublicState(plain).with_founding_context_field(founding());
    EXPECT_NE(must(founded.state_id()), plain_id);
    EXPECT_EQ(must(ChildPublicState(founded).with_founding_context_field(std::nullopt).state_id()),
              plain_id);

    ChildPublicState walleted = ChildPublicState(plain).with_wallet_commitments(wallet());
    EXPECT_EQ(walleted.wallet_cc_commitment(), fill32(0x77));
    EXPECT_EQ(walleted.wallet_seed_commitment(), key33(capsule_key(77)));
    EXPECT_NE(must(walleted.state_id()), plain_id);
    EXPECT_TRUE(walleted.validate());
    // The setter takes both commitments as one optional pair, so clearing removes both at once.
    // `walleted` has been moved from here and is not used again.
    const ChildPublicState cleared = std::move(walleted).with_wallet_commitments(std::nullopt);
    EXPECT_FALSE(cleared.wallet_cc_commitment() || cleared.wallet_seed_commitment());
    EXPECT_EQ(must(cleared.state_id()), plain_id);
}

// ---- create and validate ---------------------------------------------------------

TEST(ChildPublicState, EveryReachableRefusalOfCreateAndValidate) {
    using Args = StateArgs;
    // Returns new valid arguments on each call, so a change made for one case cannot leak into the
    // next.
    auto capsule = [] { return capsule_state_args(3); };
    auto self_held = [] { return self_held_state_args(3); };
    auto id = [](std::uint32_t i) { return LogicalIdentityId::derive(auth_key(i)); };
    // The ids come from keys 200 and up, clear of the members 1 to 3 and of the retired and
    // tombstoned keys 90 to 92. Lists of different lengths share their beginning: many_ids(64) is
    // many_ids(65) without its last id.
    auto many_ids = [&](std::size_t n) {
        std::vector<LogicalIdentityId> ids;
        for (std::size_t i = 0; i < n; ++i) ids.push_back(id(static_cast<std::uint32_t>(200 + i)));
        return ids;
    };
    // The arguments are captured by value, since the temporaries they come from are gone when the
    // case runs. The state is built when the loop at the end calls the function, not while the
    // table is filled.
    auto built = [](const Args& a) { return [a] { return verdict(a.build()); }; };
    auto change = [&](Args a, const std::function<void(Args&)>& f) {
        f(a);
        return built(a);
    };
    // Of three capsule members, the first and the last in auth-key order wrap
    // one capsule key in bundles that differ otherwise; they are not
    // neighbours until sorted by key material.
    std::vector<std::uint32_t> by_key{1, 2, 3};
    // The order of the compressed keys is not the order of the scalars: the comparison starts with
    // the tag byte and goes on with the x coordinate. So the members' places have to be worked out
    // and not assumed to be 1, 2, 3.
    std::sort(by_key.begin(), by_key.end(),
              [](auto x, auto y) { return auth_key(x) < auth_key(y); });
    auto shared_capsule_key = [&] {
        Args a = capsule();
        a.participants.clear();
        a.package_entries.clear();
        for (std::uint32_t i : {1u, 2u, 3u}) {
            // In auth-key order the capsule keys are 5000, 6000, 5000. A check that compared just
            // the neighbours in that order would find no duplicate. The salt makes the two bundles
            // around 5000 differ, so comparing whole bundles would miss it too.
            const std::uint64_t key = (i == by_key[0] || i == by_key[2]) ? 5000 : 6000;
            a.participants.push_back(must(
                ChildParticipant::create(auth_key(i), std::string(cs::kVeCapsuleRecoveryKeyType),
                                         capsule_bundle(i, key, static_cast<std::uint8_t>(i)), 0,
                                         cs::MembershipKind::New, fill32(9))));
            a.package_entries.push_back(entry_for(a.participants.back()));
        }
        return a;
    };
    // The expected error names the sharer with the greater auth key, so the text must be derived
    // from the sorted order.
    const std::string later_sharer = cs::hex_prefix(auth_key(by_key[2]));
    // Built with the same arguments as members 2 and 3 of capsule_state_args, rank i - 1 included,
    // so their ids and fingerprints are those of the members in the state under test.
    const auto m2 = capsule_member(2, 1);
    const auto m3 = capsule_member(3, 2);

    // The name is printed when a case fails. A run that succeeds is compared with the text "<ok>",
    // so accepted and refused arguments share one table.
    struct Case {
        const char* name;
        std::function<error::Result<void>()> run;
        std::string error;
    };
    std::vector<Case> cases = {
        {"a valid state", built(capsule()), "<ok>"},
        {"threshold equal to the member count", change(capsule(), [](Args& a) { a.threshold = 3; }),
         "<ok>"},
        {"no capabilities, no retired or tombstoned ids",
         change(capsule(),
                [](Args& a) {
                    // Retired ids and tombstones are cleared together. With the tombstones alone
                    // removed, identity 90 would be retired without a tombstone and the state
                    // would be refused.
                    a.required_capabilities.clear();
                    a.retired_logical_ids.clear();
                    a.tombstoned_logical_ids.clear();
                }),
         "<ok>"},
        {"package-free without entries", built(self_held()), "<ok>"},
        {"1: threshold 1", change(capsule(), [](Args& a) { a.threshold = 1; }),
         "validation error (threshold): threshold must be >= 2, got 1 (expected >= 2, got 1)"},
        {"2: epoch 0", change(capsule(), [](Args& a) { a.group_epoch = 0; }),
         "validation error (group_epoch): group_epoch must be >= 1 (expected >= 1, got 0)"},
        {"3: no construction",
         change(capsule(), [](Args& a) { a.package_construction_id.clear(); }),
         "validation error (package_construction_id): package_construction_id must not be empty "
         "(expected non-empty "
         "package construction id, got empty)"},
        {"4: unknown construction",
         change(capsule(), [](Args& a) { a.package_construction_id = "ve-capsule-v2"; }),
         "validation error (package_construction_id): unsupported package construction identifier "
         "\"ve-capsule-v2\" "
         "(expected known package construction identifier, got ve-capsule-v2)"},
        {"5: no protocol family", change(capsule(), [](Args& a) { a.protocol_family.clear(); }),
         "validation error (protocol_family): protocol_family must not be empty (expected "
         "non-empty protocol family, "
         "got empty)"},
        {"5: a protocol family that is not UTF-8 (its own reader would refuse it)",
         change(capsule(), [](Args& a) { a.protocol_family = "frost\xff"; }),
         "validation error (protocol_family): protocol_family must be valid UTF-8 (expected "
         "UTF-8 text, got invalid UTF-8)"},
        {"6: no public key package",
         change(capsule(), [](Args& a) { a.public_key_package.clear(); }),
         "validation error (public_key_package): public_key_package must not be empty (expected "
         "non-empty serialized "
         "PublicKeyPackage, got empty)"},
        {"7: an empty capability (with a duplicate too)",
         change(capsule(),
                [](Args& a) {
                    // Breaks two rules at once. The expected text shows that the empty string is
                    // reported before the duplicate.
                    a.required_capabilities = {"b", "", "b"};
                }),
         "validation error (required_capabilities): values must not contain empty strings "
         "(expected non-empty "
         "strings, got empty string present)"},
        {"7: a duplicate capability",
         change(capsule(),
                [](Args& a) {
                    // The order b, a, b is not the fault, since create() sorts the list. After
                    // sorting it is a, b, b, and the equal neighbours break the rule of strict
                    // order.
                    a.required_capabilities = {"b", "a", "b"};
                }),
         "validation error (required_capabilities): values must be strictly sorted and unique"},
        {"7: a capability that is not UTF-8 (with a duplicate too)",
         change(capsule(),
                [](Args& a) {
                    // The bytes c0 80 are an overlong form of the zero character, which UTF-8
                    // forbids. The duplicate "b" is there to show that the encoding is checked
                    // first.
                    a.required_capabilities = {"b", "\xc0\x80", "b"};
                }),
         "validation error (required_capabilities): values must be valid UTF-8 (expected UTF-8 "
         "strings, got invalid UTF-8 present)"},
        {"7: non-ASCII UTF-8 capabilities are fine",
         change(capsule(),
                [](Args& a) {
                    // The bytes c3 a9 and, in the next line, e2 82 ac are well-formed sequences of
                    // two and three bytes, so the rule asks for valid UTF-8 and not for plain
                    // ASCII.
                    a.required_capabilities = {"caf\xc3\xa9"};
                    a.protocol_family = "\xe2\x82\xac";
                }),
         "<ok>"},
        {"8: no participants",
         change(capsule(),
                [](Args& a) {
                    // With no members the threshold of 2 also exceeds the member count. The
                    // expected message shows that the empty list is reported first.
                    a.participants.clear();
                    a.package_entries.clear();
                }),
         "validation error (participants): participants must not be empty (expected >= 1 "
         "participant, got 0)"},
        {"9: one auth key twice",
         change(capsule(), [](Args& a) { a.participants.push_back(a.participants[0]); }),
         "validation error (participants): auth keys must be strictly sorted and unique"},
        {"10: eleven members, before any type is looked at",
         change(capsule(),
                [](Args& a) {
                    // Eleven is the smallest count over the bound of 10. The members are self-held
                    // in a capsule state, so their type is wrong too, and the expected text fixes
                    // that the count is reported before it.
                    a.participants.clear();
                    for (std::uint32_t i = 1; i <= 11; ++i)
                        a.participants.push_back(self_held_member(i));
                }),
         "validation error (participants): group count exceeds the certified-state bound (expected "
         "<= 10, got 11)"},
        {"11: a capsule member in a package-free state",
         change(self_held(), [&](Args& a) { a.participants[1] = capsule_member(2); }),
         "validation error (participants): participant recovery_key_type is incompatible with "
         "package construction "
         "\"none-all-live-v1\" (expected none-all-live-self-held-v1, got "
         "ve-capsule-secp256k1-recovery-v1) [party " +
             cs::hex_prefix(auth_key(2)) + "]"},
        {"12: threshold above the member count",
         change(capsule(), [](Args& a) { a.threshold = 4; }),
         "validation error (threshold): threshold exceeds participant count (expected <= 3, got "
         "4)"},
        {"15: two members wrap one capsule key", built(shared_capsule_key()),
         "validation error (participants): participants must not share underlying recovery public "
         "key material "
         "(expected pairwise distinct underlying recovery key material, got duplicate recovery "
         "public key material) "
         "[party " +
             later_sharer + "]"},
        {"16: a retired id twice",
         change(capsule(), [&](Args& a) { a.retired_logical_ids.push_back(id(90)); }),
         "validation error (retired_logical_ids): retired logical identities must be unique "
         "(expected unique retired "
         "logical identities, got duplicate retired logical identity)"},
        {"16: more retired ids than the reader takes",
         change(capsule(),
                [&](Args& a) {
                    // The tombstones stay at 64, within their own bound. The 65th retired id, from
                    // key 264, has no tombstone, so this case also fixes that the bound is checked
                    // before the rule that retired ids must be tombstoned.
                    a.retired_logical_ids = many_ids(65);
                    a.tombstoned_logical_ids = many_ids(64);
                }),
         "validation error (retired_logical_ids): retired logical identities exceed the "
         "certified-state bound "
         "(expected <= 64, got 65)"},
        {"17: a tombstone twice",
         change(capsule(), [&](Args& a) { a.tombstoned_logical_ids.push_back(id(91)); }),
         "validation error (tombstoned_logical_ids): tombstoned logical identities must be unique "
         "(expected unique "
         "tombstoned logical identities, got duplicate tombstoned logical identity)"},
        {"17: more tombstones than the reader takes",
         change(capsule(), [&](Args& a) { a.tombstoned_logical_ids = many_ids(65); }),
         "validation error (tombstoned_logical_ids): tombstoned logical identities exceed the "
         "certified-state bound "
         "(expected <= 64, got 65)"},
        {"18: a retired id not tombstoned",
         change(capsule(), [&](Args& a) { a.retired_logical_ids.push_back(id(92)); }),
         "validation error (tombstoned_logical_ids): every retired identity must appear in the "
         "tombstone set "
         "(expected retired subset of tombstoned set, got retired identity missing from "
         "tombstones)"},
        {"19: a member's id tombstoned",
         change(capsule(), [&](Args& a) { a.tombstoned_logical_ids.push_back(id(2)); }),
         "validation error (tombstoned_logical_ids): active participants must not reuse tombstoned "
         "identities "
         "(expected participant identities not in tombstone set, got participant identity present "
         "in tombstones)"},
        {"20: two entries for one member",
         change(capsule(),
                [&](Args& a) { a.package_entries.push_back(entry_for(m2, {auth_key(3)})); }),
         "validation error (package_entries): package entries must not duplicate logical "
         "identities (expected unique "
         "package entry logical identities, got duplicate package entry)"},
        {"21: a member without its entry",
         change(capsule(), [](Args& a) { a.package_entries.pop_back(); }),
         "validation error (package_entries): package entries must cover exactly the child "
         "participant set "
         "(expected one package entry per child participant, got package entry coverage mismatch)"},
        {"21: an entry for a non-member",
         change(capsule(),
                [](Args& a) { a.package_entries.push_back(entry_for(capsule_member(40))); }),
         "validation error (package_entries): package entries must cover exactly the child "
         "participant set "
         "(expected one package entry per child participant, got package entry coverage mismatch)"},
        {"21: an entry in a package-free state",
         change(self_held(),
                [](Args& a) { a.package_entries.push_back(entry_for(a.participants[0])); }),
         "validation error (package_entries): package-free all-live states must not carry package "
         "entries (expected "
         "0 package entries, got 1)"},
        {"22: an entry targeting another member's key",
         change(capsule(),
                [&](Args& a) {
                    // Index 1 is member 2, because the arguments are still in the order in which
                    // they were added. The id is right, so the entries cover the members exactly,
                    // and the fingerprint of member 3 is the one thing that does not fit.
                    a.package_entries[1] = must(ChildSharePackageEntry::create(
                        m2.logical_identity_id(), m3.recovery_key_fingerprint(), {auth_key(1)},
                        fill32(1)));
                }),
         "validation error (package_entries): package entry recovery-key fingerprint does not "
         "match child participant "
         "(expected " +
             cs::hex_prefix(m2.recovery_key_fingerprint()) + ", got " +
             cs::hex_prefix(m3.recovery_key_fingerprint()) + ") [party " +
             m2.logical_identity_id().debug_string() + "]"},
        {"validate: a good state with every optional field", [] { return full_state().validate(); },
         "<ok>"},
        {"validate: one wallet commitment without the other",
         [] {
             auto s = must(capsule_state_args().build());
             // The public setter takes the commitments as a pair, so a half-present state has to
             // be made through the test access. Validation must catch it, since create() never
             // sees these fields.
             ChildPublicStateTestAccess::wallet_cc_commitment(s) = fill32(0x77);
             return s.validate();
         },
         "validation error (wallet_commitments): wallet commitments must be both-present or "
         "both-absent (expected "
         "both-present or both-absent, got half-present)"},
        {"validate: members out of order",
         [] {
             auto s = full_state();
             auto& ps = ChildPublicStateTestAccess::participants(s);
             // `ps` refers to the vector inside the state, so the swap changes the state itself.
             // create() would have sorted these members; validate() must refuse the order and not
             // repair it.
             std::swap(ps[0], ps[1]);
             return s.validate();
         },
         "validation error (child_public_state): child_public_state is not canonically ordered "
         "(expected canonical "
         "child_public_state, got non-canonical ordering)"},
        {"validate: a rule of create, passed on as it stands",
         [] {
             auto s = must(capsule_state_args().build());
             // The empty string at the end is also out of order, as it sorts before "recovery".
             // The expected text is that of the empty string, so the rules of create() are
             // reported ahead of the general ordering error.
             ChildPublicStateTestAccess::required_capabilities(s).push_back("");
             return s.validate();
         },
         "validation error (required_capabilities): values must not contain empty strings "
         "(expected non-empty "
         "strings, got empty string present)"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(c.run()), c.error) << c.name;
}

TEST(FoundingContextV1, SortsAndChecksTheLiveSet) {
    const auto c = founding();
    // The expected order is worked out without a sort: smallest, middle, greatest. For three
    // values a, b, c the middle is max(min(a, b), min(max(a, b), c)); with 3, 1, 2 that is max(1,
    // min(3, 2)) = 2.
    EXPECT_EQ(c.founding_live_set(),
              (std::vector<ByteArray<33>>{
                  std::min({auth_key(1), auth_key(2), auth_key(3)}),
                  std::max(std::min(auth_key(1), auth_key(2)),
                           std::min(std::max(auth_key(1), auth_key(2)), auth_key(3))),
                  std::max({auth_key(1), auth_key(2), auth_key(3)})}));
    // Eleven different keys, one over the bound of 10, so the count is the only rule broken and no
    // duplicate can be reported in its place.
    std::vector<ByteArray<33>> eleven;
    for (std::uint32_t i = 1; i <= 11; ++i) eleven.push_back(auth_key(i));
    struct Case {
        std::vector<ByteArray<33>> keys;
        std::string error;
    } cases[] = {
        {{},
         "validation error (founding_live_set): founding_live_set must not be empty (expected >= 1 "
         "live founder, "
         "got 0)"},
        {{auth_key(1), auth_key(1)},
         "validation error (founding_live_set): auth keys must be strictly sorted and unique"},
        {eleven,
         "validation error (founding_live_set): group count exceeds the certified-state bound "
         "(expected <= 10, "
         "got 11)"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(error_text(FoundingContextV1::create(k.keys, fill32(1))), k.error);

    // The worked example: one live key K and hash H are 112 bytes.
    const auto one = must(FoundingContextV1::create({auth_key(1)}, fill32(0xee)));
    const Bytes bytes = must(cbor::cbor_to_vec(one));
    // The sum is 1 for the map head, 18 for the first key, 1 for the list head, 35 for the live
    // key with its two-byte head, 23 for the second key and 34 for the hash, which makes 112.
    EXPECT_EQ(bytes.size(), 112u);
    EXPECT_EQ(bytes,
              cat(hex("a2"), tstr("founding_live_set"), hex("81"), bstr(as_bytes(auth_key(1))),
                  tstr("certeq_transcript_hash"), bstr(Bytes(32, 0xee))));
}

TEST(ChildSharePackageEntry, SortsAndChecksTheContributors) {
    const auto p = capsule_member(1);
    // The three keys are given out of scalar order and must come back in ascending byte order with
    // none lost. Checking the order alone would not notice a dropped contributor, hence the size
    // check.
    const auto e = entry_for(p, {auth_key(3), auth_key(1), auth_key(2)});
    EXPECT_TRUE(std::is_sorted(e.contributor_set().begin(), e.contributor_set().end()));
    EXPECT_EQ(e.contributor_set().size(), 3u);
    std::vector<ByteArray<33>> eleven;
    for (std::uint32_t i = 1; i <= 11; ++i) eleven.push_back(auth_key(i));
    struct Case {
        std::vector<ByteArray<33>> keys;
        std::string error;
    } cases[] = {
        {{},
         "validation error (contributor_set): contributor_set must not be empty (expected >= 1 "
         "contributor, got 0)"},
        {{auth_key(2), auth_key(2)},
         "validation error (contributor_set): auth keys must be strictly sorted and unique"},
        {eleven,
         "validation error (contributor_set): group count exceeds the certified-state bound "
         "(expected <= 10, "
         "got 11)"},
    };
    for (const auto& k : cases) {
        // The identity and the fingerprint come from a real member, so the contributor list is the
        // one argument that can cause the refusal.
        EXPECT_EQ(error_text(ChildSharePackageEntry::create(
                      p.logical_identity_id(), p.recovery_key_fingerprint(), k.keys, fill32(1))),
                  k.error);
    }
}

// ---- CBOR ------------------------------------------------------------------------

TEST(ChildPublicStateCbor, ElevenToFifteenKeysInFieldOrder) {
    auto args = capsule_state_args();
    // StateArgs sets a chain code by default. It must be taken out to reach the smallest form, in
    // which none of the four optional fields is present.
    args.chain_code.reset();
    const Bytes bare = must(cbor::cbor_to_vec(must(args.build())));
    // A map head is 0xa0 plus the number of entries when that is below 24: 0xab stands for 11
    // entries, and 0xaf further down for 15.
    EXPECT_EQ(bare[0], 0xab);
    std::vector<std::string> required;
    for (const auto& k : kAllKeys)
        if (k != "chain_code" && k != "founding_context" && k != "wallet_cc_commitment" &&
            k != "wallet_seed_commitment")
            required.push_back(k);
    EXPECT_EQ(keys_of(bare), required);

    const Bytes full = must(cbor::cbor_to_vec(full_state()));
    EXPECT_EQ(full[0], 0xaf);
    EXPECT_EQ(keys_of(full), kAllKeys);
    // Members are written as 8-entry maps, entries as 4-entry maps, the key
    // package as a list of byte values.
    for (const auto& e : split_map(full)) {
        if (e.key == "participants") {
            // Byte 0 is the head of the list, a single byte for three members, so byte 1 is the
            // head of the first member's map. The eighth entry is there because capsule members
            // are created with the last, optional argument; self-held members leave it out and
            // have seven.
            EXPECT_EQ(e.value[1], 0xa8);
        }
        if (e.key == "package_entries") {
            EXPECT_EQ(e.value[1], 0xa4);
        }
        if (e.key == "public_key_package") {
            // The head 85 announces five numbers. Values up to 0x17 (23) are their own encoding;
            // from 0x18 on a byte 18 goes in front, so 18 becomes 18 18 and ff becomes 18 ff.
            EXPECT_EQ(e.value, hex("85 00 17 18 18 18 ff 18 42"));
        }
        if (e.key == "wallet_seed_commitment") {
            EXPECT_EQ(e.value, bstr(capsule_key(77)));
        }
    }
}

// Every member hashes these bytes into the StateId, so the whole form of a
// small state is spelled out here head by head, independently of the writer.
TEST(ChildPublicStateCbor, WholeStateBytesSpelledOut) {
    // A CBOR head holds the major type in the upper three bits and the length in the lower five.
    // Lengths under 24 fit there; up to 255 the lower bits hold 24 and a byte follows. A text of
    // 26 bytes gets 78 1a, a byte string of 32 gets 58 20.
    auto head = [](std::uint8_t major, std::size_t n) {
        const auto m = static_cast<std::uint8_t>(major << 5);
        if (n < 24) return Bytes{static_cast<std::uint8_t>(m | n)};
        if (n < 256) return Bytes{static_cast<std::uint8_t>(m | 24), static_cast<std::uint8_t>(n)};
        throw std::runtime_error("longer than this test needs");
    };
    auto ascii = [](std::string_view t) { return Bytes(t.begin(), t.end()); };
    auto text = [&](std::string_view t) { return cat(head(3, t.size()), ascii(t)); };
    auto bytes = [&](const Bytes& b) { return cat(head(2, b.size()), b); };
    // Writes a list of numbers (major type 4), not a byte string (major type 2). The two forms of
    // the same data have different bytes and so would give different hashes.
    auto byte_list = [&](const Bytes& b) {
        Bytes out = head(4, b.size());
        for (auto v : b) {
            if (v >= 24) out.push_back(0x18);
            out.push_back(v);
        }
        return out;
    };
    auto member = [&](std::uint32_t i) {
        const Bytes key = as_bytes(auth_key(i));
        const std::string type = "none-all-live-self-held-v1";
        // The identity is the hash of the label and the 33 raw key bytes, with no CBOR head
        // between them.
        const auto id = crypto::sha256(cat(ascii("pelu/logical-identity/v1"), key));
        // Unlike the identity, the fingerprint hashes CBOR after its label: 0x82 opens a list of
        // two, the key type as text and the key as a list of numbers. This ties the type to the
        // key, so one key under two types has two fingerprints.
        const auto fp = crypto::sha256(
            cat(ascii("pelu/recovery-key/v1"), Bytes{0x82}, text(type), byte_list(key)));
        // Seven entries, since a self-held member lacks the optional eighth. Its recovery public
        // key is its own auth key, which is why `key` appears twice, once as a byte string and
        // once as a list of numbers.
        return cat(Bytes{0xa7}, text("logical_identity_id"), bytes(Bytes(id.begin(), id.end())),
                   text("auth_key"), bytes(key), text("recovery_key_type"), text(type),
                   text("recovery_public_key"), byte_list(key), text("recovery_key_fingerprint"),
                   bytes(Bytes(fp.begin(), fp.end())), text("rank"), Bytes{0x00},
                   text("membership_kind"), text("preserved"));
    };

    StateArgs a = self_held_state_args(2);
    a.required_capabilities = {"wallet"};
    const auto gone = LogicalIdentityId::derive(auth_key(90));
    // The id has to be in both lists, because a retired identity without a tombstone is refused.
    a.retired_logical_ids = {gone};
    a.tombstoned_logical_ids = {gone};
    const ChildPublicState state = must(a.build());
    const Bytes gone_id(gone.bytes().begin(), gone.bytes().end());
    // The writer puts the members in the order of their auth keys, so the expected bytes must
    // choose the same order instead of relying on the scalars.
    const bool one_first = auth_key(1) < auth_key(2);

    // The head 0xac counts twelve entries: the eleven required ones and the chain code. The
    // founding context and the wallet commitments are absent and leave no key behind, while the
    // empty list of package entries is still written, as 0x80.
    const Bytes want = cat(
        Bytes{0xac}, text("parent_state_id"), bytes(Bytes(32, 0xa5)), text("threshold"),
        Bytes{0x02}, text("chain_code"), bytes(Bytes(32, 0xcc)), text("group_epoch"), Bytes{0x03},
        text("package_construction_id"), text("none-all-live-v1"), text("protocol_family"),
        text("frost-secp256k1-tr"), text("required_capabilities"), Bytes{0x81}, text("wallet"),
        text("participants"), Bytes{0x82}, member(one_first ? 1 : 2), member(one_first ? 2 : 1),
        text("retired_logical_ids"), Bytes{0x81}, bytes(gone_id), text("tombstoned_logical_ids"),
        Bytes{0x81}, bytes(gone_id), text("public_key_package"),
        byte_list(Bytes{0x00, 0x17, 0x18, 0xff, 0x42}), text("package_entries"), Bytes{0x80});
    EXPECT_EQ(must(cbor::cbor_to_vec(state)), want);
    EXPECT_EQ(must(state.state_id()).bytes(),
              crypto::sha256(cat(ascii("pelu/group-state/v1"), want)));
}

TEST(ChildPublicStateCbor, CappedReaderGivesBackTheSameStateAndBytes) {
    // The two states cover the different shapes: capsule members with entries and the optional
    // fields set, and self-held members without entries, founding context or wallet commitments.
    for (const ChildPublicState& s : {full_state(), must(self_held_state_args().build())}) {
        const Bytes bytes = must(cbor::cbor_to_vec(s));
        const ChildPublicState read = must(read_capped(bytes));
        EXPECT_EQ(read, s);
        EXPECT_EQ(must(cbor::cbor_to_vec(read)), bytes);
        EXPECT_EQ(must(read.state_id()), must(s.state_id()));
        EXPECT_TRUE(read.validate());
        // The strict reader must accept what the writer produced. The next test shows the other
        // side, input that the capped reader takes and this one refuses.
        EXPECT_EQ(must(cbor::cbor_from_slice_canonical<ChildPublicState>(
                      "child_public_state", "child public state", bytes)),
                  s);
    }
}

TEST(ChildPublicStateCbor, TolerantFormsAreReadButAreNotTheCanonicalBytes) {
    auto args = capsule_state_args();
    // With the chain code absent from the state, an explicit null for it can be added to the input
    // without changing what the input means.
    args.chain_code.reset();
    const ChildPublicState s = must(args.build());
    const Bytes bytes = must(cbor::cbor_to_vec(s));
    auto entries = split_map(bytes);
    auto reversed = entries;
    std::reverse(reversed.begin(), reversed.end());

    struct Case {
        const char* name;
        Bytes input;
    } cases[] = {
        {"null optional", join_map([&] {
             auto e = entries;
             // Positions 2 and 3 are where these two fields belong in the field order, so the
             // order stays right and the explicit empty values are the one departure. f6 is null
             // and f7 is undefined; both must read as absent.
             e.insert(e.begin() + 2, MapEntry{"chain_code", hex("f6")});
             e.insert(e.begin() + 3, MapEntry{"wallet_cc_commitment", hex("f7")});
             return e;
         }())},
        {"keys reordered", join_map(reversed)},
        {"byte-string keys", join_map(entries, KeyForm::ByteString)},
        {"key package as a byte string",
         with_value(bytes, "public_key_package", bstr(s.public_key_package()))},
    };
    for (const auto& c : cases) {
        const ChildPublicState read = must(read_capped(c.input));
        EXPECT_EQ(read, s) << c.name;
        // The id is computed from the state that was read, not from the input bytes. So members
        // who receive different forms of one state still arrive at the same StateId.
        EXPECT_EQ(must(read.state_id()), must(s.state_id())) << c.name;
        EXPECT_EQ(must(cbor::cbor_to_vec(read)), bytes) << c.name;
        // Guards the case itself: if the edited input were equal to the canonical bytes, the
        // checks above would pass without showing any tolerance.
        EXPECT_NE(c.input, bytes) << c.name;
        EXPECT_EQ(error_text(cbor::cbor_from_slice_canonical<ChildPublicState>(
                      "child_public_state", "child public state", c.input)),
                  "validation error (child_public_state): child public state is not canonically "
                  "encoded (expected "
                  "canonical CBOR encoding, got non-canonical encoding)")
            << c.name;
    }
}

TEST(ChildPublicStateCbor, ReaderRefusals) {
    const ChildPublicState full = full_state();
    const Bytes bytes = must(cbor::cbor_to_vec(full));
    // Has a chain code but no founding context and no wallet commitments. The cases that damage a
    // single required field start from this shorter form.
    const Bytes bare = must(cbor::cbor_to_vec(must(capsule_state_args().build())));
    const auto order = [](ByteArray<33> a, ByteArray<33> b) {
        if (b < a) std::swap(a, b);
        return std::pair{bstr(as_bytes(a)), bstr(as_bytes(b))};
    };
    // Keys 1 and 2 are the default contributors of an entry, encoded here in the order in which
    // they are written. They also occur in the founding live set, which comes earlier in the
    // bytes, so the swap has to begin its search at the package entries.
    const auto [low12, high12] = order(auth_key(1), auth_key(2));
    // The encodings of the first two members stand side by side in the list, so the pair can be
    // found as one sequence and exchanged whole, with each member remaining well formed.
    const auto first_two = [&] {
        const auto& ps = full.participants();
        return std::pair{must(cbor::cbor_to_vec(ps[0])), must(cbor::cbor_to_vec(ps[1]))};
    }();
    // A correct tag and length, but x = 5 has no point on secp256k1: 5³ + 7 = 132 is not a square
    // in its field. So the length check alone cannot refuse this value.
    Bytes off_curve(33, 0x00);
    off_curve[0] = 0x02;
    off_curve[32] = 0x05;
    Bytes uncompressed_seed = capsule_key(77);
    // The x coordinate remains that of a real point. The tag 04 announces an uncompressed key of
    // 65 bytes, which cannot fit the 33 bytes here.
    uncompressed_seed[0] = 0x04;

    struct Case {
        const char* name;
        Bytes input;
        std::string error;
    } cases[] = {
        {"wallet_cc_commitment alone", with_value(bytes, "wallet_seed_commitment", std::nullopt),
         "wallet commitments must be both-present or both-absent"},
        {"wallet_seed_commitment alone", with_value(bytes, "wallet_cc_commitment", std::nullopt),
         "wallet commitments must be both-present or both-absent"},
        {"seed commitment not a point",
         with_value(bytes, "wallet_seed_commitment", bstr(off_curve)),
         "validation error (wallet_seed_commitment): C_s is not a valid compressed secp256k1 point "
         "(expected "
         "canonical 33-byte compressed SEC1 point, got invalid point encoding)"},
        {"seed commitment with an uncompressed tag",
         with_value(bytes, "wallet_seed_commitment", bstr(uncompressed_seed)),
         "validation error (wallet_seed_commitment): C_s is not a valid compressed secp256k1 point "
         "(expected "
         "canonical 33-byte compressed SEC1 point, got invalid point encoding)"},
        {"live set descending",
         [&] {
             // The keys are taken from the stored context, where they are already ascending, so
             // exchanging the first two makes the list descend at that place.
             const auto& live = full.founding_context()->founding_live_set();
             return swap_adjacent(bytes, bstr(as_bytes(live[0])), bstr(as_bytes(live[1])));
         }(),
         "founding_live_set is not canonically ordered"},
        {"contributors descending", swap_adjacent(bytes, low12, high12, tstr("package_entries")),
         "child_share_package_entry contributor_set is not canonical"},
        {"members out of order", swap_adjacent(bytes, first_two.first, first_two.second),
         "child_public_state is not canonical"},
        {"a key of another record", with_value(bytes, "logical_identity_id", bstr(Bytes(32, 1))),
         "unknown field `logical_identity_id`, expected one of `parent_state_id`, `threshold`, "
         "`chain_code`, "
         "`founding_context`, `wallet_cc_commitment`, `wallet_seed_commitment`, `group_epoch`, "
         "`package_construction_id`, `protocol_family`, `required_capabilities`, `participants`, "
         "`retired_logical_ids`, `tombstoned_logical_ids`, `public_key_package`, "
         "`package_entries`"},
        {"a key twice", join_map([&] {
             auto e = split_map(bare);
             // Entry 1 is the threshold. with_value would replace it and not repeat it, so the
             // copy is added by hand; join_map then counts 13 entries, and the repeated key is the
             // only fault.
             e.push_back(e[1]);
             return e;
         }()),
         "duplicate field `threshold`"},
        {"protocol family missing", with_value(bare, "protocol_family", std::nullopt),
         "missing field `protocol_family`"},
        {"threshold of 65536", with_value(bare, "threshold", hex("1a 00010000")),
         "integer too large"},
        {"epoch of 2^32", with_value(bare, "group_epoch", hex("1b 0000000100000000")),
         "integer too large"},
        {"rank of 256",
         [&] {
             // The first member has rank 0: "rank" 00 becomes "rank" 19 0100.
             Bytes b = bare;
             // capsule_state_args gives rank i - 1, so member 1 has rank 0 wherever its key places
             // it in the list, and the search finds its entry by this value.
             const Bytes from = cat(tstr("rank"), hex("00"));
             auto at = std::search(b.begin(), b.end(), from.begin(), from.end());
             // The pattern is six bytes long, five for the encoded key and one for the value, so
             // `pos` is the index of the value byte.
             const std::size_t pos = static_cast<std::size_t>(at - b.begin()) + from.size() - 1;
             b[pos] = 0x19;
             // The head 19 is followed by a two-byte number, here 01 00 for 256, one more than a
             // rank can hold. Maps and lists count their items and not their bytes, so no
             // enclosing head needs to change for the two added bytes.
             b.insert(b.begin() + static_cast<std::ptrdiff_t>(pos) + 1, {0x01, 0x00});
             return b;
         }(),
         "integer too large"},
        {"members as a byte string", with_value(bare, "participants", bstr(Bytes{7, 8})),
         "invalid type: integer `7`, expected struct ChildParticipantRepr"},
        {"entries as a byte string", with_value(bare, "package_entries", bstr(Bytes{9})),
         "invalid type: integer `9`, expected struct ChildSharePackageEntryRepr"},
        {"members as an empty byte string", with_value(bare, "participants", hex("40")),
         "validation error (participants): participants must not be empty (expected >= 1 "
         "participant, got 0)"},
        {"a state create refuses", with_value(bare, "threshold", hex("01")),
         "validation error (threshold): threshold must be >= 2, got 1 (expected >= 2, got 1)"},
        {"65 tombstones",
         with_value(bare, "tombstoned_logical_ids",
                    [] {
                        // The head 98 41 announces a list of 65 items, one over the bound. The ids
                        // are all different, so the length and not a duplicate is what gets
                        // reported.
                        Bytes b = hex("98 41");
                        for (int i = 0; i < 65; ++i)
                            b = cat(b, bstr(Bytes(32, static_cast<std::uint8_t>(i))));
                        return b;
                    }()),
         "invalid length 65, expected array of 32-byte arrays"},
    };
    // The prefix is expected in front of rule violations from create() too, so an error met while
    // reading names the payload as well as the broken rule.
    for (const auto& c : cases)
        EXPECT_EQ(error_text(read_capped(c.input)), kReadPrefix + c.error) << c.name;
}
