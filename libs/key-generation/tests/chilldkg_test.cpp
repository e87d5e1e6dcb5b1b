/*
 * Tests whole key-generation, refresh and repair runs among three in-process members with
 * threshold 2. The Ceremony harness carries states and messages from step to step; the tests then
 * inspect its outputs, or alter one member's inbox and compare the exact error texts. Shared
 * helpers decode payloads and check that shares fit the group key and can sign, so the
 * key-generation and refresh tests hold their results to the same standard. Most tampering is
 * described as data in one table that a single test walks through.
 */
#include <gtest/gtest.h>

#include "chilldkg_harness.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/schnorr.hpp"
#include "pelu_dkg/identifier.hpp"
#include "pelu_math/birkhoff.hpp"
#include "pelu_types/cbor.hpp"
#include "quorix_core/keys/repairable.hpp"
#include "quorix_secp256k1_tr/frost_core.hpp"
#include "quorix_secp256k1_tr/keys/dkg.hpp"
#include "quorix_secp256k1_tr/keys/repairable.hpp"
#include "quorix_secp256k1_tr/signing.hpp"

namespace pelu_dkg::chilldkg {
namespace {

namespace certified = pelu_types::types::certified_state;
using crypto::Bytes;
using crypto::secp256k1::mul_base;
using crypto::secp256k1::Point;
using crypto::secp256k1::Scalar;
using quorix_core::identifier::Identifier;
using test::Ceremony;
using test::sorted_keys;
using test::tag;

// Ranks by roster position: with ascending keys, members 0 and 1 hold rank 0 and member 2 holds
// rank 1. Every pair still contains a rank-0 member.
const std::vector<std::uint8_t> kRanked = {0, 0, 1};

// Decodes the recovery blob with a size limit of 1 << 20, which is 1048576. A failed decode is
// recorded before the result is read, so the log shows the reason.
RecoveryBlob blob_of(const ChillDkgOutput& out) {
    auto blob = pelu_types::cbor::cbor_from_slice_with_max<RecoveryBlob>(out.recovery_blob.view(),
                                                                         "blob", 1 << 20);
    EXPECT_TRUE(blob) << blob.error().to_string();
    return *blob;
}

// Meant for messages taken from a ceremony's sent list, which tampering never reaches; the decode
// result is used without a check of its own.
Round1Payload round1_payload(const ProtocolMessage& m) {
    return *pelu_types::cbor::cbor_from_slice_with_max<Round1Payload>(m.data, "r1", 1 << 20);
}

Identifier id_of(const AuthKey& key) {
    return *auth_key_to_identifier(key);
}

// Entry i belongs to participants()[i]. The callers rely on this, because a signer set is a list
// of indices that they apply to both lists.
std::vector<pelu_math::birkhoff::BirkhoffParameter> params_of(const Ceremony& c) {
    std::vector<pelu_math::birkhoff::BirkhoffParameter> out;
    for (const auto& k : c.participants())
        out.push_back(*pelu_math::birkhoff::BirkhoffParameter::try_create(id_of(k).to_scalar(),
                                                                          c.rank_of(k)));
    return out;
}

// Every member's share matches its verifying share and every accepted signer
// set of shares interpolates to the group key.
void expect_shares_interpolate(const Ceremony& c, const std::map<AuthKey, ChillDkgOutput>& outs) {
    // The first member's package stands for the group. The comparison in the loop makes that
    // choice harmless, since all the others must equal it.
    const auto& group = outs.begin()->second.public_key_package;
    for (const auto& [me, out] : outs) {
        EXPECT_EQ(out.public_key_package, group);
        // The share times the generator must give the verifying share, which ties the secret half
        // of the package to the public one.
        EXPECT_EQ(mul_base(out.key_package.signing_share()), out.key_package.verifying_share());
        EXPECT_EQ(group.verifying_shares().at(id_of(me)), out.key_package.verifying_share());
    }
    const auto params = params_of(c);
    const auto sets = pelu_math::birkhoff::accepted_signer_sets(params, 2);
    // Without this check an empty list would skip the loop and the test would pass without having
    // tried a single set.
    ASSERT_FALSE(sets.empty());
    for (const auto& set : sets) {
        std::vector<pelu_math::birkhoff::BirkhoffParameter> chosen;
        for (auto i : set) chosen.push_back(params[i]);
        const auto weights = pelu_math::birkhoff::compute_coefficients(chosen);
        ASSERT_TRUE(weights);
        // The weighted shares add up to the group secret. For threshold 2 let the polynomial be 5
        // + 2x: a rank-0 member at x = 3 holds 11 and a rank-1 member holds the derivative, 2. The
        // weights are 1 and -3, and 11 - 6 gives 5.
        Scalar secret = Scalar::zero();
        for (std::size_t k = 0; k < set.size(); ++k)
            secret += (*weights)[k] * outs.at(c.participants()[set[k]]).key_package.signing_share();
        EXPECT_EQ(mul_base(secret), group.verifying_key().element());
    }
}

// Every accepted signer set signs a message through the ranked signing
// (Birkhoff weights, the tweak on the rank-0 signers) and the signature
// verifies as BIP-340 under the group's taproot output key.
void expect_every_signer_set_signs(const Ceremony& c,
                                   const std::map<AuthKey, ChillDkgOutput>& outs) {
    const auto message = crypto::view("approve one read");
    const auto& group = outs.begin()->second.public_key_package;
    // No script root is passed, and the signing and aggregation calls below pass none either. The
    // tweak has to be the same on both sides or the signature would not fit this key.
    const auto output_key = crypto::secp256k1::bip341::tweak_public_key(
        group.verifying_key().element().x_only(), std::nullopt);
    ASSERT_TRUE(output_key);
    const auto params = params_of(c);
    for (const auto& set : pelu_math::birkhoff::accepted_signer_sets(params, 2)) {
        std::vector<pelu_math::birkhoff::BirkhoffParameter> chosen;
        for (auto i : set) chosen.push_back(params[i]);
        const auto weights = pelu_math::birkhoff::compute_coefficients(chosen);
        ASSERT_TRUE(weights);
        quorix_core::CoefficientMap coefficients;
        quorix_secp256k1_tr::TweakSigners tweak_signers;
        quorix_core::round1::CommitmentsMap commitments;
        std::vector<quorix_core::round1::SigningNonces> nonces;
        for (std::size_t k = 0; k < set.size(); ++k) {
            const auto& member = c.participants()[set[k]];
            const auto& kp = outs.at(member).key_package;
            coefficients.emplace(kp.identifier(), (*weights)[k]);
            // The tweak is a constant added to the polynomial. It shifts the value a rank-0 share
            // stands for but vanishes in a derivative, so a signer of higher rank must not add it.
            if (c.rank_of(member) == 0) tweak_signers.insert(kp.identifier());
            // The nonces stay with the signer and only the commitment goes into the package. They
            // are stored in set order, so nonces[k] belongs to signer k in the second loop.
            auto [n, commitment] =
                quorix_core::round1::commit(kp.signing_share(), crypto::os_random());
            commitments.emplace(kp.identifier(), commitment);
            nonces.push_back(std::move(n));
        }
        // All commitments must be in before the package is built, as each signer signs over the
        // complete package. That is why committing and signing are two separate loops.
        const auto package = quorix_core::SigningPackage::create(std::move(commitments), message);
        quorix_core::round2::SignatureShares shares;
        for (std::size_t k = 0; k < set.size(); ++k) {
            const auto& kp = outs.at(c.participants()[set[k]]).key_package;
            auto share = quorix_secp256k1_tr::round2::sign(package, nonces[k], kp, std::nullopt,
                                                           coefficients, tweak_signers);
            ASSERT_TRUE(share) << share.error().debug_string();
            shares.emplace(kp.identifier(), *share);
        }
        // Aggregation gets the same coefficients and tweak signers as the single shares did, so
        // that both sides describe the same weighted sum.
        auto signature = quorix_secp256k1_tr::aggregate(package, shares, group, std::nullopt,
                                                        coefficients, tweak_signers);
        ASSERT_TRUE(signature) << signature.error().debug_string();
        const auto bytes = signature->serialize();
        ASSERT_TRUE(bytes);
        // Verification runs under the tweaked output key, not the plain group key, so a forgotten
        // or doubled tweak would show up here.
        EXPECT_TRUE(crypto::secp256k1::bip340::verify(output_key->xonly, message, *bytes));
    }
}

// Rebuilds the founding transcript from the broadcast messages and holds every member's output
// against it. That shows the transcript needs nothing secret, and that the members agree with each
// other because each agrees with the same outside value.
TEST(ChillDkg, MembersAgreeWithTheFoundingTranscript) {
    for (const bool ranked : {false, true}) {
        SCOPED_TRACE(ranked ? "ranked" : "flat");
        Ceremony c(sorted_keys(3, 1), 2, ranked ? std::optional(kRanked) : std::nullopt);
        c.run();
        ASSERT_EQ(c.outputs.size(), 3u);

        // The transcript that the founding records compute from the public
        // round-1 messages alone.
        std::vector<certified::FoundingDkgTranscriptParticipantV1> parts;
        for (const auto& m : c.sent1_) {
            const auto p = round1_payload(m);
            // The in-memory host keys are compressed points of 33 bytes, so the copy fills the
            // array exactly.
            crypto::ByteArray<33> host{};
            std::copy(p.ecdh_pubkey.begin(), p.ecdh_pubkey.end(), host.begin());
            parts.push_back(*certified::FoundingDkgTranscriptParticipantV1::create(
                m.sender, host, p.dkg_package, c.rank_of(m.sender)));
        }
        // The threshold must be the one the ceremony was built with, since it is part of what the
        // members agreed on.
        const auto transcript = *certified::FoundingDkgTranscriptV1::create(2, parts);

        const auto first = blob_of(c.outputs.begin()->second);
        for (const auto& [me, out] : c.outputs) {
            const auto blob = blob_of(out);
            EXPECT_EQ(blob.eq_input, transcript.eq_input());
            EXPECT_EQ(out.chain_code, transcript.chain_code());
            ASSERT_TRUE(out.founding_evidence);
            EXPECT_EQ(out.founding_evidence->transcript, transcript);
            EXPECT_EQ(out.public_key_package.verifying_key(),
                      c.outputs.begin()->second.public_key_package.verifying_key());
            EXPECT_EQ(blob.auth_keys, first.auth_keys);
            EXPECT_EQ(blob.host_pubkeys, first.host_pubkeys);
            EXPECT_EQ(blob.round1_packages, first.round1_packages);
            EXPECT_EQ(blob.own_auth_key, me);
            EXPECT_EQ(blob.total_parties, 3);
            ASSERT_EQ(blob.certeq_certificates.size(), 3u);
            // Each member lists its own certificate first. The lists of two members therefore
            // differ in order, which is why they are not compared with the first member's as the
            // fields above are.
            EXPECT_EQ(std::get<0>(blob.certeq_certificates[0]), Bytes(me.begin(), me.end()));
            ASSERT_EQ(out.founding_evidence->certeq_certificates.size(), 3u);
            EXPECT_EQ(out.founding_evidence->certeq_certificates[0].participant_auth_key(), me);
            // One encrypted share for each of the two other members; a member's own share needs
            // none.
            EXPECT_EQ(blob.encrypted_shares.size(), 2u);
            EXPECT_EQ(out.rank_map.has_value(), ranked);
            EXPECT_EQ(blob.party_ranks.has_value(), ranked);
            // Only a ranked run with a non-zero rank has the rank section.
            const Bytes tail(blob.eq_input.end() - 8, blob.eq_input.end());
            // The eight bytes are the five letters of the section name and one rank per member,
            // here 0, 0, 1 as in kRanked. A flat run must end in something else.
            EXPECT_EQ(tail == Bytes({'r', 'a', 'n', 'k', 's', 0, 0, 1}), ranked);
            // Every certificate verifies against the transcript's digest.
            const auto digest = transcript.certeq_signing_digest();
            for (const auto& cert : out.founding_evidence->certeq_certificates) {
                // The certificates start with the member's own, so the signer's host key is looked
                // up by auth key and not by position.
                const auto& p = *std::find_if(
                    transcript.participants().begin(), transcript.participants().end(),
                    [&](const auto& q) { return q.auth_key() == cert.participant_auth_key(); });
                EXPECT_TRUE(host_key::verify_host_key_signature(p.host_public_key(), digest,
                                                                cert.signature()));
            }
        }
        // The checks above compare public data only. These two calls use the secret shares, first
        // by interpolation and then in real signatures.
        expect_shares_interpolate(c, c.outputs);
        expect_every_signer_set_signs(c, c.outputs);
    }
}

// Passing ranks that are all zero must give the same result as passing none: no rank map in the
// output, none in the blob, and no rank section in eq_input.
TEST(ChillDkg, FlatBlobWritesNullRanksAndAllZeroRanksStayFlat) {
    Ceremony c(sorted_keys(3, 2), 2, std::vector<std::uint8_t>{0, 0, 0});
    c.run();
    for (const auto& [me, out] : c.outputs) {
        EXPECT_FALSE(out.rank_map);
        const auto blob = blob_of(out);
        EXPECT_FALSE(blob.party_ranks);
        // The exact length leaves no room for a rank section. With packages of L bytes it comes to
        // 4 + 3 * (70 + L), or 214 + 3L. The first package's length stands for all three, as each
        // is made for the same threshold.
        EXPECT_EQ(blob.eq_input.size(), 4 + 3 * (33 + 33 + 4 + blob.round1_packages[0].size()));
        // "party_ranks" then CBOR null (0xf6) closes the map.
        EXPECT_EQ(out.recovery_blob.view().back(), 0xf6);
    }
}

// ---- tampering -----------------------------------------------------------------

struct TamperCase {
    // The cases below fill these fields by position, so the order of declaration matters. The name
    // also appears in the trace of a failing case.
    const char* name;
    // One rank per participant in roster order; empty for a flat run.
    std::optional<std::vector<std::uint8_t>> ranks;
    // Hands the roster to every member in descending order, while the keys given to the functions
    // below stay ascending.
    bool reversed_roster = false;
    int tamper_step = 0;  // 2, 3 or 4 (finalize); 0 for none
    // Called once for each member that takes part in the tampered step. A case that aims at one
    // member has to compare me itself and return for the others.
    std::function<void(const std::vector<AuthKey>& keys, const AuthKey& me,
                       std::vector<ProtocolMessage>& inbox)>
        tamper;
    // The step whose errors are compared with expected; earlier steps must pass. A value of 5 lies
    // beyond finalize and means that the whole run succeeds.
    int error_step = 0;
    // The exact error text for each member that fails. A member left out of the map must not fail
    // in that step.
    std::function<std::map<AuthKey, std::string>(const std::vector<AuthKey>& keys)> expected;
};

// Points into the inbox, so the message can be changed in place; the pointer is good only until
// the vector changes size. The result is null when the sender has no message there, as in the
// sender's own inbox.
ProtocolMessage* from(std::vector<ProtocolMessage>& inbox, const AuthKey& sender) {
    for (auto& m : inbox)
        if (m.sender == sender) return &m;
    return nullptr;
}

// Decodes the payload, applies the change and encodes it again, leaving sender and round of the
// envelope as they were. The payload type has to be named at the call, because it can't be deduced
// from a lambda.
template <class Payload>
void edit(ProtocolMessage& m, const std::function<void(Payload&)>& change) {
    auto p = *pelu_types::cbor::cbor_from_slice_with_max<Payload>(m.data, "p", 1 << 20);
    change(p);
    m.data = *pelu_types::cbor::cbor_to_vec(p);
}

// Makes a valid public package for three members and threshold 2. The secret half is thrown away,
// so the package passes checks of its own but fits no share that the named member sends.
Bytes fresh_round1_package(const Identifier& id) {
    auto r = quorix_core::keys::dkg::part1(id, 3, 2, crypto::os_random());
    return *r->second.serialize();
}

// The text names the sender of the certificate, not the member that refused it. Finalize reports
// it as round 3, the round in which the certificate was sent.
std::string certeq_failure(const AuthKey& k) {
    return "security violation (malicious_party): CertEq: invalid signature from party " + tag(k) +
           " (transcript mismatch or forgery) [sender " + tag(k) + "] [round 3]";
}

// A key from a seed that no ceremony here uses. Being static, it is the same key when a case
// alters a message and when it builds the expected text.
const AuthKey& outsider() {
    static const AuthKey key = sorted_keys(1, 999)[0];
    return key;
}

// Builds the whole table up front. The functions receive the keys when the case runs, so the
// expected texts can name members by tag, and whatever a function needs from this scope is
// captured by value because it outlives the call.
std::vector<TamperCase> tamper_cases() {
    std::vector<TamperCase> cases;
    cases.push_back({"flipped encrypted share", std::nullopt, false, 3,
                     [](const auto& keys, const AuthKey& me, auto& inbox) {
                         if (me != keys[1]) return;
                         // The share is XORed with a pad, so flipping the lowest bit of the last
                         // byte flips the same bit of the plaintext: a share ending in 04 arrives
                         // ending in 05. It is still a valid scalar, so round 3 accepts it and
                         // only the comparison with the sender's commitments in finalize fails.
                         edit<Round2Payload>(*from(inbox, keys[0]),
                                             [](Round2Payload& p) { p.encrypted_share[31] ^= 1; });
                     },
                     4,
                     [](const auto& keys) {
                         return std::map<AuthKey, std::string>{
                             {keys[1],
                              "keygen failed: frost DKG part3 failed: Invalid secret "
                              "share. [party " +
                                  tag(keys[1]) + "]"}};
                     }});
    // All members use the same reversed order, so the rounds agree and nothing fails until
    // finalize rebuilds the founding transcript. No tamper function is set, and step 0 keeps it
    // from being called.
    cases.push_back({"unsorted roster", std::nullopt, true, 0, {}, 4, [](const auto& keys) {
                         std::map<AuthKey, std::string> all;
                         for (const auto& k : keys)
                             all.emplace(k,
                                         "keygen failed: founding transcript decomposition "
                                         "does not reproduce the signed CertEq input");
                         return all;
                     }});
    cases.push_back(
        {"rank mismatch", kRanked, false, 2,
         [](const auto& keys, const AuthKey& me, auto& inbox) {
             if (me != keys[0]) return;
             // kRanked gives member 1 rank 0, so a declared rank of 1 contradicts what member 0
             // was told. Only member 0's copy is changed, hence the single expected error.
             edit<Round1Payload>(*from(inbox, keys[1]), [](Round1Payload& p) { p.rank = 1; });
         },
         2,
         [](const auto& keys) {
             return std::map<AuthKey, std::string>{
                 {keys[0], "security violation (malicious_party): party " + tag(keys[1]) +
                               " declared rank 1 but expected rank 0 "
                               "[sender " +
                               tag(keys[1]) + "] [round 2]"}};
         }});
    cases.push_back(
        {"nonzero rank in a flat keygen", std::nullopt, false, 2,
         [](const auto& keys, const AuthKey& me, auto& inbox) {
             if (me != keys[0]) return;
             // A flat run has no rank map to compare with, so any rank other than zero is refused,
             // and with a text of its own.
             edit<Round1Payload>(*from(inbox, keys[2]), [](Round1Payload& p) { p.rank = 1; });
         },
         2,
         [](const auto& keys) {
             return std::map<AuthKey, std::string>{
                 {keys[0], "security violation (malicious_party): party " + tag(keys[2]) +
                               " declared nonzero rank 1 in a flat "
                               "keygen [sender " +
                               tag(keys[2]) + "] [round 2]"}};
         }});
    {
        // Member 0 publishes a package whose proof was made under another identifier.
        const Bytes foreign = fresh_round1_package(id_of(outsider()));
        // The package is made once and captured by value, so both receivers see the same bytes
        // when the case runs later. The proof is bound to the identifier it was made for and fails
        // under member 0's.
        cases.push_back({"proof of knowledge under another identifier", std::nullopt, false, 2,
                         [foreign](const auto& keys, const AuthKey&, auto& inbox) {
                             // The change applies to every inbox, and member 0's own has no
                             // message from itself, so the null result has to be handled here.
                             if (auto* m = from(inbox, keys[0]))
                                 edit<Round1Payload>(
                                     *m, [&](Round1Payload& p) { p.dkg_package = foreign; });
                         },
                         2,
                         [](const auto& keys) {
                             std::map<AuthKey, std::string> out;
                             // Member 0 never receives the altered package and finishes the step
                             // without an error.
                             for (const auto& k : {keys[1], keys[2]})
                                 out.emplace(k,
                                             "keygen failed: frost DKG part2 failed: The proof "
                                             "of knowledge is not valid. [round 2] [party " +
                                                 tag(k) + "]");
                             return out;
                         }});
    }
    cases.push_back({"diverging round-one view", std::nullopt, false, 2,
                     [](const auto& keys, const AuthKey& me, auto& inbox) {
                         if (me != keys[1]) return;
                         // A second, equally valid package of member 0, shown to member 1 only.
                         const Bytes other = fresh_round1_package(id_of(keys[0]));
                         // The package passes every check of round 2, so member 1 goes on with a
                         // different eq_input and signs a different digest.
                         edit<Round1Payload>(*from(inbox, keys[0]),
                                             [&](Round1Payload& p) { p.dkg_package = other; });
                     },
                     4,
                     [](const auto& keys) {
                         // Members 0 and 2 refuse member 1's certificate. Member 1 refuses the
                         // first one it reads, and its inbox starts with member 0. The
                         // certificates are checked before the shares, so the mismatch between
                         // share and package is not what gets reported.
                         return std::map<AuthKey, std::string>{{keys[0], certeq_failure(keys[1])},
                                                               {keys[2], certeq_failure(keys[1])},
                                                               {keys[1], certeq_failure(keys[0])}};
                     }});
    // The envelope checks are repeated in each step that takes messages. Member 0 is the target
    // throughout; its inbox holds the messages of members 1 and 2, in that order.
    for (int step : {2, 3, 4}) {
        // The round that the sender checks report: 2 for step 2, and 3 for both round 3 and
        // finalize.
        const auto round = std::to_string(step == 2 ? 2 : 3);
        cases.push_back({"message from a non-participant", std::nullopt, false, step,
                         [](const auto& keys, const AuthKey& me, auto& inbox) {
                             // Only the sender is replaced, so the number of messages stays right
                             // and the count check can't hide the one under test.
                             if (me == keys[0]) inbox.back().sender = outsider();
                         },
                         step,
                         [round](const auto& keys) {
                             const auto o = tag(outsider());
                             return std::map<AuthKey, std::string>{
                                 {keys[0],
                                  "security violation (malicious_party): non-participant "
                                  "message rejected: party " +
                                      o +
                                      " is not a "
                                      "participant [sender " +
                                      o + "] [round " + round + "]"}};
                         }});
        cases.push_back({"repeated sender", std::nullopt, false, step,
                         [](const auto& keys, const AuthKey& me, auto& inbox) {
                             // Overwriting the last message keeps the count at two, but member 1
                             // now appears twice and member 2 not at all.
                             if (me == keys[0]) inbox.back() = inbox.front();
                         },
                         step,
                         [round](const auto& keys) {
                             const auto s = tag(keys[1]);
                             return std::map<AuthKey, std::string>{
                                 {keys[0],
                                  "security violation (duplicate_message): duplicate "
                                  "message rejected: party " +
                                      s +
                                      " sent more than one "
                                      "message [sender " +
                                      s + "] [round " + round + "]"}};
                         }});
        cases.push_back({"message from itself", std::nullopt, false, step,
                         [](const auto& keys, const AuthKey& me, auto& inbox) {
                             // The inbox never holds a member's own messages by itself, so the
                             // sender has to be rewritten to produce this case.
                             if (me == keys[0]) inbox.back().sender = me;
                         },
                         step,
                         [round](const auto& keys) {
                             return std::map<AuthKey, std::string>{
                                 {keys[0],
                                  "security violation (malicious_party): self-message "
                                  "rejected: party sent message to itself [sender " +
                                      tag(keys[0]) + "] [round " + round + "]"}};
                         }});
        cases.push_back({"one message short", std::nullopt, false, step,
                         [](const auto& keys, const AuthKey& me, auto& inbox) {
                             if (me == keys[0]) inbox.pop_back();
                         },
                         step,
                         [step](const auto& keys) {
                             // A step consumes the messages of the round before it, so step 2
                             // complains about round 1 and finalize about round 3. The party named
                             // is the receiver, as there is no sender to blame for a missing
                             // message.
                             const auto r = std::to_string(step - 1);
                             return std::map<AuthKey, std::string>{
                                 {keys[0], "validation error (round" + r +
                                               "_messages): expected 2 "
                                               "round " +
                                               r +
                                               " messages, got 1 (expected 2, got 1) "
                                               "[party " +
                                               tag(keys[0]) + "]"}};
                         }});
        cases.push_back({"wrong round field", std::nullopt, false, step,
                         [step](const auto& keys, const AuthKey& me, auto& inbox) {
                             // Picks a round that is wrong for the step: step 2 expects 1 and gets
                             // 2, step 3 expects 2 and gets 1, finalize expects 3 and gets 1.
                             if (me == keys[0]) inbox.front().round = step == 2 ? 2 : 1;
                         },
                         step,
                         [step](const auto& keys) {
                             // The party in this text is member 1, the sender of the altered first
                             // message, unlike the count error above, which names the receiver.
                             const auto want = std::to_string(step - 1);
                             const auto got = step == 2 ? "2" : "1";
                             return std::map<AuthKey, std::string>{
                                 {keys[0], "validation error (round): expected round " + want +
                                               " message, got round " + got + " (expected " + want +
                                               ", got " + got + ") [party " + tag(keys[1]) + "]"}};
                         }});
    }
    // The pads' context is built from sorted lists, so arrival order is free.
    cases.push_back(
        {"messages in another order", kRanked, false, 2,
         [](const auto&, const AuthKey&, auto& inbox) { std::reverse(inbox.begin(), inbox.end()); },
         5, [](const auto&) { return std::map<AuthKey, std::string>{}; }});
    cases.push_back({"encrypted share of 33 bytes", std::nullopt, false, 3,
                     [](const auto& keys, const AuthKey& me, auto& inbox) {
                         if (me != keys[0]) return;
                         edit<Round2Payload>(*from(inbox, keys[2]), [](Round2Payload& p) {
                             // The extra byte makes 33 out of 32. The length has an error of its
                             // own, so the share is neither cut short nor reported as a bad
                             // scalar.
                             p.encrypted_share.push_back(0);
                         });
                     },
                     3,
                     [](const auto& keys) {
                         return std::map<AuthKey, std::string>{
                             {keys[0],
                              "serialization error (deserialize, encrypted-share): "
                              "encrypted share from party " +
                                  tag(keys[2]) + " is not 32 bytes"}};
                     }});
    return cases;
}

// Runs each case on a new ceremony, step by step up to the step where its errors are due. Steps
// before that must pass for everybody, which pins down not just that tampering is caught but when.
TEST(ChillDkg, TamperTable) {
    for (const auto& tc : tamper_cases()) {
        SCOPED_TRACE(tc.name);
        auto keys = sorted_keys(3, 5);
        // The roster is what the members see. The keys stay ascending, so an index in a case means
        // the same member even when the roster is reversed.
        auto roster = keys;
        if (tc.reversed_roster) std::reverse(roster.begin(), roster.end());
        Ceremony c(roster, 2, tc.ranks);
        c.round1();
        for (int step = 2; step <= 4; ++step) {
            test::Tamper tamper;
            // In every other step the function stays empty, and the harness then leaves the
            // inboxes alone.
            if (step == tc.tamper_step)
                tamper = [&](const AuthKey& me, std::vector<ProtocolMessage>& inbox) {
                    tc.tamper(keys, me, inbox);
                };
            const auto errors = step == 2   ? c.round2(tamper)
                                : step == 3 ? c.round3(tamper)
                                            : c.finalize(tamper);
            std::map<AuthKey, std::string> got;
            for (const auto& [me, e] : errors) got.emplace(me, e.to_string());
            if (step < tc.error_step) {
                // The message is only evaluated when the expectation fails, that is when got has
                // an entry, so begin is not read on an empty map.
                EXPECT_TRUE(got.empty()) << "step " << step << ": " << got.begin()->second;
                continue;
            }
            // Comparing the whole maps also catches a member that fails without being listed.
            EXPECT_EQ(got, tc.expected(keys));
            // The failed members have no state for the next step and send nothing, so going on
            // would only produce follow-up errors in the others.
            break;
        }
        // Reached without a break when no error is due, so the run must have produced an output
        // for all three members.
        if (tc.error_step > 4) {
            EXPECT_EQ(c.outputs.size(), 3u);
        }
    }
}

TEST(ChillDkg, ProofOfKnowledgeFailureNamesItsSender) {
    // The FROST error behind "The proof of knowledge is not valid." names the
    // member whose identifier the package was checked under.
    const auto keys = sorted_keys(3, 6);
    const Bytes foreign = fresh_round1_package(id_of(outsider()));
    const auto package = *quorix_core::keys::dkg::round1::Package::deserialize(foreign);
    // The package was made for the outsider but is checked under member 0's identifier, as it
    // would be had member 0 sent it.
    auto r = quorix_core::keys::dkg::verify_proof_of_knowledge(id_of(keys[0]), package.commitment(),
                                                               package.proof_of_knowledge());
    ASSERT_FALSE(r);
    // The culprit is the identifier used for the check, not the one the proof was made for. The
    // verifier can't know the latter.
    EXPECT_EQ(r.error().culprit(), std::optional<Identifier>(id_of(keys[0])));
}

// Records every ECDH secret its key computes, so that a test can forge the
// plaintext behind an encrypted share.
class RecordingHostKey final : public host_key::HostKeyOps {
  public:
    // The log is held by reference and must outlive the key. Several keys can share one log, since
    // an entry is found by its own public key and the peer's.
    RecordingHostKey(std::map<std::pair<Bytes, Bytes>, crypto::ByteArray<32>>& log)
        : key_(host_key::InMemoryHostKey::random()), log_(log) {}
    Bytes public_key() const override { return key_.public_key(); }
    Result<crypto::SecretArray<32>> ecdh(crypto::ByteView peer) const override {
        auto r = key_.ecdh(peer);
        // The pair is ordered: this key first, the peer second. Failed calls leave no entry, and
        // the result itself is passed on unchanged.
        if (r) log_[{public_key(), Bytes(peer.begin(), peer.end())}] = r->array();
        return r;
    }
    Result<Bytes> sign(crypto::ByteView message) const override { return key_.sign(message); }

