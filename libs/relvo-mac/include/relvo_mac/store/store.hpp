// One named file in the helper's state folder, kept durably: a write lands
// whole or leaves the previous content in place, and what open() returns is
// on permanent storage. A lock file per name serialises read-change-write
// sequences across threads and processes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "relvo_mac/io/error.hpp"
#include "relvo_mac/io/fd.hpp"
#include "relvo_mac/store/disk.hpp"

namespace relvo_mac::store {

class Store {
public:
    // The folder is made by the installer; the store never creates it. The
    // disk must outlive the store.
    Store(std::filesystem::path folder, std::string name, Disk& disk = real_disk());

    // An exclusive flock on "<name>.lock" (made with mode 0600 if missing),
    // waiting for any other holder. Closing the descriptor releases it.
    io::Result<io::OwnedFd> lock() const;
    // Deletes temporaries that interrupted writes of this name left behind,
    // then reads the file (refused unread when larger than the limit) and
    // syncs it and the folder. Nothing when absent.
    io::Result<std::optional<crypto::SecretBytes>> open(const Limit& limit) const;
    // Replaces the file atomically: a fresh temporary, synced, renamed over
    // the name, then the folder synced.
    io::Result<void> write(crypto::ByteView bytes,
                           crypto::RandomSource& rng = crypto::os_random()) const;
    // Deletes the file (a missing one is fine) and syncs the folder.
    io::Result<void> remove() const;

    const std::filesystem::path& folder() const noexcept { return folder_; }
    const std::string& name() const noexcept { return name_; }
    std::filesystem::path path() const { return folder_ / name_; }

private:
    Disk* disk_;
    std::filesystem::path folder_;
    std::string name_;
};

// ".<name>.<pid>.<16 hex digits>.tmp": the process id and 8 random bytes keep
// two writers, in one process or in two, out of each other's temporaries.
std::string temporary_name(std::string_view name, int pid, crypto::RandomSource& rng);

}  // namespace relvo_mac::store
