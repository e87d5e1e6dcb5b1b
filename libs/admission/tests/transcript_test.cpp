// The founding setup transcript, its reader, the entropy derivations, the
// consent signing message and the setup commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "admission_test_support.hpp"
#include "crypto/sha256.hpp"
#include "crypto/testing.hpp"
#include "pelu_admission/consent.hpp"
#include "pelu_admission/entropy.hpp"
#include "pelu_admission/signing.hpp"
#include "pelu_admission/transcript.hpp"

namespace pelu_admission::test {
namespace {

using consent::FoundingSetupCommit;
using consent::FoundingSetupSignature;
using entropy::Reveal;

using crypto::testing::ascii;

// The transcript layout written out field by field, independently of the
// library's writer, so single fields can be set to what the writer never makes.
struct RawMember {
    crypto::Bytes auth_key;
    crypto::Bytes descriptor;
    crypto::Bytes channel_key;
    // Four bytes on the wire although `FoundingSetupMember::create` is given a single-byte rank
    // here, so a test can write 256 and see the reader refuse it rather than wrap it to 0.
    std::uint32_t rank = 0;
    // A whole byte instead of a bool, because the reader must refuse a marker such as 2 and not
    // just treat nonzero as true.
    std::uint8_t dormant = 0;
};
// The defaults, once `raw_of` adds a host and at least two members, describe a transcript the
// reader accepts. A test then changes one field and encodes again. Nothing is checked here, so any
// combination can be written.
struct RawTranscript {
    std::uint8_t version = 4;
    crypto::Bytes domain = ascii("pelu.keygen.setup.v1");
    Bytes32 ceremony_id{};
    // `raw_of` leaves this at 7, while `make` builds with proposal 1, so a comparison between the
    // two has to set it first.
    std::uint32_t proposal = 7;
    crypto::Bytes host_key;
    std::uint32_t threshold = 2;
    crypto::Bytes construction = ascii("none-all-live-v1");
    std::optional<std::uint32_t> count;  // the members' number unless set
    std::vector<RawMember> members;

    // Variable-length fields go through `lp`, which puts a 4-byte length in front of them. The
    // ceremony id is a fixed 32 bytes and has no prefix, and the integers are big-endian. The
    // order of the calls is the layout itself, so moving one changes the bytes and the digest that
    // the round-trip test compares with the library's.
    crypto::Bytes encode() const {
        crypto::Bytes out{version};
        lp(out, domain);
        crypto::append(out, ceremony_id);
        crypto::append_u32_be(out, proposal);
        lp(out, host_key);
        crypto::append_u32_be(out, threshold);
        lp(out, construction);
        // The override lets the stated count disagree with the members that follow it. With count
        // 1 and two members, for example, the second member is left over after the reader stops.
        crypto::append_u32_be(out, count.value_or(static_cast<std::uint32_t>(members.size())));
        for (const auto& m : members) {
            lp(out, m.auth_key);
            lp(out, m.descriptor);
            lp(out, m.channel_key);
            crypto::append_u32_be(out, m.rank);
            out.push_back(m.dormant);
        }
        return out;
    }
};

// Members are written in the order given, without sorting, so `fs` must already be in ascending
// auth key order for the reader to accept the result. It must not be empty either, as `fs[0]`
// becomes the host. Descriptors stay empty and members live because the default construction is
// none-all-live.
RawTranscript raw_of(const std::vector<Founder>& fs) {
    RawTranscript raw;
    raw.host_key.assign(fs[0].auth_key().begin(), fs[0].auth_key().end());
    for (const auto& f : fs) {
        raw.members.push_back({crypto::Bytes(f.auth_key().begin(), f.auth_key().end()),
                               {},
                               crypto::Bytes(f.channel_key().begin(), f.channel_key().end()),
                               0,
                               0});
    }
    return raw;
}

// Uses an all-zero ceremony id and proposal 1, and passes the result back unchecked so that the
// refusal tests can look at the error.
Result<FoundingSetupTranscript> make(std::vector<FoundingSetupMember> members, const Key33& host,
                                     std::uint16_t threshold, PackageConstructionId construction) {
    return FoundingSetupTranscript::create({}, 1, host, threshold, construction,
                                           std::move(members));
}

// For members that are meant to be valid. A dormant member must not have a channel key, so it is
// dropped here and callers only choose the flag. Tests of refused members call
// `FoundingSetupMember::create` directly.
FoundingSetupMember member(const Founder& f, crypto::Bytes descriptor, std::uint8_t rank,
                           bool dormant) {
    auto m = FoundingSetupMember::create(f.auth_key(), std::move(descriptor),
                                         dormant ? std::nullopt : std::optional(f.channel_key()),
                                         rank, dormant);
    EXPECT_TRUE(m.has_value());
    return *m;
}

// 65 is one more than the largest roster allowed, so the same list serves both the over-limit
// tests and, through its first 64 entries, the test at the limit. It is built on first use and
// then shared, hence the const reference.
const std::vector<Founder>& roster65() {
    static const auto fs = founders(65);
    return fs;
}

// ---- canonical signing message ----

TEST(CanonicalMessage, FramesLabelAndStatement) {
    // An empty label is allowed. The 37 bytes are the 30-byte prefix, a 2-byte label length, a
    // 4-byte statement length and the one statement byte.
    auto m = signing::canonical_message(crypto::ByteView(), crypto::Bytes{0xAB});
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), 37u);
    crypto::Bytes expected = ascii("pelu/p256-canonical-message/v1");
    // Split as 00 00 for the label length, 00 00 00 01 for the statement length, then the
    // statement AB.
    crypto::append(expected, crypto::Bytes{0, 0, 0, 0, 0, 1, 0xAB});
    EXPECT_EQ(*m, expected);

