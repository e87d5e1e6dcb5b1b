#include "relvo_core/request/request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "relvo_core/room/room.hpp"
#include "test_util.hpp"

namespace {

using relvo_core::action::Read;
using relvo_core::request::Answered;
using relvo_core::request::Request;
using relvo_core::test::error_of;
using relvo_core::test::must;
namespace wire = relvo_core::wire;

using relvo_core::test::filled;

// The record's bytes laid out by hand, field by field, with every value a
// refusal needs to change. The defaults are fixture()'s record.
struct Layout {
    std::uint8_t version = 1;
    std::uint8_t action = 1;
    std::uint8_t form = 2;
    std::string reference = "op://Private/Login/password";
    std::string item = "Login";
    std::vector<std::string> fields = {"user", "password"};
    std::uint8_t vault = 1;
    std::string vault_name = "Private";
    std::uint8_t reveal = 1;
    std::string program = "/usr/local/bin/agent";
    std::string folder = "/Users/ada/src";
    std::vector<std::string> chain = {"/bin/zsh", "/Applications/Terminal.app"};
};

crypto::Bytes lay_out(const Layout& l) {
    wire::Writer w;
    w.u8(l.version).fixed(filled<32>(0x11)).u64(1'700'000'000).u64(1'700'000'060).u8(l.action);
    w.u8(l.form);
    if (l.form == 1) {
        w.bytes(crypto::view(l.reference));
    } else {
        w.bytes(crypto::view(l.item)).list(l.fields).u8(l.vault);
        if (l.vault == 1) w.bytes(crypto::view(l.vault_name));
        w.u8(l.reveal);
    }
    w.bytes(crypto::view(l.program)).bytes(crypto::view(l.folder)).list(l.chain);
    auto requester = filled<33>(0x22);
    requester[0] = 0x02;
    auto piece_key = filled<33>(0x55);
    piece_key[0] = 0x03;
    w.fixed(requester).fixed(filled<32>(0x33)).fixed(filled<32>(0x44)).fixed(piece_key);
    return std::move(w).take();
}

Request sample_request() {
    Request r;
    r.id = filled<32>(0x11);
    r.made = 1'700'000'000;
    r.expires = 1'700'000'060;
    r.read = Read{Read::Item{"Login", {"user", "password"}, "Private", true}};
    r.caller = {
        "/usr/local/bin/agent", "/Users/ada/src", {"/bin/zsh", "/Applications/Terminal.app"}};
    r.requester = filled<33>(0x22);
    r.requester[0] = 0x02;
    r.head = filled<32>(0x33);
    auto piece_key = filled<33>(0x55);
    piece_key[0] = 0x03;
    r.opening = relvo_core::request::Opening{filled<32>(0x44), piece_key};
    return r;
}

std::string decode_error(crypto::ByteView bytes) {
    wire::Reader r(bytes);
    return error_of(Request::decode(r));
}

TEST(RequestRecord, EncodesAsLaidOutAndReadsBack) {
    const auto request = sample_request();
    const auto bytes = request.encode();
    EXPECT_EQ(bytes, lay_out({}));

    Request reference = sample_request();
    reference.read = Read{Read::Reference{"op://Private/Login/password"}};
    Layout reference_layout;
    reference_layout.form = 1;
    EXPECT_EQ(reference.encode(), lay_out(reference_layout));

    for (const auto& r : {request, reference}) {
        // Bytes after the record are the enclosing record's to refuse.
        auto input = r.encode();
        input.insert(input.end(), {0xde, 0xad});
        wire::Reader reader(input);
        const auto back = must(Request::decode(reader));
        EXPECT_EQ(back, r);
        EXPECT_EQ(back.digest(), r.digest());
        EXPECT_EQ(reader.remaining(), 2u);
    }
    EXPECT_NE(reference.digest(), request.digest());
}

TEST(RequestRecord, WithoutItsOpeningStopsAfterTheHead) {
    auto request = sample_request();
    const auto whole = request.encode();
    request.opening.reset();
    const auto bytes = request.encode();
    ASSERT_EQ(bytes.size(), whole.size() - 65);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), whole.begin()));
    // A reader always asks for the opening.
    EXPECT_EQ(decode_error(bytes), "Malformed(\"truncated\")");
}

