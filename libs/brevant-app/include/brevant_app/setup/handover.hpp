// Becoming the installed app. The app's group exists only once the
// installer has run, so the copy of the app that ran it may lack it, and
// then neither its key folder nor the helper's panel service takes it. It
// hands the attempt over to the installed copy instead: the key-only flag
// and the setup token go into a pipe, and the process becomes the app
// folder's `brevant` (same pid), now setgid, which reads them back before
// anything else. The token is never in arguments or the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "brevant_app/setup/flow.hpp"
#include "crypto/bytes.hpp"

namespace brevant_app::setup {

// The argument the installed copy is started with, before the pipe's
// descriptor number.
inline constexpr char kResumeSetup[] = "--resume-setup";
// The flag byte and the token.
inline constexpr std::size_t kResumeBytes = 33;

class AppHandover {
public:
    virtual ~AppHandover() = default;
    // Replaces this process with the installed app, handing it the
    // attempt. Returns only when that failed: the failure to show.
    virtual SetupFlow::Failed hand_over(bool key_only, const crypto::SecretArray<32>& token) = 0;
};

// The system's: execv of the app folder's `brevant`.
class ExecHandover final : public AppHandover {
public:
    // `program` none: the `brevant` beside the running program.
    explicit ExecHandover(std::optional<std::string> program = std::nullopt) : program_(std::move(program)) {}
    SetupFlow::Failed hand_over(bool key_only, const crypto::SecretArray<32>& token) override;

private:
    std::optional<std::string> program_;
};

// An attempt handed over by the copy that ran the installer.
struct Resume {
    bool key_only = false;
    crypto::SecretArray<32> token;
    // Set when this process still isn't the installed app: the exec didn't
    // give it the app's group, so it can go on with nothing. The failure
    // that says why (step 1); the token is left empty.
    std::optional<SetupFlow::Failed> failed;
};

// Reads what was handed over on the descriptor named after
// "--resume-setup" (argv[1] and argv[2]), closing it: 33 bytes, a flag of
// 0 or 1 and the token. Fewer bytes, another flag, or no such arguments is
// an ordinary start. In a process that still isn't the installed app
// (`installed_app`) the attempt ends in without_group(). What was read is
// wiped.
std::optional<Resume> take_resume(int argc, char** argv, bool installed_app);
// The same from the descriptor itself, which is closed.
std::optional<Resume> read_resume(int fd, bool installed_app);

// Why the installed copy, started by the handover, lacks the app's group:
// the system didn't honour its setgid bit. This process is asked whether
// it runs under no_new_privs and whether its folder is mounted nosuid.
SetupFlow::Failed without_group();
// The same for a process with these answers and its folder.
SetupFlow::Failed without_group(bool no_new_privs, bool nosuid, std::string_view folder);

}  // namespace brevant_app::setup
