// A contributor's acceptance of an add-signer setup, the admission statement
// it signs and the count of the other contributors' consents.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "admission_test_support.hpp"
#include "crypto/sha256.hpp"
#include "pelu_admission/contributor.hpp"
#include "pelu_admission/enrollee.hpp"

namespace pelu_admission::test {
namespace {

using namespace pelu_admission::contributor;

// Exercises a contributor's side of an add-signer change, from accepting the setup to counting
// consents. ContributorChange builds one consistent change from fixed keys; its setup() goes
// through accept_setup, and the resulting AdmissionContext then produces signing messages and
// checks consents. message_for writes the same message by hand, and the test consents are signed
// over that, so the library and the tests must agree on each byte. The tests start from the valid
// change, alter parts of it and compare the exact error. Keys must be put in order before the view
// is filled, since later indexes rely on it.
constexpr std::uint64_t kContributorEpoch = 0x0A0B0C0D0E0F1011;

// A parent of four members with threshold t; the first t (in key order) run
// the change, and this device is the first of them.
struct ContributorChange {
    // Serves as both the parent's and the child's threshold. setup() indexes members up to t, so
    // it can't exceed 4.
    std::uint16_t t;
    // Runs parallel to agreement: index i in both belongs to the same device, and any reordering
    // has to treat the two alike.
    std::vector<KeyPair> members;
    std::vector<KeyPair> agreement;
    KeyPair enrollee = KeyPair::from_seed("enrollee");
    KeyPair enrollee_agreement = KeyPair::from_seed("enrollee agreement");
    Bytes32 ceremony_id = crypto::sha256("ceremony");
    ContributorView view;

    explicit ContributorChange(std::uint16_t threshold = 2) : t(threshold) {
        for (int i = 0; i < 4; ++i) {
            members.push_back(KeyPair::from_seed("member " + std::to_string(i)));
            agreement.push_back(KeyPair::from_seed("agreement " + std::to_string(i)));
        }
        // Key order, so that members[0..t) are the contributors.
        std::vector<std::size_t> order{0, 1, 2, 3};
        // Sorts positions instead of the key pairs, so that one permutation can be applied to both
        // vectors. Sorting members alone would pair devices with other devices' agreement keys.
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return members[a].public_key < members[b].public_key;
        });
        std::vector<KeyPair> m, a;
        for (auto i : order) {
            m.push_back(members[i]);
            a.push_back(agreement[i]);
        }
        members = m;
        agreement = a;
        // Filled after the reordering, so view.roster[i] is the public key of members[i].
        for (const auto& k : members) view.roster.push_back(k.public_key);
        view.state_id = crypto::sha256("parent state");
        view.group_key = crypto::sha256("group key");
        view.epoch = kContributorEpoch;
        view.threshold = t;
    }

    const Key33& own() const { return members[0].public_key; }
    const Key33& own_agreement() const { return agreement[0].public_key; }

    // Builds a setup that matches the view in every field accept_setup is tested on. It returns a
    // new object each time, so a test can edit one freely.
    ReconfigureSetup setup() const {
        ReconfigureSetup s;
        s.parent_state_id = view.state_id;
        s.parent_threshold = t;
        s.child_threshold = t;
        // The four members plus the joining device.
        s.participant_count = 5;
        s.parent_roster = view.roster;
        // The first t members, so this device, members[0], is among them. With t = 2 they are
        // members 0 and 1; with t = 3, also member 2.
        for (std::size_t i = 0; i < t; ++i) s.contributors.push_back(members[i].public_key);
        s.enrollee_auth_key = enrollee.public_key;
        // An empty CBOR array. The unedited setup is accepted with it, so these tests don't need a
        // real child roster.
        s.child_roster = {0x80};
        for (std::size_t i = 0; i < members.size(); ++i)
            s.agreement_keys.push_back({members[i].public_key, agreement[i].public_key});
        // The joining device comes last, after the members in key order. The rows depend on this:
        // entry 0 is this device's and pop_back() drops the joining device's.
        s.agreement_keys.push_back({enrollee.public_key, enrollee_agreement.public_key});
        s.enrollee_binding_signature = binding_signature(enrollee);
        return s;
    }

