// The founding's and the reconfiguration's CBOR records: their writers byte
// for byte against cbor2, one reader table for every payload label, and the
// founding recovery seal against Python's AESGCM.
#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crypto/aead.hpp"
#include "pelu_sessions/sessions/founding/records.hpp"
#include "pelu_sessions/sessions/reconfigure_group/records.hpp"
#include "pelu_types/cbor.hpp"
#include "python_vectors.hpp"
#include "test_util.hpp"

namespace pelu_sessions::sessions {
namespace {

namespace rg = reconfigure_group;
namespace fd = founding;
using crypto::ByteArray;
using crypto::Bytes;
using crypto::ByteView;
using pelu_types::cbor::cbor_to_vec;
using pelu_types::types::certified_state::LogicalIdentityId;
using test::error_of;
using wallet_seed_payload::WalletEpochMaterial;
using wallet_seed_payload::WalletEpochMaterialWire;

Bytes bytes_of(const ByteArray<32>& a) {
    return Bytes(a.begin(), a.end());
}

// Tells whether the needle occurs as one unbroken run, so a key and its value head can be looked
// for together.
bool contains(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

// ---- the records of the cross-check vectors -----------------------------------

const LogicalIdentityId kChild(crypto::sha256("child member"));
// The expected vectors were made from these same inputs, so changing a label or a byte in this
// section breaks the comparisons with them.
const ByteArray<32> kStatement = crypto::sha256("statement");

// The values cover the edges of a CBOR integer list: an empty list, 23 as the largest integer that
// fits in the head byte, and 24 as the smallest that needs a further byte.
rg::ReconfigurePreparationFragmentEntry fragment_entry() {
    return {kChild, {1, 2, 200}, {}, {24, 23}};
}

// Goes through WalletEpochMaterial::create and not straight to the wire struct, so the record in
// the vectors also passes the size checks of the real type.
WalletEpochMaterialWire wallet_wire() {
    const test::WalletVectors v;
    const auto seed = *pelu_types::wallet_chain_code::WalletSeed::create(v.s1);
    const auto commitments = *pelu_types::wallet_chain_code::WalletCommitments::create(
        crypto::sha256("wallet cc commitment"),
        *pelu_types::wallet_chain_code::wallet_seed_commitment(seed));
    return WalletEpochMaterialWire::from_material(
        *WalletEpochMaterial::create(commitments, test::kSealedFixed));
}

// Bytes 0x30 to 0x75 in a row, not a real signature, as the records carry it without verifying it.
// Seventy entries are more than 23, so the array head needs its one-byte length form.
Bytes signature70() {
    Bytes sig;
    for (std::uint8_t b = 0x30; b < 0x30 + 70; ++b) sig.push_back(b);
    return sig;
}

// Each record is encoded and compared with the whole expected encoding. The searches for fragments
// then pin down single details, so a failure tells more than that two strings differ.
TEST(CeremonyRecords, WritersMatchCbor2) {
    rg::ReconfigurePreparationDeltaBatch deltas;
    deltas.entries.push_back({kChild, crypto::SecretBytes(Bytes{0x00, 0x17, 0x18, 0xff})});
    const auto delta_bytes = *cbor_to_vec(deltas);
    // Comparing hex strings makes a mismatch readable in the test output.
    EXPECT_EQ(crypto::to_hex(delta_bytes), crypto::to_hex(test::kDeltaBatch));
    // "delta" then 84 00 17 18 18 18 FF: four integers, 24 and 255 with a
    // one-byte argument.
    EXPECT_TRUE(contains(delta_bytes, *crypto::from_hex("6564656c7461840017181818ff")));

    // The founding and the reconfiguration have types of their own for this batch but one
    // encoding, so a single vector serves both.
    const rg::ReconfigurePreparationFragmentBatch plain{{fragment_entry()}, std::nullopt};
    const fd::FoundingConstructionFragmentBatch founding_plain{{fragment_entry()}, std::nullopt};
    for (const auto& b : {*cbor_to_vec(plain), *cbor_to_vec(founding_plain)}) {
        EXPECT_EQ(crypto::to_hex(b), crypto::to_hex(test::kFragmentBatch));
        EXPECT_EQ(b[0], 0xa1);  // one entry: no "wallet_material" key at all
    }
    // The optional wallet material adds a second map entry here, again with one expected encoding
    // for both types.
    const rg::ReconfigurePreparationFragmentBatch with_wallet{{fragment_entry()}, wallet_wire()};
    const fd::FoundingConstructionFragmentBatch founding_with_wallet{{fragment_entry()},
                                                                     wallet_wire()};
    EXPECT_EQ(crypto::to_hex(*cbor_to_vec(with_wallet)),
              crypto::to_hex(test::kFragmentBatchWithWallet));
    EXPECT_EQ(*cbor_to_vec(founding_with_wallet), test::kFragmentBatchWithWallet);

    // A 70-byte signature: a map of two entries, "statement_hash" with an
    // array of 32 integers (98 20), then "signature" with 70 (98 46).
    const fd::FoundingAttestationMessage att{kStatement, signature70()};
    const rg::ReconfigureGroupAttestationMessage rg_att{kStatement, signature70()};
    for (const auto& b : {*cbor_to_vec(att), *cbor_to_vec(rg_att)}) {
        EXPECT_EQ(crypto::to_hex(b), crypto::to_hex(test::kAttestation));
        EXPECT_EQ(b[0], 0xa2);
        // The leading 0x6e and 0x69 are CBOR text heads for keys of 14 and 9 characters, so the
        // search matches the whole key and the array head right behind it.
        EXPECT_TRUE(contains(b, *crypto::from_hex("6e73746174656d656e745f686173689820")));
        EXPECT_TRUE(contains(b, *crypto::from_hex("697369676e61747572659846")));
    }

    // Without a digest its key is left out altogether and not written as null; the second case
    // adds it.
    EXPECT_EQ(*cbor_to_vec(rg::SplitPartialCommitmentBroadcast{{2, 0x40, 0x18}, std::nullopt}),
              test::kBroadcast);
    EXPECT_EQ(*cbor_to_vec(rg::SplitPartialCommitmentBroadcast{{2, 0x40, 0x18}, kStatement}),
              test::kBroadcastWithDigest);
}

// ---- one reader table for every label -----------------------------------------

// Builds CBOR items by hand, so that a test can write what the writers never do.
struct Item {
    // The writer fills a WipingVector, which is copied into plain Bytes here so that items can be
    // joined and compared freely.
    static Bytes write(const std::function<void(pelu_types::cbor::Writer&)>& f) {
        crypto::WipingVector out;
        pelu_types::cbor::Writer w(out);
        f(w);
        return Bytes(out.begin(), out.end());
    }
    // Writes an array of integers, not a byte string. The single byte 24 becomes 81 18 18 here but
    // 41 18 in bstr, and the readers tell the two forms apart.
    static Bytes ints(ByteView b) {
        return write([&](auto& w) { w.put_byte_list(b); });
    }
    static Bytes bstr(ByteView b) {
        return write([&](auto& w) { w.put_bytes(b); });
    }
    static Bytes uint(std::uint64_t v) {
        return write([&](auto& w) { w.put_uint(v); });
    }
    // The head states the number of items and the items follow as they are, so each must already
    // be one complete CBOR item.
    static Bytes array(const std::vector<Bytes>& items) {
        Bytes out = write([&](auto& w) { w.put_array_head(items.size()); });
        for (const auto& i : items) crypto::append(out, i);
        return out;
    }
};
using Fields = std::vector<std::pair<std::string, Bytes>>;

// Keys are written in the given order and counted as given, with no sorting and no merging. A
// repeated key therefore gives a map whose head still matches its content, and only the duplicate
// itself can be refused.
Bytes map_of(const Fields& fields, bool byte_keys) {
    Bytes out = Item::write([&](auto& w) { w.put_map_head(fields.size()); });
    for (const auto& [key, value] : fields) {
        crypto::append(out, byte_keys ? Item::bstr(crypto::view(key))
                                      : Item::write([&](auto& w) { w.put_text(key); }));
        crypto::append(out, value);
    }
    return out;
}

// The Optional values must stay last, because build() picks them out with >= OptionalNull.
enum class Change {
    None,
    ExtraSender,     // a key "sender" beside the record's own
    RepeatFirst,     // the first key twice ("entries" for the batches)
    DropRequired,    // "recovery_hint" for fragment entries, else the first key
    ShortId,         // a 31-byte logical identity id
    ByteKeys,        // every key as a byte string
    OptionalNull,    // the optional field as null
    OptionalUndef,   // ... as undefined
    OptionalAbsent,  // ... left out
    OptionalSet,     // ... present
};

enum class Shape { DeltaBatch, FragmentBatch, Broadcast, Attestation, Envelope };

// Builds one batch entry and applies the changes that belong inside it; build() applies the others
// to the outer map.
Bytes build_entry(Shape shape, Change c) {
    const bool byte_keys = c == Change::ByteKeys;
    Bytes id = bytes_of(kChild.bytes());
    // Leaves 31 of the 32 bytes, the length the expected error names.
    if (c == Change::ShortId) id.pop_back();
    // A delta entry ignores DropRequired: for this shape build() removes "entries" from the batch
    // instead.
    if (shape == Shape::DeltaBatch)
        return map_of({{"logical_identity_id", Item::bstr(id)},
                       {"delta", Item::ints(bytes_of(crypto::sha256("delta")))}},
                      byte_keys);
    Fields f = {{"logical_identity_id", Item::bstr(id)},
                {"ciphertext", Item::ints(Bytes{1, 2, 200})},
                {"proof_bundle", Item::ints(Bytes{})},
                {"recovery_hint", Item::ints(Bytes{24, 23})}};
    // Takes away the last field, which is "recovery_hint", so the order of the list above matters.
    if (c == Change::DropRequired) f.pop_back();
    return map_of(f, byte_keys);
}

// The payload of a shape with one change, or nothing when the change does not
// apply to the shape.
std::optional<Bytes> build(Shape shape, Change c) {
    // Only the two batches have entries with an id, and only these two shapes have an optional
    // field. Any other pairing returns nothing, and the caller skips it.
    const bool entries = shape == Shape::DeltaBatch || shape == Shape::FragmentBatch;
    const bool optional = shape == Shape::FragmentBatch || shape == Shape::Broadcast;
    if (c == Change::ShortId && !entries) return std::nullopt;
    if (c >= Change::OptionalNull && !optional) return std::nullopt;

    Fields f;
    std::string optional_key;
    Bytes optional_value;
    // Each shape lists its required fields in the order the writers use, which lets the tests
    // compare a re-encoded record byte for byte.
    switch (shape) {
        case Shape::DeltaBatch:
            f = {{"entries", Item::array({build_entry(shape, c)})}};
            break;
        case Shape::FragmentBatch:
            f = {{"entries", Item::array({build_entry(shape, c)})}};
            optional_key = "wallet_material";
            optional_value = *cbor_to_vec(wallet_wire());
            break;
        case Shape::Broadcast:
            f = {{"commitment", Item::ints(Bytes{2, 0x40, 0x18})}};
            optional_key = "sealed_partial_digest";
            optional_value = Item::ints(kStatement);
            break;
        case Shape::Attestation:
            f = {{"statement_hash", Item::ints(kStatement)},
                 {"signature", Item::ints(signature70())}};
            break;
        case Shape::Envelope:
            f = {{"version", Item::uint(1)},
                 {"nonce", Item::ints(Bytes(12, 9))},
                 {"ciphertext", Item::ints(Bytes(16, 7))}};
            break;
    }
    // 0xf6 is CBOR's null and 0xf7 its undefined. OptionalAbsent has no line here, as leaving the
    // field out is already the plain form.
    if (c == Change::OptionalNull) f.push_back({optional_key, Bytes{0xf6}});
    if (c == Change::OptionalUndef) f.push_back({optional_key, Bytes{0xf7}});
    // The optional field goes behind the required ones, where the writers put it too; elsewhere it
    // would not come back byte for byte.
    if (c == Change::OptionalSet) f.push_back({optional_key, optional_value});
    if (c == Change::ExtraSender) f.push_back({"sender", Item::ints(Bytes{1})});
    // The copy is added at the end, so the reader has already taken in every proper field when it
    // meets the first key again.
    if (c == Change::RepeatFirst) f.push_back(f.front());
    // For a fragment batch build_entry has already dropped a field inside the entry. Dropping
    // "entries" as well would change which missing field is reported.
    if (c == Change::DropRequired && shape != Shape::FragmentBatch) f.erase(f.begin());
    return map_of(f, c == Change::ByteKeys);
}

// A label's reader, giving the record's own encoding back or the error text.
using Reader = std::function<std::expected<Bytes, std::string>(ByteView)>;
// Takes a plain reader function and hides its record type, so readers of different records fit in
// one table. Encoding the record again turns "was everything read" into a comparison of bytes.
template <class T>
Reader reader(pelu_types::error::Result<T> (*read)(ByteView)) {
    return [read](ByteView data) -> std::expected<Bytes, std::string> {
        auto record = read(data);
        if (!record) return std::unexpected(record.error().to_string());
        return *cbor_to_vec(*record);
    };
}

// One row of the reader table. The label appears in the error texts, the cap is the largest
// accepted size in bytes, and first_key is what RepeatFirst doubles and, except in fragment
// batches, DropRequired removes.
struct Label {
    std::string label;
    std::size_t cap;
    Shape shape;
    Reader read;
    std::string first_key;
};

// The cap belongs to the label and not to the shape: an attestation may take 262144 bytes in a
// reconfiguration but only 1024 in a founding.
std::vector<Label> labels() {
    return {
        {"reconfigure-preparation-delta-batch", 2662400, Shape::DeltaBatch,
         reader(rg::read_preparation_delta_batch), "entries"},
        {"split-partial-delta-batch", 2662400, Shape::DeltaBatch,
         reader(rg::read_split_partial_delta_batch), "entries"},
        {"split-partial-commitment-broadcast", 2662400, Shape::Broadcast,
         reader(rg::read_split_partial_commitment_broadcast), "commitment"},
        {"reconfigure-preparation-fragment-batch", 2662400, Shape::FragmentBatch,
         reader(rg::read_preparation_fragment_batch), "entries"},
        {"reconfigure-group-attestation", 262144, Shape::Attestation,
         reader(rg::read_attestation_message), "statement_hash"},
        {"founding-attestation", 1024, Shape::Attestation, reader(fd::read_attestation_message),
         "statement_hash"},
        {"founding-construction-fragments", 4194304, Shape::FragmentBatch,
         reader(fd::read_construction_fragment_batch), "entries"},
        {"founding-recovery-envelope", 4194304, Shape::Envelope, reader(fd::read_recovery_envelope),
         "version"},
    };
}

// Runs the same list of good and altered payloads through each reader. A new label needs only a
// row in labels(), as long as its record has one of the known shapes.
TEST(CeremonyRecords, OneReaderTableForEveryLabel) {
    for (const auto& l : labels()) {
        SCOPED_TRACE(l.label);
        // The common start of decoding errors. Errors about the size cap and about trailing bytes
        // have a text of their own and do not use it.
        const std::string refused = "serialization error (deserialize, " + l.label +
                                    "): failed to deserialize " + l.label + " payload: ";
        const Bytes plain = *build(l.shape, Change::None);

        // The writers' own form reads and writes back unchanged.
        auto read = l.read(plain);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, plain);

        // One byte over the cap is refused before anything is decoded (the
        // bytes are not CBOR at all); trailing bytes after the map are refused.
        const std::string cap = std::to_string(l.cap), over = std::to_string(l.cap + 1);
        // For founding-attestation this is 1025 bytes against a cap of 1024. Getting the size
        // error and not a decoding error shows that the size is looked at first.
        EXPECT_EQ(l.read(Bytes(l.cap + 1, 0xff)).error(),
                  "validation error (cbor_payload): CBOR payload size " + over +
                      " exceeds maximum " + cap + " (expected <= " + cap + ", got " + over + ")");
        Bytes trailing = plain;
        // The added 0x00 is a valid CBOR item by itself, the integer 0, so it is refused for
        // standing behind the map and not for being malformed.
        trailing.push_back(0x00);
        EXPECT_EQ(l.read(trailing).error(),
                  "validation error (cbor_payload): " + l.label +
                      " payload contains trailing bytes (expected fully consumed CBOR payload, got "
                      "trailing bytes present)");

        // Only the start is compared, because the list of accepted keys that follows differs from
        // record to record.
        EXPECT_TRUE(l.read(*build(l.shape, Change::ExtraSender))
                        .error()
                        .starts_with(refused + "unknown field `sender`, expected "));
        EXPECT_EQ(l.read(*build(l.shape, Change::RepeatFirst)).error(),
                  refused + "duplicate field `" + l.first_key + "`");
        // In a fragment batch the missing field sits in the entry, so the reported name is not the
        // batch's own first key.
        const std::string dropped = l.shape == Shape::FragmentBatch ? "recovery_hint" : l.first_key;
        EXPECT_EQ(l.read(*build(l.shape, Change::DropRequired)).error(),
                  refused + "missing field `" + dropped + "`");
        // Broadcast, attestation and envelope hold no identity id, so build() gives nothing and
        // the check is left out for them.
        if (auto short_id = build(l.shape, Change::ShortId)) {
            EXPECT_EQ(l.read(*short_id).error(), refused + "invalid length 31, expected 32 bytes");
        }

        // Byte-string keys read like text keys.
        auto byte_keys = l.read(*build(l.shape, Change::ByteKeys));
        ASSERT_TRUE(byte_keys) << byte_keys.error();
        // The entry keys inside a batch were byte strings as well. The result equals the plain
        // form because the writers use text keys whatever was read.
        EXPECT_EQ(*byte_keys, plain);

        // An optional field that is null, undefined or left out is absent
        // (and written back without its key); present, it comes back as sent.
        for (Change c : {Change::OptionalNull, Change::OptionalUndef, Change::OptionalAbsent}) {
            // Shapes without an optional field give nothing for these changes and are skipped.
            auto input = build(l.shape, c);
            if (!input) continue;
            auto absent = l.read(*input);
            ASSERT_TRUE(absent) << absent.error();
            EXPECT_EQ(*absent, plain);
        }
        if (auto set = build(l.shape, Change::OptionalSet)) {
            auto present = l.read(*set);
            ASSERT_TRUE(present) << present.error();
            // The bytes must match the input itself and not the plain form, which shows that the
            // optional value was kept and not silently dropped.
            EXPECT_EQ(*present, *set);
        }
    }
}

// Holds the cases that do not fit the table: full error texts, the values of decoded fields, and
// limits that need a payload built to size.
TEST(CeremonyRecords, ReaderDetails) {
    // The refusal of an unknown key names every accepted key.
    EXPECT_EQ(error_of(rg::read_preparation_fragment_batch(
                  *build(Shape::FragmentBatch, Change::ExtraSender))),
              "serialization error (deserialize, reconfigure-preparation-fragment-batch): failed "
              "to deserialize reconfigure-preparation-fragment-batch payload: unknown field "
              "`sender`, expected `entries` or `wallet_material`");

    // Wallet material read from a batch is the material sent, and opens into
    // WalletEpochMaterial; an absent one is none.
    auto batch = fd::read_construction_fragment_batch(test::kFragmentBatchWithWallet);
    // The ASSERT forms end the test on failure, so the lines after them can dereference the
    // result.
    ASSERT_TRUE(batch) << batch.error().to_string();
    ASSERT_TRUE(batch->wallet_material);
    EXPECT_EQ(*batch->wallet_material, wallet_wire());
    // The conversion consumes its record, so it runs on a temporary copy and leaves the batch as
    // it was read.
    auto material = WalletEpochMaterialWire(*batch->wallet_material).into_material();
    ASSERT_TRUE(material) << material.error().to_string();
    EXPECT_EQ(material->sealed_seed_payload(), test::kSealedFixed);
    auto no_wallet = fd::read_construction_fragment_batch(test::kFragmentBatch);
    ASSERT_TRUE(no_wallet);
    EXPECT_FALSE(no_wallet->wallet_material);
    // The whole entry is compared, so its empty list must come back empty and its integers on both
    // sides of the 23/24 edge unchanged.
    EXPECT_EQ(no_wallet->entries, std::vector{fragment_entry()});

    // A wallet record with a fourth key is refused inside the batch.
    const auto w = wallet_wire();
    // The three known keys come first and hold valid values, which leaves "epoch" as the only
    // thing to refuse.
    const Bytes fourth = map_of({{"wallet_cc_commitment", Item::ints(w.wallet_cc_commitment)},
                                 {"wallet_seed_commitment", Item::ints(w.wallet_seed_commitment)},
                                 {"sealed_seed_payload", Item::ints(w.sealed_seed_payload)},
                                 {"epoch", Item::uint(1)}},
                                false);
    // The list of entries is empty, so no entry can cause the error. The text carries the batch's
    // label but names the keys of the inner wallet record.
    EXPECT_EQ(error_of(rg::read_preparation_fragment_batch(
                  map_of({{"entries", Item::array({})}, {"wallet_material", fourth}}, false))),
              "serialization error (deserialize, reconfigure-preparation-fragment-batch): failed "
              "to deserialize reconfigure-preparation-fragment-batch payload: unknown field "
              "`epoch`, expected one of `wallet_cc_commitment`, `wallet_seed_commitment`, "
              "`sealed_seed_payload`");

    // The commitment broadcast without a digest reads with none.
    auto broadcast = rg::read_split_partial_commitment_broadcast(test::kBroadcast);
    ASSERT_TRUE(broadcast);
    EXPECT_FALSE(broadcast->sealed_partial_digest);
    auto digest = rg::read_split_partial_commitment_broadcast(test::kBroadcastWithDigest);
    ASSERT_TRUE(digest);
    // The digest is an optional; comparing it with a plain array is true only when it is present
    // and equal.
    EXPECT_EQ(digest->sealed_partial_digest, kStatement);

    // Fixed-length arrays hold exactly their length.
    const Bytes short_hash = map_of(
        {{"statement_hash", Item::ints(Bytes(31, 1))}, {"signature", Item::ints(signature70())}},
        false);
    // The hash is an array of integers, so the text speaks of an array of length 32, while a short
    // identity id, a byte string, is reported with "expected 32 bytes".
    EXPECT_EQ(error_of(fd::read_attestation_message(short_hash)),
              "serialization error (deserialize, founding-attestation): failed to deserialize "
              "founding-attestation payload: invalid length 31, expected an array of length 32");

    // A founding attestation of exactly 1,024 bytes is read; the cap is inclusive.
    Bytes sig(1024 - 60, 1);
    // This first try is meant to be too long. The 964 ones take a byte each, the heads and keys 31
    // more, and the 32 hash integers 32 to 64, so the map has between 1027 and 1059 bytes.
    Bytes exact =
        map_of({{"statement_hash", Item::ints(kStatement)}, {"signature", Item::ints(sig)}}, false);
    // Each dropped element shortens the payload by one byte, so cutting the excess lands on 1024.
    // At most 35 are cut, which leaves 929 or more, and the array head keeps its three bytes.
    sig.resize(sig.size() - (exact.size() - 1024));
    exact =
        map_of({{"statement_hash", Item::ints(kStatement)}, {"signature", Item::ints(sig)}}, false);
    ASSERT_EQ(exact.size(), 1024u);
    EXPECT_TRUE(fd::read_attestation_message(exact));

    // The read delta is the secret sent, in wiping storage.
    auto deltas = rg::read_preparation_delta_batch(test::kDeltaBatch);
    ASSERT_TRUE(deltas);
    ASSERT_EQ(deltas->entries.size(), 1u);
    EXPECT_EQ(deltas->entries[0].logical_identity_id, kChild);
    // The four bytes include 0x17 and 0x18, so both the one-byte and the two-byte integer form
    // have to be read correctly.
    EXPECT_TRUE(deltas->entries[0].delta.equals(Bytes{0x00, 0x17, 0x18, 0xff}));
}

// ---- the recovery seal ---------------------------------------------------------

struct RecoveryVectors {
    // The fields are initialized in the order they are declared. As journal_key is built from
    // ceremony_id and founder, it must stay below both.
    fd::FoundingRecoveryEncryptionKey key{
        crypto::SecretArray<32>(crypto::sha256("founding recovery key"))};
    ByteArray<32> ceremony_id = crypto::sha256("ceremony id");
    // Forms a 33-byte key from the prefix 0x02 and a 32-byte hash. It has the layout of a
    // compressed point, but x is a hash and no private key goes with it.
    AuthKey founder = [] {
        AuthKey k{};
        k[0] = 0x02;
        const auto h = crypto::sha256("founder");
        std::copy(h.begin(), h.end(), k.begin() + 1);
        return k;
    }();
    fd::FoundingJournalKey journal_key{ceremony_id, founder};