    auto labelled = signing::canonical_message("abc", crypto::Bytes{1, 2});
    ASSERT_TRUE(labelled);
    // 36 is the fixed cost of any message: 30 bytes of prefix and 2 + 4 bytes of lengths.
    EXPECT_EQ(labelled->size(), 36u + 3 + 2);

    // The empty statement is refused before the label's length is looked at.
    const crypto::Bytes huge_label(65536, 'a');
    EXPECT_EQ(error_of(signing::canonical_message(huge_label, crypto::ByteView())),
              malformed("a signed statement is empty"));
    // The label length has 2 bytes, so 65535 is the longest label that fits and 65536 is refused
    // instead of being cut to 0.
    EXPECT_EQ(error_of(signing::canonical_message(huge_label, crypto::Bytes{1})),
              err(Kind::TooLong));
    EXPECT_TRUE(
        signing::canonical_message(crypto::ByteView(huge_label).first(65535), crypto::Bytes{1}));
}

// ---- members and transcript rules ----

TEST(FoundingSetupMember, RefusesBrokenFieldsInOrder) {
    const auto f = Founder::make(1);
    Key33 not_a_point{};
    // The leading byte is a proper compressed-point prefix, so the key is refused for its x
    // coordinate and not for its form.
    not_a_point.fill(0xFF);
    not_a_point[0] = 0x02;  // x above the field prime
    struct Case {
        const char* name;
        Key33 auth;
        std::size_t descriptor;
        std::optional<Key33> channel;
        bool dormant;
        const char* text;
    };
    // Each case keeps the later fields broken as well, so the reported text shows which check ran
    // first. The first case breaks the auth key, descriptor length, channel key and dormant rule
    // together, and the auth key must be named. Going down the list repairs one field at a time.
    // Sorting the checks differently in `create` would fail here.
    const Case cases[] = {
        {"auth key", not_a_point, 20000, not_a_point, true,
         "founding auth key is not a compressed P-256 point"},
        {"descriptor", f.auth_key(), 16385, not_a_point, true,
         "founding recovery descriptor length is invalid"},
        {"channel key", f.auth_key(), 16384, not_a_point, true,
         "founding channel key is not a compressed P-256 point"},
        {"dormant with channel", f.auth_key(), 0, f.channel_key(), true,
         "dormant founding member carries a channel key"},
    };
    for (const auto& c : cases) {
        auto m = FoundingSetupMember::create(c.auth, crypto::Bytes(c.descriptor, 1), c.channel, 0,
                                             c.dormant);
        EXPECT_EQ(error_of(m), malformed(c.text)) << c.name;
    }
    // The accepted side of the bound: 16384 descriptor bytes pass where 16385 was refused above,
    // and a dormant member without a channel key is valid.
    EXPECT_TRUE(
        FoundingSetupMember::create(f.auth_key(), crypto::Bytes(16384, 1), std::nullopt, 0, true));
}

