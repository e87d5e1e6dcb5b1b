/*
 * The helper's entry point: it parses the arguments and runs either the installer or the daemon.
 * Both need an owner's uid, which is checked here because parsing lets it be absent. The exit
 * status is 2 for a usage error, 1 for a missing uid, and otherwise what the chosen command
 * returns.
 */
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "args.hpp"
#include "relvo_mac/install/install.hpp"
#include "relvo_mac/log.hpp"
#include "serve.hpp"

namespace relvo_helper {

namespace {

void print_usage(const UsageError& e) {
    std::string text;
    if (e.line) text = *e.line + "\n";
    text.append(kUsage);
    text.push_back('\n');
    std::fputs(text.c_str(), stderr);
}

// The installer, from the copy of the helper inside the app, with the
// app's other files beside it.
int run_install(const Parsed& parsed) {
    namespace install = relvo_mac::install;
    std::error_code ec;
    // The link names the running executable itself, whatever path or name it was started by.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    install::Useradd directory;
    const install::Paths paths;
    install::Systemctl jobs(paths);
    install::Installer installer{paths, ec ? std::filesystem::path() : self.parent_path(), directory, jobs};
    // Passed on only when given: the parsed relay holds the default otherwise, and can't show by
    // itself that nobody named one.
    if (parsed.relay_given) installer.relay = parsed.args.relay;
    if (parsed.relay_ca_given) installer.relay_ca = parsed.args.relay_ca;
    const auto report = install::report(installer.install(*parsed.args.uid));
    std::fputs(report.out.c_str(), stdout);
    // Standard output may be buffered while standard error is not, so without the flush the text
    // could come out first.
    std::fflush(stdout);
    // The app reads the reason code from the line before the text.
    std::fputs(report.err.c_str(), stderr);
    return report.status;
}

}  // namespace

int main(std::span<const std::string_view> arguments) {
    auto parsed = parse(arguments);
    if (!parsed) {
        print_usage(parsed.error());
        return 2;
    }
    const Args& args = parsed->args;
    if (parsed->command == Command::install) {
        if (!args.uid) {
            relvo_mac::log("install needs --owner-uid");
            return 1;
        }
        return run_install(*parsed);
    }
    if (!args.uid) {
        relvo_mac::log("serve needs --allow-uid");
        return 1;
    }
    return run_serve(args, *args.uid);
}

}  // namespace relvo_helper

int main(int argc, char** argv) {
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    return relvo_helper::main(arguments);
}
