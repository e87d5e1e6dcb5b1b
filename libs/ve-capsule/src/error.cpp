/*
 * Turns an error's kind and text into strings: to_string puts a readable prefix before the text,
 * debug_string wraps it in the kind's name, as in Verification("opening failed").
 */
#include "ve_capsule/error.hpp"

namespace ve_capsule::error {

std::string_view display_prefix(Error::Kind kind) noexcept {
    switch (kind) {
        case Error::Kind::PointDecode:
            return "SEC1 point decode failed: ";
        case Error::Kind::DegenerateInput:
            return "degenerate input rejected: ";
        case Error::Kind::Verification:
            return "proof verification failed: ";
    }
    // A kind without a case above gets an empty prefix, so to_string then returns the bare text.
    return "";
}

std::string_view name(Error::Kind kind) noexcept {
    switch (kind) {
        case Error::Kind::PointDecode:
            return "PointDecode";
        case Error::Kind::DegenerateInput:
            return "DegenerateInput";
        case Error::Kind::Verification:
            return "Verification";
    }
    return "";
}

std::string Error::to_string() const {
    std::string out(display_prefix(kind_));
    out += text_;
    return out;
}

std::string Error::debug_string() const {
    std::string out(name(kind_));
    out += "(\"";
    out += text_;
    out += "\")";
    return out;
}

}  // namespace ve_capsule::error