    // Keeps the first 12 of 32 hash bytes, the usual length of an AES-GCM nonce.
    Bytes nonce() const {
        const auto h = crypto::sha256("recovery nonce");
        return Bytes(h.begin(), h.begin() + 12);
    }
    // Builds the additional data by hand from label and journal key, so the test opens the
    // envelope without using the payload class's own way of putting it together.
    Bytes aad(const fd::FoundingJournalKey& jk) const {
        Bytes out(fd::kRecoveryAadLabel.begin(), fd::kRecoveryAadLabel.end());
        crypto::append(out, jk.bytes());
        return out;
    }
};

// Fixes every input, the nonce included, and compares the whole envelope with the expected bytes.
// It then opens the envelope with plain AES-GCM to show what the tag covers.
TEST(FoundingRecoveryPayload, SealsWhatPythonSeals) {
    const RecoveryVectors v;
    const auto plaintext = crypto::view(std::string_view("recovery data of the key generation"));
    // The scripted source hands out the chosen nonce in place of random bytes, which makes the
    // sealed result repeatable.
    auto rng = crypto::DeterministicRandom::scripted(v.nonce());
    auto sealed = fd::FoundingRecoveryPayload::seal(plaintext, v.key, v.journal_key, rng);
    ASSERT_TRUE(sealed) << sealed.error().to_string();
    EXPECT_EQ(crypto::to_hex(sealed->bytes()), crypto::to_hex(test::kRecoveryEnvelope));

    // The additional data is the 29-byte label and the 65-byte journal key.
    const Bytes aad = v.aad(v.journal_key);
    // The journal key's 65 bytes are the 32-byte ceremony id and the 33-byte founder key, and 29 +
    // 65 gives 94.
    ASSERT_EQ(aad.size(), 94u);
    auto envelope = fd::read_recovery_envelope(sealed->bytes());
    ASSERT_TRUE(envelope) << envelope.error().to_string();
    EXPECT_EQ(envelope->version, 1);
    auto opened =
        crypto::aes256gcm_open(v.key.bytes().view(), envelope->nonce, aad, envelope->ciphertext);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->equals(plaintext));
    // Another founder of the same ceremony binds other additional data.
    AuthKey other = v.founder;
    // Flips a single bit in the last byte of the founder key. Key, nonce, ciphertext and ceremony
    // id stay the same, so the failure can only come from the additional data.
    other[32] ^= 1;
    EXPECT_FALSE(crypto::aes256gcm_open(v.key.bytes().view(), envelope->nonce,
                                        v.aad(fd::FoundingJournalKey(v.ceremony_id, other)),
                                        envelope->ciphertext));

