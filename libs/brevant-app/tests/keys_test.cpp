// The approval key and the arming keys over the in-memory store and the
// scripted person; the same keys in the real key folder run inside the
// installed app (keys_inside_test.cpp).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "brevant_app/keys/approval_key.hpp"
#include "brevant_app/keys/arming_key.hpp"
#include "brevant_app/keys/fakes.hpp"
#include "brevant_app/keys/pam_authenticator.hpp"
#include "brevant_app/text/base64.hpp"
#include "installed_app.hpp"
#include "keys_cases.hpp"
#include "relvo_core/host/panel_messages.hpp"
#include "temp_folder.hpp"

namespace brevant_app::keys {
namespace {

TEST(ApprovalKey, SignaturesPassTheHelpersCheckAndOpenssl) {
    FakeKeyStore store;
    FakeAuthenticator person;
    ApprovalKey key(store, person);
    const auto public_key = key.make();
    ASSERT_TRUE(public_key);
    const std::string message = "relvo.v1.panel-approval: the bytes of an ask";
    const auto signature = key.sign(crypto::view(message), "approve this change");
    ASSERT_TRUE(signature);
    EXPECT_EQ(person.reasons(), std::vector<std::string>{"approve this change"});
    EXPECT_TRUE(relvo_core::host::signed_by(*public_key, crypto::view(message), *signature));

    // OpenSSL, from the public key in PEM alone.
    relvo_mac::test::TempFolder dir;
    const auto path = [&](const char* name) { return (dir.path() / name).string(); };
    std::ofstream(path("message"), std::ios::binary) << message;
    std::ofstream(path("signature"), std::ios::binary)
        .write(reinterpret_cast<const char*>(signature->data()), static_cast<std::streamsize>(signature->size()));
    // SubjectPublicKeyInfo of a compressed P-256 key: a fixed prefix, then
    // the 33 bytes.
    crypto::Bytes der = *crypto::from_hex("3039301306072a8648ce3d020106082a8648ce3d030107032200");
    der.insert(der.end(), public_key->begin(), public_key->end());
    std::ofstream(path("key.pem")) << "-----BEGIN PUBLIC KEY-----\n" << text::base64_encode(der)
                                   << "\n-----END PUBLIC KEY-----\n";
    const auto verified = test::run_program({"/usr/bin/openssl", "dgst", "-sha256", "-verify", path("key.pem"),
                                             "-signature", path("signature"), path("message")});
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_EQ(verified.output, "Verified OK\n");
}

TEST(ApprovalKey, TouchIdKeysAreBoundToTheFingers) {
    FakeKeyStore store;
    FakeAuthenticator person;
    person.set_touch_id({1, 2, 3});
    ApprovalKey key(store, person);
    ASSERT_TRUE(key.make());
    const auto item = store.item("approval-key");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->attributes, (Attributes{{"access", "biometryCurrentSet"}, {"fingers", "AQID"}}));
    EXPECT_TRUE(key.sign(crypto::view("m"), "approve this change"));

