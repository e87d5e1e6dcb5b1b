#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

#include "args.hpp"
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
        // The app reads the reason code from the line before the text.
        std::fputs("brevant-reason: other\n", stderr);
        relvo_mac::log("this helper was built without its installer");
        return 1;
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
