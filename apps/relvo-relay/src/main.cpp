// relvo-relay: the relay server that the members of a group meet through.
//
//   relvo-relay --listen HOST:PORT --cert FILE --key FILE [--store DIR]
//               [--wake-refusals] [--log-answers] [limits] | --help
//
// The limits (see kHelp) each take a whole number.
// Default listen address "localhost:8443" (both 127.0.0.1 and ::1); port 0
// picks a free port. Once listening it prints
// "relvo-relay: listening on HOST:PORT"; it stops on SIGTERM. With
// --log-answers it prints each side-band query's answer as
// "relvo-relay: side-band 0xKK answered TEXT", at most 64 a second (the rest
// counted in "relvo-relay: N side-band answers not logged"). The rooms it
// knows are kept in DIR (default /var/lib/relvo-relay); a store that can't
// be used stops it at start with a line saying why.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <filesystem>
#include <cstdio>
#include <iostream>
#include <limits>
#include <type_traits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "relvo_relay/limits.hpp"
#include "relvo_relay/server.hpp"

namespace {

#ifdef BREVANT_TEST_PLAIN_RELAY
// This build also accepts --plain in place of the certificate and key, so its usage line differs
// from the one below. Keep the two in step when an argument is added.
constexpr std::string_view kUsage =
    "usage: relvo-relay --listen HOST:PORT (--cert FILE --key FILE | --plain) [--store DIR] [--wake-refusals] [--log-answers] [limits]";
#else
// Printed in two places: by usage() under a refusal, and by --help ahead of kHelp.
constexpr std::string_view kUsage =
    "usage: relvo-relay --listen HOST:PORT --cert FILE --key FILE [--store DIR] [--wake-refusals] [--log-answers] [limits]";
#endif

// The defaults quoted here are plain text, not taken from the Limits they describe, so a changed
// default has to be changed here too. The same holds for the "16th" and "48th" given for the two
// shares, which repeat kRoomShare and kTokenShare.
constexpr std::string_view kHelp = R"help(
  --listen HOST:PORT               where to listen for the Macs and devices
                                   (default localhost:8443: both 127.0.0.1
                                   and ::1); [ADDRESS]:PORT for an IPv6
                                   address; port 0 picks a free port. Once
                                   listening the relay prints "relvo-relay:
                                   listening on HOST:PORT"; it stops on
                                   SIGTERM or SIGINT
  --cert FILE                      its TLS certificate, in PEM (needed): the
                                   relay speaks TLS 1.3 alone, and the Macs
                                   must trust this certificate
  --key FILE                       the certificate's private key, in PEM
                                   (needed)
  --wake-refusals                  answers each wake with the refusal
                                   "ERR:wake refused (0x05)" (the relay has
                                   no push service; without this a wake goes
                                   unanswered)
  --log-answers                    prints each side-band query's answer on
                                   standard output, "relvo-relay: side-band
                                   0xKK answered TEXT", at most 64 a second
                                   (the rest counted in "relvo-relay: N
                                   side-band answers not logged"). Errors
                                   go to standard error
  --store DIR                      the folder of the relay's store of rooms
                                   (default /var/lib/relvo-relay): the
                                   rooms it knows, the keys registered in
                                   them and when each group was last used,
                                   kept until a group has been unused for
                                   --room-idle-time
Limits (whole numbers; what one client, and all of them, may cost the relay):
  --max-memory N                   bytes of memory that clients may make the
                                   relay hold, in all (default 805306368,
                                   768 MiB: the whole process then stays
                                   under 1 GiB). It counts each connection
                                   (128 KiB, its socket's buffers 128 KiB,
                                   and 32 KiB reserved for its own
                                   traffic), messages beyond that (partly
                                   read, queued to go out, held for a setup
                                   channel's absent end), setup channels
                                   (512 bytes), and in shares of their own
                                   (below) what the store holds in memory
                                   and remembered requester tokens (384
                                   bytes)
  --max-memory-per-address N       the same for one source address (an IPv6
                                   address counts by its /64) (default
                                   16777216, 16 MiB)
  --max-connections N              open connections (default 20000)
  --max-connections-per-address N  open connections from one address
                                   (default 64)
  --max-unproven-per-address N     of those, connections that haven't
                                   proven a credential yet: in their TLS
                                   handshake or opening request, in a room
                                   before their credential has checked out,
                                   or a setup channel's first end alone
                                   (default 8); an IPv4 /24 or IPv6 /48 4
                                   times as many, a /16 or /32 16 times.
                                   Together these may hold half of what
                                   connections may hold (when it is full,
                                   the wide network holding most of it
                                   makes way for a newcomer of another),
                                   and joined setup channels a quarter;
                                   the rest is for room connections whose
                                   credential checked out
  --max-queries-per-connection N   side-band queries the relay checks a
                                   signature for (room initialisations,
                                   registrations, moves, wakes), in one
                                   second on one connection (default 16);
                                   past them the relay reads nothing more
                                   from the connection until the next
                                   second
  --max-queries-per-address N      the same from one address (default 64)
  --auth-time SECONDS              time from a connection's accept to its
                                   first message in a room, and for a
                                   signer of a room nobody has made, to
                                   the room's making (default 10)
  --setup-wait SECONDS             time a setup channel's first end waits for
                                   the second (default 900)
  --room-idle-time SECONDS         time after which a group none of whose
                                   rooms has had a connection is forgotten
                                   (default 7776000, 90 days)
  --max-rooms-per-address N        rooms still known that connections from one
                                   address made (default 64)
  --max-rooms N                    rooms known in all (default 1000000)
  --max-store N                    bytes the store may hold for rooms (640
                                   bytes each) and registrations (320
                                   bytes), in all (default 2147483648,
                                   2 GiB)
  --max-store-per-address N        the same for one address (default
                                   1048576, 1 MiB); an IPv4 /24 or IPv6 /48
                                   may hold 4 times that, an IPv4 /16 or
                                   IPv6 /32 16 times
  --max-room-memory N              the share of --max-memory for what the
                                   store holds in memory (every room, group
                                   and registered key, and its page cache),
                                   which connections never use (default a
                                   16th of --max-memory, 48 MiB); a store
                                   larger than it stops the relay at start
  --max-token-memory N             the share of --max-memory for remembered
                                   requester tokens (default a 48th of
                                   --max-memory, 16 MiB)
  --max-token-memory-per-address N the same for one address (default
                                   524288, 512 KiB)
  --max-writes-at-once N           writes to the store (a new room, a
                                   registration, a move) one address may
                                   ask for at once (default 32); an IPv4
                                   /24 or IPv6 /48 4 times that, an IPv4
                                   /16 or IPv6 /32 16 times
  --max-writes-per-minute N        then as many a minute (default 60; its
                                   networks 4 and 16 times as many)
  --max-moves-at-once N            moves of one group at once (default 16)
  --max-moves-per-hour N           then as many an hour (default 60)
  A query past the write limits is taken up once they allow it; until then
  the relay reads nothing more from its connection.
What the memory limits can't take is refused: a connection or a setup
channel is closed with "the relay's memory is spent" or "this address holds
all the memory the relay gives one address" (a message held for a setup
channel's absent end with "too much is held for an end that hasn't joined",
a reader that lets its queue fill with "the connection doesn't take its
messages"); a requester token with "the relay's memory for requester tokens
is spent" or "this address holds all the requester tokens the relay
remembers for one address"; a new room or registration the store can't
take is answered with "ERR:the relay's room space is full" or "ERR:this
address or its network holds all the room space the relay gives one" (a
room already kept is never dropped for it). A connection over the
connection limits is closed with "too many connections from this address",
"too many connections from this address that haven't signed in" or "the
relay has too many connections" (as many at once as a 16th of the
budget holds at 256 KiB each, up to 64, which is set aside for them; the
rest are cut without a word). A connection whose first bytes aren't a
ClientHello of at most 8,192 bytes in one record is cut without a
handshake; one whose client hasn't taken a message within 30 s is cut.
The relay raises its open-file limit as far as the system allows.)help";

