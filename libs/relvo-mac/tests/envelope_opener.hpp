// The independent opener of keychain envelopes (Python's `cryptography`),
// run on a request of {"open": [{"sk", "envelope", "account"}...]}.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "temp_folder.hpp"

namespace relvo_mac::test {

using nlohmann::json;

// Runs the independent opener on a request; it replays the RFC's HPKE vectors
// before it looks at anything of ours, and fails the call if they disagree.
inline json run_opener(const json& request) {
    TempFolder dir;
    const auto request_path = dir.path() / "request.json";
    std::ofstream(request_path) << request.dump();
    // Made before the fork: the child of a process with threads may only make
    // calls that take no lock until it execs.
    const std::string script = std::string(RELVO_MAC_TESTS_DIR) + "/envelope_opener.py";
    const std::string vectors = std::string(BREVANT_TESTDATA_DIR) + "/hpke_p256_sha256.json";
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open(request_path.c_str(), O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out[1], 1);
        ::execl("/usr/bin/python3", "python3", script.c_str(), vectors.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string answer;
    char chunk[65536];
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;)
        answer.append(chunk, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the opener failed: " << status;
    auto parsed = json::parse(answer, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << answer;
    EXPECT_EQ(parsed.value("vectors", 0), 2);
    return parsed;
}

}  // namespace relvo_mac::test