TEST(FoundingSetupTranscript, RefusesBrokenRosters) {
    const auto fs = founders(4);
    const auto none = PackageConstructionId::NoneAllLiveV1;
    const auto ve = PackageConstructionId::VeCapsuleSecp256k1V1;
    // One byte is enough, since these rules look at whether a descriptor is present and not at
    // what it contains.
    const crypto::Bytes d{1};
    const auto live = [&](int i) { return member(fs[i], {}, 0, false); };
    struct Case {
        const char* name;
        std::vector<FoundingSetupMember> members;
        Key33 host;
        std::uint16_t threshold;
        PackageConstructionId construction;
        const char* text;
    };
    // Members here are valid one by one, so a refusal comes from a rule about the roster as a
    // whole. The cases avoid tripping a neighbouring rule: "host dormant" has two live members
    // besides the host, which still meets the threshold of 2. "Repeated key" survives sorting
    // because equal keys end up side by side and strict order fails. A rank must be below the
    // threshold, so rank 2 with threshold 2 is refused.
    const std::vector<Case> cases = {
        {"one member",
         {live(0)},
         fs[0].auth_key(),
         2,
         none,
         "founding setup threshold or roster size is invalid"},
        {"threshold 1",
         {live(0), live(1)},
         fs[0].auth_key(),
         1,
         none,
         "founding setup threshold or roster size is invalid"},
        {"threshold above members",
         {live(0), live(1)},
         fs[0].auth_key(),
         3,
         none,
         "founding setup threshold or roster size is invalid"},
        {"repeated key",
         {live(0), live(1), live(1)},
         fs[0].auth_key(),
         2,
         none,
         "founding setup roster is not strictly ordered"},
        {"rank equal to threshold",
         {live(0), member(fs[1], {}, 2, false)},
         fs[0].auth_key(),
         2,
         none,
         "founding setup member rank cannot authorize"},
        {"too few live",
         {member(fs[0], d, 0, false), member(fs[1], d, 0, true), member(fs[2], d, 0, true)},
         fs[0].auth_key(),
         2,
         ve,
         "founding setup has fewer live members than its threshold"},
        {"host absent",
         {live(0), live(1)},
         fs[3].auth_key(),
         2,
         none,
         "founding setup host is absent from the roster"},
        {"host dormant",
         {member(fs[0], d, 0, true), member(fs[1], d, 0, false), member(fs[2], d, 0, false)},
         fs[0].auth_key(),
         2,
         ve,
         "founding setup host cannot be dormant"},
        {"split partial",
         {live(0), live(1)},
         fs[0].auth_key(),
         2,
         PackageConstructionId::SplitPartialSecp256k1V1,
         "split-partial founding is refused by the v1 session"},
        {"ve-capsule empty descriptor",
         {member(fs[0], d, 0, false), member(fs[1], {}, 0, false)},
         fs[0].auth_key(),
         2,
         ve,
         "ve-capsule founding requires a recovery descriptor for every member"},
        {"none-all-live with descriptor",
         {live(0), member(fs[1], d, 0, false)},
         fs[0].auth_key(),
         2,
         none,
         "none-all-live-v1 founds only live members with no recovery descriptor"},
        {"none-all-live with dormant",
         {live(0), live(1), member(fs[2], {}, 0, true)},
         fs[0].auth_key(),
         2,
         none,
         "none-all-live-v1 founds only live members with no recovery descriptor"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(make(c.members, c.host, c.threshold, c.construction)), malformed(c.text))
            << c.name;
    }

    // One member over the limit of 64, with a threshold that is fine, so the roster size alone
    // causes the refusal.
    std::vector<FoundingSetupMember> sixty_five;
    for (const auto& f : roster65()) sixty_five.push_back(live_member(f));
    EXPECT_EQ(error_of(make(sixty_five, roster65()[0].auth_key(), 2, none)),
              malformed("founding setup threshold or roster size is invalid"));
}