// The shares of the budget that rooms and tokens have unless given: a
// sixteenth and a forty-eighth (48 MiB and 16 MiB of the default).
constexpr std::size_t kRoomShare = 16;
// With neither share given, the two together take a sixteenth and a forty-eighth, which is a
// twelfth of the budget: 64 MiB of the default 768 MiB.
constexpr std::size_t kTokenShare = 48;

// Returns the exit status as well as printing, so a caller can write "return usage(...)" and
// refuse in one step. It goes to standard error, which keeps standard output for the listening
// line and the logged answers.
int usage(std::string_view why) {
    std::cerr << "relvo-relay: " << why << "\n" << "relvo-relay: " << kUsage
              << "\nrelvo-relay: relvo-relay --help describes each argument" << std::endl;
    // Status 2 marks a bad command line; main uses 1 for a store or a server that can't be
    // started.
    return 2;
}

// The limits as the relay takes them: the shares of the budget not given
// at their part of it.
relvo_relay::Limits with_shares(relvo_relay::Limits lim, bool room_given, bool token_given) {
    // The division rounds down. A budget of 805306368 gives 50331648 here and 16777216 for tokens;
    // a budget below 16 gives a room share of 0.
    if (!room_given) lim.room_memory = lim.memory / kRoomShare;
    if (!token_given) lim.token_memory = lim.memory / kTokenShare;
    // lim came by value, so the caller's limits change only if it assigns the result. A share that
    // was given is passed through as it is, even one larger than the whole budget.
    return lim;
}

