/*
 * Tests the FROST adapter from the outside: key shares built from packages and validated again,
 * signing messages and deltas encoded and decoded, Birkhoff interpolation of verifying shares, and
 * the weighted split used in repair. Where a Dealer is used, its known polynomial gives expected
 * values without going through the code under test. Refusal cases mostly take a valid input, spoil
 * one thing and compare the full error text, so a change of wording, or of the order in which the
 * checks run, shows up as a failure here.
 */
#include <gtest/gtest.h>

#include <string>

#include "crypto/testing.hpp"
#include "frost_fixture.hpp"
#include "pelu_types/cbor/io.hpp"

namespace {

using namespace frost_test;
using crypto::Bytes;
using crypto::testing::error_text;
using pelu_types::cbor::Writer;

// A CBOR map written key by key, for inputs that the writers never produce.
struct MapBuilder {
    // Must be declared before w: members are initialised in declaration order, and w writes into
    // this buffer.
    crypto::WipingVector out;
    Writer w{out};
    // The head states the entry count before any entry exists, and nothing here compares it with
    // the calls that follow, so entries must equal the number of keys written.
    explicit MapBuilder(std::uint64_t entries) { w.put_map_head(entries); }
    // Like the other entry writers, returns the builder for chaining. Keys land in call order and
    // repeats are kept, which is what lets a test produce reordered, unknown or duplicate fields.
    MapBuilder& bytes(std::string_view key, crypto::ByteView v) {
        w.put_text(key);
        w.put_byte_list(v);
        return *this;
    }
    MapBuilder& uint(std::string_view key, std::uint64_t v) {
        w.put_text(key);
        w.put_uint(v);
        return *this;
    }
    MapBuilder& null(std::string_view key) {
        w.put_text(key);
        w.put_null();
        return *this;
    }
    // Copies the bytes out, so the result outlives the temporary builder that the chained calls
    // run on.
    Bytes done() const { return Bytes(out.begin(), out.end()); }
};

// Sets only the round, sender and data; the remaining fields of the message keep their defaults.
ProtocolMessage round1_message(const AuthKey& sender, const Bytes& data) {
    ProtocolMessage m;
    m.round = 1;
    m.sender = sender;
    m.data = data;
    return m;
}

// Goes from the dealer's packages to a key share and back through validation, then checks that the
// packages that come out are those that went in.
TEST(FrostAdapter, KeyShareRoundTripsThroughValidation) {
    const Dealer dealer(3, 2);
    // The braces set the first byte to 7 and leave the other 31 at zero, so the chain code differs
    // from an all-zero one.
    const auto chain = std::optional(crypto::ByteArray<32>{7});
    auto share = dealer.key_share(1, chain);
    EXPECT_EQ(share.threshold, 2);
    EXPECT_EQ(share.total_parties, 3);
    // The share holds only the x coordinate of the group key; the dealer has already made its y
    // even, so x is enough to name the point.
    EXPECT_EQ(share.group_public_key, dealer.group_key().x_only());
    EXPECT_EQ(share.chain_code, chain);

    auto payload = validate_frost_payload(share);
    ASSERT_TRUE(payload) << payload.error().to_string();
    EXPECT_EQ(payload->key_package.identifier(), id_of(dealer.keys[1]));
    EXPECT_EQ(payload->public_key_package, dealer.public_key_package());
    // The same operation is offered at the top of the library's namespace.
    EXPECT_TRUE(pelu_sessions::validate_frost_payload(share));
    // The extracted bytes must equal a fresh serialization of the dealer's package, which also
    // requires that serializing the same package twice gives the same bytes.
    auto pkp_bytes = pelu_sessions::extract_public_key_package_bytes(share);
    ASSERT_TRUE(pkp_bytes);
    EXPECT_EQ(*pkp_bytes, *dealer.public_key_package().serialize());

    // The ranks are listed in another order than the roster, starting with member 2, so the test
    // does not lean on the two lists lining up. Every member has rank 0, and the result must still
    // pass the ordinary validation.
    auto ranked = FrostAdapter::key_package_to_key_share_with_topology(
        dealer.key_package(2), dealer.public_key_package(), dealer.keys[2], dealer.keys, chain,
        {{dealer.keys[2], pelu_types::types::share_rank::ShareRank(0)},
         {dealer.keys[0], pelu_types::types::share_rank::ShareRank(0)},
         {dealer.keys[1], pelu_types::types::share_rank::ShareRank(0)}});
    ASSERT_TRUE(ranked) << ranked.error().to_string();
    // Asserted before the size is read, because party_ranks is optional and must not be
    // dereferenced when absent.
    ASSERT_TRUE(ranked->party_ranks);
    EXPECT_EQ(ranked->party_ranks->size(), 3u);
    EXPECT_TRUE(validate_frost_payload(*ranked));
}

// A failure while the share is being built must come back as an error value that still names the
// field at fault.
TEST(FrostAdapter, KeyShareErrorsArePassedOn) {
    const Dealer dealer(3, 2);
    // Not in the party ranks: the share's own validation refuses.
    auto missing = FrostAdapter::key_package_to_key_share_with_topology(
        dealer.key_package(0), dealer.public_key_package(), dealer.keys[0], dealer.keys,
        std::nullopt, {{dealer.keys[1], pelu_types::types::share_rank::ShareRank(0)}});
    ASSERT_FALSE(missing);
    // Compares the field alone, so the wording of this message can change without breaking the
    // test.
    EXPECT_EQ(missing.error().validation_context()->field, "party_ranks");
}

// Every check of validate_frost_payload with the one fault that trips it.
TEST(ValidateFrostPayload, FaultTable) {
    const Dealer dealer(3, 2);
    // Has the same member keys as dealer, and so the same identifiers, but seed 99 gives another
    // polynomial: its packages differ in shares and group key, not in who the members are.
    const Dealer other(3, 2, 99);
    const auto own = id_of(dealer.keys[0]);
    const std::string own_id_text = own.debug_string();

    // Replaces the stored packages inside an otherwise valid share of member 0 and leaves the
    // outer fields alone, so a case can set the packages against each other or against the share.
    // The serialization results are dereferenced unchecked, so the packages passed in must be ones
    // that serialize.
    auto with_payload = [&](const KeyPackage& kp, const PublicKeyPackage& pkp) {
        auto s = dealer.key_share(0);
        StoredFrostData data{*kp.serialize(), *pkp.serialize()};
        s.party_bytes = *pelu_types::cbor::cbor_to_secret(data);
        return s;
    };
    // Takes the map by value, so the erase touches a copy and not the caller's map.
    auto without = [&](PublicKeyPackage::VerifyingShares shares, const Identifier& id) {
        shares.erase(id);
        return shares;
    };
    auto vk = quorix_core::verifying_key::VerifyingKey(dealer.group_key());
    // A group key as the messages show it: its x coordinate, byte by byte.
    auto x_only_text = [](const Point& key) {
        const auto x = key.x_only();
        std::string t = "[";
        // Each byte becomes two hex digits with ", " between them: a key starting with bytes 0x01
        // and 0x23 gives "[01, 23, ".
        for (std::size_t i = 0; i < 32; ++i)
            t += (i ? ", " : "") + crypto::to_hex(crypto::ByteView(&x[i], 1));
        return t + "]";
    };

    // make is called only in the loop at the end, and the lambdas capture by reference, so the
    // locals above must stay alive and unchanged until then.
    struct Case {
        std::string name;
        std::function<KeyShare()> make;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"not a map",
         [&] {
             auto s = dealer.key_share(0);
             // In CBOR the single byte 0x01 is the integer 1: well-formed input of the wrong type,
             // which is why the message complains of the type and not of broken data.
             s.party_bytes = crypto::SecretBytes(Bytes{0x01});
             return s;
         },
         "serialization error (deserialize, frost-stored-data): failed to deserialize "
         "frost-stored-data payload: invalid type: integer `1`, expected map"},
        {"key package bytes",
         [&] {
             auto s = dealer.key_share(0);
             // The outer map is sound and only the bytes of the key package inside it are not, so
             // the error must name the inner payload, frost-keypackage.
             StoredFrostData data{crypto::SecretBytes(Bytes{1, 2, 3}),
                                  *dealer.public_key_package().serialize()};
             s.party_bytes = *pelu_types::cbor::cbor_to_secret(data);
             return s;
         },
         "serialization error (deserialize, frost-keypackage): validate_frost_payload: failed to "
         "deserialize KeyPackage: Error deserializing value."},
        {"public key package bytes",
         [&] {
             auto s = dealer.key_share(0);
             // The mirror of the case before: the key package is good, so the error has to come
             // from the public key package.
             StoredFrostData data{*dealer.key_package(0).serialize(), Bytes{1, 2, 3}};
             s.party_bytes = *pelu_types::cbor::cbor_to_secret(data);
             return s;
         },
         "serialization error (deserialize, frost-public-key-package): validate_frost_payload: "
         "failed to deserialize PublicKeyPackage: Error deserializing value."},
        {"threshold",
         [&] {
             auto s = dealer.key_share(0);
             // The share's own field is the expected side of the message and the key package's
             // min_signers, still 2, is the side that was got.
             s.threshold = 3;
             return s;
         },
         "validation error (threshold): FROST KeyPackage min_signers does not match KeyShare "
         "threshold (expected 3, got 2)"},
        {"package without min_signers",
         [&] {
             // An absent min_signers is refused with a message of its own and is not taken as
             // agreement. The expected 2 is the threshold that the share and the key package
             // already share.
             return with_payload(
                 dealer.key_package(0),
                 PublicKeyPackage::create(dealer.verifying_shares(), vk, std::nullopt));
         },
         "validation error (threshold): FROST PublicKeyPackage is missing min_signers (expected 2, "
         "got missing)"},
        {"package min_signers",
         [&] {
             // The share and the key package agree on 2, so only the comparison between the two
             // packages can notice the 3.
             return with_payload(dealer.key_package(0),
                                 PublicKeyPackage::create(dealer.verifying_shares(), vk, 3));
         },
         "validation error (threshold): FROST PublicKeyPackage min_signers does not match "
         "KeyPackage min_signers (expected 2, got 3)"},
        {"group key",
         [&] {
             auto s = dealer.key_share(0);
             // Flipping a bit by XOR changes the byte whatever its value, so the case cannot end
             // up with the right key by chance.
             s.group_public_key[0] ^= 1;
             return s;
         },
         "validation error (group_public_key): FROST PublicKeyPackage verifying key does not "
         "match KeyShare group public key (expected " +
             [&] {
                 // Repeats the flip made above, because the share's altered key is the one
                 // reported as expected.
                 auto k = dealer.group_key().x_only();
                 k[0] ^= 1;
                 std::string t = "[";
                 for (std::size_t i = 0; i < 32; ++i)
                     t += (i ? ", " : "") + crypto::to_hex(crypto::ByteView(&k[i], 1));
                 return t + "]";
             }() +
             ", got [" +
             [&] {
                 // Prints the unaltered key. The brackets come from the neighbouring literals
                 // here, so this lambda adds none.
                 auto k = dealer.group_key().x_only();
                 std::string t;
                 for (std::size_t i = 0; i < 32; ++i)
                     t += (i ? ", " : "") + crypto::to_hex(crypto::ByteView(&k[i], 1));
                 return t;
             }() +
             "])"},
        // The public package and the share agree, but the key package would
        // sign under another group key: another group's, or the negation of
        // this one (same x, so only a comparison of the points catches it).
        {"key package group key",
         [&] {
             const auto kp = dealer.key_package(0);
             return with_payload(
                 KeyPackage::create(kp.identifier(), kp.signing_share(), kp.verifying_share(),
                                    quorix_core::verifying_key::VerifyingKey(other.group_key()), 2),
                 dealer.public_key_package());
         },
         "validation error (group_public_key): FROST KeyPackage verifying key does not match "
         "PublicKeyPackage verifying key (expected " +
             x_only_text(dealer.group_key()) + ", got " + x_only_text(other.group_key()) + ")"},
        {"key package group key negated",
         [&] {
             // The message shows only x coordinates, so its expected and got halves print the same
             // bytes although the points differ.
             const auto kp = dealer.key_package(0);
             return with_payload(
                 KeyPackage::create(kp.identifier(), kp.signing_share(), kp.verifying_share(),
                                    quorix_core::verifying_key::VerifyingKey(-dealer.group_key()),
                                    2),
                 dealer.public_key_package());
         },
         "validation error (group_public_key): FROST KeyPackage verifying key does not match "
         "PublicKeyPackage verifying key (expected " +
             x_only_text(dealer.group_key()) + ", got " + x_only_text(dealer.group_key()) + ")"},
        {"identifier",
         [&] {
             auto s = dealer.key_share(0);
             // Another member's key is valid and in the roster, but it derives another identifier.
             // That derived identifier is the expected one, and the one embedded in the key
             // package is what was got.
             s.own_auth_key = dealer.keys[1];
             return s;
         },
         "validation error (identifier): FROST KeyPackage identifier does not match derived "
         "identifier from own_auth_key (expected " +
             id_of(dealer.keys[1]).debug_string() + ", got " + own_id_text + ") [party [" +
             [&] {
                 std::string t;
                 // A compressed key has 33 bytes, one prefix byte and the 32 bytes of x, and the
                 // party is printed with all of them.
                 for (std::size_t i = 0; i < 33; ++i)
                     t += (i ? ", " : "") + crypto::to_hex(crypto::ByteView(&dealer.keys[1][i], 1));
                 return t;
             }() +
             "]]"},
        {"identifier not in package",
         [&] {
             // Erasing the entry also leaves two verifying shares against a total_parties of 3.
             // The error is still the missing identifier, so that check has to run before the one
             // on the count.
             return with_payload(
                 dealer.key_package(0),
                 PublicKeyPackage::create(without(dealer.verifying_shares(), own), vk, 2));
         },
         "validation error (verifying_share): FROST KeyPackage identifier not found in "
         "PublicKeyPackage verifying shares (expected identifier present in verifying_shares "
         "map, got identifier absent) [party " +
             own_id_text + "]"},
        {"verifying share",
         [&] {
             auto shares = dealer.verifying_shares();
             // 5·G is a valid point but not this member's share, so the package decodes and the
             // fault appears only when the two verifying shares are compared.
             shares.at(own) = mul_base(Scalar::from_u64(5));
             return with_payload(dealer.key_package(0), PublicKeyPackage::create(shares, vk, 2));
         },
         "validation error (verifying_share): FROST KeyPackage verifying share does not match "
         "PublicKeyPackage verifying share [party " +
             own_id_text + "]"},
        {"signing share",
         [&] {
             const auto kp = dealer.key_package(0);
             // The embedded verifying share is left as it was and still matches the public
             // package. Only deriving it again shows the fault: (s + 1)·G is one G away from s·G.
             auto bad = KeyPackage::create(kp.identifier(), kp.signing_share() + Scalar::one(),
                                           kp.verifying_share(), kp.verifying_key(), 2);
             return with_payload(bad, dealer.public_key_package());
         },
         "validation error (signing_share): FROST KeyPackage signing share does not derive the "
         "embedded verifying share [party " +
             own_id_text + "]"},
        {"total parties",
         [&] {
             auto s = dealer.key_share(0);
             // The roster and the packages still hold three members; only the declared total is
             // wrong.
             s.total_parties = 4;
             return s;
         },
         "validation error (total_parties): FROST PublicKeyPackage verifying shares count does "
         "not match KeyShare total_parties (expected 4, got 3)"},
        {"auth keys",
         [&] {
             // The counts agree, but one member has no verifying share.
             auto s = dealer.key_share(0);
             // own_auth_key stays as it was, so the identifier check still passes and the
             // comparison of the whole roster is what has to fail.
             s.auth_keys[2] = stranger_key();
             return s;
         },
         "validation error (auth_keys): auth_keys-derived identifier set does not match "
         "PublicKeyPackage verifying shares (expected exact identifier-set match, got mismatch)"},
        {"every fault at once: the threshold wins",
         [&] {
             // Another group's packages with a broken signing share, no
             // min_signers and no entry for this member, under a share whose
             // every other field is wrong too.
             const auto kp = other.key_package(1);
             // The key package has to decode even here, since its threshold must be read before it
             // can be compared: 2 against the 5 set below.
             auto bad = KeyPackage::create(kp.identifier(), kp.signing_share() + Scalar::one(),
                                           kp.verifying_share(), kp.verifying_key(), 2);
             auto s =
                 with_payload(bad, PublicKeyPackage::create(
                                       without(other.verifying_shares(), kp.identifier()),
                                       quorix_core::verifying_key::VerifyingKey(other.group_key()),
                                       std::nullopt));
             s.threshold = 5;
             s.total_parties = 7;
             s.group_public_key[5] ^= 0x40;
             // A roster of two disagrees with the total of 7 as well as with the packages, yet
             // neither fault may be reported ahead of the threshold.
             s.auth_keys = auth_keys(2);
             return s;
         },
         "validation error (threshold): FROST KeyPackage min_signers does not match KeyShare "
         "threshold (expected 5, got 2)"},
    };
    for (const auto& c : cases) {
        const auto share = c.make();
        // EXPECT rather than ASSERT, so one failing case does not hide those after it; the name
        // tells which row failed.
        EXPECT_EQ(error_text(validate_frost_payload(share)), c.error) << c.name;
    }
}

