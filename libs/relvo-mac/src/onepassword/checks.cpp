#include "relvo_mac/onepassword/checks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <vector>

#include "onepassword/internal.hpp"
#include "relvo_mac/io/fd.hpp"

namespace relvo_mac::onepassword {

using internal::has_nul;

namespace {

constexpr std::string_view kNotRootOnly = " must be owned by root, writable only by root, not a link, and without ACLs";
constexpr std::string_view kBadSignatures = "bad signatures file";
// Far more than five signers with a few builds each will ever need.
constexpr std::size_t kMaxSignaturesFile = 1 << 20;

constexpr std::array<std::string_view, 5> kSigners = {kOpSigner, kHelperSigner, kLookAlikeSigner, kAppSigner,
                                                      kReaderSigner};

io::Error permission_denied(std::string_view path, std::string_view what) {
    std::string text(path);
    text.append(what);
    return io::Error::os(EACCES, text);
}

io::Error invalid_input(std::string_view text) { return io::Error::os(EINVAL, text); }

// A C string would end the path at its first NUL and check a different one.
std::string_view without_trailing_slashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

// The path, then each folder above it as written, ending with "/". Every
// component the kernel walks through to reach the path is among them: a
// ".." is checked as the folder it names, and whatever it climbs out of was
// checked on the way in.
std::vector<std::string> path_and_ancestors(std::string_view path) {
    std::vector<std::string> out;
    std::string_view current = without_trailing_slashes(path);
    while (true) {
        out.emplace_back(current);
        if (current == "/") return out;
        const auto cut = current.rfind('/');
        current = without_trailing_slashes(cut == 0 ? std::string_view("/") : current.substr(0, cut));
    }
}

// The attribute's value, or none when the path has no such attribute or
// its filesystem keeps no ACLs. Links are not followed.
io::Result<std::optional<crypto::Bytes>> link_attribute(const std::string& path, const char* name) {
    while (true) {
        const ssize_t size = ::lgetxattr(path.c_str(), name, nullptr, 0);
        if (size < 0) {
            if (errno == ENODATA || errno == ENOTSUP) return std::nullopt;
            return io::fail_errno();
        }
        crypto::Bytes value(static_cast<std::size_t>(size));
        const ssize_t got = ::lgetxattr(path.c_str(), name, value.data(), value.size());
        if (got < 0) {
            if (errno == ERANGE) continue;  // it grew in between
            if (errno == ENODATA || errno == ENOTSUP) return std::nullopt;
            return io::fail_errno();
        }
        value.resize(static_cast<std::size_t>(got));
        return value;
    }
}

io::Result<io::OwnedFd> open_for_reading(std::string_view path, int flags) {
    io::OwnedFd fd(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | flags));
    if (!fd.valid()) return io::fail_errno();
    return fd;
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Whether the file at `path` hashes to a digest listed for `signer`. A file
// that cannot be opened or read is not signed.
bool signed_as(const Signatures& signatures, std::string_view path, std::string_view signer) {
    if (has_nul(path)) return false;
    // Not blocking on the open, so that a FIFO in its place cannot hold the
    // check; only a plain file is an executable.
    auto fd = open_for_reading(path, O_NONBLOCK);
    if (!fd) return false;
    struct stat st{};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const auto digest = digest_of(fd->get());
    return digest && signatures.lists(signer, *digest);
}

}  // namespace

io::Result<Signatures> Signatures::parse(std::string_view text) {
    Signatures out;
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.empty()) return out;
    while (true) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        const auto blank = line.find(' ');
        if (blank == std::string_view::npos) return io::fail(io::Error::invalid_data(kBadSignatures));
        const std::string_view word = line.substr(0, blank);
        const std::string_view hex = line.substr(blank + 1);
        bool known = false;
        for (auto s : kSigners) known = known || s == word;
        if (!known || hex.size() != 64) return io::fail(io::Error::invalid_data(kBadSignatures));
        for (char c : hex)
            if (!hex_digit(c)) return io::fail(io::Error::invalid_data(kBadSignatures));
        out.digests_[std::string(word)].insert(*crypto::array_from_hex<32>(hex));
        if (end == std::string_view::npos) return out;
        text.remove_prefix(end + 1);
    }
}

io::Result<Signatures> Signatures::load(std::string_view path) {
    if (auto r = check_root_only(path); !r) return io::fail(r.error());
    auto fd = open_for_reading(path, O_NOFOLLOW);
    if (!fd) return io::fail(fd.error());
    std::string text;
    char buf[8192];
    while (true) {
        const ssize_t n = ::read(fd->get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io::fail_errno();
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kMaxSignaturesFile) return io::fail(io::Error::invalid_data(kBadSignatures));
    }
    return parse(text);
}

