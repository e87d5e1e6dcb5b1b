// The helper's one error type: a kind and a fixed English text. Errors of
// the operating system keep their errno and read as the system's own text.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace relvo_mac::io {

enum class ErrorKind {
    os,              // a system call failed; os_code() holds its errno
    invalid_data,    // bytes from a peer that break the format
    unexpected_eof,  // the peer closed before a whole unit arrived
    timed_out,       // a deadline passed
    would_block,     // another writer got there first; read again and retry
    connection_aborted,  // the peer ended the connection
    broken_pipe,         // the other end of a queue or connection is gone
    other,
};

class Error {
public:
    static Error os(int code) { return {ErrorKind::os, code, std::system_category().message(code)}; }
    static Error os(std::error_code code) { return os(code.value()); }
    // An operating-system error of the given errno that reads as a text of
    // ours, such as a permission refusal that names the file and its mode.
    static Error os(int code, std::string_view text) { return {ErrorKind::os, code, std::string(text)}; }
    static Error invalid_data(std::string_view text) { return {ErrorKind::invalid_data, 0, std::string(text)}; }
    static Error unexpected_eof() { return {ErrorKind::unexpected_eof, 0, "the connection ended early"}; }
    static Error timed_out() { return {ErrorKind::timed_out, 0, "timed out"}; }
    static Error would_block(std::string_view text) { return {ErrorKind::would_block, 0, std::string(text)}; }
    static Error connection_aborted(std::string_view text) {
        return {ErrorKind::connection_aborted, 0, std::string(text)};
    }
    static Error broken_pipe(std::string_view text) { return {ErrorKind::broken_pipe, 0, std::string(text)}; }
    static Error other(std::string_view text) { return {ErrorKind::other, 0, std::string(text)}; }

    ErrorKind kind() const noexcept { return kind_; }
    int os_code() const noexcept { return os_code_; }
    const std::string& to_string() const noexcept { return text_; }
    bool operator==(const Error&) const = default;

private:
    Error(ErrorKind kind, int os_code, std::string text) : kind_(kind), os_code_(os_code), text_(std::move(text)) {}

    ErrorKind kind_;
    int os_code_;
    std::string text_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
// The failed call's errno, read at once.
std::unexpected<Error> fail_errno();

}  // namespace relvo_mac::io
