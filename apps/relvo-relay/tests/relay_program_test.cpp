// The real relvo-relay over loopback TLS, driven by the Python clients of
// relay_client.py (Python's ssl and websockets, credentials from a BIP-340
// written from the BIP): the relay is checked against code that is not ours.
#include <arpa/inet.h>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "crypto/secp256k1/schnorr.hpp"
#include "pelu_relay_core/auth_v3.hpp"
#include "pelu_ssh_auth/cc_key.hpp"
#include "pelu_ssh_auth/room.hpp"
#include "relvo_core/rooms/answer.hpp"
#include "relvo_relay/frames.hpp"
#include "relvo_relay/server.hpp"
#include "relvo_relay_testing/client.hpp"
#include "relvo_relay_testing/relay_process.hpp"
#include "relvo_relay_testing/rooms.hpp"

namespace {

using relvo_relay_testing::test_ca;
using nlohmann::json;
using relvo_core::rooms::Answer;
using relvo_relay_testing::RelayProcess;
using relvo_relay_testing::TestCa;
using relvo_relay::Target;
namespace frames = relvo_relay::frames;

// The scenario's report, as the client printed it. One that failed, or
// printed no report, fails the test: the caller asserts on the answer and
// never reads a report that isn't there.
[[nodiscard]] bool client(const std::string& scenario, const RelayProcess& relay, json& out) {
    const auto ran = relvo_relay_testing::run(
        {"/usr/bin/python3", RELVO_RELAY_CLIENT, scenario, relay.url(), test_ca().ca().string()});
    EXPECT_EQ(ran.status, 0) << scenario << " printed: " << ran.out;
    out = json::parse(ran.out, nullptr, false);
    if (out.is_discarded() || !out.is_object()) {
        ADD_FAILURE() << scenario << " printed no report: \"" << ran.out << "\"";
        return false;
    }
    return true;
}

template <std::size_t N>
crypto::ByteArray<N> hex_array(const json& j) {
    auto a = crypto::array_from_hex<N>(j.get<std::string>());
    EXPECT_TRUE(a.has_value());
    return a.value_or(crypto::ByteArray<N>{});
}

crypto::Bytes hex_bytes(const json& j) { return crypto::from_hex(j.get<std::string>()).value(); }

Answer::Kind kind_of(const json& answer) {
    const std::string text = answer.get<std::string>();
    return Answer::read(crypto::view(text));
}

TEST(RelayClients, PythonBip340PassesTheBipsVectors) {
    const auto ran = relvo_relay_testing::run({"/usr/bin/python3", RELVO_RELAY_CLIENT, "bip340",
                                               BREVANT_TESTDATA_DIR "/bip340_test_vectors.csv", "-"});
    ASSERT_EQ(ran.status, 0) << ran.out;
    EXPECT_EQ(json::parse(ran.out)["vectors"], 19);
}

// The Python credentials are byte for byte what the landed builders make,
// and the relay's readers take them and give the same bytes back.
TEST(RelayClients, PythonCredentialsMatchOurBuildersAndTheRelayReadsThem) {
    const auto ran = relvo_relay_testing::run(
        {"/usr/bin/python3", RELVO_RELAY_CLIENT, "credentials", "wss://unused", "-"});
    ASSERT_EQ(ran.status, 0) << ran.out;
    const json c = json::parse(ran.out);

    const auto output = hex_array<32>(c["output_key"]);
    const auto tweaked =
        crypto::secp256k1::bip341::tweak_public_key(hex_array<32>(c["group_xonly"]), std::nullopt);
    ASSERT_TRUE(tweaked);
    EXPECT_EQ(tweaked->xonly, output);

    const auto room = pelu_ssh_auth::cc_key::CcKey::derive(hex_array<32>(c["chain_code"]), output);
    ASSERT_TRUE(room);
    EXPECT_EQ(room->public_key(), hex_array<33>(c["room_key"]));
    const std::string id_text = pelu_ssh_auth::room::room_id(output, room->public_key());
    EXPECT_EQ(id_text, c["room_id"].get<std::string>());
    const auto id = pelu_ssh_auth::room::room_id_bytes(output, room->public_key());
    const std::uint64_t time = c["time"].get<std::uint64_t>();

    const auto auth = pelu_relay_core::auth_v3::signer_auth(*room, crypto::view(id_text), time);
    EXPECT_EQ(crypto::Bytes(auth.begin(), auth.end()), hex_bytes(c["signer_auth"]));
    auto relay_key =
        pelu_ssh_auth::cc_key::RelayKey::from_secret_bytes(hex_array<32>(c["relay_secret"]));
    ASSERT_TRUE(relay_key);
    const auto endorsement = room->sign_relay_endorsement(output, relay_key->public_key());
    EXPECT_EQ(endorsement, hex_array<64>(c["endorsement"]));
    const auto token = pelu_relay_core::auth_v3::requester_auth(
        *relay_key, room->public_key(), endorsement, id, time, hex_array<32>(c["nonce"]));
    EXPECT_EQ(crypto::Bytes(token.begin(), token.end()), hex_bytes(c["token"]));

    const auto auth_read = frames::read_signer_auth(hex_bytes(c["signer_auth"]));
    ASSERT_TRUE(auth_read);
    EXPECT_TRUE(frames::signer_auth_verifies(*auth_read, id));
    EXPECT_EQ(frames::write(*auth_read), hex_bytes(c["signer_auth"]));
    const auto token_read = frames::read_token(hex_bytes(c["token"]));
    ASSERT_TRUE(token_read);
    EXPECT_TRUE(frames::token_signature_verifies(*token_read, id));
    EXPECT_TRUE(frames::endorsement_verifies(output, room->public_key(), token_read->relay_key,
                                             token_read->endorsement));
    EXPECT_EQ(frames::write(*token_read), hex_bytes(c["token"]));
    const auto init = frames::read_room_init(hex_bytes(c["init"]));
    ASSERT_TRUE(init);
    EXPECT_TRUE(frames::room_init_verifies(*init));
    EXPECT_EQ(frames::write(*init), hex_bytes(c["init"]));
    const auto move = frames::read_move(hex_bytes(c["move"]));
    ASSERT_TRUE(move);
    EXPECT_TRUE(frames::move_verifies(output, *move));
    EXPECT_EQ(move->to, hex_array<33>(c["to_room_key"]));
    EXPECT_EQ(frames::write(*move), hex_bytes(c["move"]));
}

class RelayProgram : public ::testing::Test {
protected:
    RelayProcess relay{test_ca()};
};

TEST_F(RelayProgram, ARoomsLife) {
    json out;
    ASSERT_TRUE(client("room_life", relay, out));
    const std::string unknown = "ERR:cannot resolve group for " + out["unknown_id"].get<std::string>();
    const std::vector<std::tuple<std::string, std::string, Answer::Kind>> answers = {
        {"init", "OK:room made", Answer::Kind::Other},
        {"register", "OK:registered", Answer::Kind::Registered},
        {"move", "OK:moved", Answer::Kind::Other},
        {"old_room", "ERR:room auth failed: endorsement", Answer::Kind::RoomAuthFailed},
        {"new_room", "OK:registered", Answer::Kind::Registered},
        {"unknown_group", unknown, Answer::Kind::CannotResolve},
    };
    for (const auto& [step, text, kind] : answers) {
        EXPECT_EQ(out[step], text) << step;
        EXPECT_EQ(kind_of(out[step]), kind) << step;
    }
    // 200 messages from each of two signers and a requester: each reached
    // both others exactly once, in order, and nothing else arrived.
    EXPECT_EQ(out["forwarding"], json::array());
    EXPECT_EQ(out["strays"], 0);
}

TEST_F(RelayProgram, RefusedFirstMessagesAndRoomInitialisations) {
    json out;
    ASSERT_TRUE(client("refusals", relay, out));
    json& rows = out["rows"];
    const std::size_t listed = rows.size();
    const std::map<std::string, std::string> closed = {
        {"signer_signature_bit", "the signer authentication doesn't verify"},
        {"signer_301_seconds_old", "the time is more than 300 seconds off"},
        {"signer_other_room_key", "not this room's key"},
        {"signer_105_bytes", "not a signer authentication"},
        {"signer_sends_data_first", "not a signer authentication"},
        {"token_other_endorser", "the relay key isn't endorsed by the room key"},
        {"token_replayed", "the requester token was used before"},
        {"token_301_seconds_old", "the time is more than 300 seconds off"},
        {"requester_unknown_room", "no such room"},
        {"pending_signer_data", "no such room"},
    };
    for (const auto& [row, reason] : closed) {
        EXPECT_EQ(rows[row]["code"], 1008) << row;
        EXPECT_EQ(rows[row]["reason"], reason) << row;
    }
    for (const char* row :
         {"init_counter_1", "init_signed_over_1", "init_untweaked_key", "init_other_room"}) {
        EXPECT_EQ(rows[row]["answer"], "ERR:room auth failed: room init") << row;
        EXPECT_EQ(kind_of(rows[row]["answer"]), Answer::Kind::RoomAuthFailed) << row;
    }
    EXPECT_EQ(listed, closed.size() + 4);
    EXPECT_TRUE(out["undisturbed"]);
}

TEST_F(RelayProgram, SetupChannels) {
    json out;
    ASSERT_TRUE(client("setup", relay, out));
    EXPECT_EQ(out["early"], "early");  // sent before the other end came
    EXPECT_EQ(out["exchange"], json::array());  // 1,000 each way, in order
    EXPECT_EQ(out["third"]["code"], 1008);
    EXPECT_EQ(out["third"]["reason"], "the setup channel already has two ends");
    EXPECT_EQ(out["largest_arrived"], 263'168);
    EXPECT_EQ(out["too_large"]["code"], 1009);
    EXPECT_EQ(out["other_end"]["code"], 1000);
    EXPECT_EQ(out["other_end"]["reason"], "the other end left");
}

// A member sends a message as another joins the room, 100 times over:
// right after the newcomer has sent its signer authentication, or (every
// other time) once its WebSocket is open but before it has sent it. The
// newcomer has the message every time, ahead of what is sent once it is
// seated (shown by a sentinel sent after its own first message came
// through).
TEST_F(RelayProgram, NoMessageIsLostToAMemberBeingSeated) {
    const relvo_relay_testing::TestGroup group(0x31);
    const relvo_relay_testing::TestRoom room(group, 0x32);
    auto tls = relvo_relay_testing::client_tls(test_ca().ca().string());
    boost::asio::io_context io;
    auto member = relvo_relay_testing::Client::connect(io, *tls, relay.port(), room.path(Target::Kind::Signer));
    ASSERT_TRUE(member && member->send(*room.auth(relvo_relay_testing::unix_now())) && member->send(*room.init()));
    const auto made = member->recv();
    ASSERT_TRUE(made && made->as_text() == "OK:room made");
    int lost = 0;
    for (int trial = 0; trial < 100; ++trial) {
        auto newcomer = relvo_relay_testing::Client::connect(io, *tls, relay.port(), room.path(Target::Kind::Signer));
        ASSERT_TRUE(newcomer);
        const crypto::Bytes early{'e', static_cast<std::uint8_t>(trial)}, here{'h'}, sentinel{'s'};
        if (trial % 2 == 1) {
            ASSERT_TRUE(member->send(early));
        }
        ASSERT_TRUE(newcomer->send(*room.auth(relvo_relay_testing::unix_now())));
        if (trial % 2 == 0) {
            ASSERT_TRUE(member->send(early));
        }
        ASSERT_TRUE(newcomer->send(here));
        const auto heard = member->recv();
        ASSERT_TRUE(heard && heard->bytes == here);
        ASSERT_TRUE(member->send(sentinel));
        const auto first = newcomer->recv();
        ASSERT_TRUE(first);
        if (first->bytes == early) {
            const auto second = newcomer->recv();
            ASSERT_TRUE(second);
            EXPECT_EQ(second->bytes, sentinel);
        } else {
            EXPECT_EQ(first->bytes, sentinel);
            ++lost;
        }
    }
    EXPECT_EQ(lost, 0) << "of 100";
}

TEST(RelayManyRooms, ManyRoomsAtOnceBesideMisbehavingClients) {
    // Two hundred connections, all from 127.0.0.1, and one that never signs
    // in kept open throughout: the limits are raised out of the way.
    RelayProcess relay(test_ca(), {"--max-connections-per-address", "1000", "--max-unproven-per-address", "1000",
                                   "--max-memory-per-address", std::to_string(1ull << 30), "--auth-time", "600"});
    json out;
    ASSERT_TRUE(client("load", relay, out));
    EXPECT_EQ(out["room_faults"], json::array());
    EXPECT_EQ(out["status"]["unknown_path"], 404);
    EXPECT_EQ(out["status"]["room_without_upgrade"], 400);
    EXPECT_EQ(out["status"]["room_bad_role"], 400);
    EXPECT_EQ(out["status"]["setup_not_single"], 400);
    EXPECT_EQ(out["skipper"]["code"], 1008);
    EXPECT_EQ(out["skipper"]["reason"], "not a signer authentication");
    EXPECT_FALSE(out["silent_heard"]);
    EXPECT_EQ(out["stalled"]["healthy_fault"], "");
    EXPECT_TRUE(out["stalled"]["stalled_closed"]);
    EXPECT_FALSE(out["stalled"]["stalled_heard_all"]);
    EXPECT_TRUE(out["after"]);
    EXPECT_TRUE(relay.running());
}

TEST(RelayWake, AnsweredOnlyWithRefusalsAndABadTokenCloses) {
    for (const bool refusals : {false, true}) {
        RelayProcess relay(test_ca(), refusals ? std::vector<std::string>{"--wake-refusals"}
                                               : std::vector<std::string>{});
        const auto ran = relvo_relay_testing::run({"/usr/bin/python3", RELVO_RELAY_CLIENT, "wake",
                                                   relay.url(), test_ca().ca().string()});
        ASSERT_EQ(ran.status, 0) << ran.out;
        const json out = json::parse(ran.out);
        const json want = refusals ? json::array({"ERR:wake refused (0x05)", "after the wake"})
                                   : json::array({"after the wake"});
        EXPECT_EQ(out["seen"], want) << refusals;
        EXPECT_EQ(out["bad_wake"]["code"], 1008);
        EXPECT_EQ(out["bad_wake"]["reason"], "the requester token doesn't verify");
    }
}

bool accepts_tcp(int family, const char* address, std::uint16_t port) {
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, address, &a->sin_addr);
        len = sizeof(sockaddr_in);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, address, &a->sin6_addr);
        len = sizeof(sockaddr_in6);
    }
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    close(fd);
    return ok;
}

