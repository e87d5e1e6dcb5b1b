// Groups made by the key generation, and a driver that carries signing
// messages between in-process signers, tagging each one as its sender would.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "crypto/p256.hpp"
#include "crypto/random.hpp"
#include "pelu_dkg/chilldkg.hpp"
#include "pelu_dkg/host_key.hpp"
#include "pelu_sessions/protocol/frost.hpp"
#include "pelu_sessions/sessions/toolkit/auth.hpp"
#include "pelu_sessions/sessions/signing.hpp"
#include "pelu_types/p256_ecdsa.hpp"

namespace pelu_sessions::test::signing {

using namespace pelu_sessions::sessions::signing;
using pelu_sessions::sessions::AuthKey;
using pelu_types::types::keyshare::PartyRank;

// `auth_key` is the compressed public key of `key`, and a message whose sender is `auth_key` must
// be tagged with `key`. Copies of a Signer share one private key through the pointer, so sorting
// and copying members never duplicates it.
struct Signer {
    std::shared_ptr<crypto::p256::PrivateKey> key;
    AuthKey auth_key{};
};

// n members (sorted by auth key) that ran ChillDKG together, and their shares.
struct Group {
    // `members` and `shares` run in parallel: shares[i] belongs to members[i]. Both follow
    // ascending auth key, so an index means the same party everywhere in the tests.
    std::vector<Signer> members;
    std::vector<KeyShare> shares;
    std::uint16_t threshold = 0;

    // Hands out a clone, so a test can reset or change fields of its share without touching a
    // group that other tests also use.
    KeyShare share(std::size_t i) const { return shares.at(i).clone(); }
    // Keeps the order of `which` and does not sort. An index outside the group throws.
    std::vector<AuthKey> keys(std::initializer_list<std::size_t> which) const {
        std::vector<AuthKey> out;
        for (auto i : which) out.push_back(members.at(i).auth_key);
        return out;
    }
};

// Throws instead of using a gtest assertion, because the helpers that call it return values and a
// fatal ASSERT needs a void function. `what` is built even when `ok` holds, which is why callers
// pick an empty text on success before asking a result for its error.
inline void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

// Every message in `sent` that `me` should receive.
inline std::vector<pelu_types::message::ProtocolMessage> inbox(
    const std::vector<pelu_types::message::ProtocolMessage>& sent, const AuthKey& me) {
    std::vector<pelu_types::message::ProtocolMessage> in;
    // A message without a recipient is a broadcast and goes to everyone but its sender; a directed
    // one goes to its recipient alone. With three members that each broadcast once, every inbox
    // holds two messages.
    for (const auto& m : sent)
        if (m.sender != me && (!m.recipient || *m.recipient == me)) in.push_back(m);
    return in;
}

// Runs the key generation for all members in lock step: every member finishes a round before the
// next starts, since an inbox needs the messages of all the others. The seed fixes the auth keys,
// and so their order, but the generator is not handed to `chilldkg_round1`. Tests should therefore
// not rely on fixed group keys. `ranks`, when given, needs at least n entries.
inline Group make_group(std::size_t n, std::uint16_t t,
                        std::optional<std::vector<std::uint8_t>> ranks, std::uint64_t seed) {
    using namespace pelu_dkg::chilldkg;
    crypto::DeterministicRandom rng(seed);
    Group g;
    g.threshold = t;
    for (std::size_t i = 0; i < n; ++i) {
        auto key =
            std::make_shared<crypto::p256::PrivateKey>(crypto::p256::PrivateKey::generate(rng));
        g.members.push_back({key, key->public_key().compressed()});
    }
    // Sorting has to come before ranks and shares are assigned, since both go by position. Ranks
    // {0, 0, 1} thus give rank 1 to the member with the largest key.
    std::sort(g.members.begin(), g.members.end(),
              [](const Signer& a, const Signer& b) { return a.auth_key < b.auth_key; });
    std::vector<AuthKey> keys;
    for (const auto& m : g.members) keys.push_back(m.auth_key);
    std::optional<PartyRanks> party_ranks;
    if (ranks) {
        party_ranks.emplace();
        for (std::size_t i = 0; i < n; ++i) party_ranks->emplace(keys[i], (*ranks)[i]);
    }
    // A flat group gets rank 0 for each member here, while `party_ranks` stays empty for the key
    // generation itself.
    auto rank_of = [&](std::size_t i) -> std::uint8_t { return ranks ? (*ranks)[i] : 0; };

    std::vector<ChillDkgRound1State> s1;
    std::vector<pelu_types::message::ProtocolMessage> sent;
    for (std::size_t i = 0; i < n; ++i) {
        auto r =
            chilldkg_round1(keys[i], keys, t, pelu_dkg::host_key::InMemoryHostKey::random_boxed(),
                            rank_of(i), party_ranks);
        check(r.has_value(), "round 1");
        s1.push_back(std::move(r->first));
        sent.insert(sent.end(), r->second.begin(), r->second.end());
    }
    std::vector<ChillDkgRound2State> s2;
    std::vector<pelu_types::message::ProtocolMessage> sent2;
    for (std::size_t i = 0; i < n; ++i) {
        // Each round consumes the state of the round before, so s1[i] must not be used again after
        // this call.
        auto r = chilldkg_round2(std::move(s1[i]), inbox(sent, keys[i]));
        check(r.has_value(), "round 2");
        s2.push_back(std::move(r->first));
        sent2.insert(sent2.end(), r->second.begin(), r->second.end());
    }
    std::vector<ChillDkgRound3State> s3;
    std::vector<pelu_types::message::ProtocolMessage> sent3;
    for (std::size_t i = 0; i < n; ++i) {
        auto r = chilldkg_round3(std::move(s2[i]), inbox(sent2, keys[i]));
        check(r.has_value(), "round 3");
        s3.push_back(std::move(r->first));
        sent3.insert(sent3.end(), r->second.begin(), r->second.end());
    }
    for (std::size_t i = 0; i < n; ++i) {
        auto out = chilldkg_finalize(std::move(s3[i]), inbox(sent3, keys[i]));
        check(out.has_value(), "finalize");
        std::vector<PartyRank> roster;
        for (std::size_t j = 0; j < n; ++j)
            roster.push_back({keys[j], pelu_types::types::share_rank::ShareRank(rank_of(j))});
        // Flat groups get a full roster as well, because a signing session refuses a share that
        // has no ranks.
        auto share =
            pelu_sessions::protocol::frost::FrostAdapter::key_package_to_key_share_with_topology(
                out->key_package, out->public_key_package, keys[i], keys, out->chain_code, roster);
        check(share.has_value(), share ? "" : share.error().to_string());
        g.shares.push_back(std::move(*share));
    }
    return g;
}

// Made once per test program: 2-of-3 flat, 3-of-3 flat, and 2-of-3 with one
// recovery share (ranks 0, 0, 1 in key order).
inline const Group& flat_2_of_3() {
    static const Group g = make_group(3, 2, std::nullopt, 11);
    return g;
}
inline const Group& flat_3_of_3() {
    static const Group g = make_group(3, 3, std::nullopt, 12);
    return g;
}
inline const Group& ranked_2_of_3() {
    static const Group g = make_group(3, 2, std::vector<std::uint8_t>{0, 0, 1}, 13);
    return g;
}

// The reference points into `g.members`, so it lives only as long as the group does.
inline const Signer& signer_of(const Group& g, const AuthKey& key) {
    for (const auto& m : g.members)
        if (m.auth_key == key) return m;
    throw std::runtime_error("not a member");
}

// The sender's tag over the message's canonical form under `session_id`.
inline void tag(pelu_types::message::ProtocolMessage& m, const crypto::p256::PrivateKey& key,
                const Bytes32& session_id) {
    // The canonical form covers the session id and the message's fields, so tagging must be the
    // last step. A message changed afterwards, for example in its data or round, no longer
    // authenticates until it is tagged again.
    const auto canonical =
        sessions::auth::canonicalize(sessions::protocol_byte::kSigning, session_id, m);
    m.auth_tag = pelu_types::p256_ecdsa::sign_low_s_der(key, canonical);
}

// One session per signer, and the messages each handed out last.
struct Run {
    const Group* group = nullptr;
    std::vector<SigningSession> sessions;
    // Points into the group's members, so the group must outlive the Run. Entry i of `sessions`,
    // `owners` and `outgoing` belongs to the same signer.
    std::vector<const Signer*> owners;  // the member behind each session
    std::vector<std::vector<pelu_types::message::ProtocolMessage>> outgoing;

