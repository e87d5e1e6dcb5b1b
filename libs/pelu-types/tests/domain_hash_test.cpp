/*
 * Pins the exact bytes behind the library's hashes and signing messages by building each expected
 * value a second way, from plain SHA-256 over concatenated parts or from fixed hex, and comparing
 * it with the library's result. Later tests check a size limit and the short texts used in
 * diagnostics. The last test watches buffers as they are released and expects them to be zeroed.
 * It depends on shared state: a global pointer and a free hook are set before the data is created
 * and cleared after it is destroyed.
 */
#include "pelu_types/types/domain_hash.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "domain_test_util.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/session.hpp"
#include "pelu_types/types/ceremony_id.hpp"
#include "pelu_types/types/identifiers.hpp"
#include "pelu_types/types/recovery.hpp"

namespace {

using namespace pelu_types;
using namespace pelu_types::types::certified_state;
using pelu_types::test::hex;
using pelu_types::test::hex_array;
using pelu_types::test::sha256_concat;

// A statement of the shape members attest: six fields written in order.
struct Statement {
    crypto::ByteArray<32> parent_state_id{};
    crypto::ByteArray<32> child_state_id{};
    std::string transition_kind;
    crypto::ByteArray<32> transition_payload_hash{};
    std::string protocol_family;
    std::vector<std::string> required_capabilities;

