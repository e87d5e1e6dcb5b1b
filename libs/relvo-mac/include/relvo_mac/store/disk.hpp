// How the store reaches the state folder. The helper always uses RealDisk;
// tests put a recording or failing disk in its place to see the order of the
// durable steps and what a failure at each leaves behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "relvo_mac/io/error.hpp"

namespace relvo_mac::store {

// The most a file may hold, and the text (an invalid-data error) that
// refuses a larger one before anything is allocated for it or read.
struct Limit {
    std::uint64_t most;
    std::string_view refusal;
};

class Disk {
public:
    virtual ~Disk() = default;

    // The names of the folder's entries, in the order the system returns
    // them; bytes that are not UTF-8 read as U+FFFD.
    virtual io::Result<std::vector<std::string>> list(const std::filesystem::path& folder) = 0;
    // The file's bytes, or nothing when there is no file. A file that anyone
    // but its owner may touch, or that is larger than the limit, is refused
    // unread.
    virtual io::Result<std::optional<crypto::SecretBytes>> read(const std::filesystem::path& path,
                                                                const Limit& limit) = 0;

    // The writing steps, one slot each so that their order can be observed.
    // A new file (never an existing one) with mode 0600 and all of the bytes.
    virtual io::Result<void> write_new(const std::filesystem::path& path,
                                       crypto::ByteView bytes) = 0;
    // The file's contents on permanent storage.
    virtual io::Result<void> sync_file(const std::filesystem::path& path) = 0;
    // `from` takes the place of `to` in one step.
    virtual io::Result<void> rename(const std::filesystem::path& from,
                                    const std::filesystem::path& to) = 0;
    // The folder's entries (a rename, a deletion) on permanent storage.
    virtual io::Result<void> sync_folder(const std::filesystem::path& folder) = 0;
};

class RealDisk final : public Disk {
public:
    io::Result<std::vector<std::string>> list(const std::filesystem::path& folder) override;
    io::Result<std::optional<crypto::SecretBytes>> read(const std::filesystem::path& path,
                                                        const Limit& limit) override;
    io::Result<void> write_new(const std::filesystem::path& path, crypto::ByteView bytes) override;
    io::Result<void> sync_file(const std::filesystem::path& path) override;
    io::Result<void> rename(const std::filesystem::path& from,
                            const std::filesystem::path& to) override;
    io::Result<void> sync_folder(const std::filesystem::path& folder) override;
};

// The process's one RealDisk (it has no state).
RealDisk& real_disk() noexcept;

}  // namespace relvo_mac::store
