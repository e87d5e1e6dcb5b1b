// Recovery hints: minting, the 65-byte form, and recipient-only recovery of
// a share from the hints of its pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capsule_fixture.hpp"
#include "crypto/sha256.hpp"
#include "ve_capsule/recovery/hint.hpp"

namespace {

using namespace ve_capsule::testing;
using ve_capsule::error::Error;
using ve_capsule::hint::HintContext;
using ve_capsule::hint::HintTarget;
using ve_capsule::hint::RecoveryHint;
using ve_capsule::hint::RecoveryPiece;

// Mints hints for the pieces of a share and checks what comes back from them, down to the exact
// error of a refusal. Shares cuts one scalar into pieces and builds the matching context; its
// hints() seals the pieces under given indices, and recover_recipient_only takes those hints with
// weights and the recovery scalar and rebuilds the secret. A mask is tied to its context and
// index, so a test that alters the target has to do so before it seals. Refusals are compared as
// whole Error values, which pins the order of some checks too.
crypto::Bytes text(std::string_view t) {
    return crypto::Bytes(t.begin(), t.end());
}

const crypto::Bytes kHintContext = text("reconfigure-binding");
const crypto::Bytes kHintEpoch = {0, 0, 0, 7};

// A share cut into pieces that add up to it, VS = share·G, and the context
// of the recovery key "recovery".
struct Shares {
    PrivateKey recovery = key("recovery");
    Scalar share = key("share").scalar();
    std::vector<Scalar> pieces;
    HintContext context;

    // Draws n - 1 pieces from named keys and lets the last one be what remains. For n = 3 the
    // pieces are piece-0, piece-1 and share - piece-0 - piece-1; for n = 1 the loop is skipped and
    // the single piece is the share itself. Writing i + 1 < n keeps n = 0 from wrapping; it yields
    // one piece as well.
    explicit Shares(std::size_t n) {
        Scalar rest = share;
        for (std::size_t i = 0; i + 1 < n; ++i) {
            pieces.push_back(key("piece-" + std::to_string(i)).scalar());
            rest = rest - pieces.back();
        }
        // rest is the share minus the pieces drawn so far, so adding it closes the sum and unit
        // weights give back the share.
        pieces.push_back(rest);
        context = {recovery.public_key().point(),
                   HintTarget{crypto::secp256k1::mul_base(share), kHintContext, kHintEpoch}};
    }

    // Seals the pieces in order, and needs at least one index per piece because the lookup is
    // unchecked. The context is read at the time of the call, so a later change to the target does
    // not reach hints already made.
    std::vector<RecoveryPiece> hints(const std::vector<std::uint32_t>& indices,
                                     std::uint64_t seed = 1) const {
        crypto::DeterministicRandom rng(seed);
        std::vector<RecoveryPiece> out;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            out.push_back({indices[i], *RecoveryHint::seal(pieces[i], context, indices[i], rng)});
        }
        return out;
    }
};

std::vector<Scalar> ones(std::size_t n) {
    return std::vector<Scalar>(n, Scalar::one());
}

// Knowing r lets the test rebuild the Diffie-Hellman point from the sender's side, while the
// recovery at the end uses the recipient's scalar, so both sides must reach the same mask. The
// index 3 has to be given again there, since the mask was made with it.
TEST(RecoveryHint, MintsTheMaskedShareAndReadsBackItsBytes) {
    const Shares s(1);
    const Scalar r = key("ephemeral").scalar();
    auto h = RecoveryHint::mint_with_ephemeral(s.share, s.context, 3, r);
    ASSERT_TRUE(h) << h.error().debug_string();
    EXPECT_EQ(h->ephemeral, crypto::secp256k1::mul_base(r));
    // ct - mask is the share, the mask hashed from r·Y* = y*·E*.
    const auto mask = ve_capsule::hint::hint_mask(h->ephemeral, s.context, 3,
                                                  crypto::secp256k1::mul(s.context.recipient, r));
    ASSERT_TRUE(mask);
    EXPECT_EQ(h->masked - *mask, s.share);

    const auto bytes = h->to_canonical_bytes();
    auto back = RecoveryHint::from_canonical_bytes(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *h);
    EXPECT_EQ(back->to_canonical_bytes(), bytes);

    auto share = ve_capsule::hint::recover_recipient_only({{{3, *back}}}, ones(1),
                                                          s.recovery.scalar(), s.context);
    ASSERT_TRUE(share) << share.error().debug_string();
    EXPECT_EQ(*share, s.share);
}

