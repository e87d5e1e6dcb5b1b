/*
 * Supplies the state error used when a second continuation has been parked.
 */
#include "relvo_core/device/suspension/suspension.hpp"

namespace relvo_core::device::suspension::detail {

Error second_parked() noexcept {
    return Error::state("a second continuation parked");
}

}  // namespace relvo_core::device::suspension::detail