TEST(FoundingSetupTranscript, SortsMembersAndRoundTrips) {
    const auto fs = founders(3);
    std::vector<FoundingSetupMember> reversed;
    // Handing the members over in reverse shows that `create` sorts them itself; the loop below
    // then expects the ascending order of `founders`.
    for (auto it = fs.rbegin(); it != fs.rend(); ++it) reversed.push_back(live_member(*it));
    auto t = make(reversed, fs[1].auth_key(), 2, PackageConstructionId::NoneAllLiveV1);
    ASSERT_TRUE(t) << error_of(t);
    for (std::size_t i = 0; i < fs.size(); ++i)
        EXPECT_EQ(t->members()[i].auth_key(), fs[i].auth_key());

    // The library's bytes are exactly the field-by-field layout.
    auto raw = raw_of(fs);
    // `raw_of` assumes proposal 7 and the first founder as host, so both are aligned with what
    // `make` was given before the bytes are compared.
    raw.proposal = 1;
    raw.host_key.assign(fs[1].auth_key().begin(), fs[1].auth_key().end());
    EXPECT_EQ(bytes_of(*t), raw.encode());

    auto back = FoundingSetupTranscript::from_canonical_bytes(bytes_of(*t));
    ASSERT_TRUE(back) << error_of(back);
    EXPECT_EQ(*back, *t);
    // The digest is plain SHA-256 over the canonical bytes, with no extra label or framing. The
    // setup commit test relies on the same definition when it hashes the bytes itself.
    EXPECT_EQ(*t->digest(), crypto::sha256(raw.encode()));

    ASSERT_NE(t->member(fs[2].auth_key()), nullptr);
    EXPECT_EQ(t->member(fs[2].auth_key())->auth_key(), fs[2].auth_key());
    // Looking up a key outside the roster gives a null pointer and not an error, so callers have
    // to check before using the result.
    EXPECT_EQ(t->member(Founder::make(99).auth_key()), nullptr);
}

TEST(FoundingSetupTranscript, SixtyFourMembersAtTheBounds) {
    std::vector<FoundingSetupMember> members;
    // Ranks run over 0, 1 and 2, the highest being just below the threshold of 3. Every fifth
    // member is dormant, starting at index 4, so index 0 stays live and can be the host.
    for (int i = 0; i < 64; ++i)
        members.push_back(member(roster65()[i], crypto::Bytes{static_cast<std::uint8_t>(i)},
                                 static_cast<std::uint8_t>(i % 3), i % 5 == 4));
    auto t =
        make(members, roster65()[0].auth_key(), 3, PackageConstructionId::VeCapsuleSecp256k1V1);
    ASSERT_TRUE(t) << error_of(t);
    auto back = FoundingSetupTranscript::from_canonical_bytes(bytes_of(*t));
    ASSERT_TRUE(back) << error_of(back);
    EXPECT_EQ(*back, *t);
    const auto live = t->live_auth_keys();
    // The dormant indices are 4, 9, and so on up to 59, which makes 12 and leaves 52 live members.
    EXPECT_EQ(live.size(), 64u - 12u);
    EXPECT_TRUE(std::is_sorted(live.begin(), live.end()));

    // Each descriptor at its own bound: the roster is valid but does not fit 1 MiB.
    std::vector<FoundingSetupMember> big;
    // 64 descriptors of 16384 bytes come to 1,048,576, which is 1 MiB before any key or length is
    // added.
    for (int i = 0; i < 64; ++i)
        big.push_back(member(roster65()[i], crypto::Bytes(16384, 7), 0, false));
    auto heavy =
        make(big, roster65()[0].auth_key(), 2, PackageConstructionId::VeCapsuleSecp256k1V1);
    ASSERT_TRUE(heavy) << error_of(heavy);
    // The size limit belongs to the encoding and not to the roster rules. A transcript can
    // therefore be created and validated and still have no bytes, and no digest, since the digest
    // is taken over those bytes. Callers must handle both failures.
    EXPECT_TRUE(heavy->validate());
    EXPECT_EQ(error_of(heavy->to_canonical_bytes()), err(Kind::TooLong));
    EXPECT_EQ(error_of(heavy->digest()), err(Kind::TooLong));
}

