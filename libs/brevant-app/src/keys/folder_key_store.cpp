/*
 * Keeps each item as one file in a folder named by the user's id. Every operation first holds the
 * app's group, then has open_folder check the process and the folder, and from there reaches files
 * through the opened descriptor rather than by path. Reading lists the names, reads each candidate
 * and applies matches(); add() writes a temporary file and renames it into place, so a reader sees
 * a whole item or none. hold_instance() uses a lock file in the same folder to let one instance
 * run at a time.
 */
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "brevant_app/keys/key_store.hpp"
#include "brevant_app/process/process.hpp"
#include "crypto/random.hpp"
#include "keys/matching.hpp"
#include "relvo_mac/install/paths.hpp"
#include "relvo_mac/io/fd.hpp"
#include "relvo_mac/onepassword/checks.hpp"

namespace brevant_app::keys {
namespace {

// The limit applies when reading: a larger file counts as holding no item.
constexpr std::size_t kMostItemBytes = 64 * 1024;
// Temporaries begin with a dot, which no item's name does; so does the
// instance lock.
constexpr std::string_view kTemporaryPrefix = ".item-";
constexpr char kInstanceLock[] = ".instance";

Status not_available() { return {kNotAvailable, {}}; }
Status system_error(int code) { return {kIOError, std::strerror(code)}; }
Status system_error() { return system_error(errno); }

// The key folder, opened, once it and this process pass every check. The
// caller holds the app's group (process::AppGroup) for as long as it works
// in it: the folder is the group's alone.
std::expected<relvo_mac::io::OwnedFd, Status> open_folder(const std::string& root, const std::string& group,
                                                           const std::string& folder) {
    if (!process::is_installed_app(group)) return std::unexpected(not_available());
    if (!relvo_mac::onepassword::check_root_only(root)) return std::unexpected(not_available());
    // Signing and opening run on threads of their own.
    const auto group_id = process::group_id(group);
    if (!group_id) return std::unexpected(not_available());
    const gid_t gid = *group_id;
    relvo_mac::io::OwnedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // O_NOFOLLOW with O_DIRECTORY makes a symbolic link or a plain file in the folder's place fail
    // here.
    if (!fd.valid()) return std::unexpected(not_available());
    // The checks are on the folder now open, so what is used is what was
    // checked.
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error());
    // The mask takes in the set-id and sticky bits, so the mode must be exactly 0770: 02770 is
    // refused just as 0777 is.
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || st.st_gid != gid || (st.st_mode & 07777) != 0770)
        return std::unexpected(not_available());
    auto acl = relvo_mac::onepassword::has_acl(folder);
    // Being unable to tell whether there is an access list counts the same as having one.
    if (!acl || *acl) return std::unexpected(not_available());
    // Still the same folder: nothing took its place between the two looks.
    struct stat again{};
    // The access list was looked up by path while the other checks used the descriptor. Device and
    // inode together show that both looks were at one folder.
    if (::lstat(folder.c_str(), &again) != 0 || again.st_ino != st.st_ino || again.st_dev != st.st_dev)
        return std::unexpected(not_available());
    return fd;
}

// The names in the folder that the query's name answers, in order.
std::expected<std::vector<std::string>, Status> names_in(int folder, const Query& query) {
    // closedir() closes the descriptor it was given, so the listing gets a copy and the caller's
    // stays open. The copy shares its read position with the original: a second listing of the
    // same open folder would start where this one ended, so each operation opens the folder anew.
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(system_error());
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        const int e = errno;
        ::close(copy);
        return std::unexpected(system_error(e));
    }
    std::vector<std::string> names;
    // readdir() returns null both at the end and on an error; only errno, cleared beforehand,
    // tells them apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.starts_with('.')) continue;
        if (name_matches(query, name)) names.emplace_back(name);
    }
    // Saved before closedir(), which may change errno.
    const int e = errno;
    ::closedir(dir);
    if (e != 0) return std::unexpected(system_error(e));
    // The order in which a folder yields its names isn't defined; sorting makes results the same
    // from one call to the next.
    std::sort(names.begin(), names.end());
    return names;
}

