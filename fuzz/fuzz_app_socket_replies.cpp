// libFuzzer target: replies on the setup and agent sockets, into the app's socket client.
#include <cstdio>
#include <cstdlib>

#include "app_panel_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_app_socket_replies(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
