// The group loop's writes against a real state folder, and the armed
// secrets that follow them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>

#include <string>
#include <vector>

#include "relvo_mac/state/state.hpp"
#include "envelope_opener.hpp"
#include "state_fixture.hpp"
#include "temp_folder.hpp"

namespace relvo_mac::state {
namespace {

using namespace relvo_mac::state::test;
namespace ledger = relvo_core::device::ledger;
using K = envelope::Kind;

// The real disk, with faults on demand once a write has begun: the
// temporary isn't written, the folder sync after the rename fails (the
// file landed, yet the write reports an error), or nothing can be read any
// more.
class FaultyDisk final : public store::Disk {
public:
    // Makes write_new return EIO before it reaches the real disk, so no temporary appears. The
    // attempt still counts in `writes`.
    bool fail_writes = false;
    // Strikes once: folder_failed_ latches after the first folder sync that follows a write, and
    // later syncs reach the real disk again.
    bool fail_folder_sync_after_write = false;
    // Reads made before the first write_new still work, so a run can load and compare the current
    // file and only fails when it tries to read back.
    bool fail_reads_after_write = false;
    // Temporaries written so far.
    int writes = 0;

    io::Result<std::vector<std::string>> list(const std::filesystem::path& f) override {
        return store::real_disk().list(f);
    }
    io::Result<std::optional<crypto::SecretBytes>> read(const std::filesystem::path& p,
                                                        const store::Limit& limit) override {
        if (written_ && fail_reads_after_write) return io::fail(io::Error::os(EIO));
        return store::real_disk().read(p, limit);
    }
    io::Result<void> write_new(const std::filesystem::path& p, crypto::ByteView bytes) override {
        // Set before fail_writes is looked at, so a refused write also arms the read and
        // folder-sync faults. The "nothing can be read back" case needs this: its write fails, and
        // the reads after it must fail too.
        written_ = true;
        ++writes;
        if (fail_writes) return io::fail(io::Error::os(EIO));
        return store::real_disk().write_new(p, bytes);
    }
    io::Result<void> sync_file(const std::filesystem::path& p) override { return store::real_disk().sync_file(p); }
    io::Result<void> rename(const std::filesystem::path& a, const std::filesystem::path& b) override {
        return store::real_disk().rename(a, b);
    }
    io::Result<void> sync_folder(const std::filesystem::path& f) override {
        if (written_ && fail_folder_sync_after_write && !folder_failed_) {
            folder_failed_ = true;
            return io::fail(io::Error::os(EIO));
        }
        return store::real_disk().sync_folder(f);
    }

private:
    bool written_ = false;
    bool folder_failed_ = false;
};

// The two secrets a keys write doesn't carry: the member secret and the relay secret. The member
// secret is device 0's, so it fits the member_key() that keys_write names by default, and the
// relay bytes are the same fill keys_of uses.
Newcomer newcomer() {
    Newcomer n;
    n.member_secret = fixture::group().secret(0).to_bytes();
    crypto::ByteArray<32> relay{};
    relay.fill(0x42);
    n.relay_secret = crypto::SecretArray<32>(relay);
    return n;
}

// Device 0's secrets in the clear, as the group loop hands them over; run seals them. Passing
// another member's key makes a write that no longer fits the newcomer's member secret.
ledger::Keys keys_write(crypto::ByteArray<33> member = member_key()) {
    return ledger::Keys{member, true, capsule_secret(), 1,
                        crypto::SecretBytes(fixture::group().devices[0].recovery.view())};
}

// Only the record and packages come from ready_material. The share goes in as plaintext from the
// group, since run does its own sealing, and the envelope made by ready_material is left aside.
ledger::File material_write(std::uint32_t generation) {
    const auto m = ready_material(generation);
    return ledger::File{generation, {crypto::SecretBytes(fixture::group().stored(0, 0)), m.record, m.packages}};
}

// The member's saved state as a fresh file's first saved-state write.
ledger::Save member_save() {
    // A file that doesn't exist yet takes revision 0 as its first saved state, so the revision
    // that came with member_parts is overwritten. Left at 1, the write would be refused as stale.
    auto saved = *member_parts().saved;
    saved.revision = 0;
    return ledger::Save{std::move(saved)};
}

// The order matters: material is refused until the keys are there, and the replacement test
// reaches the saved state through back(), so the save must stay last.
std::vector<ledger::Write> founding_writes() {
    std::vector<ledger::Write> w;
    w.emplace_back(keys_write());
    w.emplace_back(material_write(5));
    w.emplace_back(member_save());
    return w;
}

// A key to seal to but no secrets yet, so whatever a test later finds in `secrets` was put there
// by the call under test.
armed::Armed armed_with_key() {
    armed::Armed a;
    a.key = arming_a().key;
    return a;
}

// The file's raw bytes, or empty when there is no file. Tests compare two of these to show that a
// refused or failed call changed nothing on disk.
crypto::Bytes file_of(const store::Store& s) {
    auto bytes = s.open(state::kReadLimit).value();
    if (!bytes) return {};
    return crypto::Bytes(bytes->view().begin(), bytes->view().end());
}

// Keeps the container's own order, so expected lists must follow it: shares first, then
// checkpoints, recovery and device, whatever order they were armed in.
std::vector<Slot> slots(const armed::Armed& a) {
    std::vector<Slot> out;
    for (const auto& [slot, v] : a.secrets) out.push_back(slot);
    return out;
}

// Gives empty bytes for a slot that isn't held, so comparing with a real share also proves that
// the slot exists.
crypto::Bytes armed_secret(const armed::Armed& a, K kind, std::uint32_t g) {
    auto s = a.get(kind, g).value();
    if (!s) return {};
    return crypto::Bytes(s->as_bytes().begin(), s->as_bytes().end());
}

TEST(StateRun, FoundsAFreshFileAndArmsItsSecrets) {
    relvo_mac::test::TempFolder dir;
    const store::Store s(dir.path(), "state");
    auto a = armed_with_key();
    const auto n = newcomer();
    auto stored = Stored().run(s, founding_writes(), &n, a);
    ASSERT_TRUE(stored) << stored.error().to_string();
    ASSERT_TRUE(std::holds_alternative<State>(stored->form()));
    EXPECT_EQ(stored->revision(), 0u);
    // Three slots from two writes: the material gives the share under generation 5, and the keys
    // give the recovery and device secrets under generation 0. The saved state arms nothing.
    EXPECT_EQ(slots(a), (std::vector<Slot>{{K::Share, 5}, {K::Recovery, 0}, {K::Device, 0}}));
    EXPECT_EQ(armed_secret(a, K::Share, 5), fixture::group().stored(0, 0));
    EXPECT_EQ(a.identity, member_key());
    EXPECT_TRUE(into_stored(Parts::read(file_of(s)).value()));

    // The next saved state, a retired generation, a barrier and a repeat of
    // the same keys.
    auto next = *member_parts().saved;
    // One above the stored revision 0, the only step run accepts.
    next.revision = 1;
    std::vector<ledger::Write> more;
    // No newcomer is passed this time. Keys equal to the stored ones are accepted without it,
    // while on a fresh file the same write is refused.
    more.emplace_back(keys_write());
    more.emplace_back(ledger::Barrier{5, crypto::Bytes{1, 2, 3}});
    more.emplace_back(ledger::Save{next});
    auto after = stored->run(s, std::move(more), nullptr, a);
    ASSERT_TRUE(after) << after.error().to_string();
    EXPECT_EQ(after->revision(), 1u);
    // Read back from the file rather than from `after`, which shows the barrier was joined to the
    // material already stored under generation 5.
    EXPECT_EQ(Parts::read(file_of(s)).value().material.at(5).barrier, (crypto::Bytes{1, 2, 3}));
}

TEST(StateRun, RefusesBadWritesAndLeavesEverythingAsItWas) {
    // Builds the list by moving each write in. A braced initializer list would copy its elements
    // instead.
    auto with = [](auto&&... writes) {
        std::vector<ledger::Write> w;
        (w.emplace_back(std::move(writes)), ...);
        return w;
    };
    crypto::ByteArray<33> other = fixture::group().key(1);
    struct Case {
        std::string name;
        std::vector<ledger::Write> writes;
        bool with_newcomer;
        std::string error;
    };
    std::vector<Case> cases;
    cases.push_back({"keys without a newcomer", with(keys_write()), false, "bad keys file"});
    cases.push_back({"keys of another member", with(keys_write(other)), true, "bad keys file"});
    auto clear = keys_write();
    clear.capsule = false;
    cases.push_back({"keys without a capsule key", with(std::move(clear)), true, "bad keys file"});
    // The newcomer is supplied here, so the missing keys write is the only thing that can cause
    // the refusal.
    cases.push_back({"material before keys", with(material_write(5)), true, "bad material file"});
    // The keys write in front is good by itself, yet it must leave no trace: one bad write rejects
    // the whole list, in the file and in the armed secrets alike.
    cases.push_back({"a barrier with no material", with(keys_write(), ledger::Barrier{5, {1}}), true,
                     "bad barrier file"});
    auto one = member_save();
    one.state.revision = 1;
    cases.push_back({"revision 1 with none stored", with(std::move(one)), true,
                     "the saved state changed since it was read; read it again"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        relvo_mac::test::TempFolder dir;
        const store::Store s(dir.path(), "state");
        // Each case gets its own folder and armed secrets, so the emptiness checks below can't be
        // upset by an earlier case.
        auto a = armed_with_key();
        const auto n = newcomer();
        auto r = Stored().run(s, std::move(c.writes), c.with_newcomer ? &n : nullptr, a);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.error);
        EXPECT_TRUE(file_of(s).empty());
        EXPECT_TRUE(a.secrets.empty());
        // The version moves only when armed secrets change, so 0 shows that nothing was committed
        // and then taken back.
        EXPECT_EQ(a.version, 0u);
    }
}

TEST(StateRun, ComparesAndSwapsTheRevision) {
    relvo_mac::test::TempFolder dir;
    const store::Store s(dir.path(), "state");
    auto a = armed_with_key();
    const auto n = newcomer();
    const auto founded = Stored().run(s, founding_writes(), &n, a).value();
    const auto before = file_of(s);

    auto skip = *member_parts().saved;
    // The file is at 0, so only 1 may follow; 2 would leave a gap and is refused the same way as a
    // stale write.
    skip.revision = 2;
    std::vector<ledger::Write> w;
    w.emplace_back(ledger::Save{skip});
    auto r = founded.run(s, std::move(w), nullptr, a);
    ASSERT_FALSE(r);
    // This kind tells a lost race from a real failure. The racing children below rely on it,
    // together with the exact text, to decide whether to go on.
    EXPECT_EQ(r.error().kind(), io::ErrorKind::would_block);
    EXPECT_EQ(r.error().to_string(), "the saved state changed since it was read; read it again");

    // A value read before the file moved on is stale, whatever it writes.
    auto stale = Stored().run(s, {}, nullptr, a);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind(), io::ErrorKind::would_block);
    EXPECT_EQ(file_of(s), before);
}

TEST(StateRun, ArmedChangesFollowTheFile) {
    relvo_mac::test::TempFolder dir;
    const store::Store s(dir.path(), "state");
    auto a = armed_with_key();
    const auto n = newcomer();
    auto stored = Stored().run(s, founding_writes(), &n, a).value();

    // A write the store fails leaves the armed secrets exactly as before.
    FaultyDisk failing;
    failing.fail_writes = true;
    // Same folder and name as `s`, so this store sees the founded file and differs only in the
    // disk beneath it.
    const store::Store broken(dir.path(), "state", failing);
    const auto version = a.version;
    std::vector<ledger::Write> forget;
    forget.emplace_back(ledger::Forget{5});
    ASSERT_FALSE(stored.run(broken, std::move(forget), nullptr, a));
    EXPECT_EQ(a.version, version);
    // The share of generation 5 is still held although the forget named it: armed changes are
    // applied only after the file has been written.
    EXPECT_EQ(slots(a), (std::vector<Slot>{{K::Share, 5}, {K::Recovery, 0}, {K::Device, 0}}));
}

TEST(StateSeal, NeedsTheKeyTheFileIsSealedTo) {
    const envelope::Slot slot{0, member_key(), K::Share};
    const crypto::Bytes secret(32, 7);
    ArmingKey b;
    // The last two arguments are the armed key and the id the file is sealed to. With no armed key
    // the answer is "isn't armed", before any comparison of ids.
    EXPECT_EQ(seal(secret, slot, std::nullopt, arming_a().key.id()).error().to_string(),
              "this Mac isn't armed: Brevant hasn't handed the helper a key to seal to");
    EXPECT_EQ(seal(secret, slot, b.key, arming_a().key.id()).error().to_string(),
              "the state file is sealed to another key");
    // A missing sealed-to id doesn't match every key: it is refused like a wrong one.
    EXPECT_EQ(seal(secret, slot, b.key, std::nullopt).error().to_string(),
              "the state file is sealed to another key");
    EXPECT_TRUE(looks_like_envelope(seal(secret, slot, b.key, b.key.id()).value()));
}

TEST(StateReseal, MovesEveryEnvelopeToTheNewKey) {
    relvo_mac::test::TempFolder dir;
    const store::Store s(dir.path(), "state");
    auto a = armed_with_key();
    const auto n = newcomer();
    const auto stored = Stored().run(s, founding_writes(), &n, a).value();
    const auto before = file_of(s);
    const ArmingKey b;

    // From a key the file isn't sealed to, or with a secret not held: refused,
    // the file unchanged.
    auto wrong = stored.reseal(s, b.key.id(), b.key, a);
    // The id passed after the store must be that of the key the file is sealed to now. Here it is
    // B's while the file is under A.
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().to_string(), "bad re-key: not sealed to that key file");
    // extract lifts the entry out of the map without copying the secret, and it goes back in
    // before the real re-key. Reseal is given no private key, so it can't open the old envelopes
    // and needs all three secrets from `a`.
    auto taken = a.secrets.extract(Slot{K::Recovery, 0});
    auto not_held = stored.reseal(s, arming_a().key.id(), b.key, a);
    a.secrets.insert(std::move(taken));
    ASSERT_FALSE(not_held);
    EXPECT_EQ(not_held.error().to_string(), "bad re-key: a secret isn't held file");
    EXPECT_EQ(file_of(s), before);

