/*
 * Builds the state errors for calls that match no open operation or request, so that their wording
 * is kept in one place.
 */
#include "relvo_core/device/ledger/ledger.hpp"

namespace relvo_core::device::ledger::detail {

Error another_outstanding() noexcept {
    return Error::state("another operation is outstanding");
}
Error no_outstanding() noexcept {
    return Error::state("an acknowledgement for no outstanding operation");
}
Error no_longer_open() noexcept {
    return Error::state("a secret for a request that's no longer open");
}

}  // namespace relvo_core::device::ledger::detail
