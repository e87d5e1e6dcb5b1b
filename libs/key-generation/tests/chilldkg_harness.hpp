// Runs the ChillDKG rounds for a few in-process members, delivering each
// member exactly the messages meant for it, with a hook to tamper with one
// member's inbox before a step.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

#include "crypto/p256.hpp"
#include "crypto/random.hpp"
#include "pelu_dkg/chilldkg.hpp"
#include "pelu_dkg/host_key.hpp"
#include "pelu_types/session.hpp"

namespace pelu_dkg::chilldkg::test {

inline std::string tag(const AuthKey& key) {
    return pelu_types::session::auth_key_hex_prefix(key);
}

// The compressed public half of a fresh P-256 key serves as auth key; the private half is dropped,
// as the harness signs nothing with it.
inline AuthKey auth_key(crypto::RandomSource& rng) {
    return crypto::p256::PrivateKey::generate(rng).public_key().compressed();
}

// n distinct auth keys in ascending order.
inline std::vector<AuthKey> sorted_keys(std::size_t n, std::uint64_t seed) {
    // The same seed gives the same keys on each call, so a test can ask for a list again instead
    // of passing it around.
    crypto::DeterministicRandom rng(seed);
    std::vector<AuthKey> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back(auth_key(rng));
    std::sort(keys.begin(), keys.end());
    return keys;
}

// What a step hands one member before it runs (the member and its inbox).
using Tamper = std::function<void(const AuthKey& me, std::vector<ProtocolMessage>& inbox)>;

// Drives all members through one run in lockstep. Each step moves every member's state out of one
// map, calls the library, and stores the next state in the following map, while outgoing messages
// collect in the sent lists that feed the next step's inboxes. The steps must therefore be called
// in order, each once. A member that fails gets no next state, and round3 and finalize pass over
// it.
class Ceremony {
public:
    // ranks: one per participant in `participants` order; none for a flat run.
    Ceremony(std::vector<AuthKey> participants, std::uint16_t threshold,
             std::optional<std::vector<std::uint8_t>> ranks, bool refresh = false)
        : participants_(std::move(participants)), threshold_(threshold), refresh_(refresh) {
        if (ranks) {
            party_ranks_.emplace();
            // Ranks are matched to participants by position, so the list must be at least as long
            // as the roster. Ranks {0, 0, 1} give the third participant rank 1.
            for (std::size_t i = 0; i < participants_.size(); ++i)
                party_ranks_->emplace(participants_[i], (*ranks)[i]);
        }
    }

    const std::vector<AuthKey>& participants() const { return participants_; }
    const std::optional<PartyRanks>& party_ranks() const { return party_ranks_; }
    std::uint8_t rank_of(const AuthKey& k) const { return party_ranks_ ? party_ranks_->at(k) : 0; }

    // The host key a member is given (tests may record what it does).
    std::function<std::unique_ptr<host_key::HostKeyOps>(const AuthKey&)> make_host_key =
        [](const AuthKey&) { return host_key::InMemoryHostKey::random_boxed(); };
    // The random source a member's first round draws from.
    std::function<crypto::RandomSource&(const AuthKey&)> rng_for =
        [](const AuthKey&) -> crypto::RandomSource& { return crypto::os_random(); };

    void round1() {
        for (const auto& me : participants_) {
            auto host = make_host_key(me);
            auto r = refresh_
                         ? chilldkg_refresh_round1(me, participants_, threshold_, std::move(host),
                                                   rank_of(me), party_ranks_, rng_for(me))
                         : chilldkg_round1(me, participants_, threshold_, std::move(host),
                                           rank_of(me), party_ranks_, rng_for(me));
            // A failed assertion leaves round1 at once, so the remaining members have no state,
            // and round2 expects one for every participant.
            ASSERT_TRUE(r) << r.error().to_string();
            s1_.emplace(me, std::move(r->first));
            append(sent1_, r->second);
        }
    }

    // Each step returns the members' errors (none for a member that succeeded).
    std::map<AuthKey, CryptoError> round2(const Tamper& tamper = {}) {
        std::map<AuthKey, CryptoError> errors;
        for (const auto& me : participants_) {
            auto in = inbox(sent1_, me, tamper);
            auto r = refresh_ ? chilldkg_refresh_round2(take(s1_, me), in)
                              : chilldkg_round2(take(s1_, me), in);
            if (!r) {
                errors.emplace(me, r.error());
                continue;
            }
            // The nonces must be copied out before the state is moved into s2_ on the next line.
            nonces_.emplace(me, r->first.nonce_contributions());
            s2_.emplace(me, std::move(r->first));
            append(sent2_, r->second);
        }
        return errors;
    }