// Feeds the reader hand-built maps, covering field order, unknown, missing and duplicate fields,
// and the size limit.
TEST(StoredFrostData, ReaderRefusals) {
    const Dealer dealer(3, 2);
    const auto kp = *dealer.key_package(0).serialize();
    const auto pkp = *dealer.public_key_package().serialize();
    auto read = [](const Bytes& b) {
        // The limit is passed with each read; it is 262144 bytes, or 256 KiB, as the last message
        // in this test spells out.
        return pelu_types::cbor::cbor_from_slice_with_max<StoredFrostData>(b, kStoredFrostDataName,
                                                                           kFrostPayloadMax);
    };
    // Keys in either order, as text: accepted.
    EXPECT_TRUE(read(MapBuilder(2)
                         .bytes("public_key_package_bytes", pkp)
                         .bytes("key_package_bytes", kp.view())
                         .done()));
    // Both known fields are present and come first, so the refusal shows that an unknown field is
    // not skipped even when nothing is missing.
    EXPECT_EQ(error_text(read(MapBuilder(3)
                                  .bytes("key_package_bytes", kp.view())
                                  .bytes("public_key_package_bytes", pkp)
                                  .uint("extra", 1)
                                  .done())),
              "serialization error (deserialize, frost-stored-data): failed to deserialize "
              "frost-stored-data payload: unknown field `extra`, expected `key_package_bytes` or "
              "`public_key_package_bytes`");
    // The head says one entry and one follows, so the map is well formed and the absent field is
    // its only fault.
    EXPECT_EQ(error_text(read(MapBuilder(1).bytes("key_package_bytes", kp.view()).done())),
              "serialization error (deserialize, frost-stored-data): failed to deserialize "
              "frost-stored-data payload: missing field `public_key_package_bytes`");
    // Both copies hold the same value and are still refused: a repeated field is an error, not a
    // case of the last one winning.
    EXPECT_EQ(error_text(read(MapBuilder(3)
                                  .bytes("key_package_bytes", kp.view())
                                  .bytes("key_package_bytes", kp.view())
                                  .bytes("public_key_package_bytes", pkp)
                                  .done())),
              "serialization error (deserialize, frost-stored-data): failed to deserialize "
              "frost-stored-data payload: duplicate field `key_package_bytes`");
    // Over the cap: refused before any decoding.
    EXPECT_EQ(error_text(read(Bytes(kFrostPayloadMax + 1, 0xff))),
              "validation error (cbor_payload): CBOR payload size 262145 exceeds maximum 262144 "
              "(expected <= 262144, got 262145)");
}