bool Signatures::lists(std::string_view signer, const crypto::Digest32& digest) const {
    const auto it = digests_.find(signer);
    return it != digests_.end() && it->second.contains(digest);
}

std::vector<std::string_view> Signatures::signers() const {
    std::vector<std::string_view> out;
    for (const auto& [word, listed] : digests_)
        if (!listed.empty()) out.push_back(word);
    return out;
}

io::Result<crypto::Digest32> digest_of(int fd) {
    crypto::Sha256 hash;
    std::array<std::uint8_t, 65536> buf;
    off_t offset = 0;
    while (true) {
        const ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io::fail_errno();
        }
        if (n == 0) return hash.finalize();
        hash.update(crypto::ByteView(buf.data(), static_cast<std::size_t>(n)));
        offset += n;
    }
}

io::Result<void> check_signed(std::string_view path, const Requirement& requirement) {
    auto signatures = Signatures::load(requirement.signatures);
    if (!signatures) return io::fail(signatures.error());
    if (!signed_as(*signatures, path, requirement.signer)) {
        return io::fail(permission_denied(path, " isn't signed as expected"));
    }
    return {};
}

io::Result<void> check_installed(std::string_view path, std::string_view signatures_path) {
    if (auto r = check_root_only(path); !r) return r;
    // A signatures file that cannot be trusted says nothing about `op`; its
    // own error tells the person what to mend.
    auto signatures = Signatures::load(signatures_path);
    if (!signatures) return io::fail(signatures.error());
    if (!signed_as(*signatures, path, kOpSigner)) {
        return io::fail(permission_denied(path, " isn't 1Password's signed op"));
    }
    return {};
}

io::Result<void> check_root_only(std::string_view path) {
    if (!path.starts_with('/')) return io::fail(invalid_input("path must be absolute"));
    if (has_nul(path)) return io::fail(invalid_input("path has a NUL byte"));
    for (const auto& component : path_and_ancestors(path)) {
        struct stat st{};
        // What can't be looked at is named: a path that is gone (a link
        // unlinked since, run through /proc/self/fd) says which.
        if (::lstat(component.c_str(), &st) != 0) {
            const int code = errno;
            return io::fail(io::Error::os(code, component + ": " + std::system_category().message(code)));
        }
        const bool unsafe = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || S_ISLNK(st.st_mode) || st.st_uid != 0;
        if (!unsafe) {
            auto acl = has_acl(component);
            if (!acl) return io::fail(acl.error());
            if (!*acl) continue;
        }
        return io::fail(permission_denied(component, kNotRootOnly));
    }
    return {};
}

io::Result<bool> has_acl(std::string_view path) {
    if (has_nul(path)) return io::fail(invalid_input("path has a NUL byte"));
    const std::string p(path);
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        return io::fail_errno();
    }
    // Only a folder has a default list, which its new entries inherit.
    for (const bool default_acl : {false, true}) {
        if (default_acl && !S_ISDIR(st.st_mode)) break;
        auto value = link_attribute(p, default_acl ? "system.posix_acl_default" : "system.posix_acl_access");
        if (!value) {
            if (value.error().os_code() == ENOENT) return false;  // removed since
            return io::fail(value.error());
        }
        if (*value && acl_has_entries(**value, default_acl)) return true;
    }
    return false;
}

bool acl_has_entries(crypto::ByteView value, bool default_acl) {
    // A little-endian version word (2), then 8-byte entries: tag, permissions
    // (16 bits each) and a user or group id (32 bits).
    constexpr std::size_t kHeader = 4;
    constexpr std::size_t kEntry = 8;
    if (value.size() < kHeader || (value.size() - kHeader) % kEntry != 0) return true;
    const auto u16 = [&](std::size_t at) { return static_cast<unsigned>(value[at] | value[at + 1] << 8); };
    if (u16(0) != 2 || u16(2) != 0) return true;
    const std::size_t entries = (value.size() - kHeader) / kEntry;
    if (default_acl) return entries > 0;
    constexpr unsigned kUserObj = 0x01, kGroupObj = 0x04, kOther = 0x20;
    for (std::size_t i = 0; i < entries; ++i) {
        const unsigned tag = u16(kHeader + i * kEntry);
        if (tag != kUserObj && tag != kGroupObj && tag != kOther) return true;
    }
    return false;
}

}  // namespace relvo_mac::onepassword
