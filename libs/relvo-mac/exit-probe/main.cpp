// A program for the tests: a thread that has used OpenSSL ends while the
// program exits, after the exit handlers that were made once the program
// had started. Built with the relay socket, as every program with relay
// links is; in the sanitizer build the leak check fails the exit if the
// thread's OpenSSL state was stranded.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "relvo_mac/relay/socket.hpp"

int main() {
    using namespace std::chrono_literals;
    // The last handler to run: it waits for the thread to end.
    std::atexit([] { std::this_thread::sleep_for(300ms); });
    // Uses the relay socket, so that its code is linked in as in the helper.
    if (!relvo_mac::relay::endpoint("wss://relay.invalid/")) return 2;
    std::thread([] {
        ERR_raise(ERR_LIB_SSL, SSL_R_BAD_PROTOCOL_VERSION_NUMBER);
        std::this_thread::sleep_for(100ms);
    }).detach();
    std::this_thread::sleep_for(20ms);
    return 0;
}
