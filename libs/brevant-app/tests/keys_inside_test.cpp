// The key store, the keys and PAM exactly as the installed app lives them:
// run by the test owner, setgid to the app's group, in the key folder and
// with the PAM service made by the helper's installer.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "brevant_app/keys/approval_key.hpp"
#include "brevant_app/keys/arming_key.hpp"
#include "brevant_app/keys/fakes.hpp"
#include "brevant_app/keys/pam_authenticator.hpp"
#include "brevant_app/text/base64.hpp"
#include "installed_app.hpp"
#include "keys_cases.hpp"
#include "relvo_core/host/panel_messages.hpp"

namespace brevant_app::keys {
namespace {

// --- Outside: the installed app, its folder, and the owner as attacker.

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    // A directory is read in no particular order, so the names are sorted to let callers compare
    // whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

// Points the inside run at the PAM folder under this install's scratch folder; pam() below reads
// the variable back.
std::vector<std::string> inside_env(const test::InstalledApp& app) {
    return {"BREVANT_INSIDE_PAM=" + app.scratch.path() + "/etc/pam.d"};
}

// Each app.run names one of the DISABLED_InsideApp tests below, which the installed copy runs as
// the owner. The prefix keeps them out of an ordinary run, where the variables they read aren't
// set up.
TEST(KeyFolder, OnlyTheInstalledAppEntersIt) {
    SKIP_UNLESS_APP_INSTALLS();
    test::InstalledApp app;
    const auto env = inside_env(app);
    EXPECT_TRUE(test::passed_inside(app.run("KeyFolderItems", env)));
    EXPECT_TRUE(test::passed_inside(app.run("OneInstance", env)));
    // This run has to be turned away: KeyFolderRefused passes only when the store calls it makes
    // answer kNotAvailable.
    EXPECT_TRUE(test::passed_inside(app.run("KeyFolderRefused", env, false)));

    // An item as the app leaves it: the owner's own, in the group's folder.
    const std::string item = app.key_folder + "/arming-E";
    std::ofstream(item) << "{}";
    // With the owner's uid and mode 0600, the file itself would let the owner read it. The denial
    // below can then come only from the folder, which the owner's ordinary programs can't enter.
    ASSERT_EQ(::chown(item.c_str(), app.owner_uid, app.group_gid), 0);
    ASSERT_EQ(::chmod(item.c_str(), 0600), 0);
    for (const auto& argv : {std::vector<std::string>{"/bin/ls", app.key_folder},
                             std::vector<std::string>{"/bin/cat", item}}) {
        const auto ran = test::run_program(app.as_owner(argv));
        // Status and text are both checked, so that a program failing for some other reason
        // doesn't pass for one that was denied.
        EXPECT_NE(ran.status, 0) << argv[0];
        EXPECT_NE(ran.output.find("Permission denied"), std::string::npos) << ran.output;
    }

    // A folder that lets anyone else in, or that anyone else could have
    // made, is used by no one.
    const std::string real = app.key_folder + ".real";
    // The entries run one after another on the same install, so each undo must put back exactly
    // what its make changed, or the next entry would start from a folder with two faults.
    struct Broken {
        const char* name;
        std::function<void()> make, undo;
    } broken[] = {
        {"mode 0775", [&] { ::chmod(app.key_folder.c_str(), 0775); }, [&] { ::chmod(app.key_folder.c_str(), 0770); }},
        {"the owner's", [&] { EXPECT_EQ(::chown(app.key_folder.c_str(), app.owner_uid, app.group_gid), 0); },
         [&] { EXPECT_EQ(::chown(app.key_folder.c_str(), 0, app.group_gid), 0); }},
        {"a link",
         [&] {
             // The real folder is moved aside with its owner and mode unchanged, so what the link
             // leads to is in order and the refusal has to come from the link itself.
             EXPECT_EQ(::rename(app.key_folder.c_str(), real.c_str()), 0);
             EXPECT_EQ(::symlink(real.c_str(), app.key_folder.c_str()), 0);
         },
         [&] {
             // The link goes first, because a folder can't be renamed onto a path that a link
             // still holds.
             EXPECT_EQ(::unlink(app.key_folder.c_str()), 0);
             EXPECT_EQ(::rename(real.c_str(), app.key_folder.c_str()), 0);
         }},
    };
    for (const auto& b : broken) {
        const auto before = names_in(app.key_folder);
        b.make();
        EXPECT_TRUE(test::passed_inside(app.run("KeyFolderRefused", env))) << b.name;
        b.undo();
        // The inside run tries to add arming-F and to remove everything. The same names as before,
        // arming-E among them, show that neither call got through.
        EXPECT_EQ(names_in(app.key_folder), before) << b.name;
    }
}

TEST(Keys, InTheRealKeyFolder) {
    SKIP_UNLESS_APP_INSTALLS();
    test::InstalledApp app;
    const auto env = inside_env(app);
    // Both runs share one key folder, and ApprovalKey expects to find no file but its own there,
    // so ArmingKeys has to leave it empty.
    EXPECT_TRUE(test::passed_inside(app.run("ArmingKeys", env)));
    EXPECT_TRUE(test::passed_inside(app.run("ApprovalKey", env)));
}

TEST(Pam, ConfirmsTheOwnerOfTheInstalledApp) {
    SKIP_UNLESS_APP_INSTALLS();
    test::InstalledApp app;
    EXPECT_TRUE(test::passed_inside(app.run("Pam", inside_env(app))));
}

// --- Inside: run by the installed copy as the owner.

FolderKeyStore inside_store() {
    // FolderKeyStore is given the parent and the group and works out the key folder itself, so the
    // last part of the path is dropped here.
    const auto keys = std::filesystem::path(test::inside("BREVANT_INSIDE_KEYS"));
    return FolderKeyStore(keys.parent_path().string(), test::inside("BREVANT_INSIDE_GROUP"));
}

// The person at the dialog, as the test plays them.
class ScriptedConversation final : public Conversation {
public:
    // Each ask takes one entry from the front of kinds and of answers. When kinds has run out the
    // reply is answered, and when answers has run out its text stays empty.
    std::deque<Reply::Kind> kinds;
    std::deque<std::string> answers;
    // These only grow, so a test that compares reasons sees every prompt since the conversation
    // was made, not just the latest.
    std::vector<std::string> reasons, prompts;