// A --max-memory that leaves a connection room beside the shares (those
// given as given), the smallest found by halving; none past any size.
std::optional<std::size_t> enough_memory(relvo_relay::Limits lim, bool room_given, bool token_given) {
    // Tries a budget of m bytes on this function's own copy of the limits. Shares that weren't
    // given are worked out again for each m, so they grow with it, while given ones stay fixed;
    // whatever lim held for the former on entry doesn't matter.
    const auto fits = [&](std::size_t m) {
        lim.memory = m;
        return relvo_relay::connection_memory(with_shares(lim, room_given, token_given)) >=
               relvo_relay::kConnectionAdmission;
    };
    // From here on low is a size taken as too small and high the next candidate. Zero is assumed
    // too small without being tried.
    std::size_t low = 0, high = relvo_relay::kConnectionAdmission;
    while (!fits(high)) {
        // Checked before the doubling, which would otherwise wrap round to a small number. It is
        // reached when the given shares are so large that no budget of this type could hold them
        // and a connection too.
        if (high > std::numeric_limits<std::size_t>::max() / 2) return std::nullopt;
        low = high;
        high *= 2;
    }
    // Low doesn't fit and high does, and each round keeps it so until they are neighbours, when
    // high is the smallest that fits. This relies on a larger budget never fitting worse. If 6
    // were the answer, 4 and 8 would try 6 (high becomes 6), then 5 (low becomes 5), and stop.
    while (low + 1 < high) {
        // Written as low plus half the gap because low + high could overflow for very large sizes.
        const std::size_t mid = low + (high - low) / 2;
        (fits(mid) ? high : low) = mid;
    }
    return high;
}

// Whether the relay's user may write in the folder or, while it doesn't
// exist, make it in the nearest folder above it that does.
bool can_write_in(const std::filesystem::path& folder) {
    // main asks this only after the store has failed to open, to decide whether to add a hint
    // about permissions. It creates nothing, so the answer is a forecast drawn from the folders as
    // they are now.
    std::error_code ec;
    // The walk upwards needs an absolute path: it then ends at the root, whose parent is itself,
    // whereas the parents of a relative path run out before reaching a real folder.
    std::filesystem::path at = std::filesystem::absolute(folder, ec);
    if (ec) return false;
    for (;;) {
        struct stat st{};
        // The first path that exists settles the answer. If /var/lib/relvo-relay is missing but
        // /var/lib is there, the question becomes whether /var/lib can be written in. Making an
        // entry in a folder takes both write and search permission, hence W_OK and X_OK; a plain
        // file in the way counts as no.
        if (::stat(at.c_str(), &st) == 0) return S_ISDIR(st.st_mode) && ::access(at.c_str(), W_OK | X_OK) == 0;
        // Only "doesn't exist" sends the search a level up. Another error, such as a folder on the
        // way that may not be searched, means the relay couldn't write there either.
        if (errno != ENOENT || at.parent_path() == at) return false;
        at = at.parent_path();
    }
}

// Takes decimal digits alone. from_chars skips no spaces and accepts no sign for an unsigned type,
// so " 7", "+7" and "-1" all give nothing, as does a number past 64 bits; "007" is 7.
std::optional<std::uint64_t> whole_number(std::string_view text) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops without an error at the first character that isn't a digit, so "12k" would
    // pass as 12 if the end weren't compared too.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

// Connections need descriptors: as many as the hard limit lets us have.
void raise_descriptor_limit() {
    // Raising the soft limit up to the hard one needs no privilege. It is an attempt only: when it
    // fails, the relay carries on with the limit it has, and accepting pauses and tries again when
    // descriptors run out.
    rlimit l{};
    if (getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur >= l.rlim_max) return;
    l.rlim_cur = l.rlim_max;
    setrlimit(RLIMIT_NOFILE, &l);
}