// One item file: nothing when it isn't there, isn't a regular file of the
// owner's within the size, or doesn't hold an item.
std::expected<std::optional<Item>, Status> read_item(int folder, const std::string& name) {
    // O_NONBLOCK keeps the open from waiting on a pipe that has no writer. The regular-file check
    // below then turns it away.
    relvo_mac::io::OwnedFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        // With O_NOFOLLOW a symbolic link gives ELOOP. It is treated as absent, like a file
        // removed since the listing, so neither spoils the whole query.
        if (errno == ENOENT || errno == ELOOP) return std::optional<Item>{};
        return std::unexpected(system_error());
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error());
    if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid() || st.st_size < 0 ||
        static_cast<std::size_t>(st.st_size) > kMostItemBytes)
        return std::optional<Item>{};
    // One byte more than the limit, so a file that grew after fstat shows itself: 65,537 bytes
    // read means too large, while exactly 65,536 is still accepted.
    crypto::SecretBytes contents(kMostItemBytes + 1);
    std::size_t got = 0;
    while (got < contents.size()) {
        const ssize_t n = ::read(fd.get(), contents.data() + got, contents.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error());
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > kMostItemBytes) return std::optional<Item>{};
    return decode_item(name, crypto::ByteView(contents.data(), got));
}

Status sync(int fd) { return ::fsync(fd) == 0 ? Status{} : system_error(); }

// Twelve random bytes make 24 hex digits after the prefix. O_EXCL in add() refuses a clash, should
// one ever happen.
std::string temporary_name(crypto::RandomSource& rng) {
    return std::string(kTemporaryPrefix) + crypto::to_hex(rng.array<12>());
}

}  // namespace

FolderKeyStore::FolderKeyStore()
    : FolderKeyStore(relvo_mac::install::Paths{}.keys.string(), relvo_mac::install::Paths{}.app_group) {}

// folder_ is built from root_, not from the moved-out parameter, so root_ has to be declared
// before it in the class. A root of /keys and user id 501 give /keys/501.
FolderKeyStore::FolderKeyStore(std::string root, std::string group)
    : root_(std::move(root)), group_(std::move(group)), folder_(root_ + "/" + std::to_string(::getuid())) {}

std::string FolderKeyStore::path_of(std::string_view name) const { return folder_ + "/" + std::string(name); }

std::expected<std::vector<Item>, Status> FolderKeyStore::copy_matching(const Query& query) {
    const process::AppGroup app;
    if (!app.held()) return std::unexpected(not_available());
    auto folder = open_folder(root_, group_, folder_);
    if (!folder) return std::unexpected(folder.error());
    auto names = names_in(folder->get(), query);
    if (!names) return std::unexpected(names.error());
    std::vector<Item> items;
    for (const auto& name : *names) {
        auto item = read_item(folder->get(), name);
        // An error in reading one file fails the whole query, whereas a file that merely holds no
        // item is passed over.
        if (!item) return std::unexpected(item.error());
        if (*item && matches(query, **item)) items.push_back(std::move(**item));
    }
    if (items.empty()) return std::unexpected(Status{kItemNotFound, {}});
    return items;
}