    auto done = stored.reseal(s, arming_a().key.id(), b.key, a);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_TRUE(std::holds_alternative<Rekeyed>(done->outcome));
    EXPECT_EQ(a.key, b.key);
    const auto parts = Parts::read(file_of(s)).value();
    EXPECT_EQ(parts.keys->sealed_to, b.key.id());

    // The independent opener opens each envelope under B, as its slot.
    const auto key = member_key();
    // Each envelope is bound to its generation, member key and kind, so the slots must be exactly
    // those used for sealing: 0 for the device and recovery secrets, 5 for the share.
    const std::vector<std::pair<envelope::Slot, crypto::Bytes>> sealed = {
        {{0, key, K::Device}, parts.keys->sealed_device_secret},
        {{0, key, K::Recovery}, parts.keys->sealed_recovery_secret},
        {{5, key, K::Share}, parts.material.at(5).sealed},
    };
    // One entry per envelope: B's private key, the envelope in hex and the account string of its
    // slot. The answers are read by position, so the order of `sealed` fixes what each index below
    // must hold.
    nlohmann::json request = {{"open", nlohmann::json::array()}};
    for (const auto& [slot, bytes] : sealed)
        request["open"].push_back({{"sk", crypto::to_hex(b.secret.to_bytes().view())},
                                   {"envelope", crypto::to_hex(bytes)},
                                   {"account", slot.account()}});
    const auto answer = relvo_mac::test::run_opener(request);
    ASSERT_EQ(answer["opened"].size(), 3u);
    EXPECT_EQ(answer["opened"][0], crypto::to_hex(capsule_secret().view()));
    EXPECT_EQ(answer["opened"][1], crypto::to_hex(fixture::group().devices[0].recovery.view()));
    EXPECT_EQ(answer["opened"][2], crypto::to_hex(fixture::group().stored(0, 0)));
}

