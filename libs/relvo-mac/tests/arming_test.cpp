// Arming against a real state folder: the app's key, the handout, the
// opened secrets checked against the file, disarming and the wipe, and
// re-keying.
#include "relvo_mac/arming/arming.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "arming_fixture.hpp"
#include "relvo_mac/threads/start.hpp"

namespace relvo_mac::arming {
namespace {

using namespace relvo_mac::arming::test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Builds the expected account through the envelope's own slot type, so a handout is compared with
// the name that type gives for member_key(), this generation and this kind.
std::string account(K kind, std::uint32_t generation) {
    return envelope::Slot{generation, member_key(), kind}.account();
}

// Reads the store without its lock, so call it only while no other thread touches the store. The
// slots come in the container's own order, not the handout's.
std::vector<armed::Slot> slots_of(const armed::Store& store) {
    std::vector<armed::Slot> out;
    for (const auto& [slot, value] : store.armed.secrets) out.push_back(slot);
    return out;
}

// The order is the handout's, and it matters: arm pairs secrets with offered slots by position, so
// lists built from this one line up with the envelopes.
const std::vector<armed::Slot> kMemberSlots = {{K::Device, 0}, {K::Recovery, 0}, {K::Share, 5}};

// Keeps the order given, so the secret at index i belongs to the slot at index i.
std::vector<crypto::Bytes> plains(const std::vector<armed::Slot>& slots) {
    std::vector<crypto::Bytes> out;
    for (const auto& s : slots) out.push_back(plain(s));
    return out;
}

// Waits for the wipe's last step, wherever it runs.
struct WipeDone {
    // Guards done, since the wipe's last step may run on a waiting thread or inside the call that
    // asks for the wipe.
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;

