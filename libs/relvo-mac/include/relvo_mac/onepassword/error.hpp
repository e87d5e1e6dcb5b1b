// What can go wrong while running 1Password's `op`. The request server shows
// the text of every one of these to the asking program as its refusal, so
// the texts are fixed sentences.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "relvo_mac/io/error.hpp"

namespace relvo_mac::onepassword {

// What was under way when a run passed its deadline; TimedOut carries one.
inline constexpr std::string_view kSigningIn = "sign in";
inline constexpr std::string_view kReading = "read";
inline constexpr std::string_view kSigningOut = "sign out";
inline constexpr std::string_view kFinishing = "finish";
inline constexpr std::string_view kAddingAccount = "add the account";

class OpError {
public:
    enum class Kind { SignIn, Read, TimedOut, TooMuchOutput, Refused, NotAccepted, Io };

    static OpError sign_in(std::string text) { return {Kind::SignIn, std::move(text)}; }
    static OpError read(std::string text) { return {Kind::Read, std::move(text)}; }
    static OpError timed_out(std::string_view what) { return {Kind::TimedOut, std::string(what)}; }
    static OpError too_much_output() { return {Kind::TooMuchOutput, {}}; }
    static OpError refused() { return {Kind::Refused, {}}; }
    static OpError not_accepted() { return {Kind::NotAccepted, {}}; }
    static OpError io(io::Error e) { return OpError(std::move(e)); }
    // An operating-system or I/O error is Io, so the primitives' errors pass
    // up as they are.
    OpError(io::Error e) : kind_(Kind::Io), io_(std::move(e)) {}

    Kind kind() const noexcept { return kind_; }
    // The content of SignIn, Read and TimedOut; empty for the others.
    const std::string& detail() const noexcept { return detail_; }
    // The operating-system or I/O error of Io.
    const std::optional<io::Error>& io_error() const noexcept { return io_; }

    std::string to_string() const;
    bool operator==(const OpError&) const = default;

private:
    OpError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
    std::optional<io::Error> io_;
};

template <class T>
using OpResult = std::expected<T, OpError>;

inline std::unexpected<OpError> fail(OpError e) { return std::unexpected(std::move(e)); }

}  // namespace relvo_mac::onepassword
