// The approval key and the arming keys over the in-memory store and the
// scripted person; the same keys in the real key folder run inside the
// installed app (keys_inside_test.cpp).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "brevant_app/keys/approval_key.hpp"
#include "brevant_app/keys/arming_key.hpp"
#include "brevant_app/keys/fakes.hpp"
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

}  // namespace
}  // namespace brevant_app::keys
