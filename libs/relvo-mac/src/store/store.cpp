#include "relvo_mac/store/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "pelu_ssh_auth/hex.hpp"

namespace relvo_mac::store {

namespace {

constexpr std::string_view kTemporarySuffix = ".tmp";

// A temporary of `name` as an interrupted write leaves it: ".<name>." at the
// front and ".tmp" at the end.
bool is_temporary_of(std::string_view entry, std::string_view prefix) {
    return entry.starts_with(prefix) && entry.size() > 3 && entry.ends_with(kTemporarySuffix);
}

}  // namespace

Store::Store(std::filesystem::path folder, std::string name, Disk& disk)
    : disk_(&disk), folder_(std::move(folder)), name_(std::move(name)) {}

std::string temporary_name(std::string_view name, int pid, crypto::RandomSource& rng) {
    const auto salt = rng.array<8>();
    return "." + std::string(name) + "." + std::to_string(pid) + "." +
           pelu_ssh_auth::hex::hex_encode(salt) + std::string(kTemporarySuffix);
}

io::Result<io::OwnedFd> Store::lock() const {
    const auto path = folder_ / (name_ + ".lock");
    int raw;
    do raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    while (raw < 0 && errno == EINTR);
    if (raw < 0) return io::fail_errno();
    io::OwnedFd fd(raw);
    int r;
    do r = ::flock(fd.get(), LOCK_EX);
    while (r != 0 && errno == EINTR);
    if (r != 0) return io::fail_errno();  // fd closes on the way out
    return fd;
}

io::Result<std::optional<crypto::SecretBytes>> Store::open(const Limit& limit) const {
    const std::string prefix = "." + name_ + ".";
    auto entries = disk_->list(folder_);
    if (!entries) return io::fail(entries.error());
    for (const auto& entry : *entries) {
        if (!is_temporary_of(entry, prefix)) continue;
        if (::unlink((folder_ / entry).c_str()) != 0) return io::fail_errno();
    }
    auto bytes = disk_->read(path(), limit);
    if (!bytes) return io::fail(bytes.error());
    // What we hand out must already be on permanent storage, even if it was
    // renamed into place just before a crash that lost the drive's cache.
    if (bytes->has_value())
        if (auto r = disk_->sync_file(path()); !r) return io::fail(r.error());
    if (auto r = disk_->sync_folder(folder_); !r) return io::fail(r.error());
    return bytes;
}

io::Result<void> Store::write(crypto::ByteView bytes, crypto::RandomSource& rng) const {
    // On any failure the temporary stays behind; the next open() deletes it.
    const auto temporary = folder_ / temporary_name(name_, static_cast<int>(::getpid()), rng);
    if (auto r = disk_->write_new(temporary, bytes); !r) return r;
    if (auto r = disk_->sync_file(temporary); !r) return r;
    if (auto r = disk_->rename(temporary, path()); !r) return r;
    return disk_->sync_folder(folder_);
}

io::Result<void> Store::remove() const {
    if (::unlink(path().c_str()) != 0 && errno != ENOENT) return io::fail_errno();
    return disk_->sync_folder(folder_);
}

}  // namespace relvo_mac::store
