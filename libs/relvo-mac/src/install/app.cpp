// The app's part of an install: its group, its key folder, its PAM service
// and its programs made setgid.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <vector>

#include "relvo_mac/install/install.hpp"
#include "relvo_mac/io/fd.hpp"
#include "relvo_mac/onepassword/checks.hpp"

namespace relvo_mac::install {

namespace {

// Anyone may run the program and it takes on the file's group; only the owner may write it.
constexpr mode_t kSetgidProgram = 02755;
// Owner and group have full use of the folder, everyone else none.
constexpr mode_t kKeyFolder = 0770;

std::string user_name(std::uint32_t uid) {
    const passwd* pw = ::getpwuid(uid);
    return pw != nullptr ? std::string(pw->pw_name) : "uid " + std::to_string(uid);
}

// The open file or folder given the owner and mode, each only when it
// differs (a second install changes nothing), then synced. chown clears the
// setgid bit, so the owner comes first.
Result<void> own(int fd, uid_t uid, gid_t gid, mode_t mode) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return failed(io::Error::os(errno));
    bool changed = false;
    if (st.st_uid != uid || st.st_gid != gid) {
        if (::fchown(fd, uid, gid) != 0) return failed(io::Error::os(errno));
        changed = true;
        // Read again because the chown may have cleared the setgid bit. Judged by the old mode, a
        // file that was 02755 would look right below and be left at 0755.
        if (::fstat(fd, &st) != 0) return failed(io::Error::os(errno));
    }
    if ((st.st_mode & 07777) != mode) {
        if (::fchmod(fd, mode) != 0) return failed(io::Error::os(errno));
        changed = true;
    }
    if (changed && ::fsync(fd) != 0) return failed(io::Error::os(errno));
    return {};
}

}  // namespace

std::optional<std::uint32_t> Useradd::group_named(const std::string& name) {
    const group* gr = ::getgrnam(name.c_str());
    if (gr == nullptr) return std::nullopt;
    return gr->gr_gid;
}

io::Result<void> Useradd::create_group(const std::string& name) {
    if (auto r = run("/usr/sbin/groupadd", std::vector<std::string>{"--system", name}); !r) return io::fail(r.error());
    return {};
}

bool Useradd::member(std::uint32_t uid, std::uint32_t gid) {
    const passwd* pw = ::getpwuid(uid);
    if (pw == nullptr) return false;
    if (pw->pw_gid == gid) return true;
    // Copied out, since the passwd entry lives in storage that a later lookup may overwrite.
    const std::string name = pw->pw_name;
    const gid_t primary = pw->pw_gid;
    // Room for 64 groups is a first try. When there are more, getgrouplist fails and puts the
    // number it needs in n, and the loop grows the list to that and asks again.
    std::vector<gid_t> groups(64);
    int n = static_cast<int>(groups.size());
    while (::getgrouplist(name.c_str(), primary, groups.data(), &n) < 0) groups.resize(static_cast<std::size_t>(n));
    // Cuts the unused tail, whose zeros would otherwise pass for membership of group 0.
    groups.resize(static_cast<std::size_t>(n));
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// Finds the group or creates it, then refuses if the owner belongs to it. key_folder opens the
// keys to this group, so membership would let the owner's own programs reach them.
Result<std::uint32_t> app_group(Directory& directory, const std::string& name, std::uint32_t owner_uid) {
    auto gid = directory.group_named(name);
    if (!gid) {
        if (auto r = directory.create_group(name); !r) return failed(r.error());
        // Looked up again because create_group doesn't report the id the new group was given.
        gid = directory.group_named(name);
        if (!gid) return failed(io::Error::other("the group " + name + " wasn't created"));
    }
    if (directory.member(owner_uid, *gid)) {
        const std::string who = user_name(owner_uid);
        return failed(io::Error::other(who + " is in the group " + name +
                                       ", which only Brevant's own programs may run as; take " + who +
                                       " out of it and install again"));
    }
    return *gid;
}

// Makes the owner's key folder, or takes an existing one, and brings it to root, the app's group
// and mode 0770. A second run on a finished folder changes nothing.
Result<std::filesystem::path> key_folder(const Paths& paths, std::uint32_t owner_uid, std::uint32_t app_gid) {
    if (auto r = root_only_dir(paths.keys); !r) return std::unexpected(r.error());
    const auto folder = paths.key_folder(owner_uid);
    struct stat st{};
    // lstat looks at the name itself, so a link is seen as a link and refused instead of followed.
    if (::lstat(folder.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode))
            return failed(io::Error::other(folder.string() + " is a link; remove it and try again"));
        if (!S_ISDIR(st.st_mode)) return failed(io::Error::other(folder.string() + " isn't a folder"));
    } else if (errno != ENOENT) {
        return failed(io::Error::os(errno));
    } else {
        // Made closed; opened up to the group below, once it is the group's.
        if (::mkdir(folder.c_str(), 0700) != 0) return failed(io::Error::os(errno));
        // Syncs the parent, so the new folder's entry survives a power loss.
        if (auto r = io::sync_folder(paths.keys); !r) return failed(r.error());
    }
    // O_NOFOLLOW and O_DIRECTORY repeat the two tests above at the moment of opening, and own then
    // works on the open folder instead of the name.
    io::OwnedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return failed(io::Error::os(errno));
    if (auto r = own(fd.get(), 0, app_gid, kKeyFolder); !r) return std::unexpected(r.error());
    // An entry for the owner in an ACL would let the owner's programs in.
    if (auto r = strip_acl(folder); !r) return failed(r.error());
    return folder;
}

// Leaves the file alone only if it is a plain file of root's with mode 0644 and exactly the wanted
// text; anything else is replaced as a whole.
Result<void> pam_service(const Paths& paths) {
    struct stat st{};
    if (::lstat(paths.pam.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_gid == 0 &&
        (st.st_mode & 07777) == 0644) {
        std::ifstream in(paths.pam, std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        // A file that couldn't be opened is in neither state and falls through to be written anew.
        if (in.good() || in.eof())
            if (text == kPamService) return {};
    }
    std::error_code ec;
    std::filesystem::create_directories(paths.pam.parent_path(), ec);
    if (ec) return failed(io::Error::os(ec));
    // The text reaches its name by a rename, so a login in the meantime reads the old service or
    // the new one, never half of it.
    return tag(Reason::Other, write_durably(paths.pam, crypto::view(kPamService), 0644));
}

// Runs on programs already in the app's folder and stops at the first failure. A program that
// isn't there is skipped, not an error.
Result<void> setgid_app(const std::filesystem::path& app_folder, std::uint32_t app_gid) {
    for (const auto name : {kAppExecutable, kReaderExecutable}) {
        const auto path = app_folder / name;
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;  // not part of this app
            return failed(io::Error::os(errno));
        }
        // Whoever could change the file could make the group's program
        // anything, so the same check as for the helper's copies.
        if (auto r = tag(Reason::DamagedApp, onepassword::check_root_only(path.string())); !r) return r;
        if (!S_ISREG(st.st_mode)) return failed(Reason::DamagedApp, io::Error::other(path.string() + " isn't a plain file"));
        io::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid()) return failed(io::Error::os(errno));
        // The owner and group are settled before the setgid bit is set, so the program never runs
        // with the group it had before.
        if (auto r = own(fd.get(), 0, app_gid, kSetgidProgram); !r) return r;
    }
    return {};
}

}  // namespace relvo_mac::install