// A re-key whose write reports an error: what the file holds afterwards
// decides what the caller adopts.
TEST(StateReseal, AFailedWriteIsSettledByWhatTheFileHolds) {
    // What reseal must report after the write error. ReadBack means it could read the file again
    // and knows which key it is under; Unknown means it couldn't.
    enum class Outcome { ReadBack, Unknown };
    struct Case {
        std::string name;
        std::function<void(FaultyDisk&)> fault;
        Outcome outcome;
        bool landed;
    };
    const std::vector<Case> cases = {
        {"the write didn't land", [](FaultyDisk& d) { d.fail_writes = true; }, Outcome::ReadBack, false},
        {"the write landed but its folder sync failed",
         [](FaultyDisk& d) { d.fail_folder_sync_after_write = true; }, Outcome::ReadBack, true},
        {"nothing can be read back",
         [](FaultyDisk& d) {
             // The failed write keeps the old file in place, and the failed reads stop reseal from
             // finding that out. The test can still see it through the healthy store.
             d.fail_writes = true;
             d.fail_reads_after_write = true;
         },
         Outcome::Unknown, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        relvo_mac::test::TempFolder dir;
        const store::Store s(dir.path(), "state");
        auto a = armed_with_key();
        const auto n = newcomer();
        const auto stored = Stored().run(s, founding_writes(), &n, a).value();
        const auto before = file_of(s);
        const ArmingKey b;
        FaultyDisk disk;
        c.fault(disk);
        const store::Store faulty(dir.path(), "state", disk);
        const auto version = a.version;

        auto r = stored.reseal(faulty, arming_a().key.id(), b.key, a);
        // A write error is not handed on as an error here: in all three cases reseal returns a
        // value whose outcome says what is known.
        ASSERT_TRUE(r) << r.error().to_string();
        // Read through `s`, not `faulty`, which would refuse the read in the third case.
        const auto on_disk = Parts::read(file_of(s)).value();
        EXPECT_EQ(on_disk.keys->sealed_to, c.landed ? b.key.id() : arming_a().key.id());
        if (!c.landed) {
            EXPECT_EQ(file_of(s), before);
        }
        // With the file's content unknown, no Stored comes back and the armed key stays A at the
        // same version. Adopting B on a guess could leave the helper sealing to a key the file
        // isn't under.
        if (c.outcome == Outcome::Unknown) {
            EXPECT_TRUE(std::holds_alternative<Unknown>(r->outcome));
            EXPECT_FALSE(r->stored);
            EXPECT_EQ(a.key, arming_a().key);
            EXPECT_EQ(a.version, version);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<ReadBack>(r->outcome));
        ASSERT_TRUE(r->stored);
        const auto& state = std::get<State>(r->stored->form());
        EXPECT_EQ(state.keys().sealed_to, on_disk.keys->sealed_to);
        // The armed key follows the file: B only when the file is sealed to B.
        EXPECT_EQ(a.key, c.landed ? b.key : arming_a().key);
        // Adopting B counts as one armed change. When the file stayed under A nothing was adopted,
        // so the version stays too; the three secrets are held either way.
        EXPECT_EQ(a.version, c.landed ? version + 1 : version);
        EXPECT_EQ(a.secrets.size(), 3u);
    }
}

// A forget, run with the saved state that retires the generation, drops
// that generation's shares and checkpoint shares and nothing else.
TEST(StateRun, AForgetDropsOnlyThatGeneration) {
    using relvo_core::saved::Commitment;
    relvo_mac::test::TempFolder dir;
    const store::Store s(dir.path(), "state");
    // The parts go straight to disk, without run, so the test starts from a member with material
    // under 5 and, for the change, under 6.
    const auto parts = member_with_change(Commitment::kSealed);
    s.write(Stored::to_bytes_of(parts).value().view()).value();
    const auto stored = into_stored(parts.clone()).value();

    auto a = armed_with_key();
    // Both a share and a checkpoint are held under 6, to show that both kinds go. Share 5 and
    // checkpoint 7 are the neighbours on each side that must stay. The bytes are filler, as only
    // the slots are compared.
    armed::Prepared held;
    held.identity = member_key();
    for (const Slot slot : {Slot{K::Device, 0}, Slot{K::Recovery, 0}, Slot{K::Share, 5}, Slot{K::Share, 6},
                            Slot{K::Checkpoint, 6}, Slot{K::Checkpoint, 7}})
        held.changes.emplace_back(armed::Ready{slot, armed::Masked::create(crypto::Bytes(32, 9)).value()});
    a.commit(std::move(held));

    // The change is given up: its generation retires, then is forgotten.
    auto next = *parts.saved;
    // Dropping the commitment moves its generation to the retiring ones, so the saved state no
    // longer relies on the material the forget removes in the same run.
    std::get<relvo_core::saved::Member>(next.lifecycle).membership.drop_commitment();
    next.revision += 1;
    std::vector<ledger::Write> w;
    w.emplace_back(ledger::Forget{6});
    w.emplace_back(ledger::Save{next});
    auto after = stored.run(s, std::move(w), nullptr, a);
    ASSERT_TRUE(after) << after.error().to_string();
    EXPECT_EQ(slots(a),
              (std::vector<Slot>{{K::Share, 5}, {K::Checkpoint, 7}, {K::Recovery, 0}, {K::Device, 0}}));
    const auto on_disk = Parts::read(file_of(s)).value();
    EXPECT_EQ(on_disk.material.size(), 1u);
    EXPECT_TRUE(on_disk.material.contains(5));
    EXPECT_EQ(on_disk.saved->revision, parts.saved->revision + 1);
}

TEST(StateOpen, OpensWhatIsThere) {
    relvo_mac::test::TempFolder dir;
    const store::Store s(dir.path(), "state");
    // No file: not set up.
    auto none = Stored::open(s, 1'700'000'000);
    // A missing file is a normal answer, not an error.
    ASSERT_TRUE(none);
    EXPECT_TRUE(std::holds_alternative<NotSetUp>(none->form()));

    // An unfinished pairing never survives a restart: the file goes.
    s.write(Stored::to_bytes_of(pairing_parts(true)).value().view()).value();
    auto pairing = Stored::open(s, 1'700'000'000);
    ASSERT_TRUE(pairing) << pairing.error().to_string();
    EXPECT_TRUE(std::holds_alternative<NotSetUp>(pairing->form()));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "state"));

    // A member opens as it was, and a stale temporary beside it is deleted.
    s.write(Stored::to_bytes_of(member_parts()).value().view()).value();
    // A leftover as a writer stopped halfway would leave it: a dot, the store's name, two
    // distinguishing parts and .tmp. Only names the store takes for its own temporaries can be
    // expected to go.
    std::ofstream(dir.path() / ".state.1234.0011223344556677.tmp") << "half";
    auto member = Stored::open(s, 1'700'000'000);
    ASSERT_TRUE(member) << member.error().to_string();
    EXPECT_TRUE(std::holds_alternative<State>(member->form()));
    EXPECT_EQ(member->revision(), member_parts().saved->revision);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / ".state.1234.0011223344556677.tmp"));
}

