// The helper's platform of the group loop over a real state folder: the
// state file's writes and loads, the armed secrets it hands over, the keys
// of a device being set up, and a whole replacement.
#include "relvo_mac/presence/presence.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "arming_fixture.hpp"
#include "relvo_core/saved/saved.hpp"

namespace relvo_mac::presence {
namespace {

using namespace relvo_mac::arming::test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
namespace ledger = relvo_core::device::ledger;
namespace host = relvo_core::host;

// The group loop, started; a thread that can't start ends the test.
template <class... Args>
std::unique_ptr<host::Presence> started(Args&&... args) {
    return start(std::forward<Args>(args)...).value();
}

MacStore platform_of(Folder& f) {
    MacStore p(f.dir.path(), f.saved, f.armed);
    p.now = [] { return kNow; };
    return p;
}

ledger::Ask ask(std::uint8_t kind, std::uint32_t generation) {
    ledger::Ask a;
    a.kind = kind;
    a.generation = generation;
    return a;
}

std::string answer_of(const host::Secret& s) {
    if (const auto* absent = std::get_if<host::Absent>(&s))
        return absent->not_held ? "not held" : "wanted";
    return crypto::to_hex(std::get<crypto::LockedSecret>(s).as_bytes());
}

void arm_all(Folder& f) {
    ASSERT_TRUE(arming::take_key(*f.saved, *f.armed, arming_a().key));
    const auto handed = arming::sealed(*f.saved, *f.armed).value();
    std::vector<crypto::Bytes> secrets;
    for (const auto slot : {armed::Slot{K::Device, 0}, {K::Recovery, 0}, {K::Share, 5}})
        secrets.push_back(plain(slot));
    CaptureStderr();
    ASSERT_EQ(arming::arm(*f.saved, *f.armed, f.inbox, handed.ticket, locked_all(secrets)), 3u);
    GetCapturedStderr();
}

TEST(MacStore, AnswersSecretsFromTheArmedStore) {
    Folder f(member_parts());
    auto p = platform_of(f);
    arm_all(f);
    const auto saved_locks = f.saved->taken.load();
    const auto armed_locks = f.armed->taken.load();
    // The group password is never held here, and the answer takes no lock.
    EXPECT_EQ(answer_of(p.secret(ask(ledger::Ask::GroupPassword, 5))), "not held");
    EXPECT_EQ(f.saved->taken.load(), saved_locks);
    EXPECT_EQ(f.armed->taken.load(), armed_locks);

    // An armed share comes in locked memory.
    const auto share = p.secret(ask(ledger::Ask::KeyShare, 5));
    ASSERT_TRUE(std::holds_alternative<crypto::LockedSecret>(share));
    EXPECT_GT(std::get<crypto::LockedSecret>(share).size(), 0u);
    EXPECT_EQ(answer_of(share), crypto::to_hex(fixture::group().stored(0, 0)));
    EXPECT_EQ(answer_of(p.secret(ask(ledger::Ask::RecoverySecret, 9))),
              crypto::to_hex(fixture::group().devices[0].recovery.view()));
    EXPECT_EQ(f.saved->taken.load(), saved_locks) << "an armed secret needs only the armed store";

    // Disarmed, what the file holds sealed is wanted; the rest isn't held.
    CaptureStderr();
    arming::disarm(*f.armed, f.inbox);
    GetCapturedStderr();
    EXPECT_EQ(answer_of(p.secret(ask(ledger::Ask::KeyShare, 5))), "wanted");
    EXPECT_EQ(answer_of(p.secret(ask(ledger::Ask::RecoverySecret, 0))), "wanted");
    EXPECT_EQ(answer_of(p.secret(ask(ledger::Ask::KeyShare, 6))), "not held");
    EXPECT_EQ(answer_of(p.secret(ask(ledger::Ask::ChangeCheckpoint, 5))), "not held");

    // The loop's wipe after the disarm empties the store.
    CaptureStderr();
    p.wipe();
    EXPECT_EQ(GetCapturedStderr(), "relvo-helper: disarmed\n");
    EXPECT_FALSE(f.armed->armed.key);
}

TEST(MacStore, LoadsWhatTheFolderHolds) {
    // An empty folder is a fresh start, and the armed store is emptied.
    {
        Folder f;
        armed::Prepared p;
        p.identity = member_key();
        p.changes.emplace_back(
            armed::Ready{{K::Device, 0}, armed::Masked::create(plain({K::Device, 0})).value()});
        f.armed->armed.commit(std::move(p));
        auto platform = platform_of(f);
        const auto stored = platform.load().value();
        EXPECT_FALSE(stored.state);
        EXPECT_FALSE(stored.member);
        EXPECT_TRUE(f.armed->armed.secrets.empty());
        EXPECT_FALSE(f.armed->armed.identity);
        EXPECT_TRUE(std::holds_alternative<state::NotSetUp>(presence::lock(*f.saved)->form()));
    }

    // A member: its saved state, public material and identity; the armed
    // store keeps what the file still holds sealed.
    {
        Folder f;
        f.write(member_changing());
        armed::Prepared p;
        p.identity = member_key();
        for (const auto slot :
             {armed::Slot{K::Share, 5}, {K::Share, 4}, {K::Checkpoint, 6}, {K::Device, 0}})
            p.changes.emplace_back(armed::Ready{slot, armed::Masked::create(plain(slot)).value()});
        f.armed->armed.commit(std::move(p));
        auto platform = platform_of(f);
        auto stored = platform.load();
        ASSERT_TRUE(stored) << stored.error().debug_string();
        ASSERT_TRUE(stored->member);
        EXPECT_EQ(stored->state, stored->member->state);
        EXPECT_EQ(stored->member->identity->public_key(), member_key());
        const auto parts = member_changing();
        EXPECT_EQ(stored->member->public_.head_record, parts.material.at(5).record);
        EXPECT_EQ(stored->member->public_.packages, parts.material.at(5).packages);
        ASSERT_TRUE(stored->member->public_.next);
        EXPECT_EQ(stored->member->public_.next->head_record, parts.material.at(6).record);
        EXPECT_EQ(stored->member->public_.next->packages, parts.material.at(6).packages);
        // The sealed change's barrier comes with its staged form.
        ASSERT_TRUE(parts.material.at(6).barrier);
        EXPECT_EQ(stored->member->public_.next->barrier, parts.material.at(6).barrier);
        EXPECT_FALSE(stored->member->public_.next->share);
        EXPECT_FALSE(stored->member->public_.pending);
        std::vector<armed::Slot> left;
        for (const auto& [slot, value] : f.armed->armed.secrets) left.push_back(slot);
        EXPECT_EQ(left,
                  (std::vector<armed::Slot>{{K::Share, 5}, {K::Checkpoint, 6}, {K::Device, 0}}));
        EXPECT_TRUE(std::holds_alternative<state::State>(presence::lock(*f.saved)->form()));
        // The device's relay key comes from the keys on file.
        EXPECT_EQ(stored->relay_key, pelu_ssh_auth::cc_key::RelayKey::from_secret_bytes(
                                         member_changing().keys->relay_secret.array())
                                         ->public_key());
    }

    // A joining device answers its saved state with who it is, from the
    // keys on file, for the loop to take its setup up.
    {
        Folder f;
        f.write(joining_parts());
        auto platform = platform_of(f);
        const auto stored = platform.load().value();
        EXPECT_EQ(stored.state, joining_parts().saved);
        EXPECT_FALSE(stored.member);
        const auto& keys =
            std::get<state::SetupForm>(presence::lock(*f.saved)->form()).keys.value();
        ASSERT_TRUE(stored.setup);
        EXPECT_EQ(stored.setup->own.identity->public_key(), member_key());
        EXPECT_EQ(stored.setup->own.device_key, member_key());
        EXPECT_TRUE(stored.setup->own.agent_host);
        ASSERT_TRUE(stored.setup->capsule);
        EXPECT_EQ(stored.setup->capsule->to_canonical_bytes(), keys.device_key);
        EXPECT_EQ(stored.relay_key, stored.setup->own.relay_key);
        const auto own_keys = own(keys, "Mac").value();
        EXPECT_EQ(own_keys.name, "Mac");
        EXPECT_EQ(own_keys.device_key, member_key());
        EXPECT_TRUE(own_keys.agent_host);
        EXPECT_EQ(own_keys.relay_key,
                  pelu_ssh_auth::cc_key::RelayKey::from_secret_bytes(keys.relay_secret.array())
                      ->public_key());
        auto bad = keys.clone();
        bad.relay_secret = crypto::SecretArray<32>(crypto::ByteArray<32>{});
        EXPECT_EQ(own(bad, "").error().debug_string(), "Malformed(\"bad relay key\")");
    }
}

TEST(MacStore, ReportsAStateFileThatDoesntLoad) {
    Folder f;
    auto bytes = state::Stored::to_bytes_of(member_parts()).value();
    crypto::Bytes changed(bytes.view().begin(), bytes.view().end());
    changed[0] = 2;  // the version byte
    ASSERT_TRUE(f.file.write(changed));
    auto platform = platform_of(f);
    CaptureStderr();
    const auto stored = platform.load();
    // The file is named, with why it didn't load.
    EXPECT_EQ(GetCapturedStderr(),
              "relvo-helper: the state file " + f.file.path().string() + " didn't load: bad state file\n");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().debug_string(), "State(\"the state file didn't load\")");
}

std::vector<ledger::Write> writes(ledger::Write write) {
    std::vector<ledger::Write> out;
    out.push_back(std::move(write));
    return out;
}

// A pairing's first save with this device's keys.
std::vector<ledger::Write> first_save(const crypto::ByteArray<33>& member) {
    auto pairing = *pairing_parts(false).saved;
    pairing.revision = 0;
    std::vector<ledger::Write> out;
    auto& keys = std::get<ledger::Keys>(out.emplace_back(std::in_place_type<ledger::Keys>));
    keys.member_key = member;
    keys.capsule = true;
    keys.capsule_secret = capsule_secret();
    keys.recovery_secret = crypto::SecretBytes(fixture::group().devices[0].recovery.view());
    out.emplace_back(ledger::Save{std::move(pairing)});
    return out;
}

TEST(MacStore, MakesANewcomersKeysOnlyUnderAnArmingKey) {
    Folder f;
    auto p = platform_of(f);
    ASSERT_TRUE(p.load());
    auto refused = p.newcomer("Mac");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().debug_string(),
              "State(\"Brevant hasn't given this Mac a key to keep its part of your group safe. "
              "Quit Brevant and "
              "open it again.\")");