// The mask hashes its items framed, in a fixed order; computed here the
// long way from the bytes.
TEST(RecoveryHint, MaskIsTheHashOfItsFramedItems) {
    const Shares s(1);
    const Scalar r = key("ephemeral").scalar();
    const Point e = crypto::secp256k1::mul_base(r);
    const Point dh = crypto::secp256k1::mul(s.context.recipient, r);
    crypto::Bytes message;
    // Puts a 4-byte big-endian length before the item. Without it the items "ab", "c" and "a",
    // "bc" would give the same message. The 27-byte label below starts with 00 00 00 1b.
    auto framed = [&](crypto::ByteView item) {
        crypto::append_u32_be(message, static_cast<std::uint32_t>(item.size()));
        crypto::append(message, item);
    };
    framed(crypto::view(std::string_view("ve-capsule.recovery-hint.v1")));
    framed(*e.to_compressed());
    framed(*s.context.recipient.to_compressed());
    framed(*s.context.target.vs.to_compressed());
    framed(kHintContext);
    framed(kHintEpoch);
    // The index 0x0102 as four big-endian bytes; its two differing low bytes would show a swapped
    // byte order.
    framed(crypto::Bytes{0, 0, 1, 2});
    framed(dh.x_only());
    const Scalar expected = Scalar::from_bytes_reduce(crypto::sha256(message));
    EXPECT_EQ(ve_capsule::hint::hint_mask(e, s.context, 0x0102, dh), expected);
    // The identity has no x coordinate to hash, so the mask is an error rather than a value.
    EXPECT_EQ(ve_capsule::hint::hint_mask(e, s.context, 0x0102, Point()).error(),
              Error::DegenerateInput("recovery-hint DH point is the identity"));
}

TEST(RecoveryHint, ReaderRefusesEveryOtherForm) {
    const Shares s(1);
    crypto::DeterministicRandom rng(2);
    const auto good = RecoveryHint::seal(s.share, s.context, 0, rng)->to_canonical_bytes();
    // Cuts the encoding short or pads it with zeros: 64 drops the last byte of ct, 66 adds one
    // byte after it.
    auto sized = [&](std::size_t n) {
        crypto::Bytes b(good.begin(), good.end());
        b.resize(n, 0);
        return b;
    };
    // Too short and starting with the identity's encoding at once. The identity error is expected,
    // so E* is judged before the missing bytes of ct; the plain 40-byte case, with a good E*,
    // reports truncation.
    crypto::Bytes identity = sized(40);
    std::fill(identity.begin(), identity.begin() + 33, 0);
    // The group order n is the smallest ct out of range. Reducing it instead would let ct = 0 be
    // written in two ways.
    crypto::Bytes ct_n(good.begin(), good.end());
    std::copy(crypto::secp256k1::kOrderBytes.begin(), crypto::secp256k1::kOrderBytes.end(),
              ct_n.begin() + 33);
    crypto::Bytes bad_tag(good.begin(), good.end());
    bad_tag[0] = 0x04;

    const struct {
        const char* name;
        crypto::Bytes bytes;
        Error error;
    } cases[] = {
        {"empty", {}, Error::PointDecode("recovery hint: truncated")},
        {"32 bytes", sized(32), Error::PointDecode("recovery hint: truncated")},
        {"40 bytes", sized(40), Error::PointDecode("recovery hint: truncated")},
        {"64 bytes", sized(64), Error::PointDecode("recovery hint: truncated")},
        {"66 bytes", sized(66), Error::PointDecode("recovery hint: trailing bytes")},
        {"40 bytes, E* the identity", identity,
         Error::DegenerateInput("recovery-hint ephemeral E* is the identity")},
        {"ct = n", ct_n, Error::PointDecode("recovery hint: non-canonical ct (>= n)")},
        {"tag 0x04", bad_tag,
         Error::PointDecode("non-canonical SEC1 tag: identity is 33 zero bytes, points are "
                            "compressed 0x02/0x03")},
    };
    for (const auto& c : cases) {
        auto h = RecoveryHint::from_canonical_bytes(c.bytes);
        ASSERT_FALSE(h) << c.name;
        EXPECT_EQ(h.error(), c.error) << c.name;
    }
}