// Pins the exact bytes of a round 1 message, then reads messages from two senders, then runs a
// table of payloads that the reader must accept or refuse.
TEST(SigningRound1, CommitmentPayloadEncodingAndReader) {
    const auto keys = auth_keys(2);
    // The scalars 3 and 4 are fixed so that the encoding is the same on each run; the test needs
    // only two valid, distinct points.
    const auto commitments = quorix_core::round1::SigningCommitments::create(
        mul_base(Scalar::from_u64(3)), mul_base(Scalar::from_u64(4)));
    const auto encoded = *commitments.serialize();

    // Without a contribution the key is written with null, never an empty array.
    auto msgs = serialize_signing_round1(keys[0], commitments, 9, std::nullopt);
    ASSERT_TRUE(msgs);
    // One message with no recipient: the commitments go to the group as a whole and not to each
    // member separately.
    ASSERT_EQ(msgs->size(), 1u);
    EXPECT_EQ((*msgs)[0].round, 1);
    EXPECT_FALSE((*msgs)[0].recipient);
    EXPECT_FALSE((*msgs)[0].auth_tag);
    // Comparing with a map built by hand fixes the order of the keys as well as their values,
    // which a round trip through the reader would not notice.
    EXPECT_EQ((*msgs)[0].data, MapBuilder(3)
                                   .bytes("commitments", encoded)
                                   .uint("group_epoch", 9)
                                   .null("nonce_contribution")
                                   .done());

    crypto::ByteArray<32> contribution{};
    contribution.fill(0x33);
    auto with = serialize_signing_round1(keys[1], commitments, 9, contribution);
    ASSERT_TRUE(with);
    // One message without a contribution and one with, gathered as a receiver would hold them, so
    // both forms are read in a single call.
    std::vector<ProtocolMessage> both{(*msgs)[0], (*with)[0]};
    auto decoded = deserialize_signing_round1(both);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(decoded->commitments.size(), 2u);
    // Commitments are looked up by identifier, while epochs and contributions use the auth key, so
    // the reader has to derive the identifier from each sender.
    EXPECT_EQ(decoded->commitments.at(id_of(keys[0])), commitments);
    ASSERT_EQ(decoded->epochs.size(), 2u);
    // The epochs form a list and the first entry belongs to the first message.
    EXPECT_EQ(decoded->epochs[0], std::make_pair(keys[0], std::uint32_t{9}));
    // The null from the first sender must leave no entry at all, so only the second sender appears
    // in the map.
    ASSERT_EQ(decoded->nonce_contributions.size(), 1u);
    EXPECT_TRUE(decoded->nonce_contributions.at(keys[1]).equals(contribution));

    struct Case {
        std::string name;
        Bytes data;
        std::string error;  // empty: accepted
    };
    // Shared by the errors raised while the map itself is decoded. A contribution of the wrong
    // length or unreadable commitments are reported without it, under messages of their own.
    const std::string prefix =
        "serialization error (deserialize, commitment-payload): failed to deserialize "
        "commitment-payload payload: ";
    // The rows sit on both sides of each limit. Epoch 0xffffffff is accepted and 0x100000000, one
    // more, is refused instead of wrapping to 0; contributions of 31 and 33 bytes fail on either
    // side of 32. Leaving the contribution key out is accepted, just like writing it with null.
    const std::vector<Case> cases = {
        {"no contribution key",
         MapBuilder(2).bytes("commitments", encoded).uint("group_epoch", 1).done(), ""},
        {"largest epoch",
         MapBuilder(2).bytes("commitments", encoded).uint("group_epoch", 0xffffffffULL).done(), ""},
        {"epoch past 32 bits",
         MapBuilder(2).bytes("commitments", encoded).uint("group_epoch", 0x100000000ULL).done(),
         prefix + "integer too large"},
        {"no epoch", MapBuilder(1).bytes("commitments", encoded).done(),
         prefix + "missing field `group_epoch`"},
        {"31-byte contribution",
         MapBuilder(3)
             .bytes("commitments", encoded)
             .uint("group_epoch", 1)
             .bytes("nonce_contribution", Bytes(31, 1))
             .done(),
         "serialization error (deserialize, commitment-payload): nonce_contribution must be "
         "exactly 32 bytes"},
        {"33-byte contribution",
         MapBuilder(3)
             .bytes("commitments", encoded)
             .uint("group_epoch", 1)
             .bytes("nonce_contribution", Bytes(33, 1))
             .done(),
         "serialization error (deserialize, commitment-payload): nonce_contribution must be "
         "exactly 32 bytes"},
        {"bad commitments",
         MapBuilder(2).bytes("commitments", Bytes{0}).uint("group_epoch", 1).done(),
         "serialization error (deserialize, frost-commitments): failed to deserialize FROST "
         "signing commitments: Error deserializing value."},
    };
    for (const auto& c : cases) {
        std::vector<ProtocolMessage> one{round1_message(keys[0], c.data)};
        auto r = deserialize_signing_round1(one);
        if (c.error.empty()) {
            // This ASSERT ends the whole test, because the next line reads the result and could
            // not do so after a failure.
            ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
            // None of the accepted rows carries a contribution, so an entry here would have been
            // made up by the reader.
            EXPECT_TRUE(r->nonce_contributions.empty()) << c.name;
        } else {
            EXPECT_EQ(error_text(r), c.error) << c.name;
        }
    }
}