  private:
    host_key::InMemoryHostKey key_;
    std::map<std::pair<Bytes, Bytes>, crypto::ByteArray<32>>& log_;
};

// Forges a ciphertext whose plaintext is 32 bytes of 0xff, a number above the secp256k1 group
// order. To do so the test recomputes the pad between two members from the recorded ECDH secret
// and the public round-one data, which also fixes how the pad is built.
TEST(ChillDkg, DecryptedShareAboveTheOrderIsRefusedInRoundThree) {
    std::map<std::pair<Bytes, Bytes>, crypto::ByteArray<32>> log;
    const auto keys = sorted_keys(3, 7);
    Ceremony c(keys, 2, std::nullopt);
    c.make_host_key = [&](const AuthKey&) { return std::make_unique<RecordingHostKey>(log); };
    c.round1();
    ASSERT_TRUE(c.round2().empty());
    std::map<AuthKey, Bytes> host;
    // Maps each auth key to the host key announced in round one, because the log and the pad both
    // work with host keys.
    for (const auto& m : c.sent1_) host[m.sender] = round1_payload(m).ecdh_pubkey;
    // The context: sorted host keys, then sorted nonce contributions.
    std::vector<Bytes> sorted_hosts;
    for (const auto& [k, h] : host) sorted_hosts.push_back(h);
    // The map above is ordered by auth key, which says nothing about the order of the host keys,
    // so they need a sort of their own.
    std::sort(sorted_hosts.begin(), sorted_hosts.end());
    std::vector<crypto::ByteArray<32>> nonces;
    // Member 0's view is the one to use, as it is member 0 that will decrypt with this context.
    for (const auto& [k, n] : c.nonces_.at(keys[0])) nonces.push_back(n);
    std::sort(nonces.begin(), nonces.end());
    // Three host keys of 33 bytes make the first 99 bytes; the nonces follow at 32 bytes each. Any
    // other order would give another pad.
    Bytes context;
    for (const auto& h : sorted_hosts) crypto::append(context, h);
    for (const auto& n : nonces) crypto::append(context, n);

    const auto errors = c.round3([&](const AuthKey& me, std::vector<ProtocolMessage>& inbox) {
        if (me != keys[0]) return;
        const auto& s = keys[1];
        // Member 1 computed this secret in round two when it encrypted its share for member 0, so
        // the entry exists before round three starts.
        Bytes input(log.at({host[s], host[me]}).begin(), log.at({host[s], host[me]}).end());
        // Sender first, then receiver. The order gives each direction its own pad although the
        // ECDH secret is the same both ways.
        crypto::append(input, host[s]);
        crypto::append(input, host[me]);
        crypto::append(input, context);
        const auto pad = crypto::secp256k1::tagged_hash("encpedpop ecdh", input);
        edit<Round2Payload>(*from(inbox, s), [&](Round2Payload& p) {
            // Decryption XORs the pad again and leaves 0xff in each byte. A pad byte of 0x3a is
            // sent as 0xc5, and 0xc5 XOR 0x3a is 0xff.
            for (std::size_t i = 0; i < 32; ++i) p.encrypted_share[i] = pad[i] ^ 0xff;
        });
    });
    ASSERT_EQ(errors.size(), 1u);
    // The text shows that the pad was right: with a wrong one the plaintext would be random and
    // almost surely a valid scalar, and the round would pass.
    EXPECT_EQ(errors.at(keys[0]).to_string(),
              "serialization error (deserialize, signing-share): failed to deserialize decrypted "
              "share from party " +
                  tag(keys[1]) + ": Error in scalar Field.");
}

// Announces its host key in the 65-byte uncompressed form, which ECDH and
// the CertEq check accept but the founding transcript cannot hold.
class UncompressedHostKey final : public host_key::HostKeyOps {
  public:
    // Re-encodes the same point, so ECDH and signatures still match the announced key and only its
    // length differs, 65 bytes in place of 33.
    Bytes public_key() const override {
        const auto full = crypto::p256::PublicKey::from_sec1(key_.public_key())->uncompressed();
        return Bytes(full.begin(), full.end());
    }
    Result<crypto::SecretArray<32>> ecdh(crypto::ByteView peer) const override {
        return key_.ecdh(peer);
    }
    Result<Bytes> sign(crypto::ByteView message) const override { return key_.sign(message); }

