// The stand-in `op` set up in a folder of its own: its data file, the log of
// its runs, and a check at the end that no process of any of its runs is
// left.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "relvo_mac/hardening/locked_secret.hpp"
#include "processes.hpp"
#include "relvo_mac/onepassword/op.hpp"

namespace relvo_mac::test {

inline constexpr std::string_view kAccount = "ACCT4Q7ZL3BXNVHWE2YRKT5FMA";
inline constexpr std::string_view kOtherAccount = "ACCTOTHER6P2J7XGQ4WR9ZKN3B";
inline constexpr std::string_view kUser = "USER7C2HX9QWMPK4R3TDZYJ6LB";
inline constexpr std::string_view kPassword = "correct horse battery staple";

inline hardening::LockedSecret locked_text(std::string_view text) {
    auto s = hardening::LockedSecret::create(text.size() + 1);
    EXPECT_TRUE(s.has_value());
    std::copy(text.begin(), text.end(), s->buffer().begin());
    s->set_len(text.size());
    return std::move(*s);
}

inline std::string text_of(crypto::ByteView b) { return {b.begin(), b.end()}; }

// Processes of a process group that have not ended (zombies have).
inline std::vector<pid_t> live_members(pid_t group) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        std::ifstream in(e.path() / "stat");
        std::string stat;
        if (!in || !std::getline(in, stat)) continue;
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0, pgrp = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
        if (pgrp == group && state != 'Z' && state != 'X') out.push_back(std::stoi(e.path().filename().string()));
    }
    return out;
}

// Whether the process has ended (a zombie has).
inline bool ended(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) return true;
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() &&
           (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

// Polls every 10 ms until `cond` holds (a killed process going may take a
// moment); whether it did, within kHang.
template <class Cond>
bool holds_soon(Cond cond) {
    for (const auto end = std::chrono::steady_clock::now() + kHang;
         std::chrono::steady_clock::now() < end;) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

inline bool group_ended(pid_t group) {
    return holds_soon([group] { return live_members(group).empty(); });
}

class FakeOp : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/fake-op-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root_ = name;
        std::filesystem::create_directories(root_ / "op");
        // The runner passes XDG_CONFIG_HOME through, which is how the stand-in
        // finds its data; LANG is unset so that its absence can be seen.
        ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
        ::unsetenv("LANG");
        data_ = {{"accounts",
                  {{{"url", "my.1password.com"},
                    {"email", "pat@example.com"},
                    {"account_uuid", kAccount},
                    {"user_uuid", kUser},
                    {"secret_key", "A3-XXXXXX-XXXXXX-XXXXX-XXXXX-XXXXX-XXXXX"},
                    {"password", kPassword},
                    {"vaults",
                     {{"Private", {{"Login", {{"username", "pat"}, {"password", "s3cret-value"}}}}},
                      {"--account=other", {{"Odd", {{"note", "from the oddly named vault"}}}}}}}},
                   {{"url", "other.1password.com"},
                    {"email", "other@example.com"},
                    {"account_uuid", kOtherAccount},
                    {"user_uuid", "USEROTHER"},
                    {"password", "another"},
                    {"vaults", {{"--account=other", {{"Odd", {{"note", "from the other account"}}}}}}}}}},
                 {"knobs", nlohmann::json::object()}};
        save();
        op_ = {BREVANT_FAKE_OP, std::string(kAccount), std::string(kUser), std::chrono::milliseconds(10'000)};
    }

    void TearDown() override {
        for (const auto& run : runs()) {
            const pid_t group = run["pid"].get<pid_t>();
            if (!group_ended(group)) {
                for (pid_t p : live_members(group)) ::kill(p, SIGKILL);
                ADD_FAILURE() << "a process of run " << run["args"].dump() << " was left";
            }
        }
        for (pid_t p : left_behind())
            if (!holds_soon([p] { return ended(p); })) {
                ::kill(p, SIGKILL);
                ADD_FAILURE() << "a process that a run left behind was left running";
            }
        std::filesystem::remove_all(root_);
    }

    void knob(std::string_view command, nlohmann::json knobs) {
        data_["knobs"][std::string(command)] = std::move(knobs);
        save();
    }

    void save() {
        std::ofstream(root_ / "op" / "fake-op.json") << data_.dump();
    }

    std::vector<nlohmann::json> runs() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(root_ / "op" / "runs.jsonl");
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }

    // The processes that runs started and left behind.
    std::vector<pid_t> left_behind() const {
        std::vector<pid_t> out;
        std::ifstream in(root_ / "op" / "left-behind");
        for (pid_t p; in >> p;) out.push_back(p);
        return out;
    }

    std::filesystem::path root_;
    nlohmann::json data_;
    onepassword::Op op_;
};

// The commands fake op ran, from its run log: the first argument, or the
// one after the account.
inline std::vector<std::string> commands_of(const std::vector<nlohmann::json>& runs) {
    std::vector<std::string> out;
    for (const auto& run : runs) {
        const auto& args = run["args"];
        out.push_back(args.at(0).get<std::string>() == "--account" ? args.at(2).get<std::string>()
                                                                   : args.at(0).get<std::string>());
    }
    return out;
}

}  // namespace relvo_mac::test