    // Each session hands out its messages, tagged under its current id.
    void generate() {
        outgoing.clear();
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            auto msgs = sessions[i].generate_messages();
            check(msgs.has_value(), msgs ? "" : msgs.error().to_string());
            // The id is read from the session each time, because it changes once round one
            // completes.
            for (auto& m : *msgs) tag(m, *owners[i]->key, sessions[i].session_id());
            outgoing.push_back(std::move(*msgs));
        }
    }
    // What session i should receive: every other session's messages.
    std::vector<pelu_types::message::ProtocolMessage> batch_for(std::size_t i) const {
        std::vector<pelu_types::message::ProtocolMessage> in;
        // Messages come in session order. For session 0 of three, batch[0] is from session 1 and
        // batch[1] from session 2, which the tests count on when they alter one sender's message.
        for (std::size_t j = 0; j < outgoing.size(); ++j)
            if (j != i) in.insert(in.end(), outgoing[j].begin(), outgoing[j].end());
        return in;
    }
    void deliver() {
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            auto ok = sessions[i].process_messages(batch_for(i));
            check(ok.has_value(), ok ? "" : ok.error().to_string());
        }
    }
    // Both rounds to the end; every signer's signature.
    std::vector<Signature64> finish() {
        // The first session stands for all, as they advance together. A fresh run loops twice; one
        // that a test has already driven through both rounds skips the loop.
        while (sessions.front().state() == SigningState::Ready && sessions.front().round() <= 2) {
            generate();
            deliver();
        }
        std::vector<Signature64> out;
        for (auto& s : sessions) {
            // This extra call must succeed with nothing to send before the session can be
            // finalized.
            auto last = s.generate_messages();
            check(last && last->empty(), "no messages after the signature");
            auto sig = std::move(s).finalize();
            check(sig.has_value(), sig ? "" : sig.error().to_string());
            out.push_back(*sig);
        }
        return out;
    }
};

// Sessions of the given members (by index) on the intent; signer order as given.
inline Run start(const Group& g, const SigningIntent& intent, std::vector<std::size_t> who) {
    Run run;
    run.group = &g;
    std::vector<AuthKey> signers;
    // Session numbers follow `who`, not the group: with {2, 0}, session 0 belongs to member 2.
    for (auto i : who) signers.push_back(g.members.at(i).auth_key);
    for (auto i : who) {
        auto s = SigningSession::new_for_intent(g.shares.at(i), intent, signers);
        check(s.has_value(), s ? "" : s.error().to_string());
        run.sessions.push_back(std::move(*s));
        run.owners.push_back(&g.members.at(i));
    }
    return run;
}

}  // namespace pelu_sessions::test::signing