  private:
    host_key::InMemoryHostKey key_ = host_key::InMemoryHostKey::random();
};

TEST(ChillDkg, UncompressedHostKeyCannotEnterTheFoundingEvidence) {
    const auto keys = sorted_keys(3, 13);
    Ceremony c(keys, 2, std::nullopt);
    // The return type is spelled out because the two branches return pointers to different types.
    c.make_host_key = [&](const AuthKey& me) -> std::unique_ptr<host_key::HostKeyOps> {
        if (me == keys[2]) return std::make_unique<UncompressedHostKey>();
        return host_key::InMemoryHostKey::random_boxed();
    };
    c.round1();
    // The first rounds must succeed, which shows that the long form is refused for the evidence
    // and not earlier.
    ASSERT_TRUE(c.round2().empty());
    ASSERT_TRUE(c.round3().empty());
    const auto errors = c.finalize();
    // One member has the unusual key, but all three fail, since each one's evidence covers the
    // host keys of the whole roster.
    ASSERT_EQ(errors.size(), 3u);
    for (const auto& [me, e] : errors)
        EXPECT_EQ(e.to_string(),
                  "keygen failed: founding evidence contains a non-canonical host key");
}

TEST(ChillDkg, RosterMustNameEveryMemberOnce) {
    const auto keys = sorted_keys(3, 8);
    // Calls round one directly instead of through the harness, which takes each caller from the
    // roster and so can't leave one out.
    auto run = [&](const AuthKey& me, std::vector<AuthKey> roster) {
        return chilldkg_round1(me, roster, 2, host_key::InMemoryHostKey::random_boxed(), 0,
                               std::nullopt);
    };
    // Seed 9 gives a key that is not in the roster made from seed 8. The error names the caller.
    EXPECT_EQ(run(test::sorted_keys(1, 9)[0], keys).error().to_string(),
              "validation error (participants): own auth key is not among the participants "
              "[party " +
                  tag(test::sorted_keys(1, 9)[0]) + "]");
    // The roster still has three entries, so its length gives nothing away and only a comparison
    // of the keys finds the repeat. The error names the repeated member.
    EXPECT_EQ(
        run(keys[0], {keys[0], keys[1], keys[1]}).error().to_string(),
        "validation error (participants): participant listed twice [party " + tag(keys[1]) + "]");
    // The same call with a proper roster succeeds, which shows that the two errors above come from
    // the roster alone.
    EXPECT_TRUE(run(keys[0], keys));
}

// ---- refresh and repair --------------------------------------------------------

TEST(ChillDkgRefresh, KeepsTheKeyAndChangesEveryShare) {
    for (const bool ranked : {false, true}) {
        SCOPED_TRACE(ranked ? "ranked" : "flat");
        const auto ranks = ranked ? std::optional(kRanked) : std::nullopt;
        // A refresh needs only an order shared by all members, not ascending.
        auto keys = sorted_keys(3, 10);
        std::reverse(keys.begin(), keys.end());
        // The same seed gives the same members, here in ascending order, which key generation
        // needs to finish.
        Ceremony keygen(sorted_keys(3, 10), 2, ranks);
        keygen.run();
        auto reversed_ranks = ranks;
        // Ranks go by position, so they are reversed along with the keys and each member keeps its
        // rank: {0, 0, 1} becomes {1, 0, 0}, and the last key is now first.
        if (reversed_ranks) std::reverse(reversed_ranks->begin(), reversed_ranks->end());
        Ceremony refresh(keys, 2, reversed_ranks, /*refresh=*/true);
        // Each member looks up its own old packages by auth key, so the different order of the two
        // ceremonies does not matter.
        refresh.run(&keygen.outputs);
        ASSERT_EQ(refresh.outputs.size(), 3u);
        const auto old_key =
            *keygen.outputs.begin()->second.public_key_package.verifying_key().serialize();
        for (const auto& [me, out] : refresh.outputs) {
            // The group key must stay while the share changes. Either check alone could pass for a
            // run that did nothing or one that made a new key.
            EXPECT_EQ(*out.public_key_package.verifying_key().serialize(), old_key);
            EXPECT_FALSE(out.key_package.signing_share() ==
                         keygen.outputs.at(me).key_package.signing_share());
            EXPECT_FALSE(out.founding_evidence);
            EXPECT_EQ(out.rank_map.has_value(), ranked);
            const auto blob = blob_of(out);
            EXPECT_TRUE(blob.certeq_certificates.empty());
            EXPECT_EQ(blob.party_ranks.has_value(), ranked);
            // Recomputed from the eq_input in the refresh's own blob, which shows that the chain
            // code belongs to this run and not to key generation.
            EXPECT_EQ(out.chain_code,
                      crypto::secp256k1::tagged_hash("BIP DKG/chain_code", blob.eq_input));
        }
        // Passing the refresh ceremony matters, as its roster order and ranks are the ones the
        // signer sets are built from.
        expect_shares_interpolate(refresh, refresh.outputs);
        expect_every_signer_set_signs(refresh, refresh.outputs);
    }
}

TEST(ChillDkgRefresh, Errors) {
    const auto keys = sorted_keys(3, 11);
    Ceremony keygen(keys, 2, std::nullopt);
    keygen.run();
    // An old key package of another threshold.
    std::map<AuthKey, ChillDkgOutput> old;
    for (auto& [me, out] : keygen.outputs) {
        const auto& kp = out.key_package;
        // Only the two packages are read by the refresh, so the chain code, blob and evidence can
        // stay empty.
        old.emplace(me, ChillDkgOutput{std::nullopt,
                                       quorix_core::keys::KeyPackage::create(
                                           kp.identifier(), kp.signing_share(),
                                           kp.verifying_share(), kp.verifying_key(), 3),
                                       out.public_key_package,
                                       {},
                                       {},
                                       std::nullopt});
    }
    Ceremony refresh(keys, 2, std::nullopt, true);
    refresh.round1();
    // The old packages enter only in finalize, so the wrong threshold can't be noticed in the
    // rounds before it.
    ASSERT_TRUE(refresh.round2().empty());
    ASSERT_TRUE(refresh.round3().empty());
    const auto errors = refresh.finalize({}, &old);
    // Every member was given a changed package and each one finds the fault in its own, so there
    // are three errors, each naming the member itself.
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors.at(keys[0]).to_string(),
              "refresh failed: frost refresh DKG shares failed: min_signers must be at least 2 "
              "and not larger than max_signers [party " +
                  tag(keys[0]) + "]");