// Unlike round 1, the payload has no CBOR around it: the message data is the scalar's own bytes
// and nothing else.
TEST(SigningRound2, ShareIsABare32ByteScalar) {
    const auto keys = auth_keys(2);
    const auto share = Scalar::from_u64(0x1234);
    auto msgs = serialize_signing_round2(keys[0], share);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].round, 2);
    const auto share_bytes = share.to_bytes();
    // Compares against to_bytes directly, so an added length, tag or wrapper would fail here even
    // if the reader understood it.
    EXPECT_EQ(msgs[0].data, Bytes(share_bytes.begin(), share_bytes.end()));
    auto decoded = deserialize_signing_round2(msgs);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->at(id_of(keys[0])), share);

    const std::string refused =
        "serialization error (deserialize, frost-signature-share): failed to deserialize FROST "
        "signature share: Error in scalar Field.";
    // One byte short, one byte long, and the right length with a value above the secp256k1 group
    // order. The last must be refused and not reduced, or two encodings would stand for one share.
    // All three give the same text.
    for (const Bytes& data : {Bytes(31, 1), Bytes(33, 1), Bytes(32, 0xff)}) {
        // Works on a copy, so the round and sender stay valid and only the data can cause the
        // error.
        auto m = msgs;
        m[0].data = data;
        EXPECT_EQ(error_text(deserialize_signing_round2(m)), refused) << data.size();
    }
}

