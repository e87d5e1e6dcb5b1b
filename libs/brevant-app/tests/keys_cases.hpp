// The arming keys' behaviours as cases over any store: run over the
// in-memory store, and inside the installed app over the real key folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "brevant_app/keys/arming_key.hpp"
#include "brevant_app/keys/fakes.hpp"
#include "crypto/sha256.hpp"
#include "relvo_mac/armed/sealing_key.hpp"
#include "relvo_mac/envelope/envelope.hpp"

namespace brevant_app::keys::cases {

// Holds the behaviours of ArmingKey as a table of named cases, each a function that gets its store
// and its scripted authenticator from the caller. A case fills the store through ArmingKey::make
// or by hand with arming_item, then calls list or unseal and checks the result, in several cases
// with the prompts the authenticator counted. Cases count what they list, so the caller must hand
// over an emptied store, for which clear is there, and a new authenticator, as finger state and
// prompt counts would carry over. The wiping case also relies on the thread's freed counter, which
// observe_free fills.
struct ArmingCase {
    const char* name;
    std::function<void(KeyStore&, FakeAuthenticator&)> run;
};

// Every item of the store gone.
inline void clear(KeyStore& store) {
    const auto status = store.remove(Query{"", true, {}});
    // A store that is already empty answers kItemNotFound, which counts as success here, so clear
    // can run before the first case as well as after the last.
    EXPECT_TRUE(status.is_ok() || status.code == kItemNotFound) << status.code;
}

// An arming item as the store holds it, with any of its parts left out.
inline Item arming_item(const std::string& account, std::optional<crypto::SecretBytes> data,
                        std::optional<std::string> generic = std::nullopt, bool with_account = true) {
    // The account goes into the item's name in both forms, and into the attributes only when
    // with_account is set. That lets a case store an item whose name carries an account that its
    // attributes lack.
    Item item{std::string(ArmingKey::kItemPrefix) + account, ArmingKey::base_query(), std::move(data)};
    if (with_account) item.attributes.emplace("account", account);
    if (generic) item.attributes.emplace("generic", *generic);
    return item;
}

// The seed feeds a deterministic generator, so a key is the same on every run. Cases that need
// distinct keys pass distinct seeds.
inline secure_envelope::WrappingKey software_key(std::uint64_t seed) {
    crypto::DeterministicRandom rng(seed);
    return *secure_envelope::make_wrapping_key(secure_envelope::KeyPolicy::softwareForTesting, rng);
}

// The key is fixed filler apart from its first byte, so slots made here differ only in their kind
// and generation.
inline relvo_mac::envelope::Slot slot_of(relvo_mac::envelope::Kind kind, std::uint32_t generation) {
    relvo_mac::envelope::Slot s;
    s.kind = kind;
    s.generation = generation;
    s.key.fill(0x5a);
    s.key[0] = 0x03;
    return s;
}

// Three secrets sealed by the helper to the record's key, with their names.
inline std::vector<std::pair<std::string, crypto::Bytes>> helper_sealed(const ArmingKey::Record& record,
                                                                        const std::vector<std::string>& secrets) {
    // Sealing needs only the public half, so this also works for a record put together by hand,
    // whose private half the store can't supply.
    const auto to = relvo_mac::armed::SealingKey::from_x963(record.public_key);
    EXPECT_TRUE(to);
    std::vector<std::pair<std::string, crypto::Bytes>> out;
    std::uint32_t generation = 1;
    for (const auto& secret : secrets) {
        // With the secrets first, second and third, the slots get generations 1, 2 and 3. The
        // account name made from the slot travels beside its envelope, because unseal is handed
        // these pairs and not the slots.
        const auto s = slot_of(relvo_mac::envelope::Kind::Share, generation++);
        out.emplace_back(s.account(), *relvo_mac::envelope::seal(crypto::view(secret), s, *to));
    }
    return out;
}

// Copies the opened bytes into an ordinary string, so that a case can compare them with a literal.
inline std::string text_of(const crypto::SecretBytes& b) { return std::string(b.view().begin(), b.view().end()); }

// What the free observer saw: every buffer given back, and whether each
// held only zeros by then.
struct Freed {
    std::size_t buffers = 0;
    // Counts buffers, not bytes: one with five leftover bytes adds 1, because the scan stops at
    // the first byte that isn't zero.
    std::size_t nonzero = 0;
};
// The observer is a plain function with no argument for context, so its counts have to live
// outside it. Being thread-local, they cover only buffers freed on the thread that reads them, and
// they add up until a case sets them back to {}.
inline thread_local Freed freed;
// Reads the buffer only during the call and keeps no pointer to it, as the memory is being given
// back.
inline void observe_free(const void* data, std::size_t size) {
    ++freed.buffers;
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i)
        if (p[i] != 0) {
            ++freed.nonzero;
            break;
        }
}