    // The signer is a parameter while the message always names the enrollee, so a test can get a
    // well-formed signature made with the wrong key.
    crypto::Bytes binding_signature(const KeyPair& signer) const {
        // The message covers the ceremony id along with the group key and parent state, so the
        // signature can't be carried over to another ceremony.
        auto message = enrollee::enrollee_consent_binding_signing_message(
            enrollee.public_key, view.group_key, view.state_id, ceremony_id);
        return signer.sign(message.value());
    }

    // Keeps the view, this device's keys and the ceremony fixed, so the setup is the only thing
    // that varies between calls.
    Result<AdmissionContext> accept(const ReconfigureSetup& s) const {
        return accept_setup(view, own(), own_agreement(), s, ceremony_id);
    }
    AdmissionContext context() const {
        auto c = accept(setup());
        EXPECT_TRUE(c) << error_of(c);
        return c.value();
    }

    // The admission statement and its signing message, written out here
    // field by field rather than taken from the code under test.
    crypto::Bytes message_for(const Key33& contributor, const AdmissionContext& c) const {
        crypto::Bytes st;
        // lp puts a four-byte length before each key and hash, so a 33-byte key takes 37 bytes and
        // a 32-byte hash 36.
        lp(st, contributor);
        lp(st, enrollee.public_key);
        lp(st, view.group_key);
        lp(st, view.state_id);
        // The epoch has a fixed width and goes in without a length. Its eight bytes all differ, so
        // a wrong byte order would show up in the comparison.
        crypto::append_u64_be(st, kContributorEpoch);
        // Uses the digest of a fresh setup(), not the one held by the context; a context made from
        // an edited setup wouldn't fit this message.
        lp(st, setup().digest(kContributorEpoch).value());
        lp(st, ceremony_id);
        // The two thresholds follow each other and are equal in this change, so this comparison
        // can't tell them apart if they were swapped.
        crypto::append_u32_be(st, t);
        crypto::append_u32_be(st, t);
        crypto::append_u32_be(st, 5);
        // Two keys at 37 make 74, four hashes at 36 make 144, the epoch adds 8 and the three
        // counts 12: 238 in all.
        EXPECT_EQ(st.size(), 238u);
        EXPECT_EQ(crypto::to_hex(c.setup_digest()), crypto::to_hex(setup().digest(kContributorEpoch).value()));
        const std::string label = "pelu/add-signer/admission/v2";
        crypto::Bytes out(crypto::view("pelu/p256-canonical-message/v1").begin(),
                          crypto::view("pelu/p256-canonical-message/v1").end());
        // The label's length takes two bytes and the statement's four: 28 is written as 00 1C and
        // 238 as 00 00 00 EE. The domain string in front has no length.
        crypto::append_u16_be(out, static_cast<std::uint16_t>(label.size()));
        crypto::append(out, crypto::view(label));
        crypto::append_u32_be(out, static_cast<std::uint32_t>(st.size()));
        crypto::append(out, st);
        return out;
    }

    // Makes a consent in which the signer, the contributor named and the sender are the same
    // device. The refusal rows below break that agreement one part at a time.
    ObservedConsent consent(std::size_t member, const AdmissionContext& c) const {
        const auto& k = members[member];
        return ObservedConsent{k.sign(message_for(k.public_key, c)), k.public_key, kConsentRound,
                               k.public_key};
    }
};