// A delta follows the same rule as a signature share, exactly 32 bytes below the group order, but
// its errors name the delta.
TEST(Delta, ThirtyTwoCanonicalBytes) {
    const auto d = Scalar::from_u64(77);
    const auto bytes = serialize_delta(d);
    auto back = deserialize_delta(bytes.view());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d);
    // A short input and one above the group order; the second has the right length, so only the
    // range check can refuse it.
    for (const Bytes& data : {Bytes(31, 1), Bytes(32, 0xff)}) {
        EXPECT_EQ(error_text(deserialize_delta(data)),
                  "serialization error (deserialize, frost-delta): failed to deserialize FROST "
                  "delta: Error in scalar Field.");
    }
}

TEST(FrostErrors, BecomeOperationFailures) {
    // The round given as 2 shows up as the "[round 2]" suffix, after the library's own text for
    // the error kind.
    EXPECT_EQ(frost_error_to_crypto(quorix_core::Error::Kind::InvalidSignature,
                                    pelu_types::error::Operation::Signing, 2)
                  .to_string(),
              "signing failed: Invalid signature. [round 2]");
    // With no round the suffix is left out altogether, and the operation passed in supplies the
    // first word.
    EXPECT_EQ(frost_error_to_crypto(quorix_core::Error::Kind::UnknownIdentifier,
                                    pelu_types::error::Operation::Repair, std::nullopt)
                  .to_string(),
              "repair failed: Unknown identifier.");
}