TEST_F(RelayProgram, ListensOnBothLoopbacksAndStopsOnSigterm) {
    EXPECT_EQ(relay.line(), "relvo-relay: listening on localhost:" + std::to_string(relay.port()));
    EXPECT_TRUE(accepts_tcp(AF_INET, "127.0.0.1", relay.port()));
    EXPECT_TRUE(accepts_tcp(AF_INET6, "::1", relay.port()));
    EXPECT_EQ(relay.stop(), 0);
}

// What the relay says on standard error when it stops at start, run with
// `args` after the program's path.
relvo_relay_testing::Ran relay_refusal(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {RELVO_RELAY_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return relvo_relay_testing::run(argv, std::chrono::seconds(20), true);
}

// Every refusal at start says what the person gave and what to do. A
// wrong command line (status 2) is told with the usage and where each
// argument is described; a certificate, key or store that can't be used
// (status 1) with what is wrong with it. `{N}` in a line stands for the
// --max-memory it proposes, which the test then tries: it is the
// smallest that gets past the check.
TEST(RelayCommandLine, EveryRefusalSaysWhatWasGivenAndWhatToDo) {
    const TestCa& ca = test_ca();
    const relvo_relay_testing::TempDir store, junk, place;
    std::ofstream(junk.path() / relvo_relay::kStoreFile) << std::string(8192, 'x');
    std::ofstream(place.path() / "a-file") << "not a folder";
    const std::string folder = store.path().string(), junk_store = (junk.path() / relvo_relay::kStoreFile).string();
    const std::string beside_file = (place.path() / "a-file" / "store").string();
    const std::vector<std::string> tls = {"--listen", "localhost:0", "--cert", ca.cert(), "--key", ca.key()};
    const auto with_tls = [&](std::vector<std::string> more) {
        std::vector<std::string> args = tls;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const std::string tls_alone =
        ": the relay speaks TLS alone, with a certificate the Macs trust (tools/test-ca/make-ca makes one for a test)";
    const std::string admission = std::to_string(relvo_relay::kConnectionAdmission);
    struct Row {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> said;  // its lines, the usage's left out
    };
    const std::vector<Row> rows = {
        {"no certificate or key", {"--listen", "localhost:0"}, 2,
         {"relvo-relay: --cert FILE and --key FILE are needed" + tls_alone}},
        {"no key", {"--cert", ca.cert()}, 2, {"relvo-relay: --key FILE is needed beside --cert" + tls_alone}},
        {"no certificate", {"--key", ca.key()}, 2, {"relvo-relay: --cert FILE is needed beside --key" + tls_alone}},
        {"no port", {"--listen", "localhost", "--cert", ca.cert(), "--key", ca.key()}, 2,
         {"relvo-relay: --listen takes HOST:PORT (or [ADDRESS]:PORT), the port from 0 to 65535, not \"localhost\""}},
        {"a port too large", {"--listen", "localhost:70000", "--cert", ca.cert(), "--key", ca.key()}, 2,
         {"relvo-relay: --listen takes HOST:PORT (or [ADDRESS]:PORT), the port from 0 to 65535, not "
          "\"localhost:70000\""}},
#ifndef BREVANT_TEST_PLAIN_RELAY
        {"plain ws:// in a build without it", {"--plain", "--listen", "localhost:0"}, 2,
         {"relvo-relay: unknown argument \"--plain\""}},
#endif
        {"a word for a number", with_tls({"--max-memory", "lots"}), 2,
         {"relvo-relay: --max-memory takes a whole number from 0 to 18446744073709551615, not \"lots\""}},
        {"a number past 64 bits", with_tls({"--max-connections", "18446744073709551616"}), 2,
         {"relvo-relay: --max-connections takes a whole number from 0 to 18446744073709551615, not "
          "\"18446744073709551616\""}},
        {"a negative number", with_tls({"--auth-time", "-1"}), 2,
         {"relvo-relay: --auth-time takes a whole number from 0 to 18446744073709551615, not \"-1\""}},
        {"no folder after --store", with_tls({"--store"}), 2, {"relvo-relay: --store needs a value"}},
        {"a budget too small for its own shares", with_tls({"--max-memory", "1000"}), 2,
         {"relvo-relay: --max-memory 1000 is too small to admit one connection (" + admission +
          " bytes) beside the shares it sets aside for rooms and tokens: give --max-memory {N} or more"}},
        {"shares that leave the connections nothing",
         with_tls({"--max-memory", "1000000", "--max-room-memory", "900000", "--max-token-memory", "100000"}), 2,
         {"relvo-relay: --max-room-memory 900000 and --max-token-memory 100000 leave no room for one connection (" +
          admission + " bytes) in --max-memory 1000000: give --max-memory {N} or more, or smaller shares"}},
        // They leave 574 KiB, but the 512 KiB set aside for two refusals
        // told at once leaves no room for a connection's 288 KiB.
        {"shares that leave the refusals' part alone",
         with_tls({"--max-memory", "8388608", "--max-room-memory", "7600000", "--max-token-memory", "200000"}), 2,
         {"relvo-relay: --max-room-memory 7600000 and --max-token-memory 200000 leave no room for one connection (" +
          admission + " bytes) in --max-memory 8388608: give --max-memory {N} or more, or smaller shares"}},
        {"one share, in the default budget", with_tls({"--max-token-memory", "805306368"}), 2,
         {"relvo-relay: --max-token-memory 805306368 leaves no room for one connection (" + admission +
          " bytes) in the default --max-memory (805306368): give --max-memory {N} or more, or smaller shares"}},
        {"a store where no folder can be made", with_tls({"--store", beside_file}), 1,
         {"relvo-relay: couldn't make the store's folder " + beside_file + ": Not a directory",
          "relvo-relay: the relay's user can't write in " + beside_file +
              ": give it a folder it can with --store DIR, or run it as the user the folder is for"}},
        {"a store that isn't one", with_tls({"--store", junk.path().string()}), 1,
         {"relvo-relay: the store " + junk_store + " can't be used: file is not a database"}},
    };
    const std::string help_line = "relvo-relay: relvo-relay --help describes each argument";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto ran = relay_refusal(row.args);
        EXPECT_EQ(ran.status, row.status) << ran.out;
        std::vector<std::string> lines;
        std::istringstream in(ran.out);
        for (std::string line; std::getline(in, line);)
            if (!line.starts_with("relvo-relay: usage: ") && line != help_line) lines.push_back(line);
        if (row.status == 2) {
            EXPECT_TRUE(ran.out.ends_with(help_line + "\n")) << ran.out;
        }
        ASSERT_EQ(lines.size(), row.said.size()) << ran.out;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const auto n_at = row.said[i].find("{N}");
            if (n_at == std::string::npos) {
                EXPECT_EQ(lines[i], row.said[i]);
                continue;
            }
            const std::string before = row.said[i].substr(0, n_at), after = row.said[i].substr(n_at + 3);
            ASSERT_TRUE(lines[i].starts_with(before) && lines[i].ends_with(after) &&
                        lines[i].size() > before.size() + after.size())
                << lines[i];
            const std::string n = lines[i].substr(before.size(), lines[i].size() - before.size() - after.size());
            ASSERT_EQ(n.find_first_not_of("0123456789"), std::string::npos) << n;
            // With that budget the check passes (the bad port given is the
            // next thing refused); with a byte less it doesn't.
            for (const std::uint64_t budget : {std::stoull(n), std::stoull(n) - 1}) {
                std::vector<std::string> args = row.args;
                args[1] = "localhost";
                const auto flag = std::ranges::find(args, std::string("--max-memory"));
                if (flag == args.end()) {
                    args.insert(args.end(), {"--max-memory", std::to_string(budget)});
                } else {
                    *(flag + 1) = std::to_string(budget);
                }
                const auto tried = relay_refusal(args);
                const bool passed = tried.out.starts_with("relvo-relay: --listen takes HOST:PORT");
                EXPECT_EQ(passed, budget == std::stoull(n)) << budget << ": " << tried.out;
            }
        }
    }
}