TEST(AcceptSetup, RowsInOrder) {
    const ContributorChange c;
    auto ok = c.accept(c.setup());
    ASSERT_TRUE(ok) << error_of(ok);
    EXPECT_EQ(ok->enrollee_auth_key(), c.enrollee.public_key);
    EXPECT_EQ(ok->parent_epoch(), kContributorEpoch);
    EXPECT_EQ(ok->parent_threshold(), 2);
    EXPECT_EQ(ok->child_threshold(), 2);
    EXPECT_EQ(ok->participant_count(), 5);

    // A valid key that belongs to nobody in the change, so rows using it fail on membership or on
    // comparison, not on the key's form.
    const auto stranger = KeyPair::from_seed("stranger").public_key;
    struct Row {
        const char* name;
        std::function<void(ReconfigureSetup&)> edit;
        std::string error;  // empty: accepted
    };
    // The parent roster may come in any order, but a repeated key is refused although the set of
    // members stays the same. With t = 2, pop_back() leaves one contributor and push_back() makes
    // three. Replacing contributor 0 by member 3 still leaves two parent members, so that row gets
    // past the threshold check and fails on this device's absence. An agreement key may equal its
    // owner's auth key but not that of another participant, the joining device included.
    const std::vector<Row> rows = {
        // The device's own agreement key is checked before anything about
        // the parent, even when the parent is wrong too.
        {"another agreement key for this device",
         [&](ReconfigureSetup& s) {
             s.agreement_keys[0].agreement_key = stranger;
             s.parent_state_id[0] ^= 1;
         },
         mismatch("the setup's agreement key for this device isn't the one it holds")},
        {"no agreement key for this device",
         [&](ReconfigureSetup& s) { s.agreement_keys.erase(s.agreement_keys.begin()); },
         mismatch("the setup has no agreement key for this device")},
        {"another parent state", [&](ReconfigureSetup& s) { s.parent_state_id[0] ^= 1; },
         mismatch("the setup's parent state isn't this device's")},
        {"child threshold differs", [&](ReconfigureSetup& s) { s.child_threshold = 3; },
         mismatch("the setup's threshold isn't this device's")},
        {"parent roster reordered",
         [&](ReconfigureSetup& s) { std::reverse(s.parent_roster.begin(), s.parent_roster.end()); },
         ""},
        {"parent roster repeats a key",
         [&](ReconfigureSetup& s) { s.parent_roster.push_back(s.parent_roster[1]); },
         mismatch("the setup's parent roster isn't this device's")},
        {"parent roster misses a member", [&](ReconfigureSetup& s) { s.parent_roster.pop_back(); },
         mismatch("the setup's parent roster isn't this device's")},
        {"contributors t-1", [&](ReconfigureSetup& s) { s.contributors.pop_back(); },
         mismatch("the setup's contributors aren't a threshold of the parent")},
        {"contributors t+1",
         [&](ReconfigureSetup& s) { s.contributors.push_back(c.members[2].public_key); },
         mismatch("the setup's contributors aren't a threshold of the parent")},
        {"contributor outside the parent",
         [&](ReconfigureSetup& s) { s.contributors[1] = c.enrollee.public_key; },
         mismatch("the setup's contributors aren't a threshold of the parent")},
        {"contributors without this device",
         [&](ReconfigureSetup& s) { s.contributors[0] = c.members[3].public_key; },
         mismatch("the setup's contributors don't include this device")},
        {"own auth key as agreement key",
         [&](ReconfigureSetup& s) { s.agreement_keys[1].agreement_key = c.members[1].public_key; },
         ""},
        {"another participant's auth key as agreement key",
         [&](ReconfigureSetup& s) { s.agreement_keys[1].agreement_key = c.members[2].public_key; },
         mismatch("an agreement key is another participant's auth key")},
        {"the joining device's auth key as a member's agreement key",
         [&](ReconfigureSetup& s) { s.agreement_keys[1].agreement_key = c.enrollee.public_key; },
         mismatch("an agreement key is another participant's auth key")},
        {"joining device without agreement key",
         [&](ReconfigureSetup& s) { s.agreement_keys.pop_back(); },
         mismatch("a participant has no agreement key")},
        {"agreement key for an outsider",
         [&](ReconfigureSetup& s) {
             // The outsider brings a valid, unused agreement key, so the entry's owner is the one
             // thing wrong with it.
             s.agreement_keys.push_back({stranger, KeyPair::from_seed("x").public_key});
         },
         mismatch("an agreement key for someone outside the change")},
        {"no binding signature", [&](ReconfigureSetup& s) { s.enrollee_binding_signature.reset(); },
         mismatch("the setup has no enrollee binding signature")},
        {"binding signed by a member",
         [&](ReconfigureSetup& s) {
             // Member 1 signs the correct message, so just the signer is wrong. A bad signature is
             // expected as Malformed, whereas a missing one, in the row above, is a Mismatch.
             s.enrollee_binding_signature = c.binding_signature(c.members[1]);
         },
         malformed("the enrollee binding signature is missing or invalid")},
    };
    for (const auto& row : rows) {
        // Each row edits its own setup, so the rows don't affect each other.
        auto s = c.setup();
        row.edit(s);
        auto r = c.accept(s);
        if (row.error.empty()) {
            EXPECT_TRUE(r) << row.name << ": " << error_of(r);
        } else {
            EXPECT_EQ(error_of(r), row.error) << row.name;
        }
    }

    // The device holds another agreement key than the setup lists for it.
    EXPECT_EQ(error_of(accept_setup(c.view, c.own(), stranger, c.setup(), c.ceremony_id)),
              mismatch("the setup's agreement key for this device isn't the one it holds"));
    // The binding was made for another ceremony.
    Bytes32 other_ceremony = c.ceremony_id;
    // One flipped bit is enough: the setup's signature was made over the original ceremony id.
    other_ceremony[0] ^= 1;
    EXPECT_EQ(error_of(accept_setup(c.view, c.own(), c.own_agreement(), c.setup(), other_ceremony)),
              malformed("the enrollee binding signature is missing or invalid"));
}

