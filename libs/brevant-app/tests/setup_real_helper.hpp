// The real helper serving a fresh state on its own setup socket, for the
// tests of setup's exchanges and model, with the stand-in `op` taking
// exactly one set of sign-in details.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "brevant_app/setup/exchange.hpp"
#include "real_helper.hpp"
#include "relvo_mac/setup/setup.hpp"
#include "root_scratch.hpp"

namespace brevant_app::setup::test {

// P-256's generator, compressed: a valid approval key.
inline const crypto::ByteArray<33> kKey =
    *crypto::array_from_hex<33>("036b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
inline const ApprovalKeySource kKeySource = [] { return std::expected<crypto::ByteArray<33>, std::string>(kKey); };

inline constexpr char kAccepted[] =
    R"({"url":"my.1password.com","email":"person@example.com","secret_key":"A3-SECRET","password":"right",)"
    R"("account_uuid":"A","user_uuid":"U"})";

// The real helper serving a fresh state for this process's user, with the
// stand-in `op` taking exactly the accepted details.
struct SetupHelper {
    relvo_mac::test::RootScratch scratch;
    brevant_app::test::RealHelper real{scratch, ::getuid(), ""};
    std::string root = std::filesystem::path(real.state).parent_path().string();
    std::optional<helper::HelperRequirement> requirement =
        helper::requirement_from(real.requirement({real.digest}), {0}, real.helper);

    explicit SetupHelper(bool has_account = false) {
        const std::string accounts = has_account ? std::string("[") + kAccepted + "]" : "[]";
        std::ofstream(root + "/op/fake-op.json") << R"({"accounts":)" << accounts << R"(,"accepted":)" << kAccepted
                                                  << R"(,"knobs":{}})";
    }

    crypto::SecretArray<32> mint(std::uint64_t minted = relvo_mac::setup::unix_now()) {
        auto token = relvo_mac::setup::mint_token(real.state, std::nullopt, crypto::os_random(), minted);
        EXPECT_TRUE(token.has_value());
        return token ? std::move(*token) : crypto::SecretArray<32>();
    }
    std::string setup_socket() const { return root + "/run/relvo-setup.sock"; }
    std::expected<helper::SetupSession, helper::HelperSocket::Failure> session(
        std::uint64_t minted = relvo_mac::setup::unix_now()) {
        const auto token = mint(minted);
        return helper::SetupSession::create(token.view(), setup_socket(), requirement);
    }
    std::string filed_key() const { return relvo_mac::test::read_file(real.state + "/approval-key"); }
};

}  // namespace brevant_app::setup::test
