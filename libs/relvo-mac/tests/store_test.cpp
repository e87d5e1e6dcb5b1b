/*
 * Tests one named file in a folder: how it is read, written, removed and locked. Most tests run on
 * the real disk in a fresh temporary folder and then look at the folder's entries, modes and
 * errors. RecordingDisk stands between the Store and the real disk where the order of steps
 * matters or one step has to fail. A write goes through a temporary file that is synced and
 * renamed, and a later open clears what a broken write left behind.
 */
#include "relvo_mac/store/store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "temp_folder.hpp"

namespace relvo_mac::store {
namespace {

// Far above what these tests write.
constexpr Limit kAny{1 << 20, "too large"};

using test::TempFolder;

// The stream is a temporary, so the file is written and closed before chmod runs. Setting the mode
// last makes it exact whatever the umask is, and lets a read-only mode such as 0400 be given to a
// file that has just been filled.
void put(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    std::ofstream(path, std::ios::binary) << content;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::string text(const crypto::SecretBytes& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The mask drops the file type and keeps the permission and special bits: 0100600 becomes 0600.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// The real disk, with every slot noted as "<slot> <file name>", and one slot
// that can be made to fail.
class RecordingDisk final : public Disk {
public:
    // Holds a line per slot entered, in order, including the one that was made to fail.
    std::vector<std::string> calls;
    std::string fail_at;  // a slot name, or empty

    io::Result<std::vector<std::string>> list(const std::filesystem::path& folder) override {
        return note("list", folder, [&] { return real_disk().list(folder); });
    }
    io::Result<std::optional<crypto::SecretBytes>> read(const std::filesystem::path& path,
                                                        const Limit& limit) override {
        return note("read", path, [&] { return real_disk().read(path, limit); });
    }
    io::Result<void> write_new(const std::filesystem::path& path, crypto::ByteView bytes) override {
        return note("write_new", path, [&] { return real_disk().write_new(path, bytes); });
    }
    io::Result<void> sync_file(const std::filesystem::path& path) override {
        return note("sync_file", path, [&] { return real_disk().sync_file(path); });
    }
    io::Result<void> rename(const std::filesystem::path& from,
                            const std::filesystem::path& to) override {
        // The new name is passed as extra text, giving an entry such as "rename <temporary> ->
        // state".
        return note(
            "rename", from, [&] { return real_disk().rename(from, to); },
            " -> " + to.filename().string());
    }
    io::Result<void> sync_folder(const std::filesystem::path& folder) override {
        return note("sync_folder", folder, [&] { return real_disk().sync_folder(folder); });
    }

private:
    template <class Do>
    auto note(const std::string& slot, const std::filesystem::path& path, Do act,
              const std::string& more = "") -> decltype(act()) {
        // Noted before the failure test, so a failing slot still shows up in the list.
        calls.push_back(slot + " " + path.filename().string() + more);
        // Returns without calling act, so the disk stays as the earlier slots left it. That is
        // what decides which files remain after a failed write.
        if (slot == fail_at) return io::fail(io::Error::os(EIO));
        return act();
    }
};

TEST(Store, OpenDeletesOnlyThisNamesTemporaries) {
    TempFolder dir;
    put(dir.path() / "state", "saved", 0600);
    // The first two names begin with ".state." and end with ".tmp", and both are deleted; in
    // ".state.tmp" the two share a dot. The others lack the ending, belong to another name, or are
    // the lock file, and must survive.
    for (const char* name : {".state.1.0011223344556677.tmp", ".state.tmp", ".state.x",
                             ".approval-key.1.0011223344556677.tmp", "state.lock"})
        put(dir.path() / name, "", 0600);

    auto got = Store(dir.path(), "state").open(kAny);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(text(**got), "saved");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{".approval-key.1.0011223344556677.tmp",
                                                       ".state.x", "state", "state.lock"}));
}

TEST(Store, ReadRefusesFilesOthersMayTouch) {
    struct Case {
        mode_t mode;
        const char* refused_mode;  // nullptr: read
    };
    // A single bit for the group or for others is enough to refuse, even execute alone as in 0601
    // and 0610. The set-user-ID bit in 04600 is ignored.
    const Case cases[] = {
        {0600, nullptr}, {0400, nullptr}, {04600, nullptr},  // only the nine permission bits count
        {0640, "640"},   {0601, "601"},   {0644, "644"},    {0610, "610"},
    };
    for (const auto& c : cases) {
        TempFolder dir;
        put(dir.path() / "state", "x", c.mode);
        auto got = Store(dir.path(), "state").open(kAny);
        // The trace prints the mode in decimal, so 0640 shows as 416.
        SCOPED_TRACE(c.mode);
        if (c.refused_mode == nullptr) {
            ASSERT_TRUE(got.has_value()) << got.error().to_string();
            EXPECT_EQ(text(got->value()), "x");
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().kind(), io::ErrorKind::os);
            // The code is the system's own for denied access, while the text names the file and
            // its mode, so callers can tell the case by code.
            EXPECT_EQ(got.error().os_code(), EACCES);
            EXPECT_EQ(got.error().to_string(), (dir.path() / "state").string() +
                                                   " is readable by others (mode " +
                                                   c.refused_mode + ")");
        }
    }
}

TEST(Store, ASymbolicLinkIsJudgedByItsTarget) {
    for (const mode_t target_mode : {0600, 0644}) {
        TempFolder dir;
        put(dir.path() / "target", "linked", target_mode);
        std::filesystem::create_symlink(dir.path() / "target", dir.path() / "state");
        auto got = Store(dir.path(), "state").open(kAny);
        if (target_mode == 0600) {
            ASSERT_TRUE(got.has_value()) << got.error().to_string();
            EXPECT_EQ(text(got->value()), "linked");
        } else {
            ASSERT_FALSE(got.has_value());
            // The message names the link that was opened, though the mode in it is the target's.
            EXPECT_EQ(got.error().to_string(),
                      (dir.path() / "state").string() + " is readable by others (mode 644)");
        }
    }
}

// The size is judged before anything is allocated or read: a sparse file
// of 16 GiB costs nothing to make and would end the process if reserved.
TEST(Store, AFileLargerThanItsLimitIsRefusedUnread) {
    const Limit limit{5, "bad test file"};
    struct Case {
        const char* what;
        off_t size;
        bool read;
    };
    // The limit itself is still allowed: 5 bytes pass and 6 don't. The off_t cast comes before the
    // shift because 16 << 30 doesn't fit in a 32-bit int.
    const Case cases[] = {
        {"at the limit", 5, true},
        {"one byte over", 6, false},
        {"sparse, 16 GiB", off_t{16} << 30, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder dir;
        put(dir.path() / "state", "", 0600);
        // Growing the empty file by truncate sets its size without writing data, and the added
        // bytes read as zeros.
        ASSERT_EQ(::truncate((dir.path() / "state").c_str(), c.size), 0);
        auto got = Store(dir.path(), "state").open(limit);
        if (c.read) {
            ASSERT_TRUE(got.has_value()) << got.error().to_string();
            EXPECT_EQ((*got)->size(), static_cast<std::size_t>(c.size));
        } else {
            ASSERT_FALSE(got.has_value());
            // The text comes from the Limit passed to open, so each kind of file can name itself
            // in the error.
            EXPECT_EQ(got.error(), io::Error::invalid_data("bad test file"));
        }
    }
}

TEST(Store, DurableStepsComeInOrder) {
    TempFolder dir;
    RecordingDisk disk;
    const Store store(dir.path(), "state", disk);
    // A permissive umask must not widen the file: our own reads would refuse it.
    const mode_t old_umask = ::umask(0);
    // The umask belongs to the whole process, so it is put back right after this call and before
    // an ASSERT can leave the test.
    const auto wrote = store.write(crypto::view("first"));
    ::umask(old_umask);
    ASSERT_TRUE(wrote.has_value()) << wrote.error().to_string();
    EXPECT_EQ(mode_of(dir.path() / "state"), 0600u);

    ASSERT_EQ(disk.calls.size(), 4u);
    // The temporary's name differs from write to write, so it is taken from the first call,
    // checked for its shape and then used in the expected list. The shape is ".state.", the
    // process id, 16 hex digits and ".tmp", as in ".state.4321.0011223344556677.tmp".
    const std::string temporary = disk.calls[0].substr(std::string("write_new ").size());
    EXPECT_TRUE(std::regex_match(temporary, std::regex("\\.state\\." + std::to_string(::getpid()) +
                                                       "\\.[0-9a-f]{16}\\.tmp")))
        << temporary;
    // The data is synced before the rename, or a crash could leave the final name on a file with
    // missing content. The folder is synced last, because the rename itself lives in the folder.
    EXPECT_EQ(disk.calls,
              (std::vector<std::string>{"write_new " + temporary, "sync_file " + temporary,
                                        "rename " + temporary + " -> state",
                                        "sync_folder " + dir.path().filename().string()}));

    const std::string folder = dir.path().filename().string();
    struct Case {
        const char* what;
        std::function<void()> act;
        std::vector<std::string> calls;
    };
    // The cases share one store and must run in this order: the first open finds "first", the
    // removal takes it away, and the last two find nothing. Opening also syncs the file and
    // folder, so content handed to a caller doesn't depend on a sync its writer may not have
    // reached. Removing shows only the folder sync, as the deletion isn't one of the recorded
    // slots.
    const Case cases[] = {
        {"open present",
         [&] { ASSERT_EQ(text(store.open(kAny)->value()), "first"); },
         {"list " + folder, "read state", "sync_file state", "sync_folder " + folder}},
        {"remove present",
         [&] { ASSERT_TRUE(store.remove().has_value()); },
         {"sync_folder " + folder}},
        {"open absent",
         [&] { ASSERT_FALSE(store.open(kAny)->has_value()); },
         {"list " + folder, "read state", "sync_folder " + folder}},
        {"remove absent",
         [&] { ASSERT_TRUE(store.remove().has_value()); },
         {"sync_folder " + folder}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        disk.calls.clear();
        c.act();
        EXPECT_EQ(disk.calls, c.calls);
    }
    // No lock file appears either: write, open and remove don't take the lock themselves, and
    // callers hold it around them.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

TEST(Store, AFailedWriteLeavesTheOldContent) {
    for (const char* slot : {"write_new", "sync_file", "rename", "sync_folder"}) {
        SCOPED_TRACE(slot);
        TempFolder dir;
        ASSERT_TRUE(Store(dir.path(), "state").write(crypto::view("old")).has_value());
        RecordingDisk disk;
        disk.fail_at = slot;
        const auto wrote = Store(dir.path(), "state", disk).write(crypto::view("new"));
        ASSERT_FALSE(wrote.has_value());
        EXPECT_EQ(wrote.error(), io::Error::os(EIO));

        // The folder sync comes after the rename, so a write that fails there reports an error
        // although the new content is already in place.
        const bool renamed = std::string(slot) == "sync_folder";
        // A failing write_new never creates the temporary, and after the rename it has become
        // "state". Only the two steps between leave it behind, making two entries.
        const bool temporary_left =
            std::string(slot) == "sync_file" || std::string(slot) == "rename";
        EXPECT_EQ(dir.entries().size(), temporary_left ? 2u : 1u);
        auto got = Store(dir.path(), "state").open(kAny);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_EQ(text(got->value()), renamed ? "new" : "old");
        // The open above has swept the leftover temporary away.
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"state"});
    }
}

TEST(Store, LockFileIsPrivateAndReleasedOnClose) {
    TempFolder dir;
    const auto lock_path = dir.path() / "state.lock";
    const auto try_lock = [&] {
        // Opens the file anew, since flock belongs to the open file and a second one conflicts
        // even within the same process. Without O_CREAT it relies on lock() having made the file.
        // A lock gained here ends when fd closes on return.
        io::OwnedFd fd(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC));
        return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
    };
    {
        // The Store is a temporary and is gone after this line; the lock lives as long as `held`.
        auto held = Store(dir.path(), "state").lock();
        ASSERT_TRUE(held.has_value()) << held.error().to_string();
        EXPECT_EQ(mode_of(lock_path), 0600u);
        EXPECT_FALSE(try_lock());
    }
    EXPECT_TRUE(try_lock());
}

TEST(Store, ErrorsOfTheSystemPassUnchanged) {
    // A missing folder is an error for all four operations, unlike a missing file, which open
    // reports as no content and remove accepts.
    const Store missing("/nonexistent-relvo-folder", "state");
    EXPECT_EQ(missing.open(kAny).error(), io::Error::os(ENOENT));
    EXPECT_EQ(missing.write(crypto::view("x")).error(), io::Error::os(ENOENT));
    EXPECT_EQ(missing.lock().error(), io::Error::os(ENOENT));
    EXPECT_EQ(missing.remove().error(), io::Error::os(ENOENT));
}

}  // namespace
}  // namespace relvo_mac::store
