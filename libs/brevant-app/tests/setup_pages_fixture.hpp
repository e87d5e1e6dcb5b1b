// A setup model on fakes for the setup pages' tests: the installer hands
// back a token at once, and the setup socket is one end of a socket pair
// whose other end the test plays as the helper. op's accounts are the
// test's list (or, with `watch_folder`, read by the real reader from a
// scratch $XDG_CONFIG_HOME), and Login Items is a fake that counts and
// answers as told.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brevant_app/setup/setup_model.hpp"
#include "page_fakes.hpp"
#include "panel_model_fixture.hpp"
#include "setup_model_fixture.hpp"
#include "processes.hpp"

namespace brevant_app::setup::test {

struct NoHandover final : AppHandover {
    SetupFlow::Failed hand_over(bool, const crypto::SecretArray<32>&) override { return {}; }
};

inline OPAccount op_account(std::string address, std::string email, std::string_view secret_key) {
    return {std::move(address), std::move(email), crypto::SecretBytes(crypto::view(secret_key))};
}

// op's configuration file holding these accounts (address, email, Secret
// Key), in this order.
inline std::string op_config(const std::vector<std::array<std::string, 3>>& accounts) {
    std::string text = R"({"latest_signin":null,"accounts":[)";
    for (std::size_t i = 0; i < accounts.size(); ++i)
        text += (i ? "," : "") + std::string(R"({"shorthand":"s)") + std::to_string(i) +
                R"(","url":")" + accounts[i][0] + R"(","email":")" + accounts[i][1] +
                R"(","accountKey":")" + accounts[i][2] + R"(","userUUID":"U"})";
    return text + "]}";
}

class SetupPagesTest : public panel::test::PanelModelTest {
protected:
    void SetUp() override {
        PanelModelTest::SetUp();
        login_items.status = kServiceEnabled;
        SetupServices services{
            loop, login_items, handover,
            [] {
                return std::expected<crypto::ByteArray<33>, std::string>(crypto::ByteArray<33>{});
            },
            [this] { return loop.now().count(); }};
        services.install = [this] { return parse_installer_output(installer_output); };
        services.is_installed_app = [] { return true; };
        services.connect = [this](crypto::ByteView)
            -> std::expected<helper::SetupSession, helper::HelperSocket::Failure> {
            int fds[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
                return std::unexpected(helper::HelperSocket::Failure::connect(errno));
            helper_end.emplace(helper::HelperSocket::adopt(relvo_mac::io::OwnedFd(fds[1])));
            // The helper has no account yet: it asks for one.
            reply(helper::SetupSession::Kind::ready, {crypto::Bytes{0x01}});
            return helper::SetupSession::adopt(
                helper::HelperSocket::adopt(relvo_mac::io::OwnedFd(fds[0])));
        };
        services.status = [] { return helper::HelperStatus{helper::HelperStatus::Kind::notSetUp}; };
        services.accounts = [this] {
            if (watch_folder) {
                const auto files = OPAccounts::config_files(
                    {{"XDG_CONFIG_HOME", watch_folder->path()}}, std::nullopt);
                return OPAccounts::load(files);
            }
            std::vector<OPAccount> out;
            for (const auto& a : accounts) out.push_back(a.clone());
            return out;
        };
        services.socket_present = [] { return false; };
        setup = SetupModel::create(services, model);
    }

    // op knows `n` accounts: a.1password.com a@example.com A3-AAAAAA, then
    // b, c, ...
    void op_knows(int n) {
        accounts.clear();
        for (int i = 0; i < n; ++i) {
            const std::string c(1, static_cast<char>('a' + i));
            accounts.push_back(op_account(c + ".1password.com", c + "@example.com",
                                          "A3-" + std::string(6, static_cast<char>('A' + i))));
        }
    }

    // Begins an attempt and lets the helper ask for an account.
    void to_account() {
        setup->begin(false);
        loop.run_posted();
        ASSERT_TRUE(std::holds_alternative<SetupFlow::Account>(setup->flow().value))
            << (setup->page().failure ? setup->page().failure->details : "");
    }

    // Has setup fail at its first step, with these details.
    void to_failed() {
        installer_output = "no token\n";
        setup->begin(false);
        loop.run_posted();
        installer_output = kInstallerToken;
        ASSERT_TRUE(std::holds_alternative<SetupFlow::Failed>(setup->flow().value));
    }

    // The helper's next reply, written now so that it waits for the model.
    void reply(helper::SetupSession::Kind kind, std::vector<crypto::Bytes> parts = {}) {
        std::vector<crypto::ByteView> views(parts.begin(), parts.end());
        ASSERT_TRUE(helper_end->send_frame(static_cast<std::uint8_t>(kind), views).has_value());
    }
    // The helper will refuse the next sign-in.
    void will_refuse() { reply(helper::SetupSession::Kind::tryAgain); }

    // The sign-in the helper received, its four parts as text; none when
    // nothing came.
    std::optional<std::vector<std::string>> received() {
        char byte;
        if (::recv(helper_end->fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 1) return std::nullopt;
        const auto frame = helper_end->receive_frame(relvo_mac::setup::kAccountLimit);
        EXPECT_TRUE(frame.has_value());
        if (!frame) return std::nullopt;
        EXPECT_EQ(frame->kind, relvo_mac::setup::kAccount);
        std::vector<std::string> parts;
        for (const auto& part : frame->parts) parts.emplace_back(part.begin(), part.end());
        return parts;
    }

    bool busy() const {
        return std::holds_alternative<SetupFlow::AddingAccount>(setup->flow().value);
    }
    bool rejected() const {
        const auto* account = std::get_if<SetupFlow::Account>(&setup->flow().value);
        return account != nullptr && account->rejected;
    }

    // Writes op's configuration into the watched folder.
    void write_op_config(const std::vector<std::array<std::string, 3>>& accounts) {
        std::filesystem::create_directories(watch_folder->path() + "/op");
        std::ofstream(*watch_folder / "op/config") << op_config(accounts);
    }

    static constexpr char kInstallerToken[] =
        "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n";
    std::string installer_output = kInstallerToken;
    FakeLoginItems login_items;
    NoHandover handover;
    std::vector<OPAccount> accounts;
    std::optional<relvo_mac::test::Folder> watch_folder;
    std::optional<helper::HelperSocket> helper_end;
    std::shared_ptr<SetupModel> setup;
};

}  // namespace brevant_app::setup::test
