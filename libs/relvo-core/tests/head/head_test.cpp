// A device at its head, over the fixture group: every member's stored state
// loads and checks its recovery key, the real key package is held to its
// members, and a stored state that is stale, forked or holds another share
// is refused.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixture_group.hpp"
#include "pelu_types/types/active_certified_state.hpp"
#include "relvo_core/head/head.hpp"
#include "test_util.hpp"

namespace {

namespace fx = relvo_core::test::fixture;
namespace cs = pelu_types::types::certified_state;
namespace scs = pelu_types::types::stored_certified_state;
namespace sks = pelu_types::types::stored_keyshare;
using pelu_types::test::StateArgs;
using relvo_core::head::Head;
using relvo_core::head::PublicHead;
using relvo_core::head::PublicKeyPackage;
using relvo_core::test::error_of;
using relvo_core::test::must;
using relvo_core::test::kKeyPackageMismatch;

// The one message expected both for a share with a flipped bit and for an intact share of another
// head: loading doesn't tell the two apart.
constexpr const char* kNotOurShare = R"(State("this device's share doesn't match the group"))";

// The fields of a stored certified state, to store it again with some
// changed.
struct StoredFields {
    // Replaced by two of the refusal cases, while everything around it stays as stored.
    sks::StoredKeySharePayload share;
    cs::StateId active;
    // Kept apart from the active id because a load compares them: changing this one alone is what
    // makes a stored state stale.
    cs::StateId newest_seen;
    cs::ChildPublicState state;
    cs::SuccessorCertificate certificate;
    std::vector<cs::PackagePublicationRecord> publications;
    // Empty unless a fork was recorded. A record here is enough to refuse the load, even with the
    // ids and the share left as they were.
    std::optional<cs::FatalForkState> fork;
    std::optional<std::string> recovery_reference;
};

// Opens the stored bytes, copies each part into a StoredFields, lets the change edit them and
// builds the stored form again. The result passes through ActiveCertifiedState::create, so a
// change must leave fields that create accepts; the refusal under test then comes from Head::load
// and not from here.
template <class Change>
crypto::Bytes restored(const crypto::Bytes& stored, Change change) {
    // The braces matter: with parentheses this line would declare a function that takes a
    // function, not a payload.
    const scs::StoredCertifiedStatePayload payload{crypto::SecretBytes(crypto::ByteView(stored))};
    const auto active = must(payload.load_active_state());
    // The loaded state is const, so nothing can be moved out of it; the share is cloned.
    StoredFields f{active.stored_keyshare_payload().clone(),
                   active.active_state_id(),
                   active.newest_seen_state_id(),
                   active.child_public_state(),
                   active.successor_certificate(),
                   active.publication_records(),
                   active.fatal_fork_state(),
                   active.recovery_key_reference()};
    // Runs before the fields are moved below, as they are spent after that. An empty change makes
    // this a plain round trip.
    change(f);
    auto again = must(cs::ActiveCertifiedState::create(
        std::move(f.share), f.active, f.newest_seen, std::move(f.state), std::move(f.certificate),
        std::move(f.publications), std::move(f.fork), std::move(f.recovery_reference)));
    // The bytes are copied out because the pending state that owns them ends with this function.
    const auto pending = must(scs::PendingCertifiedState::from_active_state(std::move(again)));
    return crypto::Bytes(pending.bytes().begin(), pending.bytes().end());
}

// Compares two ways to the same public head: one built from the certificate alone, the other
// loaded from each member's stored bytes.
TEST(DeviceHead, EveryMemberLoadsItsHeadAndKnowsItsRecoveryKey) {
    const auto& g = fx::group();
    for (std::size_t h = 0; h < g.heads.size(); ++h) {
        const auto& expected = g.heads[h];
        // The founding head verifies its own certificate; the others are
        // certified by the history that reached them.
        const auto public_head = h == 0 ? PublicHead::create(expected.certificate)
                                        : PublicHead::certified(expected.certificate);
        ASSERT_TRUE(public_head) << h << ": " << error_of(public_head);
        // Members are device numbers, and the same number picks the stored state, the key and the
        // recovery key.
        for (auto d : expected.members) {
            SCOPED_TRACE("head " + std::to_string(h) + ", device " + std::to_string(d));
            auto head = Head::load(g.stored(h, d));
            ASSERT_TRUE(head) << error_of(head);
            EXPECT_EQ(head->public_(), *public_head);
            EXPECT_EQ(head->public_().state_id(), expected.id);
            EXPECT_EQ(head->member_key(), g.key(d));
            // The count goes with the membership checks below: together they show that the head
            // has these members and no more.
            EXPECT_EQ(head->public_().members().size(), expected.members.size());
            for (auto other : expected.members)
                EXPECT_TRUE(head->public_().is_member(g.key(other)));
            EXPECT_EQ(head->key_package().identifier(),
                      must(relvo_core::head::identifier(g.key(d))));
            EXPECT_EQ(head->key_package().min_signers(), g.threshold);

            EXPECT_EQ(error_of(head->check_recovery(g.devices[d].recovery.view())), "ok");
            // Another device's number, taken round the end: with three members, device 2 is paired
            // with device 0. It can't equal d as long as the head has more than one member.
            const auto other = (d + 1) % expected.members.size();
            EXPECT_EQ(error_of(head->check_recovery(g.devices[other].recovery.view())),
                      R"(State("the recovery key isn't this device's"))");
        }
        // Device 4 isn't at heads 0 and 1.
        if (h < 2) {
            EXPECT_FALSE(public_head->is_member(g.key(4)));
        }
    }
    // Every head has the group key of the founding.
    const auto key = must(relvo_core::head::group_key(g.heads[0].state()));
    for (const auto& h : g.heads) EXPECT_EQ(must(relvo_core::head::group_key(h.state())), key);
}

// Head 2's state with its real key package changed, under an unsigned
// certificate: certified() trusts that a history checked the certificate.
template <class Change>
std::string certified_with_package(Change change) {
    const auto& state = fx::group().heads[2].state();
    // The package is taken apart into its shares, key and minimum, so a change can edit one of
    // them and leave the others as the ceremony made them.
    auto package = must(PublicKeyPackage::deserialize(state.public_key_package()));
    auto shares = package.verifying_shares();
    auto group_key = package.verifying_key().element();
    auto min_signers = package.min_signers();
    // The three are passed by reference, and what the change leaves in them is what the new
    // package is built from.
    change(shares, group_key, min_signers);
    // Built and serialized as a package again rather than edited as bytes, so it still parses and
    // the answer comes from the checks on its contents.
    const auto bytes =
        must(PublicKeyPackage::create(std::move(shares), quorix_core::keys::VerifyingKey(group_key),
                                      min_signers)
                 .serialize());
    const auto child = fx::changed(state, [&](StateArgs& a) { a.public_key_package = bytes; });
    return error_of(PublicHead::certified(relvo_core::test::certificate_of(child)));
}

TEST(DeviceHead, TheRealKeyPackageMustFitItsMembers) {
    using Shares = PublicKeyPackage::VerifyingShares;
    using Point = crypto::secp256k1::Point;
    using Min = std::optional<std::uint16_t>;
    // The control: taken apart and put together unchanged, the package passes, so the errors below
    // come from the changes.
    EXPECT_EQ(certified_with_package([](Shares&, Point&, Min&) {}), "ok");

    const auto& g = fx::group();
    // A valid public key that belongs to none of the head's members.
    const auto stranger = relvo_core::test::secret_of(99).public_();
    struct Case {
        const char* name;
        std::function<void(Shares&, Point&, Min&)> change;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"an identifier more than members",
         [&](Shares& s, Point&, Min&) {
             // The share is a copy of a real one, so only the extra identifier is wrong. The right
             // side of an assignment is evaluated first, so begin() is still an entry from before
             // the insertion.
             s[must(relvo_core::head::identifier(stranger))] = s.begin()->second;
         },
         kKeyPackageMismatch},
        {"a member's share under a non-member's identifier",
         [&](Shares& s, Point&, Min&) {
             // Moving the entry to another key keeps the number of shares, so a check of the count
             // alone would miss it. Device 4 has to be a member at head 2: extract() gives an
             // empty node for an absent key, and an empty node has no key to set.
             auto node = s.extract(must(relvo_core::head::identifier(g.key(4))));
             node.key() = must(relvo_core::head::identifier(stranger));
             s.insert(std::move(node));
         },
         kKeyPackageMismatch},
        {"minimum signers one above", [](Shares&, Point&, Min& m) { m = 3; }, kKeyPackageMismatch},
        {"minimum signers one below", [](Shares&, Point&, Min& m) { m = 1; }, kKeyPackageMismatch},
        // The whole package negated is a consistent package of the negated
        // key, whose y is odd: only a package made elsewhere can be.
        {"negated to an odd y",
         [](Shares& s, Point& key, Min&) {
             // Negating a point keeps its x and flips the parity of its y, since the field's prime
             // is odd. With the shares negated too, identifiers and minimum still fit, and the
             // parity is the only thing left to refuse.
             key = key.negate();
             for (auto& [id, share] : s) share = share.negate();
         },
         "BadGroup"},
    };
    for (const auto& c : cases) EXPECT_EQ(certified_with_package(c.change), c.error) << c.name;
}