// ---- the reader ----

TEST(FoundingSetupReader, RefusesEachBrokenField) {
    const auto fs = founders(2);
    const auto good = raw_of(fs);
    // The unchanged transcript has to be accepted first; otherwise the refusals below would prove
    // nothing about the field that was changed.
    ASSERT_TRUE(FoundingSetupTranscript::from_canonical_bytes(good.encode()));

    struct Case {
        const char* name;
        std::function<void(RawTranscript&)> change;
        std::string error;
    };
    // Errors also show where a check sits. The domain is 20 bytes long: one more is TooLong, one
    // fewer is read and then found wrong. Count 65 is refused before members are read, as only two
    // are present and the input would otherwise end early. Count 1 reports trailing bytes although
    // threshold 2 exceeds one member, so leftovers are checked before the roster rules. Swapped
    // members break no roster rule, because building sorts them, but the input is then not in
    // canonical order.
    const std::vector<Case> cases = {
        {"version", [](auto& r) { r.version = 3; },
         malformed("founding setup version or domain is invalid")},
        {"domain too long", [](auto& r) { r.domain.push_back('x'); }, err(Kind::TooLong)},
        {"domain", [](auto& r) { r.domain.back() = '2'; },
         malformed("founding setup version or domain is invalid")},
        {"short domain", [](auto& r) { r.domain.pop_back(); },
         malformed("founding setup version or domain is invalid")},
        {"host key 34 bytes", [](auto& r) { r.host_key.push_back(0); }, err(Kind::TooLong)},
        {"host key 32 bytes", [](auto& r) { r.host_key.pop_back(); },
         malformed("founding P-256 key length is invalid")},
        {"threshold 65536", [](auto& r) { r.threshold = 65536; },
         malformed("founding setup threshold exceeds protocol bounds")},
        {"construction 65 bytes", [](auto& r) { r.construction.assign(65, 'a'); },
         err(Kind::TooLong)},
        {"unknown construction", [](auto& r) { r.construction = ascii("none-all-live-v2"); },
         malformed("founding setup package construction is unknown")},
        {"not utf-8",
         [](auto& r) {
             // 0xFF can't occur in UTF-8. Such a name gets the same error as a readable but
             // unknown one.
             r.construction = crypto::Bytes{0xFF, 0xFE};
         },
         malformed("founding setup package construction is unknown")},
        {"count 65", [](auto& r) { r.count = 65; },
         malformed("founding setup roster count exceeds protocol bounds")},
        {"count short of the members", [](auto& r) { r.count = 1; }, err(Kind::TrailingBytes)},
        {"no members", [](auto& r) { r.members.clear(); },
         malformed("founding setup threshold or roster size is invalid")},
        {"member key 32 bytes", [](auto& r) { r.members[1].auth_key.pop_back(); },
         malformed("founding P-256 key length is invalid")},
        {"descriptor 16385", [](auto& r) { r.members[0].descriptor.assign(16385, 1); },
         err(Kind::TooLong)},
        {"channel key 34 bytes", [](auto& r) { r.members[0].channel_key.push_back(0); },
         err(Kind::TooLong)},
        {"channel key 32 bytes", [](auto& r) { r.members[0].channel_key.pop_back(); },
         malformed("founding channel key length is invalid")},
        {"rank 256", [](auto& r) { r.members[1].rank = 256; },
         malformed("founding setup rank exceeds byte range")},
        {"dormant 2", [](auto& r) { r.members[1].dormant = 2; },
         malformed("founding partition marker is not boolean")},
        {"member rule", [](auto& r) { r.members[1].dormant = 1; },
         malformed("dormant founding member carries a channel key")},
        {"transcript rule", [](auto& r) { r.threshold = 3; },
         malformed("founding setup threshold or roster size is invalid")},
        {"swapped members", [](auto& r) { std::swap(r.members[0], r.members[1]); },
         err(Kind::NotCanonical)},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so that one change does not carry over to the next.
        auto raw = good;
        c.change(raw);
        EXPECT_EQ(error_of(FoundingSetupTranscript::from_canonical_bytes(raw.encode())), c.error)
            << c.name;
    }

    auto bytes = good.encode();
    // Every proper prefix, the empty one included, must report Truncated. The reader may not
    // accept a shorter transcript or blame a cut field on some other rule.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        EXPECT_EQ(error_of(FoundingSetupTranscript::from_canonical_bytes(
                      crypto::ByteView(bytes).first(n))),
                  err(Kind::Truncated))
            << n;
    }
    bytes.push_back(0);
    EXPECT_EQ(error_of(FoundingSetupTranscript::from_canonical_bytes(bytes)),
              err(Kind::TrailingBytes));
    // One byte over the 1 MiB limit that the writer also keeps.
    EXPECT_EQ(error_of(FoundingSetupTranscript::from_canonical_bytes(crypto::Bytes(1'048'577, 4))),
              err(Kind::TooLong));

    // Here the 65 members are really present, unlike the "count 65" case above, and the answer is
    // the same.
    auto sixty_five = raw_of(roster65());
    EXPECT_EQ(error_of(FoundingSetupTranscript::from_canonical_bytes(sixty_five.encode())),
              malformed("founding setup roster count exceeds protocol bounds"));
}

