#include "relvo_core/device/runtime/changes/activation.hpp"

namespace relvo_core::device::runtime::changes {

void Activation::wipe() noexcept {
    if (held()) {
        value = activation::Empty{};
    } else if (auto* r = ready()) {
        // The share wipes itself as it goes.
        r->share.reset();
    }
}

}  // namespace relvo_core::device::runtime::changes
