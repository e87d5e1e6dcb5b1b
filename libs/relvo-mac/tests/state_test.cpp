/*
 * Tests the saved state's byte format and the checks that turn decoded Parts into a Stored. Bytes
 * pass through Parts::read, which judges the layout, and then into_stored, which judges whether
 * the saved state, the materials and the keys fit together. Stored::to_bytes_of goes the other way
 * and is shown refusing input of both sorts. The raw helper writes the same layout with no checks,
 * which is how the damaged files are made. The member tests take a good fixture, spoil it in one
 * way per case and compare the exact error text.
 */
#include "relvo_mac/state/state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "saved_fixture.hpp"
#include "state_fixture.hpp"

namespace relvo_mac::state {
namespace {

using namespace relvo_mac::state::test;
using relvo_core::saved::SavedState;

// Goes through the checking writer, then copies the result into plain Bytes, which EXPECT_EQ can
// compare.
crypto::Bytes bytes_of(const Parts& parts) {
    auto out = Stored::to_bytes_of(parts);
    EXPECT_TRUE(out) << out.error().to_string();
    return crypto::Bytes(out->view().begin(), out->view().end());
}

// Success becomes "ok", so one string comparison covers both outcomes and a mismatch prints the
// real error.
std::string error_of(const io::Result<Parts>& r) { return r ? "ok" : r.error().to_string(); }
std::string error_of(const io::Result<Stored>& r) { return r ? "ok" : r.error().to_string(); }
std::string error_of(const io::Result<crypto::SecretBytes>& r) { return r ? "ok" : r.error().to_string(); }

// Encodes without the read-back check, for files the writer refuses.
crypto::Bytes raw(const Parts& parts, std::uint8_t material_count_bias = 0) {
    // The layout is a version byte, the saved state, a count byte with that many materials, and a
    // keys flag with the keys. bytes() puts a four-byte length before its data and fixed() puts
    // none; the offsets worked out in the tests below rest on that.
    relvo_core::wire::Writer w;
    w.u8(1).bytes(parts.saved->to_bytes().value());
    w.u8(static_cast<std::uint8_t>(parts.material.size() + material_count_bias));
    for (const auto& [g, m] : parts.material) {
        // A material starts with its generation in four bytes, then the sealed share, the record
        // and the barrier flag. The barrier's own length and data follow only when the flag is 1.
        w.u32(g).bytes(m.sealed).bytes(m.record).u8(m.barrier ? 1 : 0);
        if (m.barrier) w.bytes(*m.barrier);
        w.u8(static_cast<std::uint8_t>(m.packages.size()));
        for (const auto& p : m.packages) w.bytes(p);
    }
    if (parts.keys) {
        const auto& k = *parts.keys;
        // After the flag, the five fixed fields take 33 + 32 + 33 + 32 + 32 = 162 bytes; the two
        // sealed secrets carry their own lengths.
        w.u8(1).fixed(k.device_key).fixed(k.member_secret.view()).fixed(k.recovery_key)
            .fixed(k.relay_secret.view()).fixed(k.sealed_to).bytes(k.sealed_device_secret)
            .bytes(k.sealed_recovery_secret);
    } else {
        w.u8(0);
    }
    return std::move(w).take();
}

TEST(StateFile, RoundTrips) {
    const auto joining = relvo_core::saved::SavedState{
        .lifecycle = relvo_core::saved::Joining{.generation = 1,
                                                .enrolment = relvo_core::test::fresh_enrolment(),
                                                .confirmed_at = 1'700'000'000,
                                                .checking = std::nullopt},
        .revision = 3};
    Parts joining_parts;
    joining_parts.saved = joining;
    joining_parts.keys = keys_of();

    std::vector<std::pair<std::string, Parts>> cases;
    cases.emplace_back("pairing without keys", pairing_parts(false));
    cases.emplace_back("pairing with keys", pairing_parts(true));
    cases.emplace_back("joining", std::move(joining_parts));
    cases.emplace_back("member", member_parts());
    cases.emplace_back("member with a sealed change",
                       member_with_change(relvo_core::saved::Commitment::kSealed));
    for (const auto& [name, parts] : cases) {
        SCOPED_TRACE(name);
        const auto bytes = bytes_of(parts);
        auto back = Parts::read(bytes);
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(back->saved, parts.saved);
        EXPECT_EQ(back->material, parts.material);
        // Only the presence of the keys is compared here; their contents are covered by comparing
        // the re-encoded bytes next.
        EXPECT_EQ(back->keys.has_value(), parts.keys.has_value());
        EXPECT_EQ(bytes_of(*back), bytes);
        // Moving the parts out comes last, since the comparisons above still need them.
        auto stored = into_stored(std::move(*back));
        ASSERT_TRUE(stored) << stored.error().to_string();
    }
    // Nothing saved is a state that isn't set up, and never a file.
    auto empty = into_stored(Parts{});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(std::holds_alternative<NotSetUp>(empty->form()));
    EXPECT_EQ(Stored::to_bytes_of(Parts{}).error().to_string(), "bad state file");
}

TEST(StateFile, RefusesDamage) {
    const auto member = member_parts();
    const auto good = raw(member);
    // Works on a fresh clone, so a change made for one case can't reach the next. It encodes with
    // raw because the checking writer would refuse the spoiled parts.
    auto with = [&](auto change) {
        auto parts = member.clone();
        change(parts);
        return raw(parts);
    };
    // The barrier flag is the byte after the generation-5 record.
    const std::size_t saved_len = member.saved->to_bytes().value().size();
    const auto& m5 = member.material.at(5);
    // Adds up what raw writes before the flag: version, length and saved state, material count,
    // generation, length and sealed share, length and record. With a saved state of 100 bytes, a
    // share of 10 and a record of 20 that is 1 + 4 + 100 + 1 + 4 + 4 + 10 + 4 + 20 = 148, the
    // index of the flag. It holds only while generation 5 is the first material written and the
    // layout in raw stays as it is.
    const std::size_t flag_at = 1 + 4 + saved_len + 1 + 4 + 4 + m5.sealed.size() + 4 + m5.record.size();
    auto barrier_two = good;
    barrier_two[flag_at] = 2;
    auto version_two = good;
    version_two[0] = 2;
    auto trailing = good;
    trailing.push_back(0);
    auto huge = good;
    // Pads the good file with zeros, so its opening bytes are still those of a readable state.
    huge.resize(kFileLimit, 0);

    const std::vector<std::pair<std::string, crypto::Bytes>> cases = {
        {"version 2", version_two},
        {"one trailing byte", trailing},
        {"three materials", with([](Parts& p) {
             p.material.emplace(6, ready_material(6));
             p.material.emplace(7, ready_material(7));
         })},
        {"eleven packages", with([](Parts& p) {
             // Repeats a package the good file already holds, so the count is what changes and not
             // the form of an entry.
             auto& m = p.material.at(5);
             while (m.packages.size() < 11) m.packages.push_back(m.packages.front());
         })},
        {"barrier flag 2", barrier_two},
        {"a sealed share that isn't an envelope",
         with([](Parts& p) { p.material.at(5).sealed[0] = 'X'; })},
        {"a sealed key with no sender key", with([](Parts& p) { p.keys->sealed_device_secret.resize(7); })},
        {"9,381,705 bytes", huge},
        {"truncated", crypto::Bytes(good.begin(), good.end() - 1)},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        // The reader gives one message whatever the damage, so the case name in the trace is what
        // tells failures apart.
        EXPECT_EQ(error_of(Parts::read(bytes)), "bad state file");
    }
    // The undamaged encoding has to read, or the refusals above could come from a mistake in raw
    // itself.
    EXPECT_EQ(error_of(Parts::read(good)), "ok");
    // What the reader refuses, the writer refuses too.
    auto three = member.clone();
    three.material.emplace(6, ready_material(6));
    three.material.emplace(7, ready_material(7));
    EXPECT_EQ(Stored::to_bytes_of(three).error().to_string(), "bad state file");
}

TEST(StateFile, KeysFlagAndMaterialBeforeTheGroup) {
    // Any keys flag but 1 reads as no keys: a member then lacks them.
    auto bytes = raw(member_parts());
    // Counts back from the end, where the key block lies: 162 fixed bytes and two secrets with
    // four-byte lengths. With secrets of 10 and 20 bytes the block is 162 + 4 + 10 + 4 + 20 = 200
    // bytes, and the flag sits at size - 201.
    const std::size_t keys_flag_at = bytes.size() - (33 + 32 + 33 + 32 + 32 + 4 +
                                                     member_parts().keys->sealed_device_secret.size() + 4 +
                                                     member_parts().keys->sealed_recovery_secret.size()) - 1;
    // Guards the sum above: a changed key layout stops the test here and doesn't let it overwrite
    // some other byte.
    ASSERT_EQ(bytes[keys_flag_at], 1);
    bytes[keys_flag_at] = 2;
    // With the flag no longer 1 the reader doesn't consume the key block, and bytes left over make
    // a file unreadable, so the block is cut off right after the flag.
    bytes.resize(keys_flag_at + 1);
    auto parts = Parts::read(bytes);
    ASSERT_TRUE(parts) << parts.error().to_string();
    // Reading succeeds because keys are optional in the format, as in the pairing state without
    // keys. That a member needs them comes out only in into_stored.
    EXPECT_FALSE(parts->keys);
    EXPECT_EQ(error_of(into_stored(std::move(*parts))),
              "the saved state doesn't agree with itself (keys); pair again");

    auto pairing = pairing_parts(true);
    pairing.material.emplace(5, ready_material(5));
    // The layout is fine, so the reader accepts it; the conflict between a pairing state and a
    // stored material is found one step later.
    auto read = Parts::read(raw(pairing));
    ASSERT_TRUE(read);
    EXPECT_EQ(error_of(into_stored(std::move(*read))),
              "the saved state doesn't agree with itself (material before the group); pair again");
    // The writer runs the agreement check too and passes its message on, so such a state doesn't
    // get as far as a file.
    EXPECT_EQ(Stored::to_bytes_of(pairing).error().to_string(),
              "the saved state doesn't agree with itself (material before the group); pair again");
}

TEST(StateFile, SealedSlotsInOrder) {
    Parts parts = pairing_parts(true);
    auto staged = ready_material(6);
    // A record's first byte tells its kind, so changing that byte is enough for sealed_slots to
    // take this material as staged.
    staged.record[0] = kStagedRecord;
    parts.material.emplace(6, std::move(staged));
    // Generation 5 goes in after 6, yet the expected list has it first: slots follow the
    // generation and not the order of insertion.
    parts.material.emplace(5, ready_material(5));
    auto odd = ready_material(7);
    // An empty record has no kind byte to go by, and generation 7 then gives no slot.
    odd.record.clear();
    parts.material.emplace(7, std::move(odd));
    using K = envelope::Kind;
    // The two sealed keys come first, both under generation 0. Then 5, whose record is ready,
    // gives a Share, and 6, whose record is staged, gives a Checkpoint. These parts needn't agree
    // with each other, since the free function takes them before into_stored has judged them.
    EXPECT_EQ(sealed_slots(parts), (std::vector<Slot>{{K::Device, 0}, {K::Recovery, 0}, {K::Share, 5},
                                                      {K::Checkpoint, 6}}));
    EXPECT_TRUE(Stored().sealed_slots().empty());
    auto setup = into_stored(pairing_parts(true));
    ASSERT_TRUE(setup);
    EXPECT_EQ(setup->sealed_slots(), (std::vector<Slot>{{K::Device, 0}, {K::Recovery, 0}}));
    // A member with its ready share under 5 and a change's checkpoint under 6.
    auto member = into_stored(member_with_change());
    ASSERT_TRUE(member) << member.error().to_string();
    EXPECT_EQ(member->sealed_slots(), (std::vector<Slot>{{K::Device, 0}, {K::Recovery, 0}, {K::Share, 5},
                                                         {K::Checkpoint, 6}}));
}

}  // namespace
}  // namespace relvo_mac::state

