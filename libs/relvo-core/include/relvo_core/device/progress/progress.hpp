// What the panel shows of a running multi-step operation (adding a device,
// a change, catching up, a move): its steps and where it stands. Published
// only when it differs from the last one, so equality is structural.
#pragma once

namespace relvo_core::device::progress {

struct Progress {
    bool operator==(const Progress&) const = default;
};

}  // namespace relvo_core::device::progress
