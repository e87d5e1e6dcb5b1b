// A state folder holding device 0 of the core's test group, loaded behind
// the shared saved-state mutex beside an empty armed store, as the helper
// holds them; and the app's side of arming in a few calls.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "envelope_opener.hpp"
#include "relvo_mac/arming/arming.hpp"
#include "relvo_mac/setup/setup.hpp"
#include "saved_fixture.hpp"
#include "state_fixture.hpp"
#include "temp_folder.hpp"

namespace relvo_mac::arming::test {

using namespace relvo_mac::state::test;
using K = envelope::Kind;

// Soon after the fixture's change was prepared.
inline constexpr std::uint64_t kNow = 2'000;
// A change whose seal signature is out: loading keeps it.
inline state::Parts member_changing() {
    return member_with_change(relvo_core::saved::Commitment::kSealed);
}

// A device joining a group, with its keys: a setup that loading keeps (an
// unfinished pairing is given up).
inline state::Parts joining_parts() {
    state::Parts parts;
    parts.saved = relvo_core::saved::SavedState{
        .lifecycle = relvo_core::saved::Joining{.generation = 1,
                                                .enrolment = relvo_core::test::fresh_enrolment(),
                                                .confirmed_at = kNow,
                                                .checking = std::nullopt},
        .revision = 3};
    parts.keys = keys_of();
    return parts;
}

struct Folder {
    relvo_mac::test::TempFolder dir;
    store::Store file{dir.path(), "state"};
    std::shared_ptr<state::Shared> saved = std::make_shared<state::Shared>();
    std::shared_ptr<armed::Store> armed = std::make_shared<armed::Store>();
    std::vector<Event> told;
    Inbox inbox = [this](Event e) { told.push_back(e); };

    Folder() = default;
    explicit Folder(const state::Parts& parts) {
        write(parts);
        saved->stored = state::into_stored(parts.clone()).value();
    }
    void write(const state::Parts& parts) const {
        const auto bytes = state::Stored::to_bytes_of(parts).value();
        EXPECT_TRUE(file.write(bytes.view()));
    }
    crypto::Bytes bytes() const {
        auto b = file.open(state::kReadLimit).value();
        return b ? crypto::Bytes(b->view().begin(), b->view().end()) : crypto::Bytes{};
    }
};

// Device 0's secrets by slot, as the app would open them.
inline crypto::Bytes plain(const armed::Slot& slot) {
    const auto& g = fixture::group();
    switch (slot.kind) {
        case K::Device: {
            const auto secret = capsule_secret();
            return crypto::Bytes(secret.view().begin(), secret.view().end());
        }
        case K::Recovery: {
            const auto secret = g.devices[0].recovery.view();
            return crypto::Bytes(secret.begin(), secret.end());
        }
        case K::Share:
            return g.stored(0, 0);
        // The change's checkpoint: the device's new share of head 1.
        case K::Checkpoint:
            return fixture::file(fixture::folder_of(1) + "/share-0.bin");
    }
    return {};
}

inline hardening::LockedSecret locked(crypto::ByteView bytes) {
    return setup::locked(bytes).value();
}

inline std::vector<hardening::LockedSecret> locked_all(const std::vector<crypto::Bytes>& secrets) {
    std::vector<hardening::LockedSecret> out;
    for (const auto& s : secrets) out.push_back(locked(s));
    return out;
}

// The app's side: opens every handed-out envelope with the arming key's
// private half, through the independent opener.
inline std::vector<crypto::Bytes> open_all(const Sealed& sealed, const ArmingKey& as) {
    relvo_mac::test::json request = {{"open", relvo_mac::test::json::array()}};
    for (const auto& e : sealed.envelopes)
        request["open"].push_back({{"sk", crypto::to_hex(as.secret.to_bytes().view())},
                                   {"envelope", crypto::to_hex(e.envelope)},
                                   {"account", e.account}});
    const auto answer = relvo_mac::test::run_opener(request);
    std::vector<crypto::Bytes> out;
    for (const auto& opened : answer["opened"]) {
        EXPECT_TRUE(opened.is_string());
        out.push_back(opened.is_string() ? crypto::testing::hex(opened.get<std::string>())
                                         : crypto::Bytes{});
    }
    return out;
}

inline crypto::Bytes armed_secret(armed::Store& store, K kind, std::uint32_t generation) {
    auto got = armed::lock(store)->get(kind, generation).value();
    if (!got) return {};
    return crypto::Bytes(got->as_bytes().begin(), got->as_bytes().end());
}

}  // namespace relvo_mac::arming::test