// Three pieces with indices 0, 4, 9 and weights 1, 2, 3 recover Σ w_i·s_i;
// a hint read under any other context, index or recipient unmasks to
// something else, which the check against VS refuses.
TEST(RecoveryHint, RecoveryWeighsThePiecesAndChecksTheTarget) {
    Shares s(3);
    const std::vector<Scalar> weights = {Scalar::from_u64(1), Scalar::from_u64(2),
                                         Scalar::from_u64(3)};
    // VS of the weighted sum.
    const Scalar weighted =
        s.pieces[0] + Scalar::from_u64(2) * s.pieces[1] + Scalar::from_u64(3) * s.pieces[2];
    // Must come before s.hints(): the masks bind VS, so hints sealed under the constructor's
    // share·G would not open under this target.
    s.context.target.vs = crypto::secp256k1::mul_base(weighted);
    // Indices have to rise but may have gaps. Weights go with the position in the list, not with
    // the index value: index 4 gets weight 2.
    const std::vector<std::uint32_t> indices = {0, 4, 9};
    const auto pieces = s.hints(indices);
    auto got =
        ve_capsule::hint::recover_recipient_only(pieces, weights, s.recovery.scalar(), s.context);
    ASSERT_TRUE(got) << got.error().debug_string();
    EXPECT_EQ(*got, weighted);

    // A wrong mask still unmasks to some scalar, so nothing fails until the weighted sum times G
    // is held against VS. That is why the cases below share one error, which does not say what
    // differed.
    const Error mismatch =
        Error::Verification("recovered secret does not reconstruct the certified target VS");
    const crypto::Bytes other_ctx = text("another-binding");
    const crypto::Bytes other_epoch = {0, 0, 0, 8};
    auto changed = [&](auto change) {
        HintContext c = s.context;
        change(c);
        return c;
    };
    const struct {
        const char* name;
        HintContext context;
    } contexts[] = {
        {"ctx", changed([&](HintContext& c) { c.target.ctx = other_ctx; })},
        {"epoch", changed([&](HintContext& c) { c.target.epoch = other_epoch; })},
        {"Y*", changed([&](HintContext& c) { c.recipient = pub("stranger").point(); })},
        // The masks are bound to VS too, so even the right sum fails.
        {"VS", changed([&](HintContext& c) { c.target.vs = c.target.vs.dbl(); })},
    };
    for (const auto& c : contexts) {
        auto r = ve_capsule::hint::recover_recipient_only(pieces, weights, s.recovery.scalar(),
                                                          c.context);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), mismatch) << c.name;
    }
    auto reindexed = pieces;
    // Indices 0, 5, 9 still rise, so the order rule passes and the changed mask is what fails.
    reindexed[1].index = 5;
    EXPECT_EQ(
        ve_capsule::hint::recover_recipient_only(reindexed, weights, s.recovery.scalar(), s.context)
            .error(),
        mismatch);
    // The context keeps the right Y*; the foreign scalar leads to another DH point and so to
    // another mask.
    EXPECT_EQ(ve_capsule::hint::recover_recipient_only(pieces, weights, key("stranger").scalar(),
                                                       s.context)
                  .error(),
              mismatch);
}

