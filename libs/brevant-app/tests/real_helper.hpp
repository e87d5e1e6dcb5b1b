// The built relvo-helper, laid out under a root-only scratch folder as its
// installer lays it out (the helper, the stand-in `op` and the signatures
// file, all root's), serving a fresh state on sockets of its own for one
// owner and the app's group. Stopped by its pid when the test is done.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "processes.hpp"
#include "root_scratch.hpp"

namespace brevant_app::test {

using relvo_mac::test::read_file;
using relvo_mac::test::sha256_hex;

// Whether `done` comes true within `limit`, asked every 20 ms.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// How many times `line` stands in `text`.
inline std::size_t occurrences(const std::string& text, std::string_view line) {
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++n;
    return n;
}

// Where the helper finds its relay, and the certificate authority it
// trusts for it.
struct RelayPlace {
    std::string url, ca;
};

// The stand-in `op`'s data: a 1Password with no account, and one holding
// one account (a helper with a state is then set up).
inline constexpr std::string_view kNoAccount = R"({"accounts":[],"knobs":{}})";
inline constexpr std::string_view kOneAccount =
    R"({"accounts":[{"url":"my.1password.com","email":"pat@example.com","account_uuid":"ACCOUNT1",)"
    R"("user_uuid":"USER1","secret_key":"A3-XXXXXX-XXXXXX-XXXXX-XXXXX-XXXXX-XXXXX","password":"pw","vaults":{}}],)"
    R"("knobs":{}})";

class RealHelper {
public:
    // The helper takes as the app the owner's programs in `app_group`;
    // tests that only look at the app's side of the connection leave it
    // empty and get root's group.
    // `op_data` is the stand-in `op`'s data: a 1Password with no account
    // by default. Without `relay` the helper has its built-in relay, which
    // no test reaches.
    RealHelper(const relvo_mac::test::RootScratch& scratch, uid_t owner, const std::string& app_group,
               std::string_view op_data = kNoAccount, std::string_view name = "helper",
               const std::optional<RelayPlace>& relay = std::nullopt)
        : root_(scratch / std::string(name)) {
        mkdir(root_, 0755);
        mkdir(root_ + "/libexec", 0755);
        mkdir(root_ + "/libexec/relvo", 0755);
        mkdir(root_ + "/run", 0755);
        mkdir(root_ + "/op", 0700);
        state = root_ + "/state";
        mkdir(state, 0700);
        helper = relvo_mac::test::copy_program(RELVO_HELPER_PROGRAM, root_ + "/libexec/relvo/relvo-helper");
        op = relvo_mac::test::copy_program(BREVANT_FAKE_OP, root_ + "/libexec/relvo/op");
        digest = sha256_hex(read_file(helper));
        std::string listed = "helper " + digest + "\nop " + sha256_hex(read_file(op)) + "\n";
        signatures = write(root_ + "/libexec/relvo/signatures", listed, 0644);
        write(root_ + "/op/fake-op.json", op_data, 0600);
        panel = root_ + "/run/relvo-panel.sock";
        agent = root_ + "/run/relvo.sock";
        setup = root_ + "/run/relvo-setup.sock";
        log_path = root_ + "/helper.log";
        argv_ = {helper, "serve", "--allow-uid", std::to_string(owner), "--op", op, "--signatures", signatures,
                 "--state", state, "--socket", agent, "--setup-socket", setup, "--panel-socket", panel,
                 "--reader-socket", root_ + "/run/relvo-reader.sock"};
        argv_.insert(argv_.end(), {"--app-group", app_group.empty() ? std::string("root") : app_group});
        if (relay) argv_.insert(argv_.end(), {"--relay", relay->url, "--relay-ca", relay->ca});
        start();
    }
    RealHelper(const RealHelper&) = delete;
    RealHelper& operator=(const RealHelper&) = delete;
    ~RealHelper() { stop(); }

    // Starts the helper (its log begins afresh) and waits until it serves.
    void start() {
        const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(log, 0);
        pid_ = relvo_mac::test::spawn(argv_, -1, log, log, {"XDG_CONFIG_HOME=" + root_});
        ::close(log);
        for (int i = 0; i < 2000 && !serving(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(serving()) << log_text();
    }
    // Waits for the helper to end on its own, then starts it again as its
    // service's Restart=always does, its log going on in the same file.
    // Whether it serves again.
    bool start_again() {
        int status = 0;
        pid_t ended = 0;
        for (int i = 0; i < 2000 && (ended = ::waitpid(pid_, &status, WNOHANG)) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (ended != pid_) return false;
        pid_ = -1;
        const auto before = occurrences(log_text(), "relvo-helper: serving\n");
        const int log = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (log < 0) return false;
        pid_ = relvo_mac::test::spawn(argv_, -1, log, log, {"XDG_CONFIG_HOME=" + root_});
        ::close(log);
        for (int i = 0; i < 2000 && occurrences(log_text(), "relvo-helper: serving\n") == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return occurrences(log_text(), "relvo-helper: serving\n") > before;
    }

    // Kills the helper by its pid and waits for its end.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid() const noexcept { return pid_; }

    std::string log_text() const { return read_file(log_path); }
    bool serving() const { return log_text().find("relvo-helper: serving\n") != std::string::npos; }

    // A requirement file beside the helper, listing `digests` as helpers.
    std::string requirement(const std::vector<std::string>& digests) const {
        std::string text;
        for (const auto& d : digests) text += "helper " + d + "\n";
        return write(root_ + "/helper-" + std::to_string(++files_) + ".req", text, 0644);
    }

    std::string helper, op, digest, signatures, state, panel, agent, setup, log_path;

private:
    static void mkdir(const std::string& path, mode_t mode) {
        EXPECT_EQ(::mkdir(path.c_str(), mode), 0) << path;
        EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }
    static std::string write(const std::string& path, std::string_view text, mode_t mode) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
        return path;
    }

    std::string root_;
    std::vector<std::string> argv_;
    mutable int files_ = 0;
    pid_t pid_ = -1;
};

}  // namespace brevant_app::test