    // An empty plaintext gives a ciphertext of just the 16-byte tag.
    auto rng2 = crypto::DeterministicRandom::scripted(v.nonce());
    // The nonce is scripted a second time in a source of its own, so the plaintext is the only
    // input that differs from the first seal.
    auto empty = fd::FoundingRecoveryPayload::seal({}, v.key, v.journal_key, rng2);
    ASSERT_TRUE(empty);
    EXPECT_EQ(crypto::to_hex(empty->bytes()), crypto::to_hex(test::kEmptyRecoveryEnvelope));
    EXPECT_EQ(fd::read_recovery_envelope(empty->bytes())->ciphertext.size(), 16u);
}

// Seals without passing a source, unlike the test above, and then checks how payloads are wiped
// and disposed of.
TEST(FoundingRecoveryPayload, FreshNonceEverySealAndWipe) {
    const RecoveryVectors v;
    const auto plaintext = crypto::view(std::string_view("recovery data"));
    // Plaintext, key and journal key are the same in both calls, so a difference between the
    // envelopes has to come from the nonce.
    auto a = fd::FoundingRecoveryPayload::seal(plaintext, v.key, v.journal_key);
    auto b = fd::FoundingRecoveryPayload::seal(plaintext, v.key, v.journal_key);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(crypto::ct_equal(a->bytes(), b->bytes()));
    EXPECT_NE(fd::read_recovery_envelope(a->bytes())->nonce,
              fd::read_recovery_envelope(b->bytes())->nonce);

    // wipe() zeroes the buffer it keeps and empties the payload.
    auto copy = a->clone();
    // Pointer and size are taken before the wipe, since the payload reports itself empty
    // afterwards. Reading through the pointer later is valid only because wipe() keeps the buffer
    // allocated.
    const std::uint8_t* data = copy.bytes().data();
    const std::size_t size = copy.size();
    copy.wipe();
    EXPECT_TRUE(copy.empty());
    EXPECT_TRUE(std::all_of(data, data + size, [](std::uint8_t x) { return x == 0; }));
    // The original is consumed here, which is why the wipe above ran on a clone. The check on b
    // shows that disposing of one payload leaves another alone.
    fd::FoundingRecoveryPayload::delete_(std::move(*a));
    EXPECT_FALSE(b->empty());
}

}  // namespace
}  // namespace pelu_sessions::sessions
