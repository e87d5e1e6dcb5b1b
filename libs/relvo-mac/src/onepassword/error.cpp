/*
 * Turns an error's kind into one sentence for the person, completed for some kinds by the stored
 * detail or the wrapped I/O error.
 */
#include "relvo_mac/onepassword/error.hpp"

namespace relvo_mac::onepassword {

std::string OpError::to_string() const {
    switch (kind_) {
        case Kind::SignIn: return "1Password sign-in failed: " + detail_;
        case Kind::Read: return "1Password couldn't read it: " + detail_;
        case Kind::TimedOut: return "1Password took too long to " + detail_;
        case Kind::TooMuchOutput: return "1Password printed more than expected";
        case Kind::Refused: return "This Mac's group changed. Try again.";
        case Kind::NotAccepted: return "1Password didn't accept these details";
        // An error of this kind must carry its I/O error, which is dereferenced unchecked.
        case Kind::Io: return "couldn't run 1Password: " + io_->to_string();
    }
    return {};
}

}  // namespace relvo_mac::onepassword