// ---- entropy ----

FoundingSetupTranscript with_dormant(const std::vector<Founder>& fs) {
    // fs[0], fs[1] live, fs[2] dormant.
    auto t = make(
        {member(fs[0], {1}, 0, false), member(fs[1], {2}, 0, false), member(fs[2], {3}, 1, true)},
        fs[0].auth_key(), 2, PackageConstructionId::VeCapsuleSecp256k1V1);
    // The ve-capsule construction is needed because none-all-live refuses both dormant members and
    // descriptors. Two live founders just meet the threshold of 2, and the dormant one's rank of 1
    // is below it.
    EXPECT_TRUE(t) << error_of(t);
    return *t;
}

TEST(Entropy, CeremonyIdIgnoresRevealOrder) {
    const auto fs = founders(3);
    const auto t = flat_transcript(fs, 1);
    std::vector<Reveal> reveals;
    for (std::size_t i = 0; i < fs.size(); ++i)
        reveals.push_back({fs[i].auth_key(), crypto::sha256("nonce " + std::to_string(i))});

    auto context = entropy::founding_entropy_context_digest(t);
    ASSERT_TRUE(context);
    // The expected id is rebuilt by hand: label, context digest, then sender and nonce for each
    // founder in roster order. After the label the parts have fixed sizes of 32, 33 and 32 bytes,
    // so no length prefixes are needed.
    crypto::Bytes hashed = ascii("pelu.keygen.entropy.id.v1");
    crypto::append(hashed, *context);
    for (const auto& r : reveals) {
        crypto::append(hashed, r.sender);
        crypto::append(hashed, r.nonce);
    }
    const auto expected = crypto::sha256(hashed);

    // It must start sorted, because `next_permutation` stops once it wraps round to ascending
    // order. From 0, 1, 2 the loop covers all six orders.
    std::vector<std::size_t> order{0, 1, 2};
    do {
        std::vector<Reveal> permuted;
        for (auto i : order) permuted.push_back(reveals[i]);
        auto id = entropy::derive_founding_ceremony_id(t, permuted);
        ASSERT_TRUE(id) << error_of(id);
        EXPECT_EQ(*id, expected);
    } while (std::next_permutation(order.begin(), order.end()));

    // A commitment is over the context, the founder and its nonce (126 bytes).
    crypto::Bytes committed = ascii("pelu.keygen.entropy.commit.v1");
    crypto::append(committed, *context);
    crypto::append(committed, reveals[0].sender);
    crypto::append(committed, reveals[0].nonce);
    // 29 bytes of label, 32 of context, 33 of key and 32 of nonce.
    ASSERT_EQ(committed.size(), 126u);
    EXPECT_EQ(entropy::founding_entropy_commitment(*context, reveals[0].sender, reveals[0].nonce),
              crypto::sha256(committed));

    // Once the id is set the transcript no longer serves as entropy context.
    auto final_transcript = t.replacing_ceremony_id(expected);
    // The replacement is a new transcript, and `t` keeps its zero id. Commitments and the id are
    // derived from the zero-id form, so the order is fixed: derive first, then set the id. Both
    // entropy functions refuse the finished transcript.
    ASSERT_TRUE(final_transcript);
    EXPECT_EQ(final_transcript->ceremony_id(), expected);
    EXPECT_EQ(error_of(entropy::founding_entropy_context_digest(*final_transcript)),
              malformed("founding entropy context carries a nonzero ceremony id"));
    EXPECT_EQ(error_of(entropy::derive_founding_ceremony_id(*final_transcript, reveals)),
              malformed("founding entropy context carries a nonzero ceremony id"));
}

