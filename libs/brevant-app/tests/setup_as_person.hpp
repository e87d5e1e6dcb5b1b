// Runs a check in a child process that stands where the installed app
// stands: a person's real ids (nobody's), with an effective group of its
// own that the person isn't in, and files reached as the person, as the
// app's prepare() leaves it. Needs root to take those ids.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "brevant_app/process/process.hpp"

namespace brevant_app::setup::test {

inline constexpr gid_t kAppGid = 4242;
inline constexpr uid_t kNobody = 65534;

// Whether `check` held in the child.
inline bool as_person_with_app_group(const std::function<bool()>& check) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kAppGid, kAppGid) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0)
            ::_exit(3);
        process::files_as_person();
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return false;
    EXPECT_NE(WEXITSTATUS(status), 3) << "couldn't take the ids";
    return WEXITSTATUS(status) == 0;
}

}  // namespace brevant_app::setup::test
