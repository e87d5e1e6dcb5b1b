// Runs tests/crosscheck.py: the core's outputs go to Python's own
// implementations, and what Python found comes back as JSON.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace relvo_core::test {

// The input file's name holds the process id and the command, so test processes running side by
// side don't overwrite each other's jobs. Calls with the same command in one process reuse the
// name and mustn't overlap.
inline nlohmann::json crosscheck(const std::string& command, const nlohmann::json& job) {
    const auto input = std::filesystem::temp_directory_path() /
                       ("relvo-crosscheck-" + std::to_string(::getpid()) + "-" + command + ".json");
    {
        // The stream lives in its own block so that it's flushed and closed before Python opens
        // the file.
        std::ofstream out(input);
        out << job.dump();
    }
    const std::string line = "BIP340_DIR='" RELVO_CORE_BIP340_DIR
                             "' /usr/bin/python3 '" RELVO_CORE_CROSSCHECK "' " +
                             command + " '" + input.string() + "'";
    std::string output;
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("couldn't start python3");
    std::array<char, 4096> buffer{};
    // Reads to the end of the output before pclose waits, since a child blocked on a full pipe
    // would never exit.
    while (const auto n = std::fread(buffer.data(), 1, buffer.size(), pipe))
        output.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    std::filesystem::remove(input);
    if (status != 0) throw std::runtime_error("crosscheck.py " + command + " failed: " + output);
    return nlohmann::json::parse(output);
}

}  // namespace relvo_core::test