TEST(RecoveryHint, RecoveryRefusesBadPieceSetsAndContexts) {
    const Shares s(2);
    const auto two = s.hints({1, 2});
    auto refuse = [&](std::vector<RecoveryPiece> pieces, std::size_t weights,
                      const HintContext& context) {
        return ve_capsule::hint::recover_recipient_only(pieces, ones(weights), s.recovery.scalar(),
                                                        context)
            .error();
    };
    // Strict order rules out duplicates as well: 1, 1 and 2, 1 fail alike, so a piece cannot be
    // counted twice.
    const Error order =
        Error::Verification("recovery-hint pieces are not in strictly increasing index order");
    EXPECT_EQ(refuse({{1, two[0].hint}, {1, two[1].hint}}, 2, s.context), order);
    EXPECT_EQ(refuse({{2, two[0].hint}, {1, two[1].hint}}, 2, s.context), order);
    // Zero weights match zero pieces, so the count comparison cannot be what refuses.
    EXPECT_EQ(refuse({}, 0, s.context), Error::Verification("recovery-hint piece set is empty"));
    // Rising indices 0 to 6 and seven weights keep the other set rules satisfied. Repeating one
    // hint is enough, since the set is refused for its size.
    std::vector<RecoveryPiece> seven;
    for (std::uint32_t i = 0; i < 7; ++i) seven.push_back({i, two[0].hint});
    EXPECT_EQ(refuse(seven, 7, s.context),
              Error::Verification("recovery-hint piece set exceeds the maximum piece count"));
    EXPECT_EQ(refuse(two, 3, s.context),
              Error::Verification("recovery-hint piece count does not match weight count"));

    const crypto::Bytes long_separator(257, 'x');
    const crypto::Bytes longest(256, 'x');
    const struct {
        const char* name;
        Point recipient;
        Point vs;
        crypto::ByteView ctx;
        crypto::ByteView epoch;
        const char* text;
    } contexts[] = {
        {"Y* identity", Point(), s.context.target.vs, kHintContext, kHintEpoch,
         "recovery-hint recipient key Y* is the identity"},
        {"VS identity", s.context.recipient, Point(), kHintContext, kHintEpoch,
         "recovery-hint certified target VS is the identity"},
        {"empty ctx",
         s.context.recipient,
         s.context.target.vs,
         {},
         kHintEpoch,
         "recovery-hint ctx/epoch domain separator is empty"},
        {"empty epoch",
         s.context.recipient,
         s.context.target.vs,
         kHintContext,
         {},
         "recovery-hint ctx/epoch domain separator is empty"},
        {"257-byte epoch", s.context.recipient, s.context.target.vs, longest, long_separator,
         "recovery-hint ctx/epoch exceeds the maximum domain-separator length"},
    };
    for (const auto& c : contexts) {
        const HintContext context{c.recipient, HintTarget{c.vs, c.ctx, c.epoch}};
        // These hints were sealed under the good context, so a context checked too late would show
        // up as the VS mismatch instead.
        EXPECT_EQ(refuse(two, 2, context), Error::DegenerateInput(c.text)) << c.name;
        // Minting applies the same context rules; r = 1 gives no cause for refusal of its own.
        EXPECT_EQ(RecoveryHint::mint_with_ephemeral(s.share, context, 0, Scalar::one()).error(),
                  Error::DegenerateInput(c.text))
            << c.name;
    }
    // 256 bytes are allowed.
    const HintContext longest_context{s.context.recipient,
                                      HintTarget{s.context.target.vs, longest, longest}};
    EXPECT_TRUE(RecoveryHint::mint_with_ephemeral(s.share, longest_context, 0, Scalar::one()));
}

// A random source that gives only zeros.
class Zeros final : public crypto::RandomSource {
public:
    void fill(std::span<std::uint8_t> out) override { std::fill(out.begin(), out.end(), 0); }
};

// With r = 0 both E* = r·G and the DH point r·Y* would be the identity, leaving nothing secret in
// the mask. A zero passed in is refused by name, while seal draws its own r and has to give up
// after finitely many zeros instead of waiting for a better one.
TEST(RecoveryHint, RefusesAZeroEphemeral) {
    const Shares s(1);
    EXPECT_EQ(RecoveryHint::mint_with_ephemeral(s.share, s.context, 0, Scalar::zero()).error(),
              Error::DegenerateInput("recovery-hint ephemeral r is zero"));
    Zeros zeros;
    EXPECT_EQ(RecoveryHint::seal(s.share, s.context, 0, zeros).error(),
              Error::DegenerateInput("recovery-hint ephemeral generation exhausted"));
}

}  // namespace
