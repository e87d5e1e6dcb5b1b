// What the fuzzer of the reader service checks, shared with the test that
// replays its corpus. Returns a description of the broken property, or
// nothing.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "relvo_mac/frames/frames.hpp"
#include "relvo_mac/local/local.hpp"

namespace brevant_fuzz {

// The secret of the one launched read that a reader may claim.
inline crypto::Bytes reader_secret() { return crypto::Bytes(32, 0x5a); }

// One message from a reader to a registry whose first read is launched:
// only the claim with the launch's secret, written as the reader writes
// it, is answered (with the read's op path, expiry and arguments) and
// binds the read; anything else ends the connection, unanswered, and
// changes nothing.
inline std::optional<std::string> check_reader_message(const std::uint8_t* data, std::size_t size) {
    namespace local = relvo_mac::local;
    const crypto::ByteView input(data, size);
    crypto::DeterministicRandom random(1);
    auto registry = local::Local::create([] {}, [] { return std::uint64_t{1'800'000'000}; }, random);
    registry->present(0, true);
    auto read = registry->offer({"/usr/local/bin/agent", "/tmp",
                                 relvo_core::action::Read{relvo_core::action::Read::Reference{"op://a/b/c"}}},
                                "/op", {"--account", "A", "read", "--no-newline", "op://a/b/c"}, 1'800'000'060);
    if (!read) return "the offer was not taken";
    crypto::ByteArray<32> secret{};
    std::ranges::copy(reader_secret(), secret.begin());
    registry->launch(0, read->receipt(), 1, crypto::SecretArray<32>(secret));

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::nullopt;
    relvo_mac::io::OwnedFd reader(fds[1]);
    const auto connection = relvo_mac::xpc::Connection::mach_service_listener(relvo_mac::io::OwnedFd(fds[0]));
    const auto before = registry->view().first;
    registry->reader_message(connection, input);

    const crypto::Bytes secret_bytes = reader_secret();
    const std::vector<crypto::ByteView> claim_fields{secret_bytes};
    const bool claim = crypto::ct_equal(input, *relvo_mac::frames::body(local::kClaim, claim_fields));
    std::uint8_t first = 0;
    const ssize_t n = ::recv(reader.get(), &first, 1, MSG_DONTWAIT);
    const auto shown = registry->view();
    if (claim) {
        if (n != 1) return "the claim was not answered";
        if (!shown.second["bound"].get<bool>() || shown.first != before + 1) return "the claim did not bind the read";
        return std::nullopt;
    }
    if (n != 0) return "a message other than the claim was answered, or its reader not cut";
    if (shown.first != before || shown.second["bound"].get<bool>() || shown.second["settled"].get<bool>())
        return "a message other than the claim changed the registry";
    if (read->take().has_value()) return "a message other than the claim left a result";
    return std::nullopt;
}

}  // namespace brevant_fuzz
