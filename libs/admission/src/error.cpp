/*
 * Turns admission errors into text: to_string gives the message of a failure, while debug_string
 * names its kind.
 */
#include "pelu_admission/error.hpp"

namespace pelu_admission {

// Malformed and Mismatch carry a text of their own, while the other kinds have a fixed phrase.
std::string AdmissionError::to_string() const {
    switch (kind_) {
        case Kind::Malformed:
        case Kind::Mismatch:
            return text_;
        case Kind::Truncated:
            return "truncated";
        case Kind::TrailingBytes:
            return "trailing bytes";
        case Kind::NotCanonical:
            return "not canonical";
        case Kind::TooLong:
            return "too long";
    }
    // Reached for a value outside the enumerators. With no default label, compilers can warn when
    // a new kind isn't handled.
    return "unknown";
}

std::string_view debug_string(AdmissionError::Kind kind) noexcept {
    switch (kind) {
        case AdmissionError::Kind::Malformed:
            return "Malformed";
        case AdmissionError::Kind::Mismatch:
            return "Mismatch";
        case AdmissionError::Kind::Truncated:
            return "Truncated";
        case AdmissionError::Kind::TrailingBytes:
            return "TrailingBytes";
        case AdmissionError::Kind::NotCanonical:
            return "NotCanonical";
        case AdmissionError::Kind::TooLong:
            return "TooLong";
    }
    return "Unknown";
}

}  // namespace pelu_admission
