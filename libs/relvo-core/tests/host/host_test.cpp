// The in-memory host: secrets (set by hand or filed) behind the arming
// switch, barrier bytes, and the scripted replacement; and the stamped
// transport that passes calls on.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "relvo_core/host/memory_platform.hpp"
#include "relvo_core/host/network.hpp"
#include "relvo_core/saved/head_record.hpp"
#include "test_util.hpp"

namespace {

namespace host = relvo_core::host;
namespace ledger = relvo_core::device::ledger;
using relvo_core::test::error_of;

// A generation's material whose record starts as a certified head record
// does.
ledger::Filed filed_material(std::uint8_t v) {
    // The tag replaces the first byte only: `v` = 3 gives a record of the tag and four bytes of 3,
    // beside a secret of forty bytes of 3. Different values of `v` can therefore be told apart in
    // both parts.
    crypto::Bytes record(5, v);
    record[0] = relvo_core::saved::kCertifiedTag;
    return {crypto::SecretBytes(crypto::Bytes(40, v)), std::move(record), {}};
}

std::vector<ledger::Write> save_at(std::uint64_t revision) {
    std::vector<ledger::Write> writes;
    writes.emplace_back(ledger::Save{relvo_core::saved::SavedState{relvo_core::saved::Pairing{}, revision}});
    return writes;
}

// Decodes the stored bytes instead of trusting a counter. The bytes are dereferenced unchecked, so
// a save must have landed first.
std::uint64_t stored_revision(const host::InMemoryPlatform& p) {
    return relvo_core::test::must(relvo_core::saved::SavedState::from_bytes(*p.state_bytes())).revision;
}

ledger::Ask ask(std::uint8_t kind, std::uint32_t generation) {
    ledger::Ask a;
    a.kind = kind;
    a.generation = generation;
    return a;
}

// Turns an answer into text so that one comparison covers three cases: the secret's own bytes,
// "not held" when there is none to wait for, and "not now" when a later arming can bring it.
std::string answer_of(const host::Secret& s) {
    if (const auto* absent = std::get_if<host::Absent>(&s))
        return absent->not_held ? "not held" : "not now";
    const auto bytes = std::get<crypto::LockedSecret>(s).as_bytes();
    return std::string(bytes.begin(), bytes.end());
}

// A secret is found by its kind and generation together, and two switches decide whether it is
// given out. Secrets set by hand and those filed by a run answer through the same call.
TEST(InMemoryPlatform, SecretsByKindAndGeneration) {
    host::InMemoryPlatform p;
    p.set_secret(ledger::Ask::KeyShare, 2, crypto::testing::ascii("share 2"));
    p.set_secret(ledger::Ask::GroupPassword, 2, crypto::testing::ascii("password"));
    EXPECT_EQ(answer_of(p.secret(ask(ledger::Ask::KeyShare, 2))), "share 2");
    EXPECT_EQ(answer_of(p.secret(ask(ledger::Ask::GroupPassword, 2))), "password");
    EXPECT_EQ(answer_of(p.secret(ask(ledger::Ask::KeyShare, 3))), "not held");

    // Wiped, the secrets wait for the next arming; a missing one is still
    // missing.
    p.wipe();
    EXPECT_EQ(p.wipes(), 1u);
    EXPECT_EQ(answer_of(p.secret(ask(ledger::Ask::KeyShare, 2))), "not now");
    EXPECT_EQ(answer_of(p.secret(ask(ledger::Ask::KeyShare, 3))), "not held");
    p.set_armed(true);
    EXPECT_EQ(answer_of(p.secret(ask(ledger::Ask::KeyShare, 2))), "share 2");
    // This switch outranks arming: a secret that is stored and was just given out is now reported
    // as not held.
    p.set_not_held(true);
    EXPECT_EQ(answer_of(p.secret(ask(ledger::Ask::KeyShare, 2))), "not held");

    // What the store filed: a generation's share for its share and its
    // checkpoint, and the recovery secret of the keys written.
    std::vector<ledger::Write> writes;
    writes.emplace_back(ledger::File{3, filed_material(3)});
    writes.emplace_back(ledger::Keys{{}, false, crypto::SecretBytes(crypto::Bytes(32, 0)), 1,
                                     crypto::SecretBytes(crypto::testing::ascii("recovery"))});
    // The run lands while `set_not_held` is still on, so that switch affects the answers and not
    // the filing.
    ASSERT_TRUE(p.run(std::move(writes)));
    p.set_not_held(false);
    EXPECT_EQ(answer_of(p.secret(ask(ledger::Ask::KeyShare, 2))), "share 2");
    // Forty bytes of 3 are the secret part of `filed_material(3)`. The checkpoint ask for the same
    // generation gets the same bytes.
    EXPECT_EQ(answer_of(p.secret(ask(ledger::Ask::KeyShare, 3))), std::string(40, '\3'));
    EXPECT_EQ(answer_of(p.secret(ask(ledger::Ask::ChangeCheckpoint, 3))), std::string(40, '\3'));
    EXPECT_EQ(answer_of(p.secret(ask(ledger::Ask::ChangeCheckpoint, 4))), "not held");
    EXPECT_EQ(answer_of(p.secret(ask(ledger::Ask::RecoverySecret, 0))), "recovery");
    // Filing a generation's material gives it no group password; the one set by hand belongs to
    // generation 2.
    EXPECT_EQ(answer_of(p.secret(ask(ledger::Ask::GroupPassword, 3))), "not held");

    EXPECT_FALSE(p.approval_key());
    p.set_approval_key(crypto::Bytes{2, 1});
    EXPECT_EQ(p.approval_key(), (crypto::Bytes{2, 1}));
}

// A barrier needs material for its generation, either stored already or filed earlier in the same
// run, and it goes away with that material.
TEST(InMemoryPlatform, BarriersBelongToStoredMaterial) {
    host::InMemoryPlatform p;
    {
        std::vector<ledger::Write> writes;
        writes.emplace_back(ledger::Barrier{4, {1}});
        EXPECT_EQ(error_of(p.run(std::move(writes))),
                  "State(\"a barrier for a generation that holds no material\")");
    }
    {
        // Filed in the same run, ahead of its barrier.
        std::vector<ledger::Write> writes;
        writes.emplace_back(ledger::File{4, filed_material(4)});
        writes.emplace_back(ledger::Barrier{4, {1, 2}});
        ASSERT_TRUE(p.run(std::move(writes)));
        EXPECT_EQ(p.barriers().at(4), (crypto::Bytes{1, 2}));
        // The bytes have to come back from `load()` as well, the way a restarted loop would get
        // them.
        EXPECT_EQ(relvo_core::test::must(p.load()).barriers.at(4), (crypto::Bytes{1, 2}));
    }
    {
        // A barrier for a missing generation fails the whole run.
        std::vector<ledger::Write> writes;
        // This barrier could land by itself, since generation 4 has material. The next one can't,
        // so the stored bytes stay {1, 2} and don't become {3}.
        writes.emplace_back(ledger::Barrier{4, {3}});
        writes.emplace_back(ledger::Barrier{5, {3}});
        EXPECT_FALSE(p.run(std::move(writes)));
        EXPECT_EQ(p.barriers().at(4), (crypto::Bytes{1, 2}));
    }
    std::vector<ledger::Write> writes;
    // Forgetting a generation drops its material and its barrier together, so no barrier is left
    // without material.
    writes.emplace_back(ledger::Forget{4});
    ASSERT_TRUE(p.run(std::move(writes)));
    EXPECT_TRUE(p.barriers().empty());
    EXPECT_TRUE(p.material().empty());
}

TEST(InMemoryPlatform, SavesFollowTheStoredRevisionAsTheHelpersFileDoes) {
    host::InMemoryPlatform p;
    const std::string out_of_order = "State(\"a save that isn't one past the stored revision\")";
    // An empty store is seeded at any revision; then each save is the next.
    ASSERT_TRUE(p.run(save_at(0)));
    // With revision 0 stored, only 1 may follow: 0 repeats it, while 2 and 7 skip ahead. The
    // stored state is read after each refusal to show that it didn't move.
    for (const std::uint64_t revision : {0u, 2u, 7u}) {
        EXPECT_EQ(error_of(p.run(save_at(revision))), out_of_order) << revision;
        EXPECT_EQ(stored_revision(p), 0u);
    }
    ASSERT_TRUE(p.run(save_at(1)));
    EXPECT_EQ(stored_revision(p), 1u);

    // A run whose second save skips a revision lands nothing, its first
    // save and its material included.
    auto writes = save_at(2);
    writes.emplace_back(ledger::File{3, filed_material(3)});
    // Revision 2 rightly follows the stored 1, but 4 doesn't follow 2. The run is refused as a
    // whole, so the store stays at 1.
    writes.emplace_back(ledger::Save{relvo_core::saved::SavedState{relvo_core::saved::Pairing{}, 4}});
    EXPECT_EQ(error_of(p.run(std::move(writes))), out_of_order);
    EXPECT_EQ(stored_revision(p), 1u);
    EXPECT_TRUE(p.material().empty());

    // Two saves in one run follow each other.
    writes = save_at(2);
    // The second save is measured against the first one in the run: 3 follows 2, although the
    // store still holds 1 when the run begins.
    writes.emplace_back(ledger::Save{relvo_core::saved::SavedState{relvo_core::saved::Pairing{}, 3}});
    ASSERT_TRUE(p.run(std::move(writes)));
    EXPECT_EQ(stored_revision(p), 3u);

    // A replacement starts over: its state carries revision 1.
    EXPECT_EQ(p.replace(save_at(4)), host::kReplaceFailed);
    // Revision 4 would be the next ordinary save after 3, yet a replacement refuses it and keeps
    // the old state. Revision 1 is then taken although it is lower than the stored one.
    EXPECT_EQ(stored_revision(p), 3u);
    EXPECT_EQ(p.replace(save_at(1)), host::kReplaced);
    EXPECT_EQ(stored_revision(p), 1u);
}

// Material is checked by the tag at the start of its record. Filing a generation a second time
// swaps the material but leaves the barrier in place.
TEST(InMemoryPlatform, MaterialIsAHeadRecordAndFilingAgainKeepsItsBarrier) {
    host::InMemoryPlatform p;
    auto odd = filed_material(4);
    // Only the tag byte changes; the secret and the rest of the record are as in a good filing.
    odd.head_record[0] = 9;
    std::vector<ledger::Write> writes;
    writes.emplace_back(ledger::File{4, std::move(odd)});
    EXPECT_EQ(error_of(p.run(std::move(writes))), "State(\"material that isn't a head record\")");
    EXPECT_TRUE(p.material().empty());

    // A moved-from vector is valid but its contents are unspecified, so it is cleared before each
    // reuse.
    writes.clear();
    writes.emplace_back(ledger::File{4, filed_material(4)});
    writes.emplace_back(ledger::Barrier{4, {1, 2}});
    ASSERT_TRUE(p.run(std::move(writes)));
    writes.clear();
    writes.emplace_back(ledger::File{4, filed_material(5)});
    ASSERT_TRUE(p.run(std::move(writes)));
    // The record is now the one made with 5, while the barrier written beside the first filing is
    // still {1, 2}.
    EXPECT_EQ(p.material().at(4).head_record, filed_material(5).head_record);
    EXPECT_EQ(p.barriers().at(4), (crypto::Bytes{1, 2}));
}

TEST(InMemoryPlatform, ReplaceByScriptedOutcome) {
    for (const std::uint8_t outcome :
         {host::kReplaced, host::kReplaceRefused, host::kReplaceFailed}) {
        // A fresh store for each outcome, so that a replacement in one round can't affect the
        // next.
        host::InMemoryPlatform p;
        std::vector<ledger::Write> before;
        before.emplace_back(ledger::File{2, filed_material(2)});
        ASSERT_TRUE(p.run(std::move(before)));

        // The script decides the result even though the writes below could be applied. The refused
        // and failed outcomes must leave the store as it was.
        p.script_replace(outcome);
        std::vector<ledger::Write> writes;
        writes.emplace_back(ledger::File{7, filed_material(7)});
        EXPECT_EQ(p.replace(std::move(writes)), outcome);
        // Replaced: only what the writes made is left.
        EXPECT_EQ(p.material().contains(7), outcome == host::kReplaced) << int(outcome);
        // The two checks mirror each other: a replacement leaves generation 7 without 2, and the
        // other outcomes leave 2 without 7.
        EXPECT_EQ(p.material().contains(2), outcome != host::kReplaced) << int(outcome);
    }
    // Writes that can't be applied fail the replacement and change nothing.
    host::InMemoryPlatform p;
    std::vector<ledger::Write> writes;
    // Nothing is scripted here. The failure comes from the write itself, a barrier for a
    // generation with no material.
    writes.emplace_back(ledger::Barrier{1, {}});
    EXPECT_EQ(p.replace(std::move(writes)), host::kReplaceFailed);
}

// Records each call with its stamp and answers with a scripted result.
struct Recorder final : host::Network {
    std::vector<std::string> calls;
    // Makes `join`, `sideband` and `push` fail. Each records its call before asking for the
    // result, so a refused call still shows in `calls`.
    bool refuse = false;