TEST(RequestRecord, CutAnywhereIsTruncated) {
    const auto bytes = sample_request().encode();
    for (std::size_t n = 0; n < bytes.size(); ++n)
        ASSERT_EQ(decode_error(crypto::ByteView(bytes).first(n)), "Malformed(\"truncated\")")
            << "cut at " << n;
}

TEST(RequestRecord, Refusals) {
    struct Case {
        const char* name;
        Layout layout;
        const char* text;
    };
    auto with = [](auto change) {
        Layout l;
        change(l);
        return l;
    };
    const std::vector<Case> cases = {
        {"version 2", with([](Layout& l) { l.version = 2; }), "unknown request version"},
        {"version 0", with([](Layout& l) { l.version = 0; }), "unknown request version"},
        {"action 2", with([](Layout& l) { l.action = 2; }), "unknown action"},
        {"read form 3", with([](Layout& l) { l.form = 3; }), "unknown read"},
        {"read form 0", with([](Layout& l) { l.form = 0; }), "unknown read"},
        {"vault byte 2", with([](Layout& l) { l.vault = 2; }), "bad vault flag"},
        {"reveal byte 2", with([](Layout& l) { l.reveal = 2; }), "bad reveal flag"},
        {"2049 fields", with([](Layout& l) { l.fields.assign(2049, "f"); }), "list too long"},
        {"4097-byte item", with([](Layout& l) { l.item.assign(4097, 'i'); }), "field too long"},
        {"field not UTF-8", with([](Layout& l) { l.fields[0] = "\xff"; }), "text is not UTF-8"},
        {"17 in the chain", with([](Layout& l) { l.chain.assign(17, "sh"); }), "list too long"},
        {"4097-byte program", with([](Layout& l) { l.program.assign(4097, 'p'); }),
         "field too long"},
        {"4097-byte chain text", with([](Layout& l) { l.chain[1].assign(4097, 'c'); }),
         "field too long"},
        {"folder not UTF-8", with([](Layout& l) { l.folder = "\xc3("; }), "text is not UTF-8"},
        // Reads the agent-side parser would refuse or read otherwise.
        {"field a,b", with([](Layout& l) { l.fields = {"a,b"}; }), "a read our op would refuse"},
        {"field ' a'", with([](Layout& l) { l.fields = {" a"}; }), "a read our op would refuse"},
        {"empty field", with([](Layout& l) {
             l.fields = {"a", ""};
         }),
         "a read our op would refuse"},
        {"no fields", with([](Layout& l) { l.fields.clear(); }), "a read our op would refuse"},
        {"item -x", with([](Layout& l) { l.item = "-x"; }), "a read our op would refuse"},
        {"empty item", with([](Layout& l) { l.item.clear(); }), "a read our op would refuse"},
        {"empty vault", with([](Layout& l) { l.vault_name.clear(); }),
         "a read our op would refuse"},
        {"reference without op://", with([](Layout& l) {
             l.form = 1;
             l.reference = "Private/Login/password";
         }),
         "a read our op would refuse"},
        // Each name fits its cap; joined they would not.
        {"joined fields over 4096", with([](Layout& l) {
             l.fields = {std::string(2048, 'a'), std::string(2048, 'b')};
         }),
         "a read our op would refuse"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_error(lay_out(c.layout)), std::string("Malformed(\"") + c.text + "\")")
            << c.name;

    EXPECT_EQ(decode_error({}), "Malformed(\"truncated\")");
    // The largest names and lists still read.
    const auto largest = with([](Layout& l) {
        l.fields = {std::string(4095, 'a')};
        l.program.assign(4096, 'p');
        l.chain.assign(16, std::string(4096, 'c'));
    });
    EXPECT_EQ(decode_error(lay_out(largest)), "ok");
    // Two fields "a" and "b" read; the single field "a,b" is refused above.
    EXPECT_EQ(decode_error(lay_out(with([](Layout& l) { l.fields = {"a", "b"}; }))), "ok");
}

// SHA-256(T ‖ T ‖ encoding), T = SHA-256("relvo.v1.request"), computed
// apart from this code with Python's hashlib over the encoding below.
TEST(RequestRecord, DigestVector) {
    const auto request = sample_request();
    const auto bytes = request.encode();
    EXPECT_EQ(crypto::to_hex(bytes),
              "011111111111111111111111111111111111111111111111111111111111111111000000"
              "006553f100000000006553f13c0102000000054c6f67696e000000020000000475736572"
              "0000000870617373776f726401000000075072697661746501000000142f7573722f6c6f"
              "63616c2f62696e2f6167656e740000000e2f55736572732f6164612f7372630000000200"
              "0000082f62696e2f7a73680000001a2f4170706c69636174696f6e732f5465726d696e61"
              "6c2e61707002222222222222222222222222222222222222222222222222222222222222"
              "222233333333333333333333333333333333333333333333333333333333333333334444"
              "444444444444444444444444444444444444444444444444444444444444035555555555"
              "555555555555555555555555555555555555555555555555555555");
    EXPECT_EQ(crypto::to_hex(request.digest()),
              "fa67c13537f47a5fd47b4b7bf5fa501e0180091a51d2d640d0cb3142cfe6671e");
}

TEST(RecordKey, IsTheTaprootOutputPoint) {
    using quorix_core::keys::PublicKeyPackage;
    using quorix_core::keys::VerifyingKey;
    const auto doc = relvo_core::test::read_json("bip341_tweak_vectors.json");
    int checked = 0;
    for (const auto& v : doc["scriptPubKey"]) {
        if (!v["merkleRoot"].is_null()) continue;
        const auto internal =
            crypto::testing::hex_array<32>(v["internalPubkey"].get<std::string>());
        const auto tweaked = crypto::testing::hex_array<32>(v["tweakedPubkey"].get<std::string>());
        const auto t = *crypto::secp256k1::Scalar::from_bytes(
            crypto::testing::hex_array<32>(v["tweak"].get<std::string>()));
        const auto p = *crypto::secp256k1::Point::lift_x(internal);
        // Whatever parity the package holds the key with; the whole point,
        // y included, is P + t·G as it comes.
        for (const auto& key : {p, -p}) {
            const auto package = PublicKeyPackage::create({}, VerifyingKey(key), 2);
            const auto q = must(relvo_core::request::record_key(package));
            EXPECT_EQ(q.x_only(), tweaked);
            EXPECT_EQ(q, p + crypto::secp256k1::mul_base(t));
            EXPECT_EQ(must(relvo_core::room::output_key(package)), tweaked);
        }
        ++checked;
    }
    EXPECT_GT(checked, 0);
    const auto identity = PublicKeyPackage::create({}, VerifyingKey(crypto::secp256k1::Point()), 2);
    EXPECT_EQ(error_of(relvo_core::request::record_key(identity)),
              "Frost(GroupError(InvalidIdentityElement))");
}

TEST(Answered, RemembersEachRequestUntilItExpires) {
    Answered answered;
    auto r = sample_request();  // expires at 1'700'000'060
    const std::uint64_t now = 1'700'000'000;
    EXPECT_EQ(error_of(answered.insert(r, now)), "ok");
    EXPECT_EQ(error_of(answered.insert(r, now)), "Replayed");
    EXPECT_EQ(error_of(answered.insert(r, r.expires - 1)), "Replayed");
    EXPECT_EQ(error_of(answered.insert(r, r.expires)), "ok");
    EXPECT_EQ(answered.size(), 1u);
}

TEST(Answered, HoldsAtMost1024Unexpired) {
    Answered answered;
    auto r = sample_request();
    const std::uint64_t now = 1'000;
    // Ten that expire at now + 1, the rest much later.
    for (std::uint32_t i = 0; i < Answered::kCapacity; ++i) {
        r.id = {};
        r.id[0] = static_cast<std::uint8_t>(i >> 8);
        r.id[1] = static_cast<std::uint8_t>(i);
        r.expires = i < 10 ? now + 1 : now + 60;
        ASSERT_EQ(error_of(answered.insert(r, now)), "ok") << i;
    }
    Request fresh = sample_request();
    fresh.expires = now + 60;
    EXPECT_EQ(error_of(answered.insert(fresh, now)), "Busy");
    EXPECT_EQ(answered.size(), 1024u);
    // An answered request is Replayed, not Busy, even when the set is full.
    EXPECT_EQ(error_of(answered.insert(r, now)), "Replayed");
    // Once the first ten expire they go, even from a refused insert...
    EXPECT_EQ(error_of(answered.insert(r, now + 1)), "Replayed");
    EXPECT_EQ(answered.size(), 1014u);
    // ...and there is room again.
    EXPECT_EQ(error_of(answered.insert(fresh, now + 1)), "ok");
}

}  // namespace
