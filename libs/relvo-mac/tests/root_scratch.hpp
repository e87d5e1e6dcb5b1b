// A scratch folder that only root can change, for checks that walk every
// folder above a path: /var/lib and the folders above it are root's and
// 0755 on Debian, while the world-writable temporary folders would fail
// every such check. Tests that use it skip, saying why, unless run as root.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "crypto/bytes.hpp"
#include "crypto/sha256.hpp"
#include "processes.hpp"

#define SKIP_UNLESS_ROOT()                                                                            \
    do {                                                                                              \
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: files owned by root and by other users, " \
                                              "and a folder under /var/lib";                          \
    } while (0)

namespace relvo_mac::test {

class RootScratch : public Folder {
public:
    RootScratch() : Folder("/var/lib") { ::chmod(path().c_str(), 0755); }

    // A file with exactly this content and mode.
    std::string file(std::string_view name, std::string_view content, mode_t mode = 0755) const {
        const std::string p = *this / name;
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
        EXPECT_EQ(::chmod(p.c_str(), mode), 0) << p;
        return p;
    }

    std::string folder(std::string_view name, mode_t mode = 0755) const {
        const std::string p = *this / name;
        EXPECT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
        EXPECT_EQ(::chmod(p.c_str(), mode), 0) << p;
        return p;
    }
};

// Read a buffer at a time: the programs the tests copy and hash are
// hundreds of megabytes in sanitizer builds, where a character at a time
// takes minutes.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

// The name of this process's effective group: tests whose own programs
// stand in for the app's start the helper with it as the app's group.
inline std::string own_group() {
    const struct group* g = ::getgrgid(::getegid());
    return g != nullptr ? std::string(g->gr_name) : std::to_string(::getegid());
}

inline std::string sha256_hex(std::string_view bytes) { return crypto::to_hex(crypto::sha256(bytes)); }

// A copy of a built program, so that the test may change it; the kernel
// copies it, without the test holding it in memory.
inline std::string copy_program(const std::string& from, const std::string& to) {
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    // A short copy (a full disk, say) would otherwise show up later as a
    // program that doesn't start.
    EXPECT_FALSE(ec) << "couldn't copy " << from << " to " << to << ": " << ec.message();
    EXPECT_EQ(::chmod(to.c_str(), 0755), 0) << to;
    return to;
}

}  // namespace relvo_mac::test