    ASSERT_TRUE(arming::take_key(*f.saved, *f.armed, arming_a().key));
    const auto first = p.newcomer("Mac").value();
    const auto second = p.newcomer("Mac").value();
    EXPECT_EQ(second.name, "Mac");
    EXPECT_NE(first.device_key, second.device_key);
    EXPECT_NE(first.relay_key, second.relay_key);

    // Only the second material is kept: the keys of the first don't write.
    CaptureStderr();
    const auto stale = p.run(first_save(first.device_key));
    EXPECT_EQ(GetCapturedStderr(),
              "relvo-helper: the state file couldn't be saved: bad keys file\n");
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().debug_string(), "State(\"the state file couldn't be saved\")");
    ASSERT_TRUE(p.run(first_save(second.device_key)));
    const auto& keys = std::get<state::SetupForm>(presence::lock(*f.saved)->form()).keys.value();
    EXPECT_EQ(own(keys, "").value().relay_key, second.relay_key);
    EXPECT_EQ(f.armed->armed.identity, second.device_key);
    EXPECT_EQ(f.armed->armed.secrets.size(), 2u) << "the written keys are armed";

    // During a disarm nothing new is made.
    CaptureStderr();
    arming::disarm(*f.armed, f.inbox);
    GetCapturedStderr();
    EXPECT_FALSE(p.newcomer("Mac"));
}