    relvo_core::Result<void> result() const {
        if (refuse)
            return relvo_core::fail(relvo_core::Error::state("an agent host stays connected"));
        return {};
    }

    // Only the first byte of the loop's id is printed, which is enough because the test fills the
    // id with one value: 9 and transport 3 give "9/3".
    std::string of(const host::Stamp& s) {
        return std::to_string(s.loop[0]) + "/" + std::to_string(s.transport);
    }
    relvo_core::Result<void> join(const host::Stamp& s, const relvo_core::rooms::Connect& room,
                                  std::uint64_t join) override {
        calls.push_back("join " + of(s) + " " + std::to_string(join) + " " +
                        std::to_string(room.output_key[0]));
        return result();
    }
    relvo_core::Result<void> sideband(const host::Stamp& s, std::uint64_t query,
                                      const relvo_core::rooms::Op& op) override {
        calls.push_back("sideband " + of(s) + " " + std::to_string(query) + " " +
                        std::to_string(op.number));
        return result();
    }
    relvo_core::Result<void> push(const host::Stamp& s, std::uint64_t call,
                                  const relvo_core::device::runtime::PushRequest& r) override {
        calls.push_back("push " + of(s) + " " + std::to_string(call) + " " +
                        std::to_string(r.payload.size()));
        return result();
    }
    relvo_core::Result<void> setup(const host::Stamp& s, std::uint64_t number,
                       const crypto::ByteArray<16>& channel) override {
        // Unlike the other three, this call doesn't go through `result()` and succeeds even while
        // `refuse` is set.
        calls.push_back("setup " + of(s) + " " + std::to_string(number) + " " +
                        std::to_string(channel[0]));
        return {};
    }
};

// The caller passes no stamp. The wrapper adds the one it was built with to each call, and hands
// the network's result back as it is.
TEST(Stamped, PassesEachCallWithItsStamp) {
    auto network = std::make_shared<Recorder>();
    host::Stamp stamp;
    stamp.loop.fill(9);
    stamp.transport = 3;
    host::Stamped transport(network, stamp);
    // The calls go through the base type, so it is the overriding methods that are tested.
    relvo_core::device::runtime::Transport& t = transport;

    relvo_core::rooms::Connect connect{};
    // Filled with one value, so the single byte that `Recorder` prints stands for the whole key;
    // the channel below is made the same way.
    connect.output_key.fill(5);
    relvo_core::rooms::Op op;
    op.number = 2;
    relvo_core::device::runtime::PushRequest request;
    request.payload = {1, 2, 3};
    crypto::ByteArray<16> channel{};
    channel.fill(8);

    EXPECT_TRUE(t.join(connect, 11));
    EXPECT_TRUE(t.sideband(12, op));
    // Turned on only now, so the two calls above succeed and the push error has to come through
    // the wrapper.
    network->refuse = true;
    EXPECT_EQ(error_of(t.push(13, request)), "State(\"an agent host stays connected\")");
    (void)t.setup(4, channel);
    // The first entry reads as loop 9, transport 3, join number 11 and key byte 5. In the push
    // entry the last number is the payload's size, 3. The refused push is listed too.
    EXPECT_EQ(network->calls, (std::vector<std::string>{"join 9/3 11 5", "sideband 9/3 12 2",
                                                        "push 9/3 13 3", "setup 9/3 4 8"}));
}

}  // namespace