TEST(DeviceHead, StoredStatesThatArentCurrentOrArentOurs) {
    const auto& g = fx::group();
    const auto stored = g.stored(2, 1);
    // The control for restored(): stored again unchanged, the state still loads.
    EXPECT_EQ(error_of(Head::load(restored(stored, [](StoredFields&) {}))), "ok");

    // Flips one bit in the middle of the share and keeps its length. The bytes are copied first
    // because the share they come from is then replaced.
    auto corrupted_share = [](StoredFields& f) {
        crypto::Bytes bytes(f.share.bytes().begin(), f.share.bytes().end());
        bytes[bytes.size() / 2] ^= 1;
        f.share = sks::StoredKeySharePayload(crypto::SecretBytes(crypto::ByteView(bytes)));
    };
    auto cut = stored;
    cut.pop_back();
    const std::vector<relvo_core::test::ReadCase> cases = {
        {"cut short", cut, R"(State("the saved group state doesn't check out"))"},
        // The device has seen a newer head than the one its share is of: it
        // is refused before its share is read.
        {"a newer head seen, with a corrupted share",
         restored(stored,
                  [&](StoredFields& f) {
                      // Two faults at once, to show the order of the checks: the corrupted share
                      // alone gives kNotOurShare, so StaleState means that the ids were compared
                      // first.
                      f.newest_seen = cs::StateId(pelu_types::test::fill32(0x4e));
                      corrupted_share(f);
                  }),
         "StaleState"},
        {"a fatal fork recorded",
         restored(stored,
                  [&](StoredFields& f) {
                      // The record names head 1, then head 2 and a made-up state beside it. The
                      // active and newest seen ids stay equal to what was stored, so the refusal
                      // comes from the record.
                      f.fork = cs::FatalForkState{g.heads[1].certificate.child_state_id(),
                                                  {g.heads[2].certificate.child_state_id(),
                                                   cs::StateId(pelu_types::test::fill32(0x4f))}};
                  }),
         "Forked"},
        {"a corrupted share", restored(stored, corrupted_share), kNotOurShare},
        {"its share at the head before",
         restored(stored,
                  [&](StoredFields& f) {
                      // The same device's own share, intact but of head 1, put into its state at
                      // head 2.
                      const auto before = g.stored(1, 1);
                      const scs::StoredCertifiedStatePayload p{
                          crypto::SecretBytes(crypto::ByteView(before))};
                      // The clone is taken before the loaded state, a temporary, is destroyed at
                      // the end of this statement.
                      f.share = must(p.load_active_state()).stored_keyshare_payload().clone();
                  }),
         kNotOurShare},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(Head::load(c.bytes)), c.error) << c.name;
}

}  // namespace
