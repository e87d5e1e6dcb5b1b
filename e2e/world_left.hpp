// What a desktop world and the helper's installer leave on the machine,
// each named as a refusal names it: the folders and files they make, the
// helper's user and group and the world's person `user`.
#pragma once

#include <grp.h>
#include <pwd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace e2e {

inline std::vector<std::string> what_a_world_left(const std::string& user) {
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

}  // namespace e2e