    // Pairs each name with a member pointer, in declaration order, so that the signing test can
    // encode the struct through the library's own CBOR path.
    static constexpr auto cbor_record() {
        return cbor::record(
            "Statement", cbor::field("parent_state_id", &Statement::parent_state_id),
            cbor::field("child_state_id", &Statement::child_state_id),
            cbor::field("transition_kind", &Statement::transition_kind),
            cbor::field("transition_payload_hash", &Statement::transition_payload_hash),
            cbor::field("protocol_family", &Statement::protocol_family),
            cbor::field("required_capabilities", &Statement::required_capabilities));
    }
};

// The framing test below relies on two of these lengths: its fixed offsets assume a 30-byte prefix
// and a 30-byte label.
TEST(DomainHash, LabelsHaveTheirStatedLengths) {
    EXPECT_EQ(kLogicalIdentityLabel.size(), 24u);
    EXPECT_EQ(kTransitionCertificateLabel.size(), 30u);
    EXPECT_EQ(kP256CanonicalMessagePrefix.size(), 30u);
    EXPECT_EQ(kCeremonyIdTag.size(), 19u);
}

TEST(DomainHash, LogicalIdentityOfTheP256GeneratorIsSha256OfThe57Bytes) {
    const auto& g = test::kP256Generator;
    // The 57 bytes are the 24-byte label followed directly by the 33-byte key, with no separator
    // or length between them.
    const auto expected = sha256_concat({crypto::view("pelu/logical-identity/v1"), g});
    EXPECT_EQ(domain_hash("pelu/logical-identity/v1", g), expected);
    EXPECT_EQ(LogicalIdentityId::derive(g).bytes(), expected);
    // The same value computed outside the project.
    EXPECT_EQ(expected,
              hex_array<32>("c5a65baffae677af091095442f715322ce9f337806ad8229ab857d29cccb2f89"));
}

TEST(DomainHash, TaggedHashIsBip340) {
    // The tag enters as its 32-byte digest, written twice, so an empty message still hashes 64
    // bytes and the 4-byte one below hashes 68.
    const auto t = crypto::sha256(std::string_view("some/tag/v1"));
    EXPECT_EQ(bip340_tagged_hash("some/tag/v1", {}), sha256_concat({t, t}));
    const auto msg = hex("00010203");
    EXPECT_EQ(bip340_tagged_hash("some/tag/v1", msg), sha256_concat({t, t, msg}));
}

TEST(DomainHash, CeremonyIdOfTheEmptyRoomToken) {
    const auto t = crypto::sha256(std::string_view("pelu/ceremony-id/v1"));
    const auto id = types::ceremony_id::CeremonyId::from_room_token({});
    EXPECT_EQ(id.bytes(), sha256_concat({t, t}));
    EXPECT_EQ(id.bytes(),
              hex_array<32>("ac4f1b8dea4507d9f637ed3d8c5a651bd76dc86cfd778bc2a09b22bc665a98a2"));
    // A token of one zero byte must not be treated like an empty token.
    EXPECT_NE(types::ceremony_id::CeremonyId::from_room_token(hex("00")), id);
}

TEST(DomainHash, SigningMessageFramesTheStatement) {
    Statement st;
    st.parent_state_id.fill(0x11);
    st.child_state_id.fill(0x22);
    st.transition_kind = "reconfigure_roster_v1";
    st.transition_payload_hash.fill(0x22);
    st.protocol_family = "frost-secp256k1-tr";
    st.required_capabilities = {"a", "b"};
    const auto body = *cbor::cbor_to_vec(st);
    const std::size_t L = body.size();

    auto msg = canonical_signing_message(st);
    ASSERT_TRUE(msg) << msg.error().to_string();
    // 66 is the sum of a 30-byte prefix, a zero byte, a one-byte label length, the 30-byte label
    // and a four-byte body length.
    ASSERT_EQ(msg->size(), 66 + L);
    EXPECT_EQ(std::string(msg->begin(), msg->begin() + 30), "pelu/p256-canonical-message/v1");
    EXPECT_EQ((*msg)[30], 0x00);
    // 0x1e is 30, the length of the label that follows.
    EXPECT_EQ((*msg)[31], 0x1e);
    EXPECT_EQ(std::string(msg->begin() + 32, msg->begin() + 62), "pelu/transition-certificate/v1");
    // The body length is big-endian: a body of 300 bytes would give 00 00 01 2c.
    EXPECT_EQ((*msg)[62], static_cast<std::uint8_t>(L >> 24));
    EXPECT_EQ((*msg)[63], static_cast<std::uint8_t>(L >> 16));
    EXPECT_EQ((*msg)[64], static_cast<std::uint8_t>(L >> 8));
    EXPECT_EQ((*msg)[65], static_cast<std::uint8_t>(L));
    EXPECT_TRUE(std::equal(body.begin(), body.end(), msg->begin() + 66));

    auto h = canonical_hash(st);
    ASSERT_TRUE(h);
    // The hash covers only label and body, without the prefix or the length fields, so it is not
    // the SHA-256 of the message above.
    EXPECT_EQ(*h, sha256_concat({crypto::view("pelu/transition-certificate/v1"), body}));
}

TEST(DomainHash, SigningPayloadOf4GiBIsRefusedBeforeItIsRead) {
    // Reserve 2^32 bytes of address space that may not be touched: the size
    // check has to come before any byte is read.
    const std::size_t len = std::size_t{1} << 32;
    // PROT_NONE makes a read of any of these pages fault, so a late size check would crash the
    // test. The length is one more than a four-byte length field can hold.
    void* p = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
    auto msg = p256_canonical_message(kTransitionCertificateLabel,
                                      crypto::ByteView(static_cast<const std::uint8_t*>(p), len));
    // Unmapped before the assertions, because a failing ASSERT returns from the test at once.
    munmap(p, len);
    ASSERT_FALSE(msg);
    EXPECT_EQ(msg.error().to_string(),
              "validation error (payload): signing-message payload is too large "
              "(expected <= 4294967295 bytes, got 4294967296)");
}

TEST(DomainHash, HexPrefixesAndDiagnosticTexts) {
    // Distinct bytes at both ends show which part is printed, and 0x00, 0x0a and 0x01 show that
    // small values keep their leading zero.
    auto key = test::filled<33>(0xab);
    key[0] = 0x03;
    key[1] = 0x00;
    key[2] = 0xff;
    key[3] = 0x10;
    key[31] = 0x0a;
    key[32] = 0x01;
    EXPECT_EQ(hex_prefix(key), "0300ff10");
    // A short input (a malformed key from outside) prints what it has.
    EXPECT_EQ(hex_prefix(crypto::ByteView(key).first(2)), "0300");
    EXPECT_EQ(hex_prefix(crypto::ByteView{}), "");
    // Takes the first two and last two bytes, joined by two dots.
    const auto short_name = session::auth_key_hex_prefix(key);
    EXPECT_EQ(short_name, "0300..0a01");
    EXPECT_EQ(short_name.substr(4, 2), "..");

    // Eight digits plus 56 make the 64 digits of a 32-byte id, of which only the first four bytes
    // may appear in the text.
    const StateId sid(hex_array<32>("0a1b2c3d" + std::string(56, '0')));
    const LogicalIdentityId lid(hex_array<32>("4e5f6071" + std::string(56, 'f')));
    EXPECT_EQ(sid.debug_string(), "StateId(0a1b2c3d)");
    EXPECT_EQ(lid.debug_string(), "LogicalIdentityId(4e5f6071)");
    const PackageKey pk{sid, lid};
    EXPECT_EQ(pk.debug_string(),
              "PackageKey { child_state_id: StateId(0a1b2c3d), logical_identity_id: "
              "LogicalIdentityId(4e5f6071) }");
    EXPECT_EQ(package_record_count_text(3), "3 package records");
    EXPECT_EQ(package_record_count_text(2, pk),
              "2 package records; missing PackageKey { child_state_id: StateId(0a1b2c3d), "
              "logical_identity_id: "
              "LogicalIdentityId(4e5f6071) }");
}

// Records every buffer the wiping allocator gives back, with its contents.
std::vector<std::vector<std::uint8_t>>* g_freed_hashes = nullptr;
// Copies the bytes at the moment of the call, since the block is about to be given back. The list
// comes from the global, and a null pointer there means nothing is recorded.
void record_free(const void* data, std::size_t size) {
    if (g_freed_hashes == nullptr) return;
    const auto* b = static_cast<const std::uint8_t*>(data);
    g_freed_hashes->emplace_back(b, b + size);
}

TEST(RecoveryData, NothingOfTheSecretIsLeftInReleasedMemory) {
    std::vector<std::vector<std::uint8_t>> freed;
    g_freed_hashes = &freed;
    crypto::detail::free_observer = &record_free;
    {
        types::recovery::RecoveryData data(
            hex("5eC2e75e"
                "c2e75ec2"));
        // Adds 20 bytes to the first 8, which gives the 28 checked after the move.
        data.append(hex(
            "5ec2e75ec2e75ec2e75ec2e75ec2e75ec2e75ec2"));  // grows: the old buffer is released too
        auto copy = data.clone();
        EXPECT_TRUE(copy.equals(data));
        types::recovery::RecoveryData moved = std::move(copy);
        EXPECT_EQ(moved.size(), 28u);
    }
    // Unhooked only after the scope has closed, so the destructors' releases are recorded, and
    // before the ASSERT, whose early return would otherwise leave the global pointing at a dead
    // local.
    crypto::detail::free_observer = nullptr;
    g_freed_hashes = nullptr;
    // Without this minimum the loop would pass on an empty list. The three expected are the buffer
    // replaced by the append, the grown one and the clone's.
    ASSERT_GE(freed.size(), 3u);
    for (const auto& block : freed) {
        EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0; }));
    }
}

}  // namespace