TEST(StateOpen, WipingAGenerationRemovesItsMaterialAndRetiresIt) {
    struct Case {
        std::string name;
        Parts parts;
        int writes;
    };
    // A change given up earlier: its generation is retiring and its
    // material still on file. The wipe removes the material, then retires
    // the generation: two writes, each raising the revision by 1.
    auto retiring = member_with_change();
    // After this the file has no commitment, but generation 6 is still listed as retiring and its
    // material is still stored.
    std::get<relvo_core::saved::Member>(retiring.saved->lifecycle).membership.drop_commitment();
    std::vector<Case> cases;
    cases.push_back({"a generation already retiring", std::move(retiring), 2});
    // A prepared change whose seal signature never went out: load gives it
    // up first, one write more.
    cases.push_back({"a change load gives up", member_with_change(), 3});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        relvo_mac::test::TempFolder dir;
        const store::Store s(dir.path(), "state");
        auto bytes = Stored::to_bytes_of(c.parts);
        ASSERT_TRUE(bytes) << bytes.error().to_string();
        s.write(bytes->view()).value();
        const auto revision = c.parts.saved->revision;

        // No fault is switched on; the disk only counts temporaries, one for each time the file is
        // written. The starting file went through `s` and isn't counted.
        FaultyDisk counting;
        const store::Store counted(dir.path(), "state", counting);
        // Two days after the change's prepared_at: 1000 + 172,800 = 173,800.
        auto opened = Stored::open(counted, 1000 + 2 * 86'400);
        ASSERT_TRUE(opened) << opened.error().to_string();
        ASSERT_TRUE(std::holds_alternative<State>(opened->form()));
        EXPECT_EQ(counting.writes, c.writes);
        const auto raised = static_cast<std::uint64_t>(c.writes);
        // Each write raises the revision by exactly one, so a case with 3 writes must end 3 above
        // where it began, both in the opened value and on disk.
        EXPECT_EQ(opened->revision(), revision + raised);
        const auto& state = std::get<State>(opened->form());
        EXPECT_EQ(state.material().size(), 1u);
        EXPECT_TRUE(state.material().contains(5));
        const auto on_disk = Parts::read(file_of(s)).value();
        EXPECT_EQ(on_disk.saved->revision, revision + raised);
        EXPECT_TRUE(on_disk.saved->membership()->retiring.empty());
        EXPECT_FALSE(on_disk.saved->membership()->commitment);
    }
}