// Calls the agreement key check directly with small lists, apart from the rest of accept_setup.
// Form errors are expected as Malformed, and coverage or uniqueness errors as Mismatch.
TEST(AgreementKeys, FormAndCoverage) {
    const ContributorChange c;
    const auto a = c.members[0].public_key;
    const auto b = c.members[1].public_key;
    const auto x = c.agreement[0].public_key;
    const auto y = c.agreement[1].public_key;
    Key33 not_a_key{};
    // A compressed P-256 point starts with 02 or 03, so these 33 bytes can't be one.
    not_a_key[0] = 0x04;
    const std::set<Key33> both{a, b};
    struct Row {
        const char* name;
        std::vector<AgreementKey> pairs;
        std::set<Key33> participants;
        std::string error;
    };
    // Some rows hold more than one fault and so pin the order of the checks. The entry with a bad
    // auth key also leaves a and b without keys, yet the form error is expected; {a, x}, {a, y}
    // leaves b uncovered, yet the duplicate is reported first.
    const Row rows[] = {
        {"one each", {{a, x}, {b, y}}, both, ""},
        {"empty for nobody", {}, {}, ""},
        {"empty for someone", {}, both, mismatch("a participant has no agreement key")},
        {"auth key no point",
         {{not_a_key, x}},
         both,
         malformed("an agreement entry's auth key isn't a P-256 key")},
        {"agreement key no point",
         {{a, not_a_key}},
         both,
         malformed("an agreement key isn't a P-256 key")},
        {"two for one participant",
         {{a, x}, {a, y}},
         both,
         mismatch("two agreement keys for one participant")},
        {"one key for two", {{a, x}, {b, x}}, both, mismatch("a repeated agreement key")},
    };
    for (const auto& row : rows) {
        auto r = validate_agreement_keys(row.pairs, row.participants);
        // error_of gives "<success>" for a good result, so success is mapped to the empty string
        // the rows use.
        EXPECT_EQ(r ? std::string() : error_of(r), row.error) << row.name;
    }
}

TEST(AdmissionStatement, IsTheFixedLayout) {
    const ContributorChange c;
    const auto ctx = c.context();
    // A contributor other than this device: the context has to build the statement for whichever
    // contributor is named, since that is how others' consents are checked.
    const auto& contributor = c.members[1].public_key;
    EXPECT_EQ(crypto::to_hex(ctx.signing_message(contributor).value()),
              crypto::to_hex(c.message_for(contributor, ctx)));

    Key33 not_a_key{};
    not_a_key[0] = 0x04;
    EXPECT_EQ(error_of(ctx.signing_message(not_a_key)),
              malformed("the contributor's auth key isn't a P-256 key"));
    // The key itself is valid here; it is refused because it is the joining device's, which can't
    // vouch for itself.
    EXPECT_EQ(error_of(ctx.signing_message(c.enrollee.public_key)),
              malformed("the admission statement's contributor and joining device must differ"));

    // Signed over the handwritten message, so its acceptance shows that verify_consent works on
    // the same layout. Under member 2's name it fails, as both the key and the contributor inside
    // the statement differ.
    const auto consent = c.consent(1, ctx);
    EXPECT_TRUE(ctx.verify_consent(contributor, consent.signature));
    EXPECT_EQ(error_of(ctx.verify_consent(c.members[2].public_key, consent.signature)),
              malformed("a contributor consent signature is missing or invalid"));
}