TEST(BirkhoffHelpers, InterpolateVerifyingShares) {
    const Dealer dealer(3, 2);
    const auto pkp = dealer.public_key_package();
    // Two helpers match the threshold of 2, the fewest that determine a polynomial of degree 1.
    const std::vector<std::pair<AuthKey, std::uint8_t>> helpers{{dealer.keys[0], 0},
                                                                {dealer.keys[1], 0}};
    // Rank 0: the third member's own verifying share.
    auto flat = interpolate_verifying_share_birkhoff(pkp, helpers, dealer.keys[2], 0);
    ASSERT_TRUE(flat) << flat.error().to_string();
    // The expected point comes from the dealer's polynomial, not from the package, which also
    // holds this member's share and could mask a result that was merely looked up.
    EXPECT_EQ(*flat, mul_base(dealer.share(id_of(dealer.keys[2]))));
    // Rank 1 of a degree-1 polynomial: the derivative, a_1·G, at any x.
    auto derivative = interpolate_verifying_share_birkhoff(pkp, helpers, dealer.keys[2], 1);
    ASSERT_TRUE(derivative);
    // With f(x) = a_0 + a_1·x the derivative is a_1. The dealer may have negated its coefficients
    // for an even group key, but it stores them after that, so the stored a_1 fits the package.
    EXPECT_EQ(*derivative, mul_base(dealer.coefficients[1]));

    // A helper without a verifying share is refused before any arithmetic.
    auto missing = interpolate_verifying_share_birkhoff(
        pkp, {{dealer.keys[0], 0}, {stranger_key(), 0}}, dealer.keys[2], 0);
    EXPECT_EQ(error_text(missing),
              "validation error (verifying_shares): helper roster member missing from the "
              "verifying-share map (expected verifying share present, got missing)");
    // Two rank-1 helpers cannot reach the constant term.
    auto unauthorized = interpolate_verifying_share_birkhoff(
        pkp, {{dealer.keys[0], 1}, {dealer.keys[1], 1}}, dealer.keys[2], 0);
    // Each rank-1 helper supplies a derivative, and for degree 1 both supply the same a_1. That is
    // one equation twice, with nothing that fixes a_0, while a rank-0 target needs it.
    EXPECT_EQ(error_text(unauthorized),
              "birkhoff error: helper roster is not authorized for target-row interpolation");
}