TEST(StateReplace, BuildsAFreshMemberFromTheWritesAlone) {
    relvo_mac::test::TempFolder dir;
    const store::Store s(dir.path(), "state");
    auto a = armed_with_key();
    const auto n = newcomer();
    // An unfinished pairing at revision 2 already lies there. It shows that replace takes neither
    // keys nor revision from the old file.
    s.write(Stored::to_bytes_of(pairing_parts(true)).value().view()).value();

    // Without a saved state that makes a member, nothing is written.
    std::vector<ledger::Write> partial;
    partial.emplace_back(keys_write());
    partial.emplace_back(material_write(5));
    const auto before = file_of(s);
    auto refused = Stored::replace(s, std::move(partial), &n, a);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "bad replacement file");
    EXPECT_EQ(file_of(s), before);
    EXPECT_TRUE(a.secrets.empty());

    auto writes = founding_writes();
    // The save is the last of founding_writes. Revision 1 is neither the 0 a fresh file needs in
    // run nor a step up from the pairing's 2, and replace takes it as given.
    std::get<ledger::Save>(writes.back()).state.revision = 1;
    auto replaced = Stored::replace(s, std::move(writes), &n, a);
    ASSERT_TRUE(replaced) << replaced.error().to_string();
    EXPECT_TRUE(std::holds_alternative<State>(replaced->form()));
    EXPECT_EQ(replaced->revision(), 1u);
    EXPECT_EQ(a.secrets.size(), 3u);
}