TEST(Entropy, RevealsMustBeExactlyTheLiveFounders) {
    const auto fs = founders(3);
    const auto t = with_dormant(fs);
    const Reveal r0{fs[0].auth_key(), crypto::sha256("a")};
    const Reveal r1{fs[1].auth_key(), crypto::sha256("b")};
    const Reveal dormant{fs[2].auth_key(), crypto::sha256("c")};
    // Accepted in reverse order and without the dormant founder, who must not reveal.
    EXPECT_TRUE(entropy::derive_founding_ceremony_id(t, std::vector{r1, r0}));
    // Counting reveals would not be enough: {r0, dormant} and {r0, r0} have the right number, two,
    // but not the right founders. The others have a dormant founder too many, one missing, one
    // repeated, and none at all.
    const std::vector<std::vector<Reveal>> refused = {{r0, r1, dormant}, {r0, dormant}, {r0},
                                                      {r0, r0},          {r0, r1, r1},  {}};
    for (const auto& reveals : refused) {
        EXPECT_EQ(error_of(entropy::derive_founding_ceremony_id(t, reveals)),
                  malformed("founding entropy reveals differ from the live roster"))
            << reveals.size();
    }
}

// ---- consent and setup commit ----

std::vector<FoundingSetupSignature> sign_all(const std::vector<Founder>& fs,
                                             const crypto::Bytes& transcript_bytes) {
    // The founders sign one and the same message, so it is built once. Signatures come out in the
    // order of `fs`, which has to be roster order for `FoundingSetupCommit::create` to take them.
    auto message = consent::founding_setup_consent_signing_message(transcript_bytes);
    EXPECT_TRUE(message);
    std::vector<FoundingSetupSignature> out;
    for (const auto& f : fs) {
        auto s = FoundingSetupSignature::create(f.auth_key(), f.auth.sign(*message));
        EXPECT_TRUE(s);
        out.push_back(*s);
    }
    return out;
}

TEST(Consent, SigningMessageFramesTheTranscript) {
    const auto bytes = bytes_of(flat_transcript(founders(2)));
    auto message = consent::founding_setup_consent_signing_message(bytes);
    ASSERT_TRUE(message);
    crypto::Bytes statement;
    // The statement holds the whole transcript with its length and then its digest, so a signature
    // covers both.
    lp(statement, bytes);
    crypto::append(statement, crypto::sha256(bytes));
    EXPECT_EQ(*message, *signing::canonical_message("pelu.keygen.setup-consent.v2", statement));
    // 36 bytes of message framing, 28 of label, then 4 + 32 for the transcript's length prefix and
    // digest, and the transcript itself.
    EXPECT_EQ(message->size(), 36u + 28u + 36u + bytes.size());

    // Just outside the range at either end. Both get the same malformed text, whereas the reader
    // calls the oversized input TooLong.
    for (std::size_t size : {std::size_t{0}, std::size_t{1'048'577}}) {
        EXPECT_EQ(error_of(consent::founding_setup_consent_signing_message(crypto::Bytes(size, 4))),
                  malformed("founding setup transcript length is invalid"));
    }
}

