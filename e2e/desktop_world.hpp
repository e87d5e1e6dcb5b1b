// What the end-to-end tests and the program benchmark share about the
// desktop world (scripts/desktop): what it and the installer leave on the
// machine, what its world.env says, and whether a process still runs.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace e2e::world {

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The NAME=value lines of world.env, as the script wrote them (values
// here are plain: numbers, paths, a display).
inline std::map<std::string, std::string> env_of(const std::filesystem::path& file) {
    std::map<std::string, std::string> out;
    std::istringstream in(read_text(file));
    for (std::string line; std::getline(in, line);)
        if (const auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    return out;
}

// What the world (with the desktop user `user`) and the installer make,
// each named as the script's refusal names it.
inline std::vector<std::string> what_is_left(const std::string& user) {
    std::vector<std::string> left;
    for (const char* p : {"/usr/local/libexec/relvo", "/var/relvo", "/usr/local/lib/brevant", "/var/lib/brevant",
                          "/etc/pam.d/brevant", "/usr/local/bin/op", "/etc/systemd/system/relvo-helper.service"})
        if (std::filesystem::exists(std::filesystem::symlink_status(p))) left.emplace_back(p);
    if (::getpwnam("_relvo") != nullptr) left.emplace_back("the user _relvo");
    if (::getgrnam("_relvo-app") != nullptr) left.emplace_back("the group _relvo-app");
    if (::getpwnam(user.c_str()) != nullptr) left.emplace_back("the user " + user);
    if (::getgrnam(user.c_str()) != nullptr) left.emplace_back("the group " + user);
    return left;
}

// Whether the process runs (a zombie has ended).
inline bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) return false;
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat[close + 2] != 'Z';
}

}  // namespace e2e::world