TEST(OtherConsents, EachOtherContributorOnce) {
    // Threshold 3 makes members 0, 1 and 2 the contributors, so this device needs two consents,
    // from members 1 and 2.
    const ContributorChange c(3);
    const auto ctx = c.context();
    const std::vector<Key33> contributors{c.members[0].public_key, c.members[1].public_key,
                                          c.members[2].public_key};
    const auto& roster = c.view.roster;
    const auto from1 = c.consent(1, ctx);
    const auto from2 = c.consent(2, ctx);

    // Passed in reverse key order to show that the order of arrival doesn't matter.
    EXPECT_TRUE(ctx.verify_other_consents(c.own(), contributors, roster,
                                          std::vector<ObservedConsent>{from2, from1}));
    // A change that this device runs alone needs no other consent; with one
    // other contributor, that one's consent is needed.
    EXPECT_TRUE(ctx.verify_other_consents(c.own(), std::vector<Key33>{c.own()}, roster, {}));
    EXPECT_EQ(error_of(ctx.verify_other_consents(
                  c.own(), std::vector<Key33>{c.own(), c.members[1].public_key}, roster, {})),
              mismatch("a contributor consent is missing"));

    auto round_f0 = from1;
    round_f0.round = 0xF0;
    auto relayed = from1;
    // The consent still names member 1 and carries its signature; just the sender has changed.
    relayed.sender = c.members[2].public_key;
    auto forged = from1;
    // Member 2's signature is genuine but covers the statement naming member 2, so it can't stand
    // for member 1's consent.
    forged.signature = from2.signature;
    const auto own = c.consent(0, ctx);
    std::vector<Key33> roster_without_2 = roster;
    // Member 2 stays a contributor and its consent stays valid, which leaves its absence from the
    // certified roster as the one fault.
    std::erase(roster_without_2, c.members[2].public_key);

    struct Row {
        const char* name;
        std::vector<ObservedConsent> consents;
        std::vector<Key33> roster;
        std::string error;
    };
    // Except in the first two rows, both needed contributors appear among the consents, so these
    // refusals can't come from a missing one. The row with from1 twice has all that is needed and
    // is still refused: repeats aren't skipped.
    const Row rows[] = {
        {"none of two", {}, roster, mismatch("a contributor consent is missing")},
        {"one of two", {from1}, roster, mismatch("a contributor consent is missing")},
        {"this device's own",
         {own, from1, from2},
         roster,
         mismatch("a contributor consent from outside the contributors")},
        {"round 0xF0",
         {round_f0, from2},
         roster,
         mismatch("a contributor consent arrived in another round")},
        {"sent by another device",
         {relayed, from2},
         roster,
         mismatch("a contributor consent's sender isn't the contributor it names")},
        {"twice", {from1, from1, from2}, roster, mismatch("a duplicate contributor consent")},
        {"not certified",
         {from1, from2},
         roster_without_2,
         mismatch("a contributor isn't in the certified roster")},
        {"signature of another contributor",
         {forged, from2},
         roster,
         malformed("a contributor consent signature is missing or invalid")},
    };
    for (const auto& row : rows) {
        // The roster comes from the row, not from the change, so that a row can take a contributor
        // out of it.
        EXPECT_EQ(
            error_of(ctx.verify_other_consents(c.own(), contributors, row.roster, row.consents)),
            row.error)
            << row.name;
    }
}

}  // namespace
}  // namespace pelu_admission::test