Status FolderKeyStore::add(const Item& item, bool replace) {
    // The name becomes a file name as it stands. A slash would lead out of the folder, a zero byte
    // would cut the name short, and a leading dot would hide the item from names_in.
    if (item.name.empty() || item.name.starts_with('.') || item.name.find('/') != std::string::npos ||
        item.name.find('\0') != std::string::npos)
        return {kIOError, "an item's name can't be a path"};
    const process::AppGroup app;
    if (!app.held()) return not_available();
    auto folder = open_folder(root_, group_, folder_);
    if (!folder) return folder.error();
    auto contents = encode_item(item);
    if (!contents) return {kIOError, "an item's attributes can't name its data"};

    const auto temporary = temporary_name(crypto::os_random());
    relvo_mac::io::OwnedFd fd(::openat(folder->get(), temporary.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return system_error();
    // From here on the temporary exists, so each failure up to and including the rename must go
    // through this to unlink it. The status is worked out before the call, so unlinkat can't
    // disturb the errno it came from.
    const auto fail = [&](Status status) {
        ::unlinkat(folder->get(), temporary.c_str(), 0);
        return status;
    };
    // The mode whatever the process's umask.
    if (::fchmod(fd.get(), 0600) != 0) return fail(system_error());
    if (auto written = relvo_mac::io::write_all(fd.get(), contents->view()); !written)
        return fail(system_error(written.error().os_code()));
    // The contents must reach the disk before the rename, or a crash could leave the item's name
    // on an incomplete file.
    if (auto s = sync(fd.get()); !s.is_ok()) return fail(s);
    fd.reset();
    // Without replace the kernel itself refuses an existing name, in the same step as the rename,
    // so two writers can't both succeed.
    const unsigned flags = replace ? 0U : RENAME_NOREPLACE;
    if (::renameat2(folder->get(), temporary.c_str(), folder->get(), item.name.c_str(), flags) != 0)
        return fail(errno == EEXIST ? Status{kDuplicateItem, {}} : system_error());
    // The rename is a change to the folder, so the folder needs its own sync to outlast a crash.
    return sync(folder->get());
}

// The lock lives as long as the returned descriptor, so the caller must keep it for the whole run.
// Callers can tell two cases by code: kItemNotFound when the folder isn't there, kDuplicateItem
// when another instance holds the lock, with up to 256 bytes of that instance's note as the
// message.
std::expected<relvo_mac::io::OwnedFd, Status> FolderKeyStore::hold_instance(std::string_view note) {
    // Only a folder that isn't there lets the app run without the lock;
    // whatever else keeps it from the lock (a limit on open files that
    // whoever started it set, say) must not.
    const process::AppGroup app;
    if (!app.held()) return std::unexpected(not_available());
    struct stat st{};
    if (::lstat(folder_.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return std::unexpected(Status{kItemNotFound, {}});
    auto folder = open_folder(root_, group_, folder_);
    if (!folder) return std::unexpected(folder.error());
    relvo_mac::io::OwnedFd fd(
        ::openat(folder->get(), kInstanceLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd.valid()) return std::unexpected(system_error());
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(Status{kIOError, "the instance lock isn't a file"});
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) {
            char held[256];
            const ssize_t n = ::pread(fd.get(), held, sizeof held, 0);
            return std::unexpected(Status{kDuplicateItem, std::string(held, n > 0 ? static_cast<std::size_t>(n) : 0)});
        }
        return std::unexpected(system_error());
    }
    // Emptied first, so that a short note doesn't end in the tail of a longer one left by an
    // earlier holder.
    if (::ftruncate(fd.get(), 0) != 0 ||
        ::pwrite(fd.get(), note.data(), note.size(), 0) != static_cast<ssize_t>(note.size()))
        return std::unexpected(system_error());
    return fd;
}

Status FolderKeyStore::remove(const Query& query) {
    const process::AppGroup app;
    if (!app.held()) return not_available();
    auto folder = open_folder(root_, group_, folder_);
    if (!folder) return folder.error();
    auto names = names_in(folder->get(), query);
    if (!names) return names.error();
    bool removed = false;
    for (const auto& name : *names) {
        // Attributes are inside the file, so each candidate has to be read before it is known to
        // match.
        auto item = read_item(folder->get(), name);
        if (!item) return item.error();
        if (!*item || !matches(query, **item)) continue;
        if (::unlinkat(folder->get(), name.c_str(), 0) != 0) {
            // Someone else removed it first. It isn't counted, so if nothing else was removed the
            // answer is kItemNotFound.
            if (errno == ENOENT) continue;
            return system_error();
        }
        removed = true;
    }
    if (!removed) return {kItemNotFound, {}};
    return sync(folder->get());
}

}  // namespace brevant_app::keys
