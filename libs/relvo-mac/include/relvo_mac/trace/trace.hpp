// A timeline of one read, for finding where its time goes: stage marks with
// the monotonic clock, written only when the environment names a file in
// RELVO_READ_TRACE (never otherwise; the switch is read once per process).
// Every program that takes part (the helper, the test members, the relay
// client) appends to the same file, one line a mark, so the lines sort into
// one timeline:
//
//   <seconds.nanoseconds, CLOCK_MONOTONIC> <program> <thread id> <stage>
//
// Stages are fixed texts with at most a kind byte and a length: never a
// secret, an argument or a path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace relvo_mac::trace {

// Whether marks are written in this process.
bool on() noexcept;

// One mark; nothing when tracing is off.
void mark(std::string_view stage) noexcept;
// A mark with a number after the stage (a length, a count).
void mark(std::string_view stage, std::uint64_t number) noexcept;

// The message kind of a group frame, for a mark: its context's first byte,
// or 0 when the frame isn't a group message. Outside bytes: read through
// the core's own frame reader, and only while tracing.
unsigned frame_kind(const std::uint8_t* data, std::size_t size) noexcept;

}  // namespace relvo_mac::trace