// The lambdas capture nothing, so cases can affect each other only through the store, the
// authenticator and freed. A failed ASSERT returns from its own lambda alone: the caller's loop
// goes on to the next case, with whatever the failed one left in the store.
inline std::vector<ArmingCase> arming_cases() {
    return {
        {"an empty store lists nothing",
         [](KeyStore& store, FakeAuthenticator& person) {
             ArmingKey keys(store, person);
             // The store may answer a query that matches nothing with kItemNotFound; list has to
             // turn that into an empty list and not an error.
             const auto listed = keys.list();
             ASSERT_TRUE(listed) << listed.error().to_string();
             EXPECT_TRUE(listed->empty());
         }},
        {"an item without metadata lists by its restored key",
         [](KeyStore& store, FakeAuthenticator& person) {
             const auto key = software_key(1);
             // Without a generic attribute, the id and the public key can only come from the
             // stored key data.
             ASSERT_TRUE(store.add(arming_item("A", key.record())).is_ok());
             ArmingKey keys(store, person);
             auto listed = keys.list();
             ASSERT_TRUE(listed && listed->size() == 1);
             EXPECT_EQ(listed->front().public_key, key.recipient_key());
             EXPECT_EQ(listed->front().account, "A");
             EXPECT_EQ(listed->front().info,
                       (ArmingKeyInfo{arming_key_id(key.recipient_key()), ArmingMode::password, {}, {}}));
             // Nothing in the store changes here, yet the mode goes from password to anyFinger:
             // for an item without metadata, it follows what the authenticator offers when the
             // list is made.
             person.set_touch_id({1});
             listed = keys.list();
             ASSERT_TRUE(listed && listed->size() == 1);
             EXPECT_EQ(listed->front().info.mode, ArmingMode::anyFinger);
         }},
        {"metadata that isn't JSON counts as none",
         [](KeyStore& store, FakeAuthenticator& person) {
             const auto key = software_key(2);
             // Unreadable metadata mustn't hide a key that can still be restored, so the item
             // stays in the list, with the mode it would have without metadata.
             ASSERT_TRUE(store.add(arming_item("B", key.record(), "{not json")).is_ok());
             const auto listed = ArmingKey(store, person).list();
             ASSERT_TRUE(listed && listed->size() == 1);
             EXPECT_EQ(listed->front().info.mode, ArmingMode::password);
             EXPECT_EQ(listed->front().public_key, key.recipient_key());
         }},
        {"items without data or account are skipped",
         [](KeyStore& store, FakeAuthenticator& person) {
             // C1 has no data, C3 no account attribute, and C4 has data that isn't a key record.
             // Only C2 is whole, so the one entry listed shows that bad items are passed over
             // without failing the list.
             ASSERT_TRUE(store.add(arming_item("C1", std::nullopt)).is_ok());
             ASSERT_TRUE(store.add(arming_item("C2", software_key(3).record())).is_ok());
             ASSERT_TRUE(store.add(arming_item("C3", software_key(4).record(), std::nullopt, false)).is_ok());
             ASSERT_TRUE(store.add(arming_item("C4", crypto::SecretBytes(crypto::view("not a record")))).is_ok());
             const auto listed = ArmingKey(store, person).list();
             ASSERT_TRUE(listed);
             ASSERT_EQ(listed->size(), 1u);
             EXPECT_EQ(listed->front().account, "C2");
         }},
        {"keys made in one mode are each their own",
         [](KeyStore& store, FakeAuthenticator& person) {
             ArmingKey keys(store, person);
             const auto a = keys.make(ArmingMode::password);
             // The second argument comes back as info.replaces. It has the length of an id, 64 hex
             // digits for the 32 bytes of a SHA-256, but names no key in the store, and make takes
             // it all the same.
             const auto b = keys.make(ArmingMode::password, std::string(64, 'f'));
             ASSERT_TRUE(a && b);
             EXPECT_NE(a->account, b->account);
             EXPECT_NE(a->info.id, b->info.id);
             for (const auto* r : {&*a, &*b}) {
                 // The account is a UUID as text: 32 hex digits and 4 hyphens make 36 characters.
                 // Index 14 opens the third group, after 8 + 1 + 4 + 1 characters, which is where
                 // the version stands.
                 EXPECT_EQ(r->account.size(), 36u);
                 EXPECT_EQ(r->account[14], '4');  // version 4
                 EXPECT_EQ(r->info.id, crypto::to_hex(crypto::sha256(r->public_key)));
                 // The helper's library works out the id by itself, and it must agree with the
                 // app's, or the two sides would name one key differently.
                 EXPECT_EQ(r->info.id, crypto::to_hex(relvo_mac::armed::SealingKey::from_x963(r->public_key)->id()));
             }
             auto listed = keys.list();
             ASSERT_TRUE(listed && listed->size() == 2);
             std::sort(listed->begin(), listed->end(), [&](const auto& x, const auto&) { return x.account == a->account; });
             EXPECT_EQ(listed->at(0), *a);
             EXPECT_EQ(listed->at(1), *b);
             EXPECT_EQ(listed->at(1).info.replaces, std::string(64, 'f'));
         }},
        {"enrolledFingers keeps the fingers of now, anyFinger none",
         [](KeyStore& store, FakeAuthenticator& person) {
             person.set_touch_id({7, 7});
             ArmingKey keys(store, person);
             // Both keys are made under the same finger state, so the difference in info.fingers
             // comes from the mode alone.
             const auto enrolled = keys.make(ArmingMode::enrolledFingers);
             const auto any = keys.make(ArmingMode::anyFinger);
             ASSERT_TRUE(enrolled && any);
             EXPECT_EQ(enrolled->info.fingers, (crypto::Bytes{7, 7}));
             EXPECT_EQ(any->info.fingers, std::nullopt);
             const auto listed = keys.list();
             ASSERT_TRUE(listed && listed->size() == 2);
             // The order of the list isn't relied on: the account decides which of the two made
             // records a listed one is compared with.
             for (const auto& r : *listed) EXPECT_EQ(r, r.account == enrolled->account ? *enrolled : *any);
         }},
        {"three envelopes open with one prompt, in order",
         [](KeyStore& store, FakeAuthenticator& person) {
             ArmingKey keys(store, person);
             const auto record = keys.make(ArmingMode::password);
             ASSERT_TRUE(record);
             const auto sealed = helper_sealed(*record, {"first", "second", "third"});
             const auto opened = keys.unseal(*record, sealed, "arm the helper");
             ASSERT_TRUE(opened) << to_string(opened.error());
             ASSERT_EQ(opened->size(), 3u);
             EXPECT_EQ(text_of((*opened)[0]), "first");
             EXPECT_EQ(text_of((*opened)[1]), "second");
             EXPECT_EQ(text_of((*opened)[2]), "third");
             // One entry for three envelopes proves both that there was a single prompt and that
             // the caller's reason reached the person unchanged.
             EXPECT_EQ(person.reasons(), std::vector<std::string>{"arm the helper"});
         }},
        {"a broken envelope wipes what was opened before it",
         [](KeyStore& store, FakeAuthenticator& person) {
             ArmingKey keys(store, person);
             const auto record = keys.make(ArmingMode::password);
             ASSERT_TRUE(record);
             auto sealed = helper_sealed(*record, {"first secret, opened then dropped", "second", "third"});
             // The second envelope is cut, not the first, so that one secret is already open in
             // memory when the batch fails. With the first one broken there would be nothing to
             // wipe.
             sealed[1].second.resize(6);
             // The counts start from zero and the observer is set for the unseal call alone, so
             // buffers freed while sealing don't count. It is taken off before the assertions,
             // since one that fails returns at once and would leave it on for later cases.
             freed = {};
             crypto::detail::free_observer = &observe_free;
             const auto opened = keys.unseal(*record, sealed, "arm the helper");
             crypto::detail::free_observer = nullptr;
             ASSERT_FALSE(opened);
             EXPECT_EQ(std::get<secure_envelope::SecureEnvelopeError>(opened.error()),
                       secure_envelope::SecureEnvelopeError::malformedEnvelope("Envelope shorter than fixed header"));
             // Shows that the observer ran at all; otherwise the zero on the next line would prove
             // nothing.
             EXPECT_GT(freed.buffers, 0u);
             EXPECT_EQ(freed.nonzero, 0u);
         }},
        {"an empty batch reads the key and asks nothing",
         [](KeyStore& store, FakeAuthenticator& person) {
             ArmingKey keys(store, person);
             const auto record = keys.make(ArmingMode::password);
             ASSERT_TRUE(record);
             const auto opened = keys.unseal(*record, {}, "arm the helper");
             ASSERT_TRUE(opened);
             EXPECT_TRUE(opened->empty());
             EXPECT_EQ(person.prompts(), 0u);
             // It did read the item: without it, the same call fails.
             ASSERT_TRUE(store.remove(Query{std::string(ArmingKey::kItemPrefix) + record->account, false, {}}).is_ok());
             const auto gone = keys.unseal(*record, {}, "arm the helper");
             ASSERT_FALSE(gone);
             EXPECT_EQ(std::get<ArmingKey::Failure>(gone.error()), ArmingKey::Failure::keychain(kItemNotFound));
         }},
        {"a Secure Enclave record is as good as gone",
         [](KeyStore& store, FakeAuthenticator& person) {
             const auto key = software_key(5);
             const std::string meta = ArmingKey::Meta{ArmingMode::password, {}, {}, {}}.to_json();
             // A record with this backing can't be restored here. The caller gets the same
             // kItemNotFound as for a removed item, and gets it before the person is asked
             // anything.
             auto record_text = std::string(R"({"version":1,"backing":"secure-enclave","keyData":"AAAA"})");
             ASSERT_TRUE(store.add(arming_item("D", crypto::SecretBytes(crypto::view(record_text)), meta)).is_ok());
             ArmingKey keys(store, person);
             // Put together by hand around a real software key, so that helper_sealed has a valid
             // key to seal to and only the stored item can be the cause of the failure.
             ArmingKey::Record record{{arming_key_id(key.recipient_key()), ArmingMode::password, {}, {}},
                                      key.recipient_key(), "D"};
             const auto opened = keys.unseal(record, helper_sealed(record, {"x"}), "arm the helper");
             ASSERT_FALSE(opened);
             EXPECT_EQ(std::get<ArmingKey::Failure>(opened.error()), ArmingKey::Failure::keychain(kItemNotFound));
             EXPECT_EQ(person.prompts(), 0u);
         }},
        {"a cancelled prompt is a cancel",
         [](KeyStore& store, FakeAuthenticator& person) {
             ArmingKey keys(store, person);
             const auto record = keys.make(ArmingMode::password);
             ASSERT_TRUE(record);
             // Queues one answer, for the next prompt. There are two envelopes but one prompt is
             // counted, so a cancel ends the whole batch instead of asking again for the second.
             person.answer_next(std::unexpected(AuthError::cancelled()));
             const auto opened = keys.unseal(*record, helper_sealed(*record, {"x", "y"}), "arm the helper");
             ASSERT_FALSE(opened);
             EXPECT_TRUE(std::get<AuthError>(opened.error()).is_cancel());
             EXPECT_EQ(person.prompts(), 1u);
         }},
        {"an enrolledFingers key stops when the fingers change",
         [](KeyStore& store, FakeAuthenticator& person) {
             person.set_touch_id({1});
             ArmingKey keys(store, person);
             const auto record = keys.make(ArmingMode::enrolledFingers);
             ASSERT_TRUE(record);
             const auto sealed = helper_sealed(*record, {"x"});
             // The same envelope opens while the fingers are still {1}, so the failure after the
             // change to {2} can't be blamed on the envelope or the key.
             EXPECT_TRUE(keys.unseal(*record, sealed, "arm the helper"));
             person.set_touch_id({2});
             const auto opened = keys.unseal(*record, sealed, "arm the helper");
             ASSERT_FALSE(opened);
             EXPECT_EQ(std::get<AuthError>(opened.error()),
                       (AuthError{"LAErrorDomain", -1, "The enrolled fingers changed since this key was made."}));
         }},
    };
}

}  // namespace brevant_app::keys::cases