    person.set_touch_id({1, 2, 4});
    const auto changed = key.sign(crypto::view("m"), "approve this change");
    ASSERT_FALSE(changed);
    EXPECT_EQ(std::get<AuthError>(changed.error()),
              AuthError::failed("The enrolled fingers changed since this key was made."));
    EXPECT_EQ(person.prompts(), 1u);
}

TEST(ApprovalKey, NoKeyFailsBeforeAnyPrompt) {
    FakeKeyStore store;
    FakeAuthenticator person;
    ApprovalKey key(store, person);
    const auto none = key.sign(crypto::view("m"), "decline this request");
    ASSERT_FALSE(none);
    EXPECT_EQ(std::get<ApprovalKey::Failure>(none.error()), ApprovalKey::Failure::none);
    EXPECT_EQ(person.prompts(), 0u);
    EXPECT_EQ(to_string(none.error(), key), "Turn on approvals first.");
    person.set_touch_id({9});
    EXPECT_EQ(to_string(none.error(), key), "Turn on Touch ID approvals first.");

    // A cancelled prompt is the person's, unchanged.
    ASSERT_TRUE(key.make());
    person.answer_next(std::unexpected(AuthError::cancelled()));
    const auto cancelled = key.sign(crypto::view("m"), "decline this request");
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(std::get<AuthError>(cancelled.error()).is_cancel());
}

TEST(ArmingKey, MetadataRoundTripsAndRefusesWrongTypes) {
    const ArmingKey::Meta full{ArmingMode::enrolledFingers, std::string(64, 'a'), crypto::Bytes{1, 2},
                               crypto::Bytes(65, 4)};
    EXPECT_EQ(ArmingKey::Meta::from_json(full.to_json()), full);
    const ArmingKey::Meta bare{ArmingMode::password, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(bare.to_json(), R"({"mode":"password"})");
    EXPECT_EQ(ArmingKey::Meta::from_json(R"({"mode":"anyFinger","replaces":null})"),
              (ArmingKey::Meta{ArmingMode::anyFinger, std::nullopt, std::nullopt, std::nullopt}));
    for (const char* bad : {"", "[]", R"({})", R"({"mode":"thumb"})", R"({"mode":1})",
                            R"({"mode":"password","fingers":"%%%%"})", R"({"mode":"password","replaces":3})"})
        EXPECT_FALSE(ArmingKey::Meta::from_json(bad)) << bad;
}

// The behaviours shared with the real folder, over the in-memory store.
TEST(ArmingKey, OverTheFakeStore) {
    for (const auto& c : cases::arming_cases()) {
        FakeKeyStore store;
        FakeAuthenticator person;
        SCOPED_TRACE(c.name);
        c.run(store, person);
    }
}

TEST(ArmingKey, StoreFailuresAreKeychainFailures) {
    FakeKeyStore store;
    FakeAuthenticator person;
    ArmingKey keys(store, person);
    store.fail_with(Status{kNotAvailable, {}});
    EXPECT_EQ(keys.list().error(), ArmingKey::Failure::keychain(kNotAvailable));
    EXPECT_EQ(keys.make(ArmingMode::password).error(), ArmingKey::Failure::keychain(kNotAvailable));
}

// PAM as the system runs it, over a stack of the test's own: a module's
// message (as a fingerprint reader gives one), then a password a script
// checks.
class PamStack {
public:
    static constexpr std::string_view kPassword = "open sesame";

    PamStack() {
        const auto script = folder.path() / "check";
        std::ofstream(script) << "#!/bin/sh\n[ \"$(tr -d '\\000')\" = '" << kPassword << "' ]\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        std::ofstream(folder.path() / "brevant") << "auth optional pam_echo.so Place your finger on the reader\n"
                                                 << "auth required pam_exec.so quiet expose_authtok "
                                                 << script.string() << "\n"
                                                 << "account required pam_permit.so\n";
        // The same, with an account the account modules refuse (expired,
        // locked): the password alone confirms nothing.
        std::ofstream(folder.path() / "brevant-refused")
            << "auth required pam_exec.so quiet expose_authtok " << script.string() << "\n"
            << "account required pam_deny.so\n";
        // An account with no password, whose check lets an empty one
        // through unless told not to.
        std::ofstream(folder.path() / "brevant-empty") << "auth required " << BREVANT_TEST_PAM_EMPTY << "\n"
                                                       << "account required pam_permit.so\n";
    }
    std::string confdir() const { return folder.path().string(); }

private:
    relvo_mac::test::TempFolder folder;
};

// The person at the dialog: answers every question with the password, and
// notes any call of one confirmation that comes while another is open.
class Person final : public Conversation {
public:
    std::optional<Reply::Kind> stop_at_end;
    std::string answer{PamStack::kPassword};

    Reply ask(std::string_view reason, std::string_view prompt, bool echo) override {
        enter("ask " + std::string(reason) + ": " + std::string(prompt) + (echo ? " (shown)" : ""));
        // A while at the dialog, as a person takes: time for another
        // confirmation to cut in, were it let.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Reply reply;
        reply.kind = Reply::Kind::answered;
        reply.text = crypto::SecretBytes(crypto::view(answer));
        return reply;
    }
    void tell(std::string_view reason, std::string_view message) override {
        enter("tell " + std::string(reason) + ": " + std::string(message));
    }
    std::optional<Reply::Kind> end() override {
        const std::lock_guard lock(mutex);
        open.reset();
        calls.push_back("end");
        return stop_at_end;
    }

    std::mutex mutex;
    std::vector<std::string> calls;
    bool overlapped = false;

private:
    void enter(std::string call) {
        const std::lock_guard lock(mutex);
        if (open && *open != std::this_thread::get_id()) overlapped = true;
        open = std::this_thread::get_id();
        calls.push_back(std::move(call));
    }
    std::optional<std::thread::id> open;
};

TEST(PamAuthenticator, MessagesAsTheyComeAndTheAnswerPamChecks) {
    PamStack stack;
    Person person;
    PamAuthenticator pam(person, "brevant", stack.confdir());
    EXPECT_TRUE(pam.authenticate("confirm the emoji match"));
    EXPECT_EQ(person.calls, (std::vector<std::string>{"tell confirm the emoji match: Place your finger on the reader",
                                                      "ask confirm the emoji match: Password: ", "end"}));

    // A Cancel while only the message showed is the person's, even when the
    // module then passes.
    person.stop_at_end = Conversation::Reply::Kind::cancelled;
    EXPECT_EQ(pam.authenticate("confirm the emoji match").error(), AuthError::cancelled());
}

// The password alone confirms nothing: an account the account modules
// refuse (expired, locked) is refused, with PAM's word for it, and an empty
// password never passes, even where the stack would let one in.
TEST(PamAuthenticator, AnAccountRefusedOrAnEmptyPasswordConfirmsNothing) {
    PamStack stack;
    Person person;
    PamAuthenticator refused(person, "brevant-refused", stack.confdir());
    EXPECT_EQ(refused.authenticate("confirm the emoji match").error(), AuthError::failed("Authentication failure"));
    EXPECT_EQ(person.calls, (std::vector<std::string>{"ask confirm the emoji match: Password: ", "end"}));

    person.answer = "";
    PamAuthenticator empty(person, "brevant-empty", stack.confdir());
    EXPECT_EQ(empty.authenticate("confirm the emoji match").error(), AuthError::failed("Authentication failure"));
}

// An opening of secrets and a signing, asked at once from two threads
// through the app's one authenticator: one after the other, each with its
// own reason, both confirmed.
TEST(PamAuthenticator, OneConfirmationAtATime) {
    PamStack stack;
    Person person;
    PamAuthenticator pam(person, "brevant", stack.confdir());
    const std::string reasons[2] = {"keep your Mac ready while you're away", "approve adding Pat's iPad to your group"};
    std::expected<void, AuthError> results[2];
    {
        std::jthread first([&] { results[0] = pam.authenticate(reasons[0]); });
        std::jthread second([&] { results[1] = pam.authenticate(reasons[1]); });
    }
    EXPECT_FALSE(person.overlapped);
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(results[i]) << reasons[i] << ": " << results[i].error().message;
        EXPECT_EQ(std::ranges::count(person.calls, "ask " + reasons[i] + ": Password: "), 1) << reasons[i];
    }
    EXPECT_EQ(std::ranges::count(person.calls, "end"), 2);
}

}  // namespace
}  // namespace brevant_app::keys