TEST(BirkhoffHelpers, CoefficientsAndAuthKeySets) {
    const Dealer dealer(3, 2);
    // Member 0 is listed twice with different values, 1 and 3, to show what a repeated key does.
    const std::vector<std::pair<AuthKey, Scalar>> coefficients{
        {dealer.keys[0], Scalar::from_u64(1)},
        {dealer.keys[1], Scalar::from_u64(2)},
        {dealer.keys[0], Scalar::from_u64(3)}};
    auto map = birkhoff_to_frost_coefficients_by_auth_key(coefficients);
    ASSERT_TRUE(map);
    // Three pairs become two entries: for member 0 the 3 replaces the 1, and the two are not added
    // up to 4.
    ASSERT_EQ(map->size(), 2u);
    EXPECT_EQ(map->at(id_of(dealer.keys[0])), Scalar::from_u64(3));  // the last one kept

    const auto pkp = dealer.public_key_package();
    // Four keys but only three distinct identifiers. The comparison is between sets, so the repeat
    // does no harm; a check of the lengths would have refused it.
    std::vector<AuthKey> repeated = dealer.keys;
    repeated.push_back(dealer.keys[0]);
    EXPECT_TRUE(validate_auth_keys_match_public_key_package(repeated, pkp, "ctx"));
    // One member short, so a verifying share is left over that no key accounts for. Being a subset
    // is not enough.
    std::vector<AuthKey> short_list(dealer.keys.begin(), dealer.keys.begin() + 2);
    // The caller's "ctx" comes back as the field name in the error, which lets each caller label
    // its own roster.
    EXPECT_EQ(error_text(validate_auth_keys_match_public_key_package(short_list, pkp, "ctx")),
              "validation error (ctx): auth_keys-derived identifier set does not match "
              "PublicKeyPackage verifying shares (expected exact identifier-set match, got "
              "mismatch)");
}

}  // namespace