    // The limit comes first here, but the poll interval comes first in WipeTiming. The callback
    // captures this object, so it must outlive the wipe: call wait() before it goes out of scope.
    WipeTiming timing(std::chrono::milliseconds limit,
                      std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
        return {poll, limit, [this] {
                    // Notifying with the mutex held means that a waiter can't return, and destroy
                    // the condition variable, before notify_all is through with it.
                    std::lock_guard lock(mutex);
                    done = true;
                    cv.notify_all();
                }};
    }
    void wait() {
        // The predicate covers a wipe that finished before this call: done is already true and
        // there is no wait. There is no timeout, so a wipe that never ends hangs the test.
        std::unique_lock lock(mutex);
        cv.wait(lock, [this] { return done; });
    }
};

TEST(Arming, WantsTheKeysThenSharesByGeneration) {
    // An empty state and a pairing that has no keys yet both want nothing at all, rather than an
    // empty list of slots.
    EXPECT_FALSE(wanted(state::Stored{}));
    const Folder pairing(pairing_parts(false));
    EXPECT_FALSE(wanted(pairing.saved->stored));

    const Folder keyed(pairing_parts(true));
    const auto setup = wanted(keyed.saved->stored).value();
    ASSERT_EQ(setup.slots.size(), 2u);
    EXPECT_EQ(setup.slots[0].slot, (armed::Slot{K::Device, 0}));
    EXPECT_EQ(setup.slots[1].slot, (armed::Slot{K::Recovery, 0}));
    EXPECT_EQ(setup.sealed_to, arming_a().key.id());
    EXPECT_EQ(setup.member_key, member_key());

    // A change under way adds its checkpoint share after the active share.
    const auto parts = member_changing();
    const Folder changing(parts);
    const auto member = wanted(changing.saved->stored).value();
    std::vector<armed::Slot> slots;
    for (const auto& w : member.slots) slots.push_back(w.slot);
    EXPECT_EQ(slots, (std::vector<armed::Slot>{
                         {K::Device, 0}, {K::Recovery, 0}, {K::Share, 5}, {K::Checkpoint, 6}}));
    // The slot list alone wouldn't show two shares with their envelopes swapped, so each envelope
    // is compared with the material of its own generation: 5 for the active share, 6 for the
    // checkpoint.
    EXPECT_EQ(member.slots[2].envelope, parts.material.at(5).sealed);
    EXPECT_EQ(member.slots[3].envelope, parts.material.at(6).sealed);
}

TEST(Arming, ArmsFromEndToEnd) {
    Folder f(member_parts());
    EXPECT_FALSE(sealed(*f.saved, *f.armed)) << "nothing is handed out before the key";
    ASSERT_TRUE(take_key(*f.saved, *f.armed, arming_a().key));

    const auto handed = sealed(*f.saved, *f.armed).value();
    ASSERT_EQ(handed.envelopes.size(), 3u);
    EXPECT_EQ(handed.envelopes[0].account, account(K::Device, 0));
    EXPECT_EQ(handed.envelopes[1].account, account(K::Recovery, 0));
    EXPECT_EQ(handed.envelopes[2].account, account(K::Share, 5));
    // The envelopes are opened outside the code under test and compared with the fixture's
    // secrets, so sealing and handing out are checked before arm sees anything.
    const auto opened = open_all(handed, arming_a());
    ASSERT_EQ(opened, plains(kMemberSlots));

    CaptureStderr();
    const auto armed_count = arm(*f.saved, *f.armed, f.inbox, handed.ticket, locked_all(opened));
    EXPECT_EQ(GetCapturedStderr(), "relvo-helper: armed with 3 secrets\n");
    EXPECT_EQ(armed_count, 3u);
    EXPECT_EQ(f.told, std::vector<Event>{Event::Armed});
    for (const auto& slot : kMemberSlots)
        EXPECT_EQ(armed_secret(*f.armed, slot.kind, slot.generation), plain(slot));
    // Arming also records whose secrets these are; the wipe clears this identity again.
    EXPECT_EQ(f.armed->armed.identity, member_key());
    EXPECT_FALSE(f.armed->armed.offer) << "the offer is used up";

    const auto id = crypto::to_hex(arming_a().key.id());
    EXPECT_EQ(status(*f.saved, *f.armed), (Status{id, id, true, true, false}));
}

TEST(Arming, RefusedArmingsKeepWhatTheStoreHad) {
    struct Case {
        std::string name;
        // Given the store keyed and the ticket of a first offer: the ticket
        // to send and the secrets.
        std::function<crypto::ByteArray<16>(Folder&, crypto::ByteArray<16>)> prepare;
        // Sent to arm in this order. For the ticket cases they are all correct, so only the ticket
        // can be the reason for the refusal.
        std::vector<crypto::Bytes> secrets;
        std::string log;
    };
    auto wrong = plains(kMemberSlots);
    // Flips one bit of the recovery secret, index 1, and keeps its length, so the count is right
    // and only the comparison with the file can fail.
    wrong[1][0] ^= 1;
    auto more = plains(kMemberSlots);
    // The fourth secret is a genuine share, so the list is wrong only in its count: four secrets
    // for three offered slots.
    more.push_back(plain({K::Share, 5}));
    auto fewer = plains(kMemberSlots);
    fewer.pop_back();
    const auto same = [](Folder&, crypto::ByteArray<16> t) { return t; };
    const std::vector<Case> cases = {
        {"a ticket of no offer",
         [](Folder&, crypto::ByteArray<16> t) {
             // One changed bit gives a ticket of the right size that matches no offer.
             t[0] ^= 1;
             return t;
         },
         plains(kMemberSlots), "relvo-helper: an arming wasn't taken: Late\n"},
        {"an offer replaced by a second",
         [](Folder& f, crypto::ByteArray<16> t) {
             // Only the latest offer counts: this second handout replaces the first, whose ticket
             // is then sent.
             EXPECT_TRUE(sealed(*f.saved, *f.armed));
             return t;
         },
         plains(kMemberSlots), "relvo-helper: an arming wasn't taken: Late\n"},
        {"an offer made before a disarm",
         [](Folder& f, crypto::ByteArray<16> t) {
             // The key is taken again after the wipe, so what fails is the old ticket and not a
             // missing key.
             disarm(*f.armed, f.inbox);
             wipe_when_workers_let_go(f.armed);
             EXPECT_TRUE(take_key(*f.saved, *f.armed, arming_a().key));
             return t;
         },
         plains(kMemberSlots),
         "relvo-helper: disarming\nrelvo-helper: disarmed\nrelvo-helper: an arming wasn't taken: "
         "Late\n"},
        {"a new app session since the offer",
         [](Folder& f, crypto::ByteArray<16> t) {
             // The guard is released when the lambda returns, before arm runs. The key itself
             // stays in the store; only the offer is dropped and the generation moves on.
             auto a = armed::lock(*f.armed);
             a->offer.reset();
             ++a->key_generation;
             return t;
         },
         plains(kMemberSlots), "relvo-helper: an arming wasn't taken: Late\n"},
        {"one secret more", same, more, "relvo-helper: an arming wasn't taken: Malformed\n"},
        {"one secret fewer", same, fewer, "relvo-helper: an arming wasn't taken: Malformed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder f(member_parts());
        ASSERT_TRUE(take_key(*f.saved, *f.armed, arming_a().key));
        const auto first = sealed(*f.saved, *f.armed).value();
        // Capturing starts before prepare, so the log expected for the disarm case also holds the
        // lines of the disarm and the wipe.
        CaptureStderr();
        const auto ticket = c.prepare(f, first.ticket);
        const auto r = arm(*f.saved, *f.armed, f.inbox, ticket, locked_all(c.secrets));
        EXPECT_EQ(GetCapturedStderr(), c.log);
        EXPECT_FALSE(r);
        EXPECT_TRUE(f.armed->armed.secrets.empty());
        // Counts only Armed events, because the disarm case rightly leaves a Disarmed event in the
        // list.
        EXPECT_EQ(std::ranges::count(f.told, Event::Armed), 0);
    }

    // A secret that doesn't match the file is only left out.
    Folder f(member_parts());
    ASSERT_TRUE(take_key(*f.saved, *f.armed, arming_a().key));
    const auto handed = sealed(*f.saved, *f.armed).value();
    CaptureStderr();
    EXPECT_EQ(arm(*f.saved, *f.armed, f.inbox, handed.ticket, locked_all(wrong)), 2u);
    EXPECT_EQ(GetCapturedStderr(), "relvo-helper: armed with 2 secrets\n");
    // The recovery secret is missing and the other two are armed, listed in the store's order: the
    // share comes before the device here, unlike in the handout.
    EXPECT_EQ(slots_of(*f.armed), (std::vector<armed::Slot>{{K::Share, 5}, {K::Device, 0}}));
    const auto id = crypto::to_hex(arming_a().key.id());
    // Two of three secrets aren't enough for either readiness flag, though the key and the file
    // still agree.
    EXPECT_EQ(status(*f.saved, *f.armed), (Status{id, id, false, false, false}));
}

TEST(Arming, ChecksEverySlotKindAgainstTheFile) {
    // A share that is another generation's, a checkpoint share, and a
    // setup's keys: each is taken only where the file says it belongs.
    Folder changing(member_changing());
    ASSERT_TRUE(take_key(*changing.saved, *changing.armed, arming_a().key));
    auto handed = sealed(*changing.saved, *changing.armed).value();
    auto secrets = plains({{K::Device, 0}, {K::Recovery, 0}, {K::Share, 5}, {K::Checkpoint, 6}});
    CaptureStderr();
    EXPECT_EQ(
        arm(*changing.saved, *changing.armed, changing.inbox, handed.ticket, locked_all(secrets)),
        4u);
    // The first arming used up its offer, so a new ticket is needed. A handout is still given
    // while secrets are armed.
    handed = sealed(*changing.saved, *changing.armed).value();
    std::swap(secrets[2], secrets[3]);  // each share in the other's place
    // Both shares are real but sit under the wrong generation, 6 for 5 and 5 for 6, so only the
    // device and recovery secrets are counted.
    EXPECT_EQ(
        arm(*changing.saved, *changing.armed, changing.inbox, handed.ticket, locked_all(secrets)),
        2u);
    // The text isn't checked here, but the capture has to end: GoogleTest allows only one stderr
    // capture at a time.
    GetCapturedStderr();

    Folder setup(pairing_parts(true));
    ASSERT_TRUE(take_key(*setup.saved, *setup.armed, arming_a().key));
    handed = sealed(*setup.saved, *setup.armed).value();
    ASSERT_EQ(handed.envelopes.size(), 2u);
    CaptureStderr();
    EXPECT_EQ(arm(*setup.saved, *setup.armed, setup.inbox, handed.ticket,
                  locked_all(plains({{K::Device, 0}, {K::Recovery, 0}}))),
              2u);
    GetCapturedStderr();
    const auto id = crypto::to_hex(arming_a().key.id());
    // A setup has no share yet, so its two keys are enough for both flags that a member gets only
    // with its share as well.
    EXPECT_EQ(status(*setup.saved, *setup.armed), (Status{id, id, true, true, false}));
}

TEST(Arming, KeepsTheKeyTheArmedSecretsAreSealedTo) {
    Folder f(member_parts());
    ASSERT_TRUE(take_key(*f.saved, *f.armed, arming_a().key));
    const auto handed = sealed(*f.saved, *f.armed).value();
    CaptureStderr();
    ASSERT_EQ(arm(*f.saved, *f.armed, f.inbox, handed.ticket, locked_all(plains(kMemberSlots))),
              3u);
    GetCapturedStderr();
    const auto before = f.armed->armed.version;
    const auto generation = f.armed->armed.key_generation;

    const ArmingKey b;
    // Taking another key now would leave armed secrets that belong to a file sealed to the first
    // key, so it is refused and the old key stays.
    EXPECT_FALSE(take_key(*f.saved, *f.armed, b.key));
    EXPECT_EQ(f.armed->armed.key, arming_a().key);
    // The same key again changes nothing, not even the counters.
    EXPECT_TRUE(take_key(*f.saved, *f.armed, arming_a().key));
    EXPECT_EQ(f.armed->armed.version, before);
    EXPECT_EQ(f.armed->armed.key_generation, generation);
    EXPECT_EQ(slots_of(*f.armed).size(), 3u);

    // With nothing armed another key is taken, but the file sealed to the
    // first gets no handout under it.
    Folder fresh(member_parts());
    EXPECT_TRUE(take_key(*fresh.saved, *fresh.armed, b.key));
    EXPECT_EQ(fresh.armed->armed.key, b.key);
    EXPECT_FALSE(sealed(*fresh.saved, *fresh.armed));
    EXPECT_EQ(status(*fresh.saved, *fresh.armed).key, crypto::to_hex(b.key.id()));
}

// A member store armed with its three secrets.
void arm_all(Folder& f) {
    // A failed ASSERT here returns only from this helper, not from the test that called it.
    ASSERT_TRUE(take_key(*f.saved, *f.armed, arming_a().key));
    const auto handed = sealed(*f.saved, *f.armed).value();
    CaptureStderr();
    ASSERT_EQ(arm(*f.saved, *f.armed, f.inbox, handed.ticket, locked_all(plains(kMemberSlots))),
              3u);
    GetCapturedStderr();
    // Drops the Armed event, so a test that compares the whole list sees only what happens after
    // this setup.
    f.told.clear();
}

TEST(Arming, DisarmsAndWipes) {
    {
        Folder f(member_parts());
        CaptureStderr();
        disarm(*f.armed, f.inbox);
        EXPECT_EQ(GetCapturedStderr(), "") << "nothing armed and no key: nothing to do";
        EXPECT_TRUE(f.told.empty());
        EXPECT_FALSE(f.armed->armed.disarming);
    }

    Folder f(member_parts());
    arm_all(f);
    // Kept to show that the disarm itself moves the epoch on, before any wipe.
    const auto epoch = f.armed->armed.epoch;
    CaptureStderr();
    disarm(*f.armed, f.inbox);
    EXPECT_EQ(GetCapturedStderr(), "relvo-helper: disarming\n");
    EXPECT_EQ(f.told, std::vector<Event>{Event::Disarmed});
    const auto id = crypto::to_hex(arming_a().key.id());
    // The first id is gone as soon as the disarm starts, although the store still holds the key.
    // The second follows the file, so it outlasts the wipe too.
    EXPECT_EQ(status(*f.saved, *f.armed), (Status{std::nullopt, id, false, false, true}));
    EXPECT_TRUE(armed_secret(*f.armed, K::Share, 5).empty());
    EXPECT_EQ(f.armed->armed.key, arming_a().key) << "the key stays until the wipe";
    EXPECT_GT(f.armed->armed.epoch, epoch);
    // Nothing is armed or handed out while the disarm runs, and a second
    // disarm does nothing.
    EXPECT_FALSE(sealed(*f.saved, *f.armed));
    CaptureStderr();
    disarm(*f.armed, f.inbox);
    EXPECT_EQ(GetCapturedStderr(), "");

    // No worker holds armed material: the wipe happens in the call.
    CaptureStderr();
    wipe_when_workers_let_go(f.armed);
    EXPECT_EQ(GetCapturedStderr(), "relvo-helper: disarmed\n");
    EXPECT_FALSE(f.armed->armed.key);
    EXPECT_FALSE(f.armed->armed.identity);
    EXPECT_FALSE(f.armed->armed.disarming);
    EXPECT_EQ(status(*f.saved, *f.armed), (Status{std::nullopt, id, false, false, false}));
}

TEST(Arming, TheWipeWaitsForWorkersAtMostItsLimit) {
    struct Case {
        std::string name;
        bool lets_go;
        // Zero makes the deadline pass at once. 70,000 ms is far longer than the case needs, so
        // there the wipe must come from the worker letting go or from the failed thread start.
        std::chrono::milliseconds limit;
        std::string log;
        bool no_thread = false;  // the waiting thread can't start
    };
    const std::vector<Case> cases = {
        {"a worker that keeps its clone", false, std::chrono::milliseconds(0),
         "relvo-helper: a request worker outlived its deadline; wiping\nrelvo-helper: disarmed\n"},
        {"a worker that lets go", true, std::chrono::milliseconds(70'000),
         "relvo-helper: disarmed\n"},
        {"no thread to wait on", false, std::chrono::milliseconds(70'000),
         "relvo-helper: couldn't start a thread to wait for the request workers: Resource "
         "temporarily "
         "unavailable; wiping now\nrelvo-helper: disarmed\n",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder f(member_parts());
        arm_all(f);
        // A copy of the hold stands in for a request worker: while it exists, the wipe has to
        // wait.
        auto worker = armed::lock(*f.armed)->hold;
        CaptureStderr();
        disarm(*f.armed, f.inbox);
        WipeDone done;
        if (c.no_thread) threads::testing::fail_starts([] { return EAGAIN; });
        wipe_when_workers_let_go(f.armed, done.timing(c.limit));
        // Cleared right after the call that starts the thread, so the failure doesn't reach later
        // cases or tests.
        threads::testing::fail_starts({});
        if (c.lets_go) {
            // Checked only where the worker lets go later: in the other cases the wipe may already
            // have happened. The lock is needed because the waiting thread may be running.
            EXPECT_TRUE(armed::lock(*f.armed)->key)
                << "with a worker holding on, nothing is wiped yet";
        }
        std::thread letting_go;
        if (c.lets_go) letting_go = std::thread([&worker] { worker.reset(); });
        // Waits before the log is read: the callback is the wipe's last step, so the "disarmed"
        // line is written by then and the unlocked reads below can't race with it.
        done.wait();
        if (letting_go.joinable()) letting_go.join();
        EXPECT_EQ(GetCapturedStderr(), "relvo-helper: disarming\n" + c.log);
        EXPECT_FALSE(f.armed->armed.key);
        EXPECT_FALSE(f.armed->armed.disarming);
    }
}

TEST(Arming, Rekeys) {
    Folder f(member_parts());
    arm_all(f);
    const ArmingKey b;

    // From a key the file isn't sealed to: refused, logged, nothing changes.
    const auto before = f.bytes();
    CaptureStderr();
    EXPECT_EQ(rekey(*f.saved, *f.armed, f.file, b.key.id(), b.key), false);
    EXPECT_EQ(GetCapturedStderr(),
              "relvo-helper: a re-key wasn't taken: bad re-key: not sealed to that key file\n");
    EXPECT_EQ(f.bytes(), before);
    EXPECT_EQ(f.armed->armed.key, arming_a().key);

    CaptureStderr();
    EXPECT_EQ(rekey(*f.saved, *f.armed, f.file, arming_a().key.id(), b.key), true);
    EXPECT_EQ(GetCapturedStderr(), "relvo-helper: re-keyed\n");
    EXPECT_EQ(f.armed->armed.key, b.key);
    // Every envelope of the file opens under the new key; the view follows.
    const auto handed = sealed(*f.saved, *f.armed).value();
    // The same secrets come out under the new private half: a re-key changes what they are sealed
    // to, not the secrets.
    EXPECT_EQ(open_all(handed, b), plains(kMemberSlots));
    // Read back from disk, since the handout above comes from the loaded state: file and memory
    // must both have moved to the new key.
    const auto parts = state::Parts::read(f.bytes()).value();
    EXPECT_EQ(parts.keys->sealed_to, b.key.id());
    const auto id = crypto::to_hex(b.key.id());
    // Both flags are still true without another arming: the armed secrets stay through a re-key.
    EXPECT_EQ(status(*f.saved, *f.armed), (Status{id, id, true, true, false}));
}

}  // namespace
}  // namespace relvo_mac::arming
