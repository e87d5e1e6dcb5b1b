// Replays the seed corpora of setup's two fuzzers (and any crash input
// saved beside them) through the fuzzers' own checks. The seeds are what
// the real installer prints and configuration files as 1Password's tool
// writes them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "corpus_replay.hpp"
#include "relvo_mac/install/install.hpp"
#include "setup_targets.hpp"

namespace brevant_app::setup {
namespace {

namespace installer = relvo_mac::install;

// Successes and tagged failures go through the installer's own report(), so these seeds follow its
// wording: a success gives its standard output, a failure its standard error. The last two entries
// of the table are literals, because a runner around the installer words them and report() can't
// produce them.
std::vector<std::pair<std::string, std::string>> installer_seeds() {
    const std::string token = "4f1c2a9e0b7d3c6a5e8f1d2c3b4a59687766554433221100ffeeddccbbaa9988";
    const auto ok = [&](std::optional<std::string> not_running) {
        return installer::report(installer::Installed{token, std::move(not_running)});
    };
    const auto failed = [](installer::Reason reason, std::string_view text) {
        return installer::report(std::unexpected(installer::Tagged(reason, relvo_mac::io::Error::other(text))));
    };
    std::vector<std::pair<std::string, std::string>> seeds = {
        {"token", ok(std::nullopt).out},
        {"not-running", ok("systemctl enable: Failed to enable unit: Unit file relvo-helper.service is masked.").out},
        {"not-running-sockets", ok("the helper's sockets didn't appear in 10 seconds").out},
        {"no-op", failed(installer::Reason::NoOp, "Install 1Password's command line tool first: brew install 1password-cli").err},
        {"op-not-signed", failed(installer::Reason::OpNotSigned, "/usr/local/bin/op isn't 1Password's signed op").err},
        {"damaged-app", failed(installer::Reason::DamagedApp, "/usr/local/lib/brevant/brevant isn't signed as expected").err},
        {"unsafe-folder", failed(installer::Reason::UnsafeFolder, "/usr/local must be owned by root, writable only by root, not a link, and without ACLs").err},
        {"other", failed(installer::Reason::Other, "install needs administrator authorization").err},
        {"pkexec-not-authorized", "Error executing command as another user: Not authorized\n\nThis incident has been reported.\n"},
        {"execution-error", "0:42: execution error: brevant-reason: other\nrelvo-helper: boom (1)\n"},
    };
    // The not-running report again, with each "\n" turned into "\r\n", so the corpus also holds
    // line ends as a runner may rewrite them.
    std::string crlf;
    for (char c : ok("systemctl enable: no").out) c == '\n' ? crlf += "\r\n" : crlf += c;
    seeds.emplace_back("not-running-crlf", crlf);
    return seeds;
}

// The JSON seeds differ in what a parser can keep: two complete accounts, no account list at all,
// accounts with a space in the host or an empty email, and a number where the email's text
// belongs. The last seed isn't JSON but a bare address with spaces, a user, a port and a path.
std::vector<std::pair<std::string, std::string>> config_seeds() {
    return {
        {"latest-signin", R"({
  "latest_signin": "team",
  "device": "qt3fmszjyvxd3ocxcrf5eh6b4e",
  "accounts": [
    {"shorthand": "my", "accountUUID": "KQ3OP3XBXMRETHO5J66XQR23BE", "url": "https://my.1password.com",
     "email": "person@example.com", "accountKey": "A3-8MMQJN-6HTCJB-XXXXX-XXXXX-XXXXX-XXXXX", "userUUID": "N5AWMCJ6"},
    {"shorthand": "team", "accountUUID": "ZQ9VF1LPOOIVEUL6C76JAJ08YG", "url": "team.1password.eu",
     "email": "person@work.example", "accountKey": "A3-Q4LDSV-3RNQ7P-XXXXX-XXXXX-XXXXX-XXXXX", "userUUID": "P5AWMCJ6"}
  ]
})"},
        {"no-accounts", R"({"latest_signin":"","device":"qt3fmszjyvxd3ocxcrf5eh6b4e"})"},
        {"dropped", R"({"accounts":[{"url":"https://my 1password.com","email":"e","accountKey":"K"},{"url":"x.1password.com","email":"","accountKey":"K"}]})"},
        {"mistyped", R"({"accounts":[{"url":"x.1password.com","email":5,"accountKey":"K"}]})"},
        {"url", "  https://person@team.1password.eu:443/signin  "},
    };
}

template <class Seeds>
void write_seeds(const std::string& corpus, const Seeds& seeds) {
    // Being set is enough, even to an empty value. Without the variable a test run leaves the
    // corpus folder as it is.
    if (std::getenv("BREVANT_WRITE_CORPUS") == nullptr) return;
    const auto dir = std::filesystem::path(BREVANT_FUZZ_CORPUS_DIR) / corpus;
    std::filesystem::create_directories(dir);
    // A file of the same name is overwritten, while others, such as saved crash inputs, stay. Each
    // stream is a temporary that closes at the end of its statement, so the files are complete
    // when the test reads them back.
    for (const auto& [name, text] : seeds) std::ofstream(dir / name, std::ios::binary) << text;
}

// Writing comes first, so a run with the variable set compares against fresh files. In an ordinary
// run a changed installer text makes the comparison fail until the seeds are written again.
TEST(FuzzCorpus, InstallerOutput) {
    write_seeds("app_installer_output", installer_seeds());
    for (const auto& [name, text] : installer_seeds()) {
        const auto seed = brevant_fuzz::read_corpus_file("app_installer_output", name);
        EXPECT_EQ(std::string(seed.begin(), seed.end()), text) << name << ": write the seeds afresh";
    }
    // Zero fails, so a replay that went over nothing can't pass.
    EXPECT_GT(brevant_fuzz::replay_corpus("app_installer_output", brevant_fuzz::check_installer_output), 0u);
}

TEST(FuzzCorpus, OPConfig) {
    write_seeds("app_op_config", config_seeds());
    const auto seed = brevant_fuzz::read_corpus_file("app_op_config", "latest-signin");
    // Both accounts in this seed are complete and must survive parsing. A seed the parser turned
    // down would still replay without complaint, but would exercise little.
    EXPECT_EQ(OPAccounts::parse(seed).size(), 2u);
    EXPECT_GT(brevant_fuzz::replay_corpus("app_op_config", brevant_fuzz::check_op_config), 0u);
}

}  // namespace
}  // namespace brevant_app::setup
