// What the panel shows of the group: the device rows, the threshold, the
// waiting reason and the change to approve. The runtime computes it afresh
// and hands it to the group loop only when it differs from the last one
// published, so equality is structural.
#pragma once

namespace relvo_core::device::screen {

struct Screen {
    bool operator==(const Screen&) const = default;
};

}  // namespace relvo_core::device::screen