// --help describes every argument the relay takes, with the defaults a
// person needs to know.
TEST(RelayCommandLine, HelpDescribesEveryArgument) {
    const auto ran = relvo_relay_testing::run({RELVO_RELAY_PROGRAM, "--help"}, std::chrono::seconds(20));
    ASSERT_EQ(ran.status, 0);
    for (const char* described :
         {"  --listen HOST:PORT ", "default localhost:8443", "  --cert FILE ", "  --key FILE ", "  --wake-refusals ",
          "\"ERR:wake refused (0x05)\"", "  --log-answers ", "at most 64 a second", "  --store DIR ",
          "(default /var/lib/relvo-relay)", "  --max-memory N ", "  --max-memory-per-address N ",
          "  --max-connections N ", "  --max-connections-per-address N ", "  --max-unproven-per-address N ",
          "  --max-queries-per-connection N ", "  --max-queries-per-address N ", "  --auth-time SECONDS ",
          "  --setup-wait SECONDS ", "  --room-idle-time SECONDS ", "  --max-rooms-per-address N ",
          "  --max-rooms N ", "  --max-store N ", "  --max-store-per-address N ", "  --max-room-memory N ",
          "  --max-token-memory N ", "  --max-token-memory-per-address N ", "  --max-writes-at-once N ",
          "  --max-writes-per-minute N ", "  --max-moves-at-once N ", "  --max-moves-per-hour N "})
        EXPECT_NE(ran.out.find(described), std::string::npos) << described;
}