TEST(MacStore, ReplaceAnswersItsOutcome) {
    Folder f(member_parts());
    auto p = platform_of(f);
    ASSERT_TRUE(p.load());
    const auto before = f.bytes();
    // A replacement that makes no member is refused as invalid; nothing
    // changes.
    auto pairing = *pairing_parts(false).saved;
    pairing.revision = 1;
    EXPECT_EQ(p.replace(writes(ledger::Save{pairing})), host::kReplaceRefused);
    EXPECT_EQ(f.bytes(), before);
    EXPECT_TRUE(std::holds_alternative<state::State>(presence::lock(*f.saved)->form()));

    // A file the store won't read (others may read it) fails otherwise.
    std::filesystem::permissions(f.dir.path() / "state", std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::group_read);
    EXPECT_EQ(p.replace(writes(ledger::Save{pairing})), host::kReplaceFailed);
}

TEST(MacStore, GivesTheFiledApprovalKey) {
    Folder f;
    auto p = platform_of(f);
    EXPECT_FALSE(p.approval_key());
    const auto key = crypto::p256::PrivateKey::generate().public_key().compressed();
    ASSERT_TRUE(store::Store(f.dir.path(), "approval-key").write(key));
    EXPECT_EQ(p.approval_key(), crypto::Bytes(key.begin(), key.end()));
}