TEST(Consent, SetupCommitCoversEveryMemberInRosterOrder) {
    const auto fs = founders(3);
    const auto bytes = bytes_of(flat_transcript(fs));
    const auto digest = crypto::sha256(bytes);
    const auto signatures = sign_all(fs, bytes);

    auto commit = FoundingSetupCommit::create(bytes, digest, signatures);
    ASSERT_TRUE(commit) << error_of(commit);
    EXPECT_EQ(*commit->transcript(), flat_transcript(fs));

    // Same founders but different bytes, so signatures over it come from the right keys and still
    // don't fit the commit's transcript.
    const auto other_bytes = bytes_of(flat_transcript(fs, 0, 2, 8));
    const auto stranger = Founder::make(50);
    auto stranger_signature = FoundingSetupSignature::create(
        stranger.auth_key(),
        stranger.auth.sign(*consent::founding_setup_consent_signing_message(bytes)));
    ASSERT_TRUE(stranger_signature);

    struct Case {
        const char* name;
        crypto::Bytes bytes;
        crypto::Digest32 digest;
        std::vector<FoundingSetupSignature> signatures;
        std::string error;
    };
    auto swapped = signatures;
    std::swap(swapped[0], swapped[2]);
    auto missing = signatures;
    missing.pop_back();
    auto replaced = signatures;
    replaced[1] = *stranger_signature;
    // Sorted again after the stranger is put in, so the order check passes and the comparison with
    // the roster's keys is what refuses it.
    std::sort(replaced.begin(), replaced.end(),
              [](const auto& a, const auto& b) { return a.auth_key() < b.auth_key(); });
    auto crossed = signatures;
    // The key stays in its proper place and the signature is well formed, so just the verification
    // against this transcript can fail.
    crossed[1] = sign_all(fs, other_bytes)[1];
    auto truncated = bytes;
    truncated.pop_back();
    // The digest passed with the truncated transcript is computed over the truncated bytes, so
    // that the digest check passes and the reader's own error comes through. In the "digest" case
    // the signatures are good and the digest alone is off.
    const std::vector<Case> cases = {
        {"out of roster order", bytes, digest, swapped,
         malformed("founding setup signature coverage is not canonical")},
        {"one missing", bytes, digest, missing,
         malformed("founding setup signature coverage is not canonical")},
        {"a stranger's", bytes, digest, replaced,
         malformed("founding setup signature coverage differs from the roster")},
        {"over another transcript", bytes, digest, crossed,
         malformed("founding setup consent signature does not verify")},
        {"digest", bytes, crypto::sha256(other_bytes), signatures,
         malformed("founding setup transcript digest does not match")},
        {"unreadable transcript", truncated, crypto::sha256(truncated), signatures,
         err(Kind::Truncated)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(FoundingSetupCommit::create(c.bytes, c.digest, c.signatures)), c.error)
            << c.name;
    }
}

TEST(Consent, SignatureFormIsCheckedBeforeVerification) {
    const auto f = Founder::make(3);
    Key33 bad_key = f.auth_key();
    // A compressed key starts with 0x02 or 0x03; 0x04 marks the uncompressed form, which does not
    // fit in 33 bytes.
    bad_key[0] = 0x04;
    EXPECT_EQ(error_of(FoundingSetupSignature::create(bad_key, f.auth.sign(crypto::Bytes{1}))),
              malformed("founding consent auth key is invalid"));
    auto der = f.auth.sign(crypto::Bytes{1});
    // A byte after the end of the DER structure makes the encoding non-canonical even though the
    // signature values inside are unchanged.
    der.push_back(0);
    EXPECT_EQ(error_of(FoundingSetupSignature::create(f.auth_key(), der)),
              malformed("founding consent signature is not canonical low-S DER"));

    // verify_signature reports every failure in the caller's words.
    const crypto::Bytes message{1, 2, 3};
    const auto good = f.auth.sign(message);
    EXPECT_TRUE(signing::verify_signature(f.auth_key(), good, message, "no"));
    EXPECT_EQ(error_of(signing::verify_signature(f.auth_key(), good, crypto::Bytes{1, 2}, "no")),
              malformed("no"));
    // A malformed key and a malformed signature end in the same text as a wrong message. Callers
    // that need to tell form from verification get that from `FoundingSetupSignature::create`,
    // which has separate errors for the key and the DER.
    EXPECT_EQ(error_of(signing::verify_signature(bad_key, good, message, "no")), malformed("no"));
    EXPECT_EQ(error_of(signing::verify_signature(f.auth_key(), der, message, "no")),
              malformed("no"));
}

}  // namespace
}  // namespace pelu_admission::test
