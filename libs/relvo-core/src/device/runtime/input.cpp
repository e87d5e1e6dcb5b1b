// What reaches a member device from its room: frames, taken at once or held
// while the device is busy, and dispatched by their first byte.
#include <cstddef>
#include <utility>

#include "relvo_core/device/runtime/device.hpp"

namespace relvo_core::device::runtime {

namespace {
inline constexpr std::size_t kFrameCap = 262'144;
inline constexpr std::size_t kHeldInputs = 128;
}  // namespace

void Device::frame(crypto::Bytes frame) {
    if (frame.size() > kFrameCap) return;
    if (!writing() && running()) {
        take_frame(frame);
        return;
    }
    if (inputs.size() < kHeldInputs) inputs.emplace_back(input::Frame{std::move(frame)});
}

void Device::take_frame(crypto::ByteView frame) {
    if (frame.empty()) return;
}

}  // namespace relvo_core::device::runtime