// Host and shown differ only for the bracketed form: the server parses host as an address, which
// must have no brackets, while the listening line prints shown so that the port after it can be
// told apart.
struct Listen {
    std::string host;       // without brackets
    std::string shown;      // as given
    std::uint16_t port = 0;
};

// "HOST:PORT" or "[V6]:PORT".
std::optional<Listen> parse_listen(std::string_view text) {
    Listen l;
    std::string_view port;
    // For "[::1]:8443" the "]:" is found at 4, so host is "::1", shown is "[::1]" and port is
    // "8443".
    if (text.starts_with('[')) {
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        l.host = std::string(text.substr(1, close - 1));
        l.shown = std::string(text.substr(0, close + 1));
        port = text.substr(close + 2);
    } else {
        // The last colon is the one that counts, so an IPv6 address without brackets still splits
        // when a port follows it: "::1:8443" gives "::1" and "8443".
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        l.host = std::string(text.substr(0, colon));
        l.shown = l.host;
        port = text.substr(colon + 1);
    }
    // Capping the port at five characters keeps the sum below at 99999 or less, so it can't
    // overflow before the range check. Leading zeros count towards the five.
    if (l.host.empty() || port.empty() || port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // Five digits can still be too many, as in 70000. Past this check the cast to 16 bits loses
    // nothing.
    if (value > 65535) return std::nullopt;
    l.port = static_cast<std::uint16_t>(value);
    return l;
}

}  // namespace