namespace relvo_mac::state {
namespace {

using namespace relvo_mac::state::test;

// Finds the test recipient with this device number and derives the public key from its recorded
// secret, in the 33-byte form that the stored device key has.
crypto::ByteArray<33> capsule_key_of(int device) {
    const auto records = nlohmann::json::parse(crypto::testing::read_testdata("relvo-core/records.json"));
    for (const auto& r : records.at("recipients"))
        if (r.at("device").get<int>() == device) {
            const auto secret = crypto::testing::hex(r.at("capsule_secret").get<std::string>());
            return ve_capsule::capsule::PrivateKey::from_secret(secret).value().public_key().to_canonical_bytes();
        }
    return {};
}

// The material of a change under way, spoiled one part at a time.
TEST(StateMember, AChangeUnderWayMustBeTheCommitments) {
    using relvo_core::saved::Commitment;
    const auto& g = fixture::group();
    // Encodes a staged record for the fixture head at index `head`, signed by the given devices.
    // The keys are sorted, so the order in which a case lists its devices makes no difference to
    // the record.
    const auto staged_of = [&](std::size_t head, std::vector<std::size_t> devices) {
        std::vector<relvo_core::member::KeyBytes> signers;
        for (auto d : devices) signers.push_back(g.key(d));
        std::ranges::sort(signers);
        return relvo_core::saved::HeadRecord(relvo_core::saved::StagedHead{g.heads[head].state(), signers})
            .to_bytes()
            .value();
    };
    struct Case {
        std::string name;
        std::uint8_t stage;
        // Gets the generation-6 material and the whole Parts, because one case removes the
        // material from the map. That case must not touch its first argument afterwards, as the
        // reference is dead once the entry is erased.
        std::function<void(Material&, Parts&)> spoil;
    };
    // The foreign records, packages and barriers are well formed in themselves and belong to
    // another head or other signers, so these cases fail only if the material is compared with the
    // commitment. The barrier cases run at the sealed stage, since the barrier isn't judged before
    // it.
    const std::vector<Case> cases = {
        {"its material missing", Commitment::kPrepared, [](Material&, Parts& p) { p.material.erase(6); }},
        {"a certified record", Commitment::kPrepared,
         [](Material& m, Parts&) { m.record = ready_material(6).record; }},
        {"a staged record of another child", Commitment::kPrepared,
         [&](Material& m, Parts&) { m.record = staged_of(2, g.heads[1].contributors); }},
        {"another head's packages", Commitment::kPrepared,
         [](Material& m, Parts&) { m.packages = fixture::stored_packages(0); }},
        {"one package missing", Commitment::kPrepared, [](Material& m, Parts&) { m.packages.pop_back(); }},
        {"signed by members that didn't deal it", Commitment::kPrepared,
         [&](Material& m, Parts&) { m.record = staged_of(1, {1, 2}); }},
        {"a sealed change without its barrier", Commitment::kSealed,
         [](Material& m, Parts&) { m.barrier.reset(); }},
        {"another head's group record as the barrier", Commitment::kSealed,
         [](Material& m, Parts&) { m.barrier = fixture::group_record(2); }},
        {"a barrier that doesn't read", Commitment::kSealed,
         [](Material& m, Parts&) { m.barrier->pop_back(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parts = member_with_change(c.stage);
        // Checks a clone first, at this case's own stage, so the refusal below can only come from
        // what spoil changed.
        ASSERT_TRUE(into_stored(parts.clone())) << "the unspoiled change";
        c.spoil(parts.material.at(6), parts);
        EXPECT_EQ(error_of(into_stored(std::move(parts))),
                  "the saved state doesn't agree with itself (share or group state); pair again");
    }
    // Before the change is sealed its barrier isn't looked at.
    auto prepared = member_with_change(Commitment::kPrepared);
    // Three bytes that are no group record would be refused at the sealed stage, where a barrier
    // short of one byte already is.
    prepared.material.at(6).barrier = crypto::Bytes{1, 2, 3};
    EXPECT_EQ(error_of(into_stored(std::move(prepared))), "ok");
}

TEST(StateMember, TheLiveRoomMustBeOnTheRoomList) {
    // The saved state's own check keeps the live room on the list, so this
    // reaches the derivation directly.
    auto membership = *member_parts().saved->membership();
    ASSERT_TRUE(live_room(membership));
    // Swaps in the id of a head whose room isn't on this member's list, after the unchanged
    // membership has been shown to pass.
    membership.live_room = fixture::group().heads[2].id;
    auto room = live_room(membership);
    ASSERT_FALSE(room);
    EXPECT_EQ(room.error().to_string(), "the saved state doesn't agree with itself (live room); pair again");
}

TEST(StateMember, EachMismatchNamesItsPart) {
    const auto& g = fixture::group();
    struct Case {
        std::string name;
        std::function<void(Parts&)> spoil;
        // The words expected between the brackets of the message; they also show which check was
        // the one to refuse.
        std::string part;
    };
    const std::vector<Case> cases = {
        {"another member key", [&](Parts& p) { p.keys->member_secret = g.secret(3).to_bytes(); }, "member key"},
        {"another recovery key",
         [&](Parts& p) { p.keys->recovery_key = relvo_core::recovery::public_key(g.devices[1].recovery.view()).value(); },
         "recovery key"},
        {"no seal statement for this device",
         [&](Parts& p) {
             // Both keys are taken from device 2, so they match each other and the check gets past
             // the member and recovery keys. Changing the member secret alone could stop at an
             // earlier part.
             p.keys->member_secret = g.secret(2).to_bytes();
             p.keys->recovery_key = relvo_core::recovery::public_key(g.devices[2].recovery.view()).value();
         },
         "seal statement"},
        {"another device key", [&](Parts& p) { p.keys->device_key = capsule_key_of(1); }, "device key"},
        {"a material for a generation nothing names", [](Parts& p) { p.material.emplace(9, ready_material(9)); },
         "material for a generation nothing names"},
        {"a relay secret of zero", [](Parts& p) { p.keys->relay_secret = crypto::SecretArray<32>(crypto::ByteArray<32>{}); },
         "relay key"},
        {"no ready material", [](Parts& p) { p.material.at(5).record[0] = kStagedRecord; }, "share or group state"},
        // A ready certificate for the active head, but not the history's: the
        // same child attested by members that didn't deal its shares.
        {"a ready certificate that isn't the history's",
         [&](Parts& p) { p = member_at_head_2(fixture::resigned(g.heads[2].state(), {0, 1})); },
         "share or group state"},
        // The ready material holds the other certified child of head 1.
        {"a forked history", [](Parts& p) { p = member_at_head_2(fixture::sibling()); },
         "two heads claimed the same group"},
        // A second child of head 1 that head 1's members never certified is
        // damage, not a fork.
        {"an uncertified sibling",
         [](Parts& p) { p = member_at_head_2(fixture::resigned(fixture::sibling().child_public_state(), {4})); },
         "share or group state"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parts = member_parts();
        c.spoil(parts);
        // For the relay secret this gives "the saved state doesn't agree with itself (relay key);
        // pair again".
        const auto expected = "the saved state doesn't agree with itself (" + c.part + "); pair again";
        // into_stored consumes its argument, so it gets a clone and the writer is then tried on
        // the same spoiled parts.
        EXPECT_EQ(error_of(into_stored(parts.clone())), expected);
        EXPECT_EQ(error_of(Stored::to_bytes_of(parts)), expected);
    }
}

}  // namespace
}  // namespace relvo_mac::state
