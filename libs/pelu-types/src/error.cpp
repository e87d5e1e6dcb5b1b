/*
 * Renders error values as text. A CryptoError holds one of several alternatives; its rendering
 * visits the one held, chooses a format by type and adds the optional details that are set as
 * bracketed suffixes. Validation errors hand the work to their context, and enum values become
 * words through the small switch functions.
 */
#include "pelu_types/error.hpp"

#include <string>
#include <type_traits>

namespace pelu_types::error {

std::string_view to_string(Operation op) noexcept {
    switch (op) {
        case Operation::Keygen:
            return "keygen";
        case Operation::Signing:
            return "signing";
        case Operation::ReconfigureGroup:
            return "reconfigure_group";
        case Operation::Repair:
            return "repair";
        case Operation::Refresh:
            return "refresh";
    }
    // Reached only by a value outside the listed enumerators, such as one cast from an integer.
    // With no default case, a compiler that warns about unhandled enumerators can still point out
    // a newly added one.
    return "unknown";
}

// Covers the same operations as to_string in another spelling: ReconfigureGroup gives
// "ReconfigureGroup" here and "reconfigure_group" there. A new operation needs a case in both.
std::string_view name(Operation op) noexcept {
    switch (op) {
        case Operation::Keygen:
            return "Keygen";
        case Operation::Signing:
            return "Signing";
        case Operation::ReconfigureGroup:
            return "ReconfigureGroup";
        case Operation::Repair:
            return "Repair";
        case Operation::Refresh:
            return "Refresh";
    }
    return "Unknown";
}

std::string_view to_string(SecurityViolation kind) noexcept {
    switch (kind) {
        case SecurityViolation::MaliciousParty:
            return "malicious_party";
        case SecurityViolation::Authentication:
            return "authentication";
        case SecurityViolation::DuplicateMessage:
            return "duplicate_message";
        case SecurityViolation::InsufficientAttestations:
            return "insufficient_attestations";
    }
    return "unknown";
}

std::string_view to_string(SerializationDirection direction) noexcept {
    switch (direction) {
        case SerializationDirection::Serialize:
            return "serialize";
        case SerializationDirection::Deserialize:
            return "deserialize";
    }
    return "unknown";
}

namespace {

// Brings its own leading space, so calls can be chained: round 2 and then party 7 append " [round
// 2] [party 7]".
void bracket(std::string& out, std::string_view label, std::string_view value) {
    out += " [";
    out += label;
    out += ' ';
    out += value;
    out += ']';
}

}  // namespace

std::string ValidationContext::to_string() const {
    std::string out = "validation error (";
    out += field;
    out += "): ";
    out += message;
    // The rule and what was found only make sense together.
    if (expected && got) {
        // With expected "<= 4" and got "5" this adds " (expected <= 4, got 5)". An error that
        // carries only one of the two prints neither.
        out += " (expected ";
        out += *expected;
        out += ", got ";
        out += *got;
        out += ')';
    }
    if (party) bracket(out, "party", *party);
    return out;
}

std::string CryptoError::to_string() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            std::string out;
            if constexpr (std::is_same_v<T, Validation>) {
                out = e.context.to_string();
            } else if constexpr (std::is_same_v<T, OperationFailed>) {
                // The error:: qualifier is required, because inside this member function a plain
                // to_string would find the member and hide the free overloads. The view is copied
                // into a std::string so that + can join it to the text.
                out = std::string(error::to_string(e.operation)) + " failed: " + e.message;
                if (e.round) bracket(out, "round", std::to_string(*e.round));
                if (e.party) bracket(out, "party", *e.party);
            } else if constexpr (std::is_same_v<T, InvalidState>) {
                out = "invalid state: expected " + e.expected + ", got " + e.got;
                if (e.operation) bracket(out, "operation", error::to_string(*e.operation));
            } else if constexpr (std::is_same_v<T, Security>) {
                out = "security violation (" + std::string(error::to_string(e.kind)) +
                      "): " + e.message;
                if (e.sender) bracket(out, "sender", *e.sender);
                if (e.round) bracket(out, "round", std::to_string(*e.round));
            } else if constexpr (std::is_same_v<T, Serialization>) {
                out = "serialization error (" + std::string(error::to_string(e.direction)) + ", " +
                      e.format + "): " + e.message;
            } else if constexpr (std::is_same_v<T, Primitive>) {
                out = e.primitive + " error: " + e.message;
            } else {
                // This branch takes whichever alternative has no test above. A new alternative
                // that also has message and path members would compile and be reported as a failed
                // derivation, so give it its own branch.
                out = "derivation failed: " + e.message;
                if (e.path) bracket(out, "path", *e.path);
            }
            return out;
        },
        v_);
}

}  // namespace pelu_types::error