    Reply ask(std::string_view reason, std::string_view prompt, bool) override {
        reasons.emplace_back(reason);
        prompts.emplace_back(prompt);
        Reply reply;
        reply.kind = kinds.empty() ? Reply::Kind::answered : kinds.front();
        if (!kinds.empty()) kinds.pop_front();
        // An answer is used up whatever the kind of reply, so a cancelled ask takes a queued
        // answer with it.
        if (!answers.empty()) {
            reply.text = crypto::SecretBytes(crypto::view(answers.front()));
            answers.pop_front();
        }
        return reply;
    }
    // Messages are dropped and end reports no kind, so a test learns the outcome from what
    // authenticate returns.
    void tell(std::string_view, std::string_view) override {}
    std::optional<Reply::Kind> end() override { return std::nullopt; }
};

// The service is looked up in the install's own folder instead of the system's. The conversation
// has to outlive the returned authenticator, which goes back to it on later calls to authenticate.
PamAuthenticator pam(Conversation& conversation) {
    return PamAuthenticator(conversation, "brevant", test::inside("BREVANT_INSIDE_PAM"));
}

TEST(DISABLED_InsideApp, KeyFolderItems) {
    auto store = inside_store();
    const crypto::SecretBytes data(crypto::view("a wrapping key's record"));
    auto attributes = ArmingKey::base_query();
    attributes.emplace("account", "0E0A4D2B-3F4A-4C5D-8E6F-708192A3B4C5");
    attributes.emplace("generic", R"({"mode":"password"})");
    // The item gets a clone, because the original is compared below with what the store wrote and
    // read back.
    const Item item{"arming-0E0A4D2B-3F4A-4C5D-8E6F-708192A3B4C5", attributes, data.clone()};
    ASSERT_TRUE(store.add(item).is_ok());

    // One file, the owner's, of the app's group, readable by no one else.
    EXPECT_EQ(names_in(store.folder()), std::vector<std::string>{item.name});
    struct stat st{};
    ASSERT_EQ(::stat(store.path_of(item.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::getuid());
    // The effective group is the right one to compare with: setgid changes that one and leaves the
    // real group as the owner's.
    EXPECT_EQ(st.st_gid, ::getegid());
    std::ifstream in(store.path_of(item.name));
    const auto stored = nlohmann::json::parse(in);
    // The whole object is compared, so a field added to the file or renamed in it fails here as
    // surely as a wrong value. Service and group come from the base query, the rest from the
    // values above.
    EXPECT_EQ(stored, (nlohmann::json{{"service", "com.kolvane.mac.arming"},
                                      {"group", "QMW8816TRZ.com.kolvane.mac"},
                                      {"account", "0E0A4D2B-3F4A-4C5D-8E6F-708192A3B4C5"},
                                      {"generic", R"({"mode":"password"})"},
                                      {"data", text::base64_encode(data.view())}}));

    const Query one{item.name, false, ArmingKey::base_query()};
    const auto read = store.copy_matching(one);
    ASSERT_TRUE(read) << read.error().code;
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ(read->front().attributes, attributes);
    EXPECT_TRUE(read->front().data && read->front().data->equals(data.view()));
    // The order matters from here: the duplicate needs the item still stored, while the second
    // remove and the lookup after it need it gone.
    EXPECT_EQ(store.add(item).code, kDuplicateItem);
    EXPECT_TRUE(store.remove(one).is_ok());
    EXPECT_EQ(store.remove(one).code, kItemNotFound);
    EXPECT_EQ(store.copy_matching(one).error().code, kItemNotFound);
    EXPECT_TRUE(names_in(store.folder()).empty());
}

// The instance lock is taken once; a second try, as a second start of the
// app makes it, finds it held, with the holder's note, until the first
// lets go. An owner without a key folder has none to take.
TEST(DISABLED_InsideApp, OneInstance) {
    auto store = inside_store();
    auto first = store.hold_instance(":7");
    ASSERT_TRUE(first) << first.error().code << " " << first.error().message;
    const auto second = store.hold_instance(":1");
    EXPECT_EQ(second.error().code, kDuplicateItem);
    EXPECT_EQ(second.error().message, ":7");
    first->reset();
    // Kept in a variable so that the lock is still held on the next line. The empty message there
    // shows that the first holder's note, :7, doesn't outlast its lock.
    auto again = store.hold_instance();
    EXPECT_TRUE(again);
    EXPECT_EQ(store.hold_instance().error().message, "");
    // Items are listed as ever: the lock is none of them.
    EXPECT_EQ(store.copy_matching(Query{"", true, {}}).error().code, kItemNotFound);
    // A folder that doesn't exist gives kItemNotFound, while one that exists but is refused gives
    // kNotAvailable, as KeyFolderRefused expects; callers can tell the two apart.
    const auto keys = std::filesystem::path(test::inside("BREVANT_INSIDE_KEYS"));
    EXPECT_EQ(FolderKeyStore((keys.parent_path() / "none").string(), test::inside("BREVANT_INSIDE_GROUP"))
                  .hold_instance()
                  .error()
                  .code,
              kItemNotFound);
}

// One body serves every kind of refusal the outside test sets up, so it expects the same code from
// locking, reading, adding and removing, whatever is wrong with the folder.
TEST(DISABLED_InsideApp, KeyFolderRefused) {
    auto store = inside_store();
    const Query all{"", true, {}};
    EXPECT_EQ(store.hold_instance().error().code, kNotAvailable);
    EXPECT_EQ(store.copy_matching(all).error().code, kNotAvailable);
    EXPECT_EQ(store.add(Item{"arming-F", ArmingKey::base_query(), crypto::SecretBytes(crypto::view("x"))}).code,
              kNotAvailable);
    EXPECT_EQ(store.add(Item{"arming-F", {}, std::nullopt}, true).code, kNotAvailable);
    EXPECT_EQ(store.remove(all).code, kNotAvailable);
    FakeAuthenticator person;
    // ArmingKey turns a store with no items into an empty list, but it must pass this error on, or
    // a refused folder would look like one without keys.
    EXPECT_EQ(ArmingKey(store, person).list().error(), ArmingKey::Failure::keychain(kNotAvailable));
    ScriptedConversation conversation;
    auto confirm = pam(conversation);
    EXPECT_EQ(ApprovalKey(store, confirm).make().error().code, kNotAvailable);
}

TEST(DISABLED_InsideApp, ArmingKeys) {
    auto store = inside_store();
    for (const auto& c : cases::arming_cases()) {
        SCOPED_TRACE(c.name);
        // Cleared before each case and not just after, so that a case that stopped halfway doesn't
        // spoil the next one's counts. The authenticator is new each time for the same reason.
        cases::clear(store);
        FakeAuthenticator person;
        c.run(store, person);
    }
    cases::clear(store);
}

TEST(DISABLED_InsideApp, ApprovalKey) {
    auto store = inside_store();
    ScriptedConversation conversation;
    // One answer is enough for the whole test: make asks nothing, the first sign uses the
    // password, and the last sign fails before it would ask.
    conversation.answers = {test::kOwnerPassword};
    auto confirm = pam(conversation);
    ApprovalKey key(store, confirm);
    EXPECT_EQ(key.file_path(), store.folder() + "/approval-key");

    const auto first = key.make();
    ASSERT_TRUE(first) << first.error().code;
    EXPECT_TRUE((*first)[0] == 0x02 || (*first)[0] == 0x03);
    struct stat st{};
    ASSERT_EQ(::stat(key.file_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::ifstream in(key.file_path());
    const auto stored = nlohmann::json::parse(in);
    EXPECT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored.value("access", ""), "userPresence");
    EXPECT_TRUE(stored.contains("data"));

    // A second make replaces the key: the public key differs, but the folder still holds one file.
    // The signature below then verifies under the second key and not under the first.
    const auto second = key.make();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    EXPECT_EQ(names_in(store.folder()), std::vector<std::string>{"approval-key"});

    const std::string message = "relvo.v1.local-decline: a receipt and its digest";
    const auto signature = key.sign(crypto::view(message), "decline this request");
    ASSERT_TRUE(signature) << to_string(signature.error(), key);
    EXPECT_EQ(conversation.reasons, std::vector<std::string>{"decline this request"});
    EXPECT_TRUE(relvo_core::host::signed_by(*second, crypto::view(message), *signature));
    EXPECT_FALSE(relvo_core::host::signed_by(*first, crypto::view(message), *signature));

    // The file is removed behind the key object's back. That sign then fails shows it goes by the
    // file and not by a key kept from the earlier call, and the count of reasons staying at 1
    // shows the person wasn't asked in vain.
    ASSERT_EQ(::unlink(key.file_path().c_str()), 0);
    const auto none = key.sign(crypto::view(message), "decline this request");
    ASSERT_FALSE(none);
    EXPECT_EQ(std::get<ApprovalKey::Failure>(none.error()), ApprovalKey::Failure::none);
    EXPECT_EQ(conversation.reasons.size(), 1u);
    EXPECT_EQ(to_string(none.error(), key), "Turn on approvals first.");
}

TEST(DISABLED_InsideApp, Pam) {
    using Kind = Conversation::Reply::Kind;
    ScriptedConversation conversation;
    auto confirm = pam(conversation);
    // PAM offers no biometrics here, so there is no finger state to report either.
    EXPECT_FALSE(confirm.can_evaluate_biometrics());
    EXPECT_EQ(confirm.domain_state(), std::nullopt);

    conversation.answers = {test::kOwnerPassword};
    EXPECT_TRUE(confirm.authenticate("confirm the emoji match"));
    EXPECT_EQ(conversation.reasons, std::vector<std::string>{"confirm the emoji match"});

    // The script supplies a wrong password, and the error carries PAM's own text for a failed
    // authentication.
    conversation.answers = {"not the password"};
    EXPECT_EQ(confirm.authenticate("confirm the emoji match").error(), AuthError::failed("Authentication failure"));

    // Both ways of stopping count as a cancel, but each keeps its own code: -2 when the person
    // cancels, -9 when the prompt is withdrawn.
    for (const auto& [kind, code] : {std::pair{Kind::cancelled, -2}, std::pair{Kind::withdrawn, -9}}) {
        conversation.kinds = {kind};
        const auto stopped = confirm.authenticate("confirm the emoji match");
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().domain, "LAErrorDomain");
        EXPECT_EQ(stopped.error().code, code);
        EXPECT_TRUE(stopped.error().is_cancel());
    }
}

}  // namespace
}  // namespace brevant_app::keys