    std::map<AuthKey, CryptoError> round3(const Tamper& tamper = {}) {
        std::map<AuthKey, CryptoError> errors;
        for (const auto& me : participants_) {
            // A member that failed round2 has no state here, and asking take for it would throw.
            if (!s2_.contains(me)) continue;
            auto r = chilldkg_round3(take(s2_, me), inbox(sent2_, me, tamper));
            if (!r) {
                errors.emplace(me, r.error());
                continue;
            }
            s3_.emplace(me, std::move(r->first));
            append(sent3_, r->second);
        }
        return errors;
    }

    // Key generation's last step; with `old` set, the refresh's.
    std::map<AuthKey, CryptoError> finalize(
        const Tamper& tamper = {}, const std::map<AuthKey, ChillDkgOutput>* old = nullptr) {
        std::map<AuthKey, CryptoError> errors;
        for (const auto& me : participants_) {
            if (!s3_.contains(me)) continue;
            auto in = inbox(sent3_, me, tamper);
            // The old key package is cloned and the old outputs stay whole, so a test can still
            // compare them with the refreshed ones.
            auto r = old != nullptr ? chilldkg_refresh_finalize(take(s3_, me), in,
                                                                old->at(me).key_package.clone(),
                                                                old->at(me).public_key_package)
                                    : chilldkg_finalize(take(s3_, me), in);
            if (!r) {
                errors.emplace(me, r.error());
                continue;
            }
            outputs.emplace(me, std::move(*r));
        }
        return errors;
    }

    // All four steps, each expected to succeed everywhere.
    void run(const std::map<AuthKey, ChillDkgOutput>* old = nullptr) {
        round1();
        // The two wrappers share one signature, which lets the loop call them through member
        // pointers; they turn returned errors into test failures.
        for (auto step : {&Ceremony::round2_ok, &Ceremony::round3_ok}) (this->*step)();
        const auto errors = finalize({}, old);
        for (const auto& [me, e] : errors) ADD_FAILURE() << tag(me) << ": " << e.to_string();
    }

    // Filled by finalize, with entries only for members that succeeded.
    std::map<AuthKey, ChillDkgOutput> outputs;
    // Every round-1, -2 and -3 message sent, in sending order.
    std::vector<ProtocolMessage> sent1_, sent2_, sent3_;
    // Outer key: the member whose view it is. Inner map: the nonce contributions that member held
    // after round2.
    std::map<AuthKey, std::map<AuthKey, crypto::ByteArray<32>>> nonces_;

private:
    void round2_ok() {
        for (const auto& [me, e] : round2()) ADD_FAILURE() << tag(me) << ": " << e.to_string();
    }
    void round3_ok() {
        for (const auto& [me, e] : round3()) ADD_FAILURE() << tag(me) << ": " << e.to_string();
    }

    static void append(std::vector<ProtocolMessage>& to, const std::vector<ProtocolMessage>& from) {
        to.insert(to.end(), from.begin(), from.end());
    }
    // Picks the messages from others that are either broadcast or addressed to this member. They
    // are copies, so a tampered inbox changes neither the sent list nor what other members see.
    // The order is the sending order, which for three members gives the first one {second, third}.
    std::vector<ProtocolMessage> inbox(const std::vector<ProtocolMessage>& sent, const AuthKey& me,
                                       const Tamper& tamper) const {
        std::vector<ProtocolMessage> in;
        for (const auto& m : sent)
            if (m.sender != me && (!m.recipient || *m.recipient == me)) in.push_back(m);
        if (tamper) tamper(me, in);
        return in;
    }
    // Moves the state out and erases its entry, so a state can't be used for two steps. The key
    // must be present, since at throws otherwise.
    template <class S>
    static S take(std::map<AuthKey, S>& states, const AuthKey& me) {
        S s = std::move(states.at(me));
        states.erase(me);
        return s;
    }

    std::vector<AuthKey> participants_;
    std::uint16_t threshold_;
    std::optional<PartyRanks> party_ranks_;
    bool refresh_;
    std::map<AuthKey, ChillDkgRound1State> s1_;
    std::map<AuthKey, ChillDkgRound2State> s2_;
    std::map<AuthKey, ChillDkgRound3State> s3_;
};

}  // namespace pelu_dkg::chilldkg::test
