// The helper program whose group loop can't go on: relvo-helper installed in
// a folder only root can change, with the stand-in `op`, over a state file
// that is damaged or far too large. The loop's first act is to load the
// file; its failure ends the whole process with status 1 after one line
// saying so, for launchd to start it afresh. Needs root: the helper starts
// only from a folder owned by root. The helper is ended by its pid if it
// lingers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "arming_fixture.hpp"
#include "installed_helper.hpp"

namespace relvo_mac::test {
namespace {

using namespace std::chrono_literals;

using HelperLoopEnds = InstalledHelper;

TEST_F(HelperLoopEnds, AStateFileTheLoopCantLoadEndsTheHelperWithOneLine) {
    struct Case {
        const char* what;
        std::function<void()> spoil;
    };
    const Case cases[] = {
        {"a version byte of 2",
         [&] {
             const auto bytes = state::Stored::to_bytes_of(arming::test::member_parts()).value();
             crypto::Bytes changed(bytes.view().begin(), bytes.view().end());
             changed[0] = 2;
             ASSERT_TRUE(store::Store(state, "state").write(changed));
         }},
        // Refused by its size, before any memory is taken for it.
        {"a sparse file of 16 GiB",
         [&] {
             const auto path = state + "/state";
             const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::ftruncate(fd, off_t{16} << 30), 0);
             ::close(fd);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(c.spoil());
        ASSERT_NO_FATAL_FAILURE(start());
        EXPECT_EQ(exit_status(std::chrono::seconds(60)), 1);
        const auto text = read_file(log);
        EXPECT_EQ(count_of(text, "relvo-helper: the state file " + state + "/state didn't load: bad state file\n"), 1u) << text;
        EXPECT_EQ(count_of(text, "relvo-helper: the group loop stopped: "), 1u) << text;
        const auto line = text.find("relvo-helper: the group loop stopped: ");
        ASSERT_NE(line, std::string::npos) << text;
        const auto end = text.find('\n', line);
        ASSERT_NE(end, std::string::npos) << text;
        EXPECT_TRUE(text.substr(line, end - line).ends_with("; restarting")) << text;
    }
}

}  // namespace
}  // namespace relvo_mac::test
