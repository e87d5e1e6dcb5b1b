// Why an install failed, as a class the app explains to the person: the
// command prints its code after "brevant-reason: ".
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <type_traits>

#include "relvo_mac/io/error.hpp"

namespace relvo_mac::install {

class Reason {
public:
    enum Value : std::uint8_t { NoOp, OpNotSigned, DamagedApp, UnsafeFolder, Other };

    constexpr Reason(Value v) noexcept : value_(v) {}
    constexpr Value value() const noexcept { return value_; }
    constexpr bool operator==(const Reason&) const = default;

    // "no-op", "op-not-signed", "damaged-app", "unsafe-folder", "other".
    std::string_view code() const noexcept;

    // The reason a failure was tagged with; Other for any other error.
    static Reason of(const struct Tagged& error) noexcept;

private:
    Value value_;
};

// An error together with its reason. Its text is the inner error's.
struct Tagged {
    Reason reason = Reason::Other;
    io::Error error;

    // An untagged error is Other.
    Tagged(io::Error e) : error(std::move(e)) {}
    Tagged(Reason r, io::Error e) : reason(r), error(std::move(e)) {}

    const std::string& to_string() const noexcept { return error.to_string(); }
};

template <class T>
using Result = std::expected<T, Tagged>;

inline std::unexpected<Tagged> failed(Reason reason, io::Error e) { return std::unexpected(Tagged(reason, std::move(e))); }
inline std::unexpected<Tagged> failed(io::Error e) { return std::unexpected(Tagged(std::move(e))); }

// The error of `r`, if any, tagged with the reason.
template <class T>
Result<T> tag(Reason reason, io::Result<T> r) {
    if (!r) return failed(reason, std::move(r.error()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*r);
}

}  // namespace relvo_mac::install