    // A FROST failure in refresh round 2 names the refresh but keeps the text.
    Ceremony bad(keys, 2, std::nullopt, true);
    bad.round1();
    const auto r2 = bad.round2([&](const AuthKey& me, std::vector<ProtocolMessage>& inbox) {
        if (me != keys[0]) return;
        edit<Round1Payload>(*from(inbox, keys[1]), [&](Round1Payload& p) {
            // A key-generation package: one commitment too many for a refresh.
            p.dkg_package = fresh_round1_package(id_of(keys[1]));
        });
    });
    // The package was replaced in member 0's inbox only; the other two still finish the round.
    ASSERT_EQ(r2.size(), 1u);
    EXPECT_EQ(r2.at(keys[0]).to_string(),
              "refresh failed: frost DKG part2 failed: Incorrect number of commitments. [round 2] "
              "[party " +
                  tag(keys[0]) + "]");
}

// Rebuilds a lost share from two helpers without either one handing over its own. Each helper
// splits its weighted share into random parts, one per helper; each helper adds up the parts it
// received, and the sums add up to the lost share.
TEST(ChillDkgRepair, DeltasAddUpToTheLostShare) {
    Ceremony c(sorted_keys(3, 12), 2, kRanked);
    c.run();
    const auto& keys = c.participants();
    const auto params = params_of(c);
    // Members 0 and 1 (rank 0) rebuild member 2's recovery share.
    const auto weights = pelu_math::birkhoff::compute_target_row_coefficients(
        std::vector{params[0], params[1]}, params[2]);
    // The weights express member 2's share through the helpers'. Member 2 has rank 1, so it holds
    // a slope: with helpers at x = 1 and x = 2 holding 7 and 9, the weights are -1 and 1 and the
    // share is 2.
    ASSERT_TRUE(weights);
    const std::vector<Identifier> helpers = {id_of(keys[0]), id_of(keys[1])};
    // Keyed by the helper that receives the parts, not by the one that made them.
    std::map<Identifier, std::vector<Scalar>> received;
    for (std::size_t j = 0; j < 2; ++j) {
        const auto& kp = c.outputs.at(keys[j]).key_package;
        // The parts add up to the weight times the share. In the example, -7 may become 3 and -10,
        // and 9 may become 4 and 5.
        auto deltas = quorix_core::keys::repairable::repair_share_part1_with_coefficient(
            helpers, kp.identifier(), kp.signing_share(), crypto::os_random(), (*weights)[j]);
        ASSERT_TRUE(deltas);
        for (const auto& [to, d] : *deltas) received[to].push_back(d);
    }
    Scalar repaired = Scalar::zero();
    // The first helper then sums 3 and 4 to 7, the second -10 and 5 to -5, and together they give
    // 2, the lost share. The random parts cancel out.
    for (const auto& [helper, deltas] : received)
        repaired += quorix_secp256k1_tr::keys::repairable::repair_share_part2(deltas);
    EXPECT_EQ(repaired, c.outputs.at(keys[2]).key_package.signing_share());
}

}  // namespace
}  // namespace pelu_dkg::chilldkg
