/*
 * Tests the proof of a fork: one or two certificates that share a parent but lead to different
 * child states. The first three tests share hand-made siblings sorted by child state id, because
 * both the order a proof keeps and the order its reader accepts rest on that id. A separate helper
 * writes the proof layout, so a proof's own bytes have something to be compared with, and the
 * reader can be handed orders and repeats that adding never produces. The last test takes
 * certificates of the fixture group through the same adding, fitting and reading.
 */
#include "relvo_core/forks/forks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixture_group.hpp"
#include "hand_made.hpp"
#include "relvo_core/wire/wire.hpp"
#include "test_util.hpp"

namespace {

using relvo_core::forks::Fork;
using relvo_core::forks::Proof;
using relvo_core::test::child_certificate;
using relvo_core::test::error_of;
using relvo_core::test::fill32;
using relvo_core::test::hex;
using relvo_core::test::must;
using relvo_core::test::cs::SuccessorCertificate;

const relvo_core::history::HeadId kParent = fill32(0xa0);

// Three siblings of kParent, ascending by child state id, and a child of
// another parent.
struct Siblings {
    std::vector<SuccessorCertificate> ordered;
    SuccessorCertificate stranger;
};

const Siblings& fork_siblings() {
    static const Siblings s = [] {
        std::vector<SuccessorCertificate> c;
        for (std::uint8_t v : {0x31, 0x32, 0x33}) c.push_back(child_certificate(kParent, v));
        // The tests rely on index order being id order, and the ids needn't ascend with the values
        // passed in, so the sort settles which sibling is low, mid or high.
        std::ranges::sort(c, {},
                          [](const SuccessorCertificate& x) { return x.child_state_id().bytes(); });
        return Siblings{c, child_certificate(fill32(0xb0), 0x31)};
    }();
    return s;
}

const relvo_core::history::HeadId& child(const SuccessorCertificate& c) {
    return c.child_state_id().bytes();
}

// The proof layout of the given certificates, in the given order.
crypto::Bytes fork_proof_bytes(const std::vector<const SuccessorCertificate*>& certificates) {
    // One count byte, then each certificate's CBOR behind a 4-byte big-endian length. Nothing here
    // checks order, parent or repeats, which lets the refusal cases below encode bad proofs.
    relvo_core::wire::Writer w;
    w.u8(static_cast<std::uint8_t>(certificates.size()));
    for (const auto* c : certificates) w.bytes(must(relvo_core::history::write_cbor(*c)));
    return std::move(w).take();
}

TEST(ForkProof, AddKeepsTwoSiblingsInOrderAndTheyRoundTrip) {
    const auto& [low, mid, high] =
        std::tie(fork_siblings().ordered[0], fork_siblings().ordered[1], fork_siblings().ordered[2]);
    // Given the larger child first, the smaller one goes in front.
    Proof proof(mid);
    proof.add(low);
    ASSERT_EQ(proof.certificates().size(), 2u);
    EXPECT_EQ(proof.certificates()[0], low);
    EXPECT_EQ(proof.certificates()[1], mid);

    const auto bytes = must(proof.to_bytes());
    EXPECT_EQ(bytes, fork_proof_bytes({&low, &mid}));
    EXPECT_EQ(must(Proof::from_bytes(bytes)), proof);

    // Another parent, a child already held, a third sibling: all dropped.
    const Proof two = proof;
    // The proof is full by now, so high is dropped although it is a proper sibling. Comparing with
    // the saved copy after each add shows that a dropped certificate leaves nothing behind.
    for (const auto* dropped : {&fork_siblings().stranger, &low, &mid, &high}) {
        proof.add(*dropped);
        EXPECT_EQ(proof, two);
    }
    // With room for a second certificate, a repeat and a stranger are still dropped, so here it
    // isn't the size limit that keeps them out.
    Proof one(low);
    one.add(low);
    one.add(fork_siblings().stranger);
    EXPECT_EQ(one, Proof(low));
    EXPECT_EQ(must(Proof::from_bytes(must(one.to_bytes()))), one);
}

TEST(ForkProof, FitsItsForkOnly) {
    const auto& [low, mid, high] =
        std::tie(fork_siblings().ordered[0], fork_siblings().ordered[1], fork_siblings().ordered[2]);
    Proof one(mid);
    // A lone certificate fits a fork when the parent matches and its child is either of the two.
    // The last check below names mid's child but another parent, and fails on the parent alone.
    EXPECT_TRUE(one.fits(Fork{kParent, child(low), child(mid)}));
    EXPECT_TRUE(one.fits(Fork{kParent, child(mid), child(high)}));
    EXPECT_FALSE(one.fits(Fork{kParent, child(low), child(high)}));
    EXPECT_FALSE(one.fits(Fork{fill32(0xb0), child(mid), child(high)}));

    Proof two(mid);
    two.add(high);
    // The fork is given its larger child first and still fits. In the next check mid belongs to
    // the fork but high doesn't, so one matching certificate out of two isn't enough.
    EXPECT_TRUE(two.fits(Fork{kParent, child(high), child(mid)}));
    EXPECT_FALSE(two.fits(Fork{kParent, child(mid), child(low)}));
}

TEST(ForkProof, ReadingRefusals) {
    const auto& [low, mid, high] =
        std::tie(fork_siblings().ordered[0], fork_siblings().ordered[1], fork_siblings().ordered[2]);
    (void)high;
    const auto one = fork_proof_bytes({&low});
    auto plus = [](crypto::Bytes b, std::uint8_t extra) {
        b.push_back(extra);
        return b;
    };
    // The largest size read is 131,081 bytes: 1 for the count plus 2 × (4 + 65,536) for two
    // certificates of the greatest length. The oversized input is filled with ones so that its
    // count byte would pass, leaving only the size to refuse it.
    const std::vector<relvo_core::test::ReadCase> cases = {
        // Refused on its size alone; one byte less is read, and refused by
        // what it holds.
        {"131,082 bytes", crypto::Bytes(131'082, 1), R"(Malformed("a fork proof is too large"))"},
        {"131,081 bytes", crypto::Bytes(131'081, 0), R"(Malformed("a fork proof's count"))"},
        {"empty", {}, R"(Malformed("truncated"))"},
        {"count 0", hex("00"), R"(Malformed("a fork proof's count"))"},
        {"count 3",
         [&] {
             // Only the count changes; two whole certificates follow. The error is about the count
             // and not truncation, so the count is refused before a third certificate is looked
             // for.
             auto b = fork_proof_bytes({&low, &mid});
             b[0] = 3;
             return b;
         }(),
         R"(Malformed("a fork proof's count"))"},
        {"a length cut short", hex("01000100"), R"(Malformed("truncated"))"},
        {"length 65,537", hex("0100010001"), R"(Malformed("field too long"))"},
        {"fewer bytes than the length", hex("0100000002a0"), R"(Malformed("truncated"))"},
        {"not a certificate", hex("0100000001a0"), R"(Malformed("a fork certificate"))"},
        {"a byte left over", plus(one, 0), R"(Malformed("trailing bytes"))"},
        {"descending children", fork_proof_bytes({&mid, &low}),
         R"(Malformed("fork certificates aren't siblings in order"))"},
        {"equal children", fork_proof_bytes({&low, &low}),
         R"(Malformed("fork certificates aren't siblings in order"))"},
        {"two parents", fork_proof_bytes({&low, &fork_siblings().stranger}),
         R"(Malformed("fork certificates aren't siblings in order"))"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(Proof::from_bytes(c.bytes)), c.error) << c.name;
    // The same two certificates in ascending order are read, so the descending case above fails
    // for its order and not for what it holds.
    EXPECT_EQ(error_of(Proof::from_bytes(fork_proof_bytes({&low, &mid}))), "ok");
}

// Real siblings: head 1 of the fixture, and another child of the founding
// that adds the same device, attested by the same two members.
TEST(ForkProof, SiblingsOfTheFixtureGroup) {
    namespace fx = relvo_core::test::fixture;
    const auto& g = fx::group();
    const auto& head1 = g.heads[1].certificate;
    // A different chain code gives the founding a second child state. The attestations have to be
    // signed again because they cover the certificate's statement, which changes with the child.
    const auto sibling = fx::resigned(
        fx::changed(head1.child_public_state(),
                    [](pelu_types::test::StateArgs& a) { a.chain_code = fill32(0x5b); }),
        {0, 1});
    // Which of the two ids is smaller isn't known beforehand, so min and max put them in ascending
    // order.
    const Fork fork{g.heads[0].id, std::min(child(head1), child(sibling)),
                    std::max(child(head1), child(sibling))};

    Proof proof(head1);
    EXPECT_TRUE(proof.fits(fork));
    proof.add(g.heads[2].certificate);  // a child of head 1, not of the founding
    proof.add(head1);
    EXPECT_EQ(proof.certificates().size(), 1u);
    proof.add(sibling);
    ASSERT_EQ(proof.certificates().size(), 2u);
    EXPECT_TRUE(proof.fits(fork));
    // Both children still match here; only the parent is wrong, being head 1 where it should be
    // the founding.
    EXPECT_FALSE(proof.fits({g.heads[1].id, fork.first, fork.second}));

    const auto bytes = must(proof.to_bytes());
    EXPECT_EQ(must(Proof::from_bytes(bytes)), proof);
    const auto& c = proof.certificates();
    EXPECT_EQ(error_of(Proof::from_bytes(fork_proof_bytes({&c[1], &c[0]}))),
              R"(Malformed("fork certificates aren't siblings in order"))");
    EXPECT_EQ(error_of(Proof::from_bytes(fork_proof_bytes({&c[0], &c[0]}))),
              R"(Malformed("fork certificates aren't siblings in order"))");
}

}  // namespace