namespace {

using namespace frost_test;

// Checks that the parts add up to the weighted share, that the randomness follows the source
// passed in, and that an error carries the caller's operation.
TEST(Repair, WeightedSplitAddsUpAndFailuresNameTheOperation) {
    const Dealer dealer(3, 2);
    std::vector<Identifier> helpers;
    for (const auto& k : dealer.keys) helpers.push_back(id_of(k));
    // The member doing the split is itself one of the helpers, so one of the three parts is its
    // own.
    const auto own = helpers[1];
    const auto share = dealer.share(own);
    const auto weight = Scalar::from_u64(5);
    // No random source is passed here, so single parts cannot be predicted; the checks below use
    // only their number and their sum.
    auto deltas = rts_part1_with_coefficient(helpers, own, share, weight,
                                             pelu_types::error::Operation::Repair);
    ASSERT_TRUE(deltas) << deltas.error().to_string();
    ASSERT_EQ(deltas->size(), 3u);
    Scalar sum;
    for (const auto& [id, d] : *deltas) sum += d;
    // The total is 5 times the share however the random parts fall. Were the weight lost or
    // applied twice, the sum would be the share itself or 25 times it.
    EXPECT_EQ(sum, weight * share);

    // The random parts come from the source passed in: a replayed source
    // gives the same split, another source another one.
    auto split = [&](std::uint64_t seed) {
        // A new generator for each call, so equal seeds replay from the start; one shared between
        // calls would have moved on and given a different split.
        crypto::DeterministicRandom rng(seed);
        auto d = rts_part1_with_coefficient(helpers, own, share, weight,
                                            pelu_types::error::Operation::Repair, rng);
        // EXPECT is used because ASSERT cannot return from a lambda that yields a value. On
        // failure an empty map is returned, and the test has already been marked as failed even if
        // two empty maps then compare equal.
        EXPECT_TRUE(d);
        return d ? std::move(*d) : std::map<Identifier, Scalar>{};
    };
    EXPECT_EQ(split(7), split(7));
    EXPECT_NE(split(7), split(8));

    // A lone helper is too few to split between, so the library refuses. Passing ReconfigureGroup
    // in place of Repair shows that the first word of the message follows the argument and is not
    // fixed, while the round is 1 either way.
    auto alone = rts_part1_with_coefficient({own}, own, share, weight,
                                            pelu_types::error::Operation::ReconfigureGroup);
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error().to_string(),
              "reconfigure_group failed: RTS part 1 failed: Incorrect number of identifiers. "
              "[round 1]");
}

}  // namespace
