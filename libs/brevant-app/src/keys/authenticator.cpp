/*
 * Decides by domain and code together whether an AuthError is a cancel, since a code means
 * something only within its domain.
 */
#include "brevant_app/keys/authenticator.hpp"

namespace brevant_app::keys {

bool AuthError::is_cancel() const noexcept {
    if (domain == kLAErrorDomain) return code == -2 || code == -9 || code == -4;
    if (domain == kOSStatusErrorDomain) return code == -128;
    return false;
}

}  // namespace brevant_app::keys