// Settles the command line completely, then opens the store, then starts the server, so a bad
// argument touches nothing and an unusable store means no port is ever bound. It returns 0 after
// --help or a stop by signal, 2 for a bad command line and 1 when the store or the server can't
// start.
int main(int argc, char** argv) {
    // By default, writing to a socket or pipe whose reader has gone would end the process.
    // Ignored, the write fails with an error instead, which the code doing the writing handles;
    // the answer log, for one, just gives up on that line.
    std::signal(SIGPIPE, SIG_IGN);
    std::string listen_text = "localhost:8443";
    std::string store_folder(relvo_relay::kDefaultStoreFolder);
    relvo_relay::ServerOptions options;
    // Kept apart from the file names so that the refusal after the loop can say which of the two
    // is missing.
    bool have_cert = false, have_key = false;
    // The budget and its shares as given, to name in a refusal.
    std::optional<std::string> memory_given, room_memory_given, token_memory_given;
    // Arguments are taken in order, and a repeated one overwrites what it set before, so the last
    // wins. Checks that involve several arguments wait until the loop is over.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Moves the loop's own index past the value, so the next round doesn't read it as an
        // argument. Whatever comes next is taken, even if it starts with dashes: "--cert --key"
        // names a file called "--key".
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        relvo_relay::Limits& lim = options.limits;
        // The result runs opposite to the usual sense: empty means the field was set, and a number
        // is the exit status of a refusal already printed. It is generic because the limits
        // needn't share one type, and the largest value allowed comes from the field itself.
        auto number = [&](auto& field) -> std::optional<int> {
            auto v = value();
            if (!v) return usage(std::string(arg) + " needs a value");
            auto n = whole_number(*v);
            constexpr auto most = std::numeric_limits<std::remove_reference_t<decltype(field)>>::max();
            // Compared at 64 bits before the cast below, so a number too large for its field is
            // refused rather than cut down: a 32-bit field would turn 4294967296 into 0.
            if (!n || *n > most) {
                return usage(std::string(arg) + " takes a whole number from 0 to " + std::to_string(most) +
                             ", not \"" + *v + "\"");
            }
            field = static_cast<std::remove_reference_t<decltype(field)>>(*n);
            // The text is kept as typed so that a refusal quotes what the user wrote. For the two
            // shares, having a text at all also tells main not to work out a default.
            if (arg == "--max-memory") memory_given = *v;
            if (arg == "--max-room-memory") room_memory_given = *v;
            if (arg == "--max-token-memory") token_memory_given = *v;
            return std::nullopt;
        };
        std::optional<int> failed;
        // Acts as soon as it is reached: a bad argument before it is still refused, those after it
        // aren't looked at, and no certificate is needed.
        if (arg == "--help") {
            std::cout << kUsage << "\n" << kHelp << std::endl;
            return 0;
        } else if (arg == "--max-memory") {
            failed = number(lim.memory);
        } else if (arg == "--max-memory-per-address") {
            failed = number(lim.memory_per_address);
        } else if (arg == "--max-connections") {
            failed = number(lim.connections);
        } else if (arg == "--max-connections-per-address") {
            failed = number(lim.connections_per_address);
        } else if (arg == "--max-unproven-per-address") {
            failed = number(lim.unproven_per_address);
        } else if (arg == "--max-queries-per-connection") {
            failed = number(lim.queries_per_connection);
        } else if (arg == "--max-queries-per-address") {
            failed = number(lim.queries_per_address);
        } else if (arg == "--auth-time") {
            failed = number(lim.auth_seconds);
        } else if (arg == "--setup-wait") {
            failed = number(lim.setup_wait_seconds);
        } else if (arg == "--room-idle-time") {
            failed = number(lim.room_idle_seconds);
        } else if (arg == "--max-rooms-per-address") {
            failed = number(lim.rooms_per_address);
        } else if (arg == "--max-rooms") {
            failed = number(lim.rooms);
        } else if (arg == "--max-room-memory") {
            failed = number(lim.room_memory);
        } else if (arg == "--max-store") {
            failed = number(lim.store);
        } else if (arg == "--max-store-per-address") {
            failed = number(lim.store_per_address);
        } else if (arg == "--max-token-memory") {
            failed = number(lim.token_memory);
        } else if (arg == "--max-token-memory-per-address") {
            failed = number(lim.token_memory_per_address);
        } else if (arg == "--max-writes-at-once") {
            failed = number(lim.writes_at_once);
        } else if (arg == "--max-writes-per-minute") {
            failed = number(lim.writes_per_minute);
        } else if (arg == "--max-moves-at-once") {
            failed = number(lim.moves_at_once);
        } else if (arg == "--max-moves-per-hour") {
            failed = number(lim.moves_per_hour);
        } else if (arg == "--listen" || arg == "--cert" || arg == "--key" || arg == "--store") {
            // These four are only stored here. The address is parsed after the loop, the folder is
            // tried by Store::open and the certificate and key files are read by Server::start,
            // each with its own message.
            auto v = value();
            if (!v) return usage(std::string(arg) + " needs a value");
            if (arg == "--listen") listen_text = *v;
            else if (arg == "--store") store_folder = *v;
            else if (arg == "--cert") options.cert_file = *v, have_cert = true;
            else options.key_file = *v, have_key = true;
        } else if (arg == "--wake-refusals") {
            // Handed on to the hub when the server's state is built.
            options.wake_refusals = true;
        } else if (arg == "--log-answers") {
            // Makes the server create an AnswerLog, which writes from a thread of its own, so a
            // slow reader of standard output doesn't hold up the hub's thread.
            options.log_answers = true;
#ifdef BREVANT_TEST_PLAIN_RELAY
        } else if (arg == "--plain") {
            // Server::start refuses this option unless it was built with the same macro, so both
            // sources must be compiled alike.
            options.plain = true;
#endif
        } else {
            return usage("unknown argument \"" + std::string(arg) + "\"");
        }
        // A return inside the number lambda leaves only the lambda, so its status has to be passed
        // on here.
        if (failed) return *failed;
    }
    // Waits for the end of the loop because --cert and --key may come in either order, with other
    // arguments between them.
    if (!options.plain && (!have_cert || !have_key)) {
        const std::string missing = have_cert  ? "--key FILE is needed beside --cert"
                                    : have_key ? "--cert FILE is needed beside --key"
                                               : "--cert FILE and --key FILE are needed";
        return usage(missing +
                     ": the relay speaks TLS alone, with a certificate the Macs trust (tools/test-ca/make-ca "
                     "makes one for a test)");
    }
    {
        relvo_relay::Limits& lim = options.limits;
        const bool room = room_memory_given.has_value(), token = token_memory_given.has_value();
        // Has to follow the loop, since --max-memory may come after a share or before it, and has
        // to precede the store and the server, which both read these limits.
        lim = with_shares(lim, room, token);
        // What the shares and the refusals' part leave must admit a
        // connection.
        if (relvo_relay::connection_memory(lim) < relvo_relay::kConnectionAdmission) {
            const std::string memory = memory_given ? "--max-memory " + *memory_given
                                                    : "the default --max-memory (" + std::to_string(lim.memory) + ")";
            std::string why;
            // The wording follows what the user typed: without a given share the budget alone is
            // to blame, otherwise the message names the shares that were given and puts the budget
            // last.
            if (!room && !token) {
                why = memory + " is too small to admit one connection (" +
                      std::to_string(relvo_relay::kConnectionAdmission) +
                      " bytes) beside the shares it sets aside for rooms and tokens";
            } else {
                const std::string shares = room && token ? "--max-room-memory " + *room_memory_given +
                                                               " and --max-token-memory " + *token_memory_given +
                                                               " leave"
                                           : room ? "--max-room-memory " + *room_memory_given + " leaves"
                                                  : "--max-token-memory " + *token_memory_given + " leaves";
                why = shares + " no room for one connection (" + std::to_string(relvo_relay::kConnectionAdmission) +
                      " bytes) in " + memory;
            }
            // The same two flags are passed on, so the size suggested already allows for the
            // shares that would grow along with the budget.
            const auto enough = enough_memory(lim, room, token);
            std::string what = enough ? "give --max-memory " + std::to_string(*enough) + " or more" : "";
            // If no budget would be large enough, this is the whole of the advice, "give smaller
            // shares"; otherwise it follows the suggested size as an alternative.
            if (room || token) what += (what.empty() ? "give " : ", or ") + std::string("smaller shares");
            return usage(why + ": " + what);
        }
    }
    // The default address goes through the same parser as a given one, so both reach the server in
    // the same form.
    auto listen = parse_listen(listen_text);
    if (!listen) {
        return usage("--listen takes HOST:PORT (or [ADDRESS]:PORT), the port from 0 to 65535, not \"" +
                     listen_text + "\"");
    }
    options.host = listen->host;
    options.port = listen->port;

    auto store = relvo_relay::Store::open(store_folder, options.limits);
    if (!store) {
        std::cerr << "relvo-relay: " << store.error() << std::endl;
        // The store's own error is printed in either case. This second line is added only when
        // permissions look like the cause, as when the default folder is used by an ordinary user.
        if (!can_write_in(store_folder)) {
            std::cerr << "relvo-relay: the relay's user can't write in " << store_folder
                      << ": give it a folder it can with --store DIR, or run it as the user the folder is for"
                      << std::endl;
        }
        return 1;
    }
    // The hub takes the store from these options as the server's state is built, so it must be in
    // place before Server::start.
    options.store = std::move(*store);

    // Done before the server opens its listeners, so connections are accepted under the raised
    // limit from the first.
    raise_descriptor_limit();
    // Messages of more than 128 KiB get pages of their own, which go back
    // to the system when freed; left to itself the allocator would raise
    // this bound after the first such message and keep large messages in
    // its heaps, where a flood's worth of them stays behind.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // Declared ahead of the server so that it is destroyed after it: the server's destructor waits
    // for threads that may still post work to this context.
    boost::asio::io_context io;
    // On success the ports are bound and the hub and writer threads are running, but accepting and
    // handshakes wait until a thread calls io.run() below.
    auto server = relvo_relay::Server::start(io, options);
    if (!server) {
        std::cerr << "relvo-relay: " << server.error() << std::endl;
        return 1;
    }
    // The signal handler is in place before the line that tells a supervisor
    // we are up, so a stop sent right after that line ends us cleanly.
    boost::asio::signal_set signals(io, SIGTERM, SIGINT);
    // The handler runs on one of the threads in io.run(). Holding main's locals by reference works
    // because main joins those threads before it returns. The wait isn't renewed, so a second
    // signal during shutdown has no further effect.
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        (*server)->stop();
        // Makes each io.run() return without working through what is still queued there. What the
        // hub and the writer have left runs on their own threads, and the server's destructor
        // waits for it.
        io.stop();
    });
    // The port comes from the server, not from the argument, so "--listen localhost:0" shows the
    // one the system picked. std::endl flushes, without which a supervisor reading through a pipe
    // might not see the line.
    std::cout << "relvo-relay: listening on " << listen->shown << ":" << (*server)->port()
              << std::endl;

    // hardware_concurrency may return 0 when it can't tell, which the clamp turns into 1. The
    // number includes main's own thread: 8 cores give 4, so 3 are started here. The hub, the
    // writer and the signature checks have threads besides these.
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    // Needed before the locals go: these threads use io and the server, and destroying a
    // std::thread that hasn't been joined ends the process.
    for (auto& t : pool) t.join();
    // Leaving main destroys the signal set, then the server, then io. The server's destructor ends
    // the writer first, whose last take needs the hub's thread still running, so queued writes
    // reach the store before the process exits.
    return 0;
}
