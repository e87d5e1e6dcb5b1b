// The group records of the fixture's heads: one test password sealed once
// to its recipients (devices 0 and 1, members of every head) under the
// group's gate, and at each head a seal statement naming those two copies,
// signed by the head's contributors. A change keeps the group key, so the
// copies stay valid and every head's record carries its parent's entries
// over unchanged.
//
// It reads what the generator wrote (group.json and each head's
// state.cbor) and adds records.json (the password and the recipients'
// capsule secrets) and head-N/group-record.bin. Its draws come from a fixed
// seed, so running it again over the same heads writes the same records.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <span>

namespace relvo_fixture {

// `recipients`: the devices the password is sealed to.
void write_group_records(const std::filesystem::path& folder,
                         std::span<const std::size_t> recipients = std::array<std::size_t, 2>{0,
                                                                                              1});

}  // namespace relvo_fixture