// The start of a process (clock ticks since boot), which tells it from a
// later one given its pid; none once it has gone or only its zombie is
// left.
std::optional<std::string> running_since(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    if (f.size() < 20 || f[0] == "Z") return std::nullopt;
    return f[19];
}

constexpr const char* kStartedFor = "RELVO_RELAY_STARTED_FOR";

// Run by the next test in a process of its own, which it then kills: a
// relay and the folders a test makes for it, named on standard output.
TEST(RelayProcessLife, StartedForAnotherTest) {
    if (std::getenv(kStartedFor) == nullptr) GTEST_SKIP() << "run by RelayProcessLife.EndsWithItsTest";
    const TestCa ca;
    RelayProcess relay(ca);
    std::cout << "relay " << relay.pid() << " " << relay.store().string() << " " << ca.ca().parent_path().string()
              << std::endl;
    for (;;) ::pause();
}

// A test killed (as a time limit or an abort ends it) takes its relay with
// it, and its folders go too.
TEST(RelayProcessLife, EndsWithItsTest) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ::setenv(kStartedFor, "1", 1);
    const pid_t test = relvo_relay_testing::start_with_stdout(
        {std::filesystem::read_symlink("/proc/self/exe").string(),
         "--gtest_filter=RelayProcessLife.StartedForAnotherTest"},
        fds[1]);
    ::unsetenv(kStartedFor);
    ::close(fds[1]);
    ASSERT_GT(test, 0);
    std::string out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (out.find("\nrelay ") == std::string::npos || !out.ends_with("\n")) {
        pollfd p{fds[0], POLLIN, 0};
        if (std::chrono::steady_clock::now() > until || ::poll(&p, 1, 1000) < 0) break;
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    pid_t relay = -1;
    std::string store, ca;
    std::istringstream(out.substr(std::min(out.size(), out.find("\nrelay ") + 7))) >> relay >> store >> ca;
    const auto relay_since = running_since(relay);
    ::kill(test, SIGKILL);
    ::waitpid(test, nullptr, 0);
    ASSERT_TRUE(relay > 0 && relay_since && !store.empty() && !ca.empty()) << out;
    EXPECT_TRUE(std::filesystem::exists(store) || std::filesystem::exists(ca));
    const auto gone = [&] {
        return running_since(relay) != relay_since && !std::filesystem::exists(store) &&
               !std::filesystem::exists(ca);
    };
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(3);
         !gone() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(running_since(relay), relay_since) << "the relay outlived its test";
    EXPECT_FALSE(std::filesystem::exists(store)) << store;
    EXPECT_FALSE(std::filesystem::exists(ca)) << ca;
    // Should it have lived on, it ends here.
    if (running_since(relay) == relay_since) ::kill(relay, SIGKILL);
}

#ifndef BREVANT_TEST_PLAIN_RELAY
// Only a debugging build carries plain ws:// sessions; the library of any
// other build refuses to start a server that would serve them.
TEST(RelayServer, ServesPlainWebSocketsOnlyInADebuggingBuild) {
    boost::asio::io_context io;
    relvo_relay::ServerOptions options;
    options.port = 0;
    options.plain = true;
    auto server = relvo_relay::Server::start(io, options);
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error(), "plain ws:// is served only by a debugging build");
}
#endif

}  // namespace
