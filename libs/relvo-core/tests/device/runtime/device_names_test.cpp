// A member's device-name book: naming devices, marking a member as being
// replaced, and the saves that carry both into the saved state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "member_device.hpp"

namespace relvo_core::test::device {
namespace {

namespace fx = fixture;

crypto::ByteView text_view(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Device 0 at head 0 (devices 0 1 2; 0 and 1 hold the group password).
struct Named {
    Loaded l;
    runtime::Device d = l.device(0);

    // Lands the outstanding write; false when there was none.
    bool land() {
        const auto id = d.ledger.outstanding();
        if (!id) return false;
        const auto done = d.done(*id);
        EXPECT_TRUE(done) << done.error().debug_string();
        return true;
    }
    std::string name(std::size_t device) const {
        const auto& names = d.member().book.names();
        const auto it = names.find(fx::group().key(device));
        return it == names.end() ? "<none>" : it->second;
    }
    std::set<member::KeyBytes> replaced() const { return d.member().book.replaced(); }
};

member::KeyBytes unknown_key() {
    member::KeyBytes key{};
    key[0] = 0x02;
    key[1] = 0x77;
    return key;
}

TEST(DeviceNames, RenamingSavesACleanNameOrTheKindsDefault) {
    struct Case {
        const char* name;
        std::size_t device;
        std::string given;
        std::string saved;
    };
    const std::vector<Case> cases = {
        {"a name", 2, "  Kitchen iPad ", "Kitchen iPad"},
        {"empty, agent host", 1, "", "Agent host"},
        {"blank, approver", 2, "    ", "Approver"},
        {"a control character", 2, "Bad\x07name", "Approver"},
        {"too long", 1, std::string(65, 'x'), "Agent host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Named n;
        const auto version = n.d.saved.revision;
        ASSERT_EQ(error_of(n.d.rename(fx::group().key(c.device), text_view(c.given))), "ok");
        ASSERT_TRUE(n.land());
        EXPECT_EQ(n.name(c.device), c.saved);
        EXPECT_EQ(n.d.saved.revision, version + 1);

        // The same name again saves nothing.
        ASSERT_EQ(error_of(n.d.rename(fx::group().key(c.device), text_view(c.given))), "ok");
        EXPECT_FALSE(n.land());
        EXPECT_EQ(n.d.saved.revision, version + 1);
    }
}

TEST(DeviceNames, RefusedRenamesLeaveTheBook) {
    Named n;
    const auto before = n.d.member().book;
    EXPECT_EQ(error_of(n.d.rename(unknown_key(), text_view("Phone"))),
              state_text("a device this one doesn't list"));
    EXPECT_EQ(error_of(n.d.listed_kind(unknown_key())),
              state_text("a device this one doesn't list"));
    EXPECT_FALSE(n.land());

    ASSERT_EQ(error_of(n.d.rename(fx::group().key(2), text_view("Phone"))), "ok");
    EXPECT_EQ(error_of(n.d.rename(fx::group().key(1), text_view("Laptop"))),
              state_text("a save is out; try again"));
    ASSERT_TRUE(n.land());
    auto expected = before;
    expected.names().insert_or_assign(fx::group().key(2), "Phone");
    EXPECT_EQ(n.d.member().book, expected);
}

TEST(DeviceNames, KindsOfListedDevices) {
    Named n;
    EXPECT_EQ(n.d.listed_kind(fx::group().key(0)).value(), true);
    EXPECT_EQ(n.d.listed_kind(fx::group().key(1)).value(), true);
    EXPECT_EQ(n.d.listed_kind(fx::group().key(2)).value(), false);

    // A device that left the group stays listed through the book.
    auto book = n.d.member().book;
    book.removed(unknown_key(), names::DeviceKind::Approver, 1'000);
    ASSERT_EQ(error_of(n.d.save_book(book)), "ok");
    ASSERT_TRUE(n.land());
    EXPECT_EQ(n.d.listed_kind(unknown_key()).value(), false);
    ASSERT_EQ(error_of(n.d.rename(unknown_key(), text_view("Old phone"))), "ok");
    ASSERT_TRUE(n.land());
    EXPECT_EQ(n.d.member().book.names().at(unknown_key()), "Old phone");
}

TEST(DeviceNames, MarkingAMemberAsReplaced) {
    Named n;
    ASSERT_EQ(error_of(n.d.mark_replaced(false, fx::group().key(1))), "ok");
    // The mark went straight into a save of the book.
    EXPECT_TRUE(n.d.name_marks.empty());
    ASSERT_TRUE(n.land());
    EXPECT_EQ(n.replaced(), std::set{fx::group().key(1)});

    // Marking a second member unmarks the first; the save waits for the
    // write out, then carries both marks at once.
    ASSERT_EQ(error_of(n.d.rename(fx::group().key(0), text_view("Desk"))), "ok");
    ASSERT_EQ(error_of(n.d.mark_replaced(false, fx::group().key(2))), "ok");
    EXPECT_EQ(n.d.name_marks.size(), 2u);
    ASSERT_TRUE(n.land());  // the rename; the marks follow at once
    ASSERT_TRUE(n.land());
    EXPECT_EQ(n.replaced(), std::set{fx::group().key(2)});
    EXPECT_EQ(n.name(0), "Desk");

    // Ending the replacement unmarks the second.
    n.d.end_replace();
    EXPECT_TRUE(n.d.adding.idle());
    n.d.save_marks();
    ASSERT_TRUE(n.land());
    EXPECT_TRUE(n.replaced().empty());
    // Nothing is being replaced: ending again changes nothing.
    n.d.end_replace();
    EXPECT_TRUE(n.d.name_marks.empty());

    EXPECT_EQ(error_of(n.d.mark_replaced(false, unknown_key())),
              state_text("a device this one doesn't list"));
    EXPECT_TRUE(n.d.adding.idle());
}

TEST(DeviceNames, MarksWaitWhileTheAppIsAway) {
    Named n;
    n.d.suspend();
    ASSERT_EQ(error_of(n.d.mark_replaced(false, fx::group().key(2))), "ok");
    EXPECT_FALSE(n.land());
    EXPECT_EQ(n.d.name_marks.at(fx::group().key(2)), 1);
    ASSERT_TRUE(n.d.resume());
    n.d.tick();
    ASSERT_TRUE(n.land());
    EXPECT_EQ(n.replaced(), std::set{fx::group().key(2)});
}

TEST(DeviceNames, AMarkForADeviceNoLongerListedIsDropped) {
    Named n;
    n.d.name_marks[unknown_key()] = 1;
    n.d.name_marks[fx::group().key(2)] = 1;
    n.d.save_marks();
    ASSERT_TRUE(n.land());
    EXPECT_EQ(n.replaced(), std::set{fx::group().key(2)});
    EXPECT_TRUE(n.d.name_marks.empty());
}

TEST(DeviceNames, ReplacingAndAdding) {
    Named n;
    // The mark is saved first; the add starts once it landed.
    ASSERT_EQ(error_of(n.d.replace_and_add(fx::group().key(2))), "ok");
    EXPECT_TRUE(n.l.transport->setups.empty());
    ASSERT_TRUE(n.land());
    EXPECT_EQ(n.replaced(), std::set{fx::group().key(2)});
    ASSERT_NE(n.d.adding.attempt(), nullptr);
    EXPECT_EQ(n.l.transport->setups.size(), 1u);
    ASSERT_TRUE(n.d.adding.attempt()->resume);
    EXPECT_EQ(n.d.adding.attempt()->resume->device, fx::group().key(2));

    // Nothing is marked while a device is being added.
    EXPECT_EQ(error_of(n.d.mark_replaced(false, fx::group().key(1))),
              state_text("A device is being added. Finish or cancel that first."));
    EXPECT_EQ(error_of(n.d.replace_and_add(fx::group().key(1))),
              state_text("A device is being added. Finish or cancel that first."));

    // The attempt ends: the replacement ends with it and its mark goes.
    n.d.cancel_setup();
    EXPECT_TRUE(n.d.adding.idle());
    n.d.save_marks();
    ASSERT_TRUE(n.land());
    EXPECT_TRUE(n.replaced().empty());
}

TEST(DeviceNames, AReplacementWhoseAddIsRefusedEnds) {
    Named n;
    // A pending replacement cancelled before its add started (its mark is
    // still being saved).
    ASSERT_EQ(error_of(n.d.mark_replaced(true, fx::group().key(2))), "ok");
    ASSERT_NE(n.d.adding.replacing(), nullptr);
    n.d.cancel_setup();
    EXPECT_TRUE(n.d.adding.idle());
    EXPECT_EQ(n.d.name_marks.at(fx::group().key(2)), 0);
    ASSERT_TRUE(n.land());
    ASSERT_TRUE(n.land());
    EXPECT_TRUE(n.replaced().empty());
    EXPECT_TRUE(n.l.transport->setups.empty());

    // An add refused while the mark's save is out ends the replacement too.
    ASSERT_EQ(error_of(n.d.mark_replaced(true, fx::group().key(2))), "ok");
    EXPECT_EQ(error_of(n.d.add(std::nullopt)), state_text("this device can't start a change now"));
    EXPECT_TRUE(n.d.adding.idle());
    EXPECT_EQ(n.d.name_marks.at(fx::group().key(2)), 0);
    ASSERT_TRUE(n.land());
    ASSERT_TRUE(n.land());
    EXPECT_TRUE(n.replaced().empty());
    EXPECT_TRUE(n.l.transport->setups.empty());
}

}  // namespace
}  // namespace relvo_core::test::device
