/*
 * Tests the settings file, the pairing name, the log line and the termination hooks against the
 * real process environment, file system and descriptors. The settings tests look at the bytes and
 * permissions on disk, and build a second FileSettings over the same path to show that a value
 * came from the file and not from memory. Environment variables and standard error belong to the
 * whole process, so the tests that change them put the earlier state back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "brevant_app/panel/platform.hpp"
#include "temp_folder.hpp"

namespace brevant_app::panel {
namespace {

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets an environment variable for one scope.
class Variable {
public:
    Variable(const char* name, std::optional<std::string> value) : name_(name) {
        // Copied into a string at once, since the setenv or unsetenv below may invalidate the
        // pointer getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // A variable that was unset before is unset again, not left as an empty string.
    ~Variable() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Borrowed, not copied: the name must outlive this object, as the string literals passed here
    // do.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Settings, TheFileLivesUnderTheConfigFolderOrTheHomesConfig) {
    struct Case {
        std::optional<std::string> xdg, home;
        std::string file;
    };
    // An empty XDG_CONFIG_HOME counts as unset and falls back to HOME; with neither set, the path
    // is empty.
    for (const auto& c : {Case{"/x/config", "/home/kim", "/x/config/brevant/settings.json"},
                          Case{"", "/home/kim", "/home/kim/.config/brevant/settings.json"},
                          Case{std::nullopt, "/home/kim", "/home/kim/.config/brevant/settings.json"},
                          Case{std::nullopt, std::nullopt, ""}}) {
        // Both guards end with each pass of the loop, so every case starts from the process's own
        // environment.
        Variable xdg("XDG_CONFIG_HOME", c.xdg);
        Variable home("HOME", c.home);
        EXPECT_EQ(FileSettings::default_file().string(), c.file) << c.xdg.value_or("(unset)");
    }
}

TEST(Settings, TheFlagIsWrittenWholeAndReadBack) {
    relvo_mac::test::TempFolder dir;
    // The folder is made on the first write, private to the user.
    const auto file = dir.path() / "config" / "brevant" / "settings.json";
    FileSettings settings(file);
    // Nothing has been written yet, and a missing file reads as false.
    EXPECT_FALSE(settings.strict_fingers());
    settings.set_strict_fingers(true);
    EXPECT_EQ(read_text(file), R"({"strictFingers":true})");
    EXPECT_TRUE(FileSettings(file).strict_fingers());
    settings.set_strict_fingers(false);
    EXPECT_EQ(read_text(file), R"({"strictFingers":false})");
    EXPECT_FALSE(settings.strict_fingers());
    struct stat st{};
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

TEST(Settings, AFileThatDoesntSayTrueReadsAsFalse) {
    relvo_mac::test::TempFolder dir;
    const auto file = dir.path() / "settings.json";
    // Only the JSON value true under this name in an object counts: the string "true", the number
    // 1 and a bare true all read as false.
    for (const std::string text : {"", "{", "[true]", R"({"strictFingers":"true"})", R"({"strictFingers":1})",
                                   R"({"other":true})", "true"}) {
        // The unnamed stream closes at the end of this statement, so the text is on file before
        // FileSettings reads it.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        ::chmod(file.c_str(), 0600);
        EXPECT_FALSE(FileSettings(file).strict_fingers()) << text;
    }
    // Other members are let be.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << R"({"later":1,"strictFingers":true})";
    EXPECT_TRUE(FileSettings(file).strict_fingers());
    // A folder where the file should be, or a file that can't be written,
    // changes nothing and keeps the value for this run only.
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    FileSettings blocked(file);
    blocked.set_strict_fingers(true);
    EXPECT_FALSE(blocked.strict_fingers());
    EXPECT_TRUE(std::filesystem::is_directory(file));
}

TEST(Platform, TheMacPairsUnderItsNameOrAsMac) {
    EXPECT_EQ(pairing_name(""), "Mac");
    EXPECT_EQ(pairing_name("kims-laptop"), "kims-laptop");
    // Zeroed, and passed one byte short, so the name is terminated even if gethostname cuts it.
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    EXPECT_EQ(host_name(), name);
}

TEST(Platform, TheLogLineGoesToStandardError) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    // Keeps the original standard error open while the pipe's write end takes its place.
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_EQ(::dup2(p[1], STDERR_FILENO), STDERR_FILENO);
    log_line("opening failed: the key is gone");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(p[1]);
    char buf[256] = {};
    // The short line fits in the pipe's buffer, so one thread can write it and then read it. This
    // process has closed its write ends by now, so a missing line gives 0 here instead of
    // blocking.
    const auto n = ::read(p[0], buf, sizeof buf);
    ::close(p[0]);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0),
              "brevant: opening failed: the key is gone\n");
}

TEST(Platform, TerminationHooksRunOnceInOrder) {
    Termination termination;
    std::string ran;
    termination.add([&] { ran += "a"; });
    termination.add([&] { ran += "b"; });
    termination.run();
    // The second run must add nothing: "ab", not "abab".
    termination.run();
    EXPECT_EQ(ran, "ab");
}

}  // namespace
}  // namespace brevant_app::panel
