/*
 * Tests of the store that keeps secrets in masked form, each under a slot made of a kind and a
 * generation. Changes are gathered in a Prepared and applied by commit, while reconcile drops what
 * no longer fits the state that was loaded. The counters epoch and key_generation let an arming
 * that began earlier notice that the store has moved on, and the disarming flag stops it as well.
 * Except for the locking test, the tests work on a plain Armed without its mutex.
 */
#include "relvo_mac/armed/armed.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/random.hpp"

namespace relvo_mac::armed {
namespace {

using K = envelope::Kind;

// Counts up from the seed and wraps at 256, so different seeds give different secrets and a
// mixed-up slot shows.
crypto::Bytes secret_of(std::uint8_t seed, std::size_t size = 32) {
    crypto::Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i);
    return out;
}

Masked masked(std::uint8_t seed) { return Masked::create(secret_of(seed)).value(); }

// A failed lookup is recorded as a test failure; an empty slot just gives no bytes, which then
// differ from the secret the caller expects.
crypto::Bytes get(const Armed& a, K kind, std::uint32_t generation) {
    auto got = a.get(kind, generation);
    EXPECT_TRUE(got);
    if (!got || !*got) return {};
    return crypto::Bytes((*got)->as_bytes().begin(), (*got)->as_bytes().end());
}

MemberKey key(std::uint8_t b) {
    MemberKey k{};
    k.fill(b);
    return k;
}

// Lists the slots in the store's own order, not that of insertion: expected lists have shares
// first, then Recovery, then Device.
std::vector<Slot> slots(const Armed& a) {
    std::vector<Slot> out;
    for (const auto& [slot, value] : a.secrets) out.push_back(slot);
    return out;
}

TEST(Masked, HidesTheSecretAndGivesItBack) {
    const auto secret = secret_of(7);
    const auto m = Masked::create(secret).value();
    ASSERT_EQ(m.len(), secret.size());
    // Neither of the two buffers may equal the secret by itself; unmask gives it back.
    EXPECT_NE(crypto::Bytes(m.pad().begin(), m.pad().end()), secret);
    EXPECT_NE(crypto::Bytes(m.masked().begin(), m.masked().end()), secret);
    const auto back = m.unmask().value();
    EXPECT_EQ(crypto::Bytes(back.as_bytes().begin(), back.as_bytes().end()), secret);
    // An empty secret still has buffers, and comes back empty.
    const auto empty = Masked::create({}).value();
    EXPECT_EQ(empty.len(), 0u);
    EXPECT_EQ(empty.unmask().value().len(), 0u);
}

TEST(Armed, CommitsPutDropAndIdentity) {
    Armed a;
    Prepared first;
    first.identity = key(1);
    first.changes.emplace_back(Ready{{K::Device, 0}, masked(1)});
    first.changes.emplace_back(Ready{{K::Recovery, 0}, masked(2)});
    first.changes.emplace_back(Ready{{K::Share, 4}, masked(3)});
    first.changes.emplace_back(Ready{{K::Checkpoint, 4}, masked(4)});
    first.changes.emplace_back(Ready{{K::Share, 5}, masked(5)});
    a.commit(std::move(first));
    EXPECT_EQ(a.version, 1u);
    EXPECT_EQ(get(a, K::Share, 5), secret_of(5));

    // Dropping generation 4 takes its share and checkpoint share only; a put
    // replaces the slot's old value.
    Prepared second;
    second.identity = key(1);
    // The drop names a generation, not a kind. Recovery and Device sit at generation 0, so
    // dropping 4 leaves them alone.
    second.changes.emplace_back(DropGeneration{4});
    second.changes.emplace_back(Ready{{K::Share, 5}, masked(9)});
    a.commit(std::move(second));
    EXPECT_EQ(slots(a), (std::vector<Slot>{{K::Share, 5}, {K::Recovery, 0}, {K::Device, 0}}));
    EXPECT_EQ(get(a, K::Share, 5), secret_of(9));

    // Another member's commit clears everything first.
    Prepared other;
    other.identity = key(2);
    other.changes.emplace_back(Ready{{K::Share, 1}, masked(6)});
    a.commit(std::move(other));
    EXPECT_EQ(slots(a), (std::vector<Slot>{{K::Share, 1}}));
    EXPECT_EQ(a.identity, key(2));

    // A disarm under way hands nothing out.
    a.disarming = true;
    EXPECT_FALSE(a.get(K::Share, 1).value());
    EXPECT_FALSE(Armed{}.get(K::Share, 1).value());
}

TEST(Armed, Reconciles) {
    // Every case starts from this store, at version 1 after its single commit. The secrets'
    // contents don't matter here, only which slots are left.
    auto full = [] {
        Armed a;
        Prepared p;
        p.identity = key(1);
        for (auto slot : {Slot{K::Share, 3}, Slot{K::Checkpoint, 4}, Slot{K::Recovery, 0}, Slot{K::Device, 0}})
            p.changes.emplace_back(Ready{slot, masked(static_cast<std::uint8_t>(slot.generation))});
        a.commit(std::move(p));
        return a;
    };
    struct Case {
        std::string name;
        std::optional<MemberKey> identity;
        Loaded loaded;
        std::vector<Slot> left;
    };
    // For the same member, shares stay only if the loaded state lists them: Share 3 stays and
    // Checkpoint 4 goes. Share 4 is listed but not held, and isn't made up. Recovery and Device
    // stay unlisted, but another member's key clears everything, even the listed Share 3.
    const std::vector<Case> cases = {
        {"no state", std::nullopt, NoState{}, {}},
        {"setup", key(1), armed::Setup{}, {{K::Recovery, 0}, {K::Device, 0}}},
        {"member", key(1), Member{{{K::Share, 3}, {K::Share, 4}}},
         {{K::Share, 3}, {K::Recovery, 0}, {K::Device, 0}}},
        {"another member", key(2), Member{{{K::Share, 3}}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = full();
        a.reconcile(c.identity, c.loaded);
        EXPECT_EQ(slots(a), c.left);
        EXPECT_EQ(a.identity, c.identity);
        EXPECT_EQ(a.version, 2u);
    }
}

// Makes a new pair on each call and keeps only the public half, so two calls give different keys,
// which the tests of a changed key need.
SealingKey sealing_key() {
    return SealingKey::from_x963(crypto::p256::PrivateKey::generate().public_key().uncompressed()).value();
}

Prepared one_share() {
    Prepared p;
    p.identity = key(1);
    p.changes.emplace_back(Ready{{K::Share, 1}, masked(1)});
    return p;
}

TEST(Armed, TakesAnArmingOnlyWhenNothingMovedOn) {
    // The counters an arming started under, then what may happen while it
    // is checked with the store let go.
    struct Case {
        std::string name;
        std::function<void(Armed&)> meanwhile;
        bool taken;
    };
    // A new key moves key_generation and a wipe moves epoch, so the remembered numbers no longer
    // match. A disarm under way changes neither, and there the flag itself must stop the commit.
    const std::vector<Case> cases = {
        {"nothing", [](Armed&) {}, true},
        {"a new key", [](Armed& a) { a.arm(sealing_key()); }, false},
        {"a new app session", [](Armed& a) { ++a.key_generation; }, false},
        {"a wipe", [](Armed& a) { a.wipe(); }, false},
        {"a disarm under way", [](Armed& a) { a.disarming = true; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Armed a;
        a.arm(sealing_key());
        // Both counters are read before `meanwhile` runs, as an arming would remember them before
        // letting the store go.
        const auto epoch = a.epoch;
        const auto generation = a.key_generation;
        c.meanwhile(a);
        EXPECT_EQ(a.commit_arming(epoch, generation, one_share()), c.taken);
        EXPECT_EQ(a.secrets.size(), c.taken ? 1u : 0u);
    }
}

TEST(Armed, KeysOffersAndWipes) {
    Armed a;
    const auto first = sealing_key();
    a.arm(first);
    EXPECT_EQ(a.key, first);
    EXPECT_EQ(a.version, 1u);
    EXPECT_EQ(a.key_generation, 1u);

    // Seeded, so the run can be repeated. The same generator has to serve both offers: a new one
    // with seed 3 would give the first ticket again.
    crypto::DeterministicRandom rng(3);
    const auto ticket = a.hand_out(key(1), {{K::Device, 0}, {K::Share, 2}}, rng).value();
    ASSERT_TRUE(a.offer);
    EXPECT_EQ(a.offer->ticket, ticket);
    EXPECT_EQ(a.offer->member_key, key(1));
    EXPECT_EQ(a.offer->slots, (std::vector<Slot>{{K::Device, 0}, {K::Share, 2}}));
    EXPECT_NE(a.hand_out(key(1), {}, rng).value(), ticket) << "every offer has a fresh ticket";

    // The same key changes nothing; another ends the offer.
    const auto version = a.version;
    // Arming with the key already held must leave the version alone and keep the offer open.
    a.arm(first);
    EXPECT_EQ(a.version, version);
    EXPECT_TRUE(a.offer);
    a.arm(sealing_key());
    EXPECT_FALSE(a.offer);
    EXPECT_EQ(a.key_generation, 2u);

    // While a disarm runs, neither a key nor an offer is taken.
    a.commit(one_share());
    a.disarming = true;
    const auto held = a.key;
    // `first` is no longer the key held, so without the flag this call would replace it.
    a.arm(first);
    EXPECT_EQ(a.key, held);
    EXPECT_FALSE(a.hand_out(key(1), {}, rng));
    const auto epoch = a.epoch;
    // Ends the disarm as well as clearing the key, identity and secrets. The epoch goes up by one,
    // so an arming begun before the wipe can't be committed after it.
    a.wipe();
    EXPECT_FALSE(a.key);
    EXPECT_FALSE(a.identity);
    EXPECT_TRUE(a.secrets.empty());
    EXPECT_FALSE(a.disarming);
    EXPECT_EQ(a.epoch, epoch + 1);

    // The store is free when only its own token holds `hold`.
    EXPECT_TRUE(a.free());
    // A copy of the token stands for work still going on; the store counts as free again once the
    // copy is let go.
    auto worker = a.hold;
    EXPECT_FALSE(a.free());
    worker.reset();
    EXPECT_TRUE(a.free());
}

TEST(Armed, LockGuardsTheStore) {
    Store store;
    {
        // The store is reached through what lock returns, and the mutex is held until that goes
        // out of scope.
        auto a = lock(store);
        a->epoch = 3;
        EXPECT_FALSE(store.mutex.try_lock());
    }
    EXPECT_TRUE(store.mutex.try_lock());
    // try_lock really took the mutex, so it must be given back or the lock below would wait for
    // ever.
    store.mutex.unlock();
    EXPECT_EQ(lock(store)->epoch, 3u);
}

}  // namespace
}  // namespace relvo_mac::armed