// One child of the race: reads, writes the next revision, notes each
// revision it won in its file; a lost race must be exactly the would-block
// refusal.
[[noreturn]] void race(const std::filesystem::path& folder, const std::filesystem::path& wins, int rounds) {
    const store::Store s(folder, "state");
    std::ofstream out(wins);
    // No key is armed, and none is needed: these rounds write only saved states, which hold
    // nothing to seal.
    armed::Armed a;
    for (int i = 0; i < rounds; ++i) {
        // Opened again every round, so the next revision builds on whatever the other process
        // wrote last. The other may still get in between this read and the run, and that is the
        // race being tested.
        auto current = Stored::open(s, 1'700'000'000);
        if (!current || !std::holds_alternative<State>(current->form())) ::_exit(2);
        auto next = std::get<State>(current->form()).saved();
        next.revision += 1;
        std::vector<ledger::Write> w;
        w.emplace_back(ledger::Save{next});
        auto r = current->run(s, std::move(w), nullptr, a);
        if (r) {
            // Noted only once run has succeeded. A lost round is not repeated, so a child may note
            // fewer than `rounds` revisions.
            out << next.revision << "\n";
        } else if (r.error().kind() != io::ErrorKind::would_block ||
                   r.error().to_string() != "the saved state changed since it was read; read it again") {
            ::_exit(3);
        }
    }
    // _exit runs no destructors and flushes no streams, so without this the noted wins would be
    // lost. It also keeps the child from cleaning up the folder it shares with its parent.
    out.flush();
    ::_exit(0);
}

TEST(StateRun, TwoProcessesRaceForEachRevision) {
    relvo_mac::test::TempFolder dir;
    const store::Store s(dir.path(), "state");
    const auto start = member_parts();
    s.write(Stored::to_bytes_of(start).value().view()).value();
    constexpr int kRounds = 15;
    std::vector<pid_t> children;
    for (int c = 0; c < 2; ++c) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // race never returns, so the child can't go on with this loop and fork children of its
        // own.
        if (pid == 0) race(dir.path(), dir.path() / ("wins-" + std::to_string(c)), kRounds);
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::set<std::uint64_t> won;
    std::size_t count = 0;
    for (int c = 0; c < 2; ++c) {
        std::ifstream in(dir.path() / ("wins-" + std::to_string(c)));
        // Counts every noted line while the set keeps distinct values, so a revision won by both
        // children makes the two numbers differ.
        for (std::uint64_t r; in >> r; ++count) won.insert(r);
    }
    EXPECT_EQ(won.size(), count) << "a revision was won twice";
    const auto final_parts = Parts::read(file_of(s)).value();
    const auto last = final_parts.saved->revision;
    // With the two checks below this rules out gaps as well as lost writes. If 20 wins start above
    // revision r, the file must end at r + 20, and 20 distinct values from r + 1 to r + 20 leave
    // none out.
    EXPECT_EQ(count, last - start.saved->revision);
    EXPECT_EQ(*won.begin(), start.saved->revision + 1);
    EXPECT_EQ(*won.rbegin(), last);
    EXPECT_TRUE(into_stored(final_parts.clone()));
}

// A child applying saved-state writes, told over a pipe (8 bytes each)
// which revision is about to be written; killed at a seeded moment.
[[noreturn]] void keep_writing(const std::filesystem::path& folder, int report) {
    const store::Store s(folder, "state");
    armed::Armed a;
    for (;;) {
        auto current = Stored::open(s, 1'700'000'000);
        if (!current) ::_exit(2);
        auto next = std::get<State>(current->form()).saved();
        next.revision += 1;
        const std::uint64_t r = next.revision;
        // Sent before the write starts, so the parent knows which revision was under way even when
        // the kill lands in the middle of it.
        if (::write(report, &r, sizeof r) != sizeof r) ::_exit(4);
        std::vector<ledger::Write> w;
        w.emplace_back(ledger::Save{next});
        // This child is the only writer, so even a would-block refusal is a failure here.
        if (!current->run(s, std::move(w), nullptr, a)) ::_exit(3);
    }
}

TEST(StateRun, AKilledWriterLeavesTheFileBeforeOrAfterItsWrite) {
    relvo_mac::test::TempFolder dir;
    const store::Store s(dir.path(), "state");
    s.write(Stored::to_bytes_of(member_parts()).value().view()).value();
    // A fixed seed gives the same series of delays on each run, though where in a write the kill
    // lands still depends on scheduling.
    crypto::DeterministicRandom seeded(75);
    for (int round = 0; round < 100; ++round) {
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(report[0]);
            keep_writing(dir.path(), report[1]);
        }
        ::close(report[1]);
        // Two bytes make a delay below 60,000 microseconds: 0x01 and 0x00 give 256, while 0xff and
        // 0xff give 65,535, which wraps to 5,535.
        const auto wait = seeded.array<2>();
        ::usleep(static_cast<useconds_t>((wait[0] << 8 | wait[1]) % 60'000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A normal exit would mean that the child met an error and left with code 2, 3 or 4 before
        // the kill.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
        std::uint64_t last = 0;
        // Numbers already sent stay readable after the child's death. The loop ends at end of
        // file, which needs the parent's own write end closed too; otherwise the last read would
        // wait forever.
        for (std::uint64_t r; ::read(report[0], &r, sizeof r) == sizeof r;) last = r;
        ::close(report[0]);

        // Must succeed whatever moment the kill struck, and the next round's child carries on from
        // this same file.
        auto opened = Stored::open(s, 1'700'000'000);
        ASSERT_TRUE(opened) << "round " << round << ": " << opened.error().to_string();
        // Zero means the child was killed before its first report, so there is no revision to
        // compare with.
        if (last != 0) {
            const auto revision = *opened->revision();
            // If 9 was reported last, the file holds 9 when the rename got through and 8 when it
            // didn't. Anything else would be a lost or torn write.
            EXPECT_TRUE(revision == last || revision + 1 == last) << "round " << round << ": " << revision
                                                                  << " while writing " << last;
        }
    }
}

}  // namespace
}  // namespace relvo_mac::state