// Every join opens the room at once, on a connection that takes frames.
class OpenRoom final : public host::Network {
public:
    explicit OpenRoom(host::Inbox inbox) : inbox_(std::move(inbox)) {}
    relvo_core::Result<void> join(const host::Stamp& stamp, const relvo_core::rooms::Connect&,
                                  std::uint64_t join_number) override {
        ++joins;
        (void)inbox_.send(host::event::Connected{stamp, join_number, std::make_shared<Sink>()});
        return {};
    }
    relvo_core::Result<void> sideband(const host::Stamp&, std::uint64_t,
                                      const relvo_core::rooms::Op&) override {
        return {};
    }
    relvo_core::Result<void> push(const host::Stamp&, std::uint64_t,
                                  const relvo_core::device::runtime::PushRequest&) override {
        return relvo_core::fail(relvo_core::Error::state("an agent host stays connected"));
    }
    relvo_core::Result<void> setup(const host::Stamp&, std::uint64_t,
                                   const crypto::ByteArray<16>&) override {
        return {};
    }

    std::atomic<int> joins{0};

private:
    struct Sink final : relvo_core::device::runtime::Connection {
        relvo_core::Result<void> send(crypto::ByteView) override { return {}; }
    };
    host::Inbox inbox_;
};

TEST(GroupLoop, RunsOverTheStateFolder) {
    Folder f;
    f.write(member_parts());
    std::shared_ptr<OpenRoom> room;
    std::mutex room_mutex;
    std::vector<std::string> ended;
    std::mutex ended_mutex;
    auto presence = started(
        f.saved, f.armed, f.dir.path(),
        [&](host::Inbox inbox) {
            std::lock_guard lock(room_mutex);
            room = std::make_shared<OpenRoom>(std::move(inbox));
            return room;
        },
        arming::WipeTiming{},
        [&](const relvo_core::Result<void>& r) {
            std::lock_guard lock(ended_mutex);
            ended.push_back(r ? "ok" : r.error().debug_string());
        });
    // The loop loads the file as this Mac's member device, joins its live
    // room and publishes the head it stands at for request threads, in
    // whichever order its steps run.
    std::optional<host::Context> context;
    const auto joined = [&] {
        std::lock_guard lock(room_mutex);
        return room && room->joins.load() >= 1;
    };
    for (int i = 0; i < 3000 && !(context && joined()); ++i) {
        {
            std::lock_guard lock(presence->context()->mutex);
            context = presence->context()->context;
        }
        if (!context || !joined()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(context) << "no context was published";
    EXPECT_EQ(context->active, fixture::group().heads[0].id);
    EXPECT_TRUE(joined()) << "the loop never joined its live room";
    EXPECT_TRUE(std::holds_alternative<state::State>(presence::lock(*f.saved)->form()));

    // Arming's events reach the loop through its inbox.
    const auto tell = arming_inbox(presence->inbox());
    tell(arming::Event::Armed);
    presence->stop();
    std::lock_guard lock(ended_mutex);
    EXPECT_EQ(ended, std::vector<std::string>{"ok"});
}

// The loop's view once it shows what `shows` accepts, or the last one.
host::View view_when(const host::Presence& presence, const std::function<bool(const host::View&)>& shows) {
    host::View view;
    for (int i = 0; i < 3000; ++i) {
        {
            std::lock_guard lock(presence.view()->mutex);
            view = presence.view()->view;
        }
        if (shows(view)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return view;
}

TEST(GroupLoop, APairingTakesItsNewKeysFromThePlatform) {
    Folder f;
    std::shared_ptr<OpenRoom> room;
    auto presence = started(f.saved, f.armed, f.dir.path(), [&](host::Inbox inbox) {
        room = std::make_shared<OpenRoom>(std::move(inbox));
        return room;
    });
    const std::string no_key =
        "Brevant hasn't given this Mac a key to keep its part of your group safe. Quit Brevant "
        "and open it again.";

    // Before the app handed its arming key there is nothing to seal the new
    // keys to: the panel says why.
    ASSERT_TRUE(presence->inbox().send(host::event::Pair{"Mac"}));
    auto view = view_when(*presence, [&](const host::View& v) { return v.problem == no_key; });
    EXPECT_EQ(view.problem, no_key);
    EXPECT_EQ(view.shown, host::Shown::Nothing);
    EXPECT_FALSE(view.stage);

    // With it, the new device's keys start a setup that shows its stage.
    ASSERT_TRUE(arming::take_key(*f.saved, *f.armed, arming_a().key));
    ASSERT_TRUE(presence->inbox().send(host::event::Pair{"Mac"}));
    view = view_when(*presence, [](const host::View& v) { return v.shown == host::Shown::Setup; });
    EXPECT_EQ(view.shown, host::Shown::Setup);
    EXPECT_TRUE(view.stage);
    presence->stop();
}

// A helper restarted while this Mac joined a group takes its setup up from
// the file: it waits for its delivery once the group's setup is saved, and
// otherwise undoes the join, which leaves nothing set up.
TEST(GroupLoop, TakesUpAJoiningMacsSetup) {
    const struct {
        const char* name;
        relvo_core::saved::Enrolment enrolment;
        const char* stage;
    } cases[] = {
        {"setup saved", relvo_core::test::full_enrolment(), "waiting"},
        {"setup not saved", relvo_core::test::fresh_enrolment(), "cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder f;
        auto parts = joining_parts();
        std::get<relvo_core::saved::Joining>(parts.saved->lifecycle).enrolment = c.enrolment;
        f.write(parts);
        auto presence = started(f.saved, f.armed, f.dir.path(), [](host::Inbox inbox) {
            return std::make_shared<OpenRoom>(std::move(inbox));
        });
        namespace stage = relvo_core::device::setup::stage;
        const auto shown = [&](const host::View& v) {
            if (!v.stage) return false;
            if (std::string_view(c.stage) == "waiting")
                return std::holds_alternative<stage::Waiting>(*v.stage);
            const auto* ended = std::get_if<stage::Ended>(&*v.stage);
            return ended != nullptr &&
                   std::holds_alternative<relvo_core::device::setup::end::Cancelled>(ended->end);
        };
        const auto view = view_when(*presence, [&](const host::View& v) {
            return shown(v) &&
                   (std::string_view(c.stage) == "waiting" || v.shown == host::Shown::Nothing);
        });
        EXPECT_TRUE(shown(view));
        if (std::string_view(c.stage) == "waiting") {
            EXPECT_EQ(view.shown, host::Shown::Setup);
            EXPECT_TRUE(std::holds_alternative<state::SetupForm>(presence::lock(*f.saved)->form()));
        } else {
            EXPECT_EQ(view.shown, host::Shown::Nothing);
            EXPECT_TRUE(std::holds_alternative<state::NotSetUp>(presence::lock(*f.saved)->form()));
        }
        presence->stop();
    }
}

TEST(GroupLoop, AStateFileThatDoesntLoadEndsTheHelper) {
    // Told to stop, the loop only ends its thread.
    CaptureStderr();
    loop_ended({});
    EXPECT_EQ(GetCapturedStderr(), "");

    EXPECT_EXIT(
        {
            Folder f;
            auto bytes = state::Stored::to_bytes_of(member_parts()).value();
            crypto::Bytes changed(bytes.view().begin(), bytes.view().end());
            changed[0] = 2;  // the version byte
            (void)f.file.write(changed);
            auto presence = started(f.saved, f.armed, f.dir.path(), [](host::Inbox inbox) {
                return std::make_shared<OpenRoom>(std::move(inbox));
            });
            std::this_thread::sleep_for(std::chrono::seconds(60));
        },
        testing::ExitedWithCode(1),
        "^relvo-helper: the state file [^\n]*/state didn't load: bad state file\n"
        "relvo-helper: the group loop stopped: [^\n]*; restarting\n$");
}

}  // namespace
}  // namespace relvo_mac::presence
