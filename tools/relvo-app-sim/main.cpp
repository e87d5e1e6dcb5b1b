// relvo-app-sim: the menu-bar app's part on the helper's sockets, for the
// demo and the end-to-end test.
//
//   relvo-app-sim mint-token --state DIR
//       makes a setup token in the state folder, as the installer's last
//       step does, and prints it (64 hexadecimal digits)
//   relvo-app-sim setup --socket PATH --token HEX --details FILE --approval-key FILE
//       the setup socket's dialogue: hello with the token, the 1Password
//       account's four details (FILE: sign-in address, email, Secret Key and
//       password, one a line) when the helper has no account yet, then the
//       approval key's public half (FILE holds its private half, made if
//       missing)
//   relvo-app-sim panel --socket PATH --arming-key FILE --approval-key FILE
//                       [--pair NAME] [--present]
//       the panel: hello, the arming key (FILE, made if missing); with
//       --pair it pairs this Mac under NAME, printing "link: " with the pair
//       link, "emoji: " with the eight emoji (which it confirms) and
//       "paired". It arms the helper when it connects (once paired) and on a
//       line "arm" on its standard input, prints "armed" once an arming was
//       taken; a line "disarm" disarms ("disarmed"). It never arms by itself
//       otherwise. When the helper goes, it connects again ("connected"),
//       says hello and arms. A line "garbage" sends a malformed frame (for
//       tests: the helper ends the session). A line "spawn" starts a child
//       that sleeps a minute and prints "child: " with its pid (for tests:
//       the child must inherit nothing but standard input, output and
//       error). It ends on SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/cursor.hpp"
#include "crypto/hpke.hpp"
#include "crypto/p256.hpp"
#include "crypto/sha256.hpp"
#include "relvo_mac/frames/frames.hpp"
#include "relvo_mac/io/fd.hpp"
#include "relvo_mac/panel/panel.hpp"
#include "relvo_mac/setup/setup.hpp"

namespace {

namespace frames = relvo_mac::frames;
namespace io = relvo_mac::io;
namespace panel = relvo_mac::panel;
namespace setup = relvo_mac::setup;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kUsage =
    "usage: relvo-app-sim mint-token --state DIR\n"
    "       relvo-app-sim setup --socket PATH --token HEX --details FILE --approval-key FILE\n"
    "       relvo-app-sim panel --socket PATH --arming-key FILE --approval-key FILE [--pair NAME] [--present]";

int usage(std::string_view why) {
    std::cerr << "relvo-app-sim: " << why << "\n" << kUsage << std::endl;
    return 2;
}

int failed(std::string_view why) {
    std::cerr << "relvo-app-sim: " << why << std::endl;
    return 1;
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The flags after the command: each takes a value but those listed as
// switches.
std::optional<std::map<std::string, std::string>> flags(int argc, char** argv,
                                                        std::initializer_list<std::string_view> known,
                                                        std::initializer_list<std::string_view> switches,
                                                        std::string& why) {
    std::map<std::string, std::string> out;
    for (int i = 2; i < argc; ++i) {
        const std::string flag = argv[i];
        if (std::find(switches.begin(), switches.end(), flag) != switches.end()) {
            out[flag] = "";
            continue;
        }
        if (std::find(known.begin(), known.end(), flag) == known.end()) {
            why = "unknown flag " + flag;
            return std::nullopt;
        }
        if (i + 1 >= argc) {
            why = flag + " needs a value";
            return std::nullopt;
        }
        out[flag] = argv[++i];
    }
    for (auto f : known)
        if (!out.contains(std::string(f)) && f != "--pair") {
            why = std::string(f) + " is needed";
            return std::nullopt;
        }
    return out;
}

// A P-256 key kept as its 32-byte scalar in a file of mode 0600, made when
// the file is missing.
std::optional<crypto::p256::PrivateKey> key_file(const std::string& path, std::string& why) {
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::string bytes{std::istreambuf_iterator<char>(in), {}};
        auto key = crypto::p256::PrivateKey::from_bytes(crypto::view(bytes));
        std::fill(bytes.begin(), bytes.end(), '\0');
        if (!key) {
            why = path + " holds no P-256 key";
            return std::nullopt;
        }
        return std::move(*key);
    }
    auto key = crypto::p256::PrivateKey::generate();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const auto scalar = key.to_bytes();
    if (fd < 0 || ::write(fd, scalar.view().data(), scalar.view().size()) != 32 || ::fsync(fd) != 0) {
        if (fd >= 0) ::close(fd);
        why = "can't write " + path;
        return std::nullopt;
    }
    ::close(fd);
    return key;
}

io::Result<io::OwnedFd> connect_to(const std::string& path) {
    io::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return io::fail_errno();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return io::fail(io::Error::other("the socket's path is too long"));
    std::copy(path.begin(), path.end(), addr.sun_path);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return io::fail_errno();
    return fd;
}

io::Result<void> send(int fd, std::uint8_t kind, const std::vector<crypto::Bytes>& fields = {}) {
    std::vector<crypto::ByteView> views(fields.begin(), fields.end());
    return frames::write_frame(fd, kind, views);
}

std::string text_of(crypto::ByteView bytes) {
    return {bytes.begin(), bytes.end()};
}

// ---- mint-token ----

int mint_token(int argc, char** argv) {
    std::string why;
    auto f = flags(argc, argv, {"--state"}, {}, why);
    if (!f) return usage(why);
    auto token = setup::mint_token((*f)["--state"], std::nullopt);
    if (!token) return failed(token.error().to_string());
    say(crypto::to_hex(token->view()));
    return 0;
}

// ---- setup ----

int run_setup(int argc, char** argv) {
    std::string why;
    auto f = flags(argc, argv, {"--socket", "--token", "--details", "--approval-key"}, {}, why);
    if (!f) return usage(why);
    const auto token = crypto::from_hex((*f)["--token"]);
    if (!token || token->size() != setup::kTokenSize) return usage("--token takes 64 hexadecimal digits");
    auto approval = key_file((*f)["--approval-key"], why);
    if (!approval) return failed(why);
    std::vector<std::string> details;
    {
        std::ifstream in((*f)["--details"]);
        for (std::string line; std::getline(in, line);) details.push_back(line);
        if (details.size() != 4) return failed("--details needs four lines");
    }

    auto fd = connect_to((*f)["--socket"]);
    if (!fd) return failed("can't reach the setup socket: " + fd.error().to_string());
    // Each answer: its kind, and its first field as text when it has one.
    const auto answer = [&]() -> std::optional<std::pair<std::uint8_t, std::vector<std::string>>> {
        auto body = frames::read_frame(fd->get(), frames::kMaxBody);
        if (!body || body->as_bytes().empty()) return std::nullopt;
        const auto bytes = body->as_bytes();
        auto fields = frames::fields(bytes);
        std::vector<std::string> texts;
        if (fields)
            for (auto field : *fields) texts.push_back(text_of(field));
        return std::pair{bytes[0], texts};
    };
    const auto refused = [&](const std::vector<std::string>& texts) {
        return failed("the helper answered: " + (texts.empty() ? std::string("nothing") : texts[0]));
    };

    // The hello is the kind byte and the 32 token bytes, with no field
    // length between them.
    crypto::ByteWriter hello;
    hello.u32_be(1 + setup::kTokenSize).u8(setup::kHello).bytes(*token);
    if (!io::write_all(fd->get(), hello.view())) return failed("the hello didn't go");
    auto welcome = answer();
    if (!welcome) return failed("the helper closed the setup socket");
    if (welcome->first != setup::kWelcome) return refused(welcome->second);
    if (!welcome->second.empty() && welcome->second[0] == std::string(1, '\1')) {
        std::vector<crypto::Bytes> fields;
        for (const auto& d : details) fields.push_back(crypto::Bytes(d.begin(), d.end()));
        if (!send(fd->get(), setup::kAccount, fields)) return failed("the account didn't go");
        auto added = answer();
        if (!added) return failed("the helper closed the setup socket");
        if (added->first == setup::kTryAgain) return failed("1Password didn't accept the details");
        if (added->first != setup::kAccountAdded) return refused(added->second);
        say("account added");
    }
    const auto point = approval->public_key().compressed();
    if (!send(fd->get(), setup::kKey, {crypto::Bytes(point.begin(), point.end())})) return failed("the key didn't go");
    auto filed = answer();
    if (!filed) return failed("the helper closed the setup socket");
    if (filed->first != setup::kKeyFiled) return refused(filed->second);
    say("approval key filed");
    return 0;
}

// ---- panel ----

// Opens one keychain envelope with the arming key: "SENV", version 1, the
// encapsulated key's length and the key, then the sealed secret, under an
// info that binds the keychain account and this key's id.
std::optional<crypto::SecretBytes> open_envelope(crypto::ByteView envelope, std::string_view account,
                                                 const crypto::p256::PrivateKey& key) {
    crypto::ByteReader in(envelope);
    const auto magic = in.take(4);
    const auto version = in.u8();
    const auto length = in.u16_be();
    if (!magic || text_of(*magic) != "SENV" || version != 1 || !length) return std::nullopt;
    const auto enc = in.take(*length);
    if (!enc) return std::nullopt;
    const auto header = envelope.first(in.position());
    const auto sealed = in.rest();
    const auto& x963 = key.public_key().uncompressed();
    const auto id = crypto::sha256(x963);
    crypto::ByteWriter info;
    for (crypto::ByteView field : {crypto::view(std::string_view("pelu-keychain-envelope-v1")),
                                   crypto::view(std::string_view("com.kolvane.relvo")), crypto::view(account),
                                   crypto::ByteView(id)})
        info.u32_be(static_cast<std::uint32_t>(field.size())).bytes(field);
    auto opened = crypto::hpke::open_base(*enc, key, info.view(), header, sealed);
    if (!opened) return std::nullopt;
    return std::move(*opened);
}

// What reaches the panel's main loop.
namespace got {
struct View {
    json document;
};
struct Sealed {
    crypto::Bytes body;
};
struct Lost {};
struct Line {
    std::string text;
};
}  // namespace got
using Got = std::variant<got::View, got::Sealed, got::Lost, got::Line>;

struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Got> items;

    void put(Got g) {
        {
            std::lock_guard lock(mutex);
            items.push_back(std::move(g));
        }
        ready.notify_one();
    }
    std::optional<Got> take(std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex);
        ready.wait_for(lock, wait, [&] { return !items.empty(); });
        if (items.empty()) return std::nullopt;
        auto g = std::move(items.front());
        items.pop_front();
        return g;
    }
};

// Frames from the helper until the connection ends.
void read_panel(int fd, Queue& queue) {
    while (true) {
        auto body = frames::read_frame(fd, frames::kMaxBody);
        if (!body || body->as_bytes().empty()) break;
        const auto bytes = body->as_bytes();
        if (bytes[0] == panel::kView) {
            auto fields = frames::fields(bytes);
            if (!fields || fields->size() != 1) continue;
            auto document = json::parse((*fields)[0].begin(), (*fields)[0].end(), nullptr, false);
            if (!document.is_discarded()) queue.put(got::View{std::move(document)});
        } else if (bytes[0] == panel::kSealed) {
            queue.put(got::Sealed{crypto::Bytes(bytes.begin(), bytes.end())});
        }
    }
    queue.put(got::Lost{});
}

std::optional<crypto::Bytes> hex_field(const json& value) {
    if (!value.is_string()) return std::nullopt;
    return crypto::from_hex(value.get<std::string>());
}

// A child as the app starts one (a helper program, a browser): every
// descriptor of ours but the standard three is close-on-exec, so it gets
// nothing of the app's, the panel connection least of all.
void spawn_child() {
    static char sleep_path[] = "/bin/sleep";
    static char minute[] = "60";
    char* argv[] = {sleep_path, minute, nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, sleep_path, nullptr, nullptr, argv, environ) != 0) {
        say("child: none");
        return;
    }
    say("child: " + std::to_string(pid));
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

int run_panel(int argc, char** argv) {
    std::string why;
    auto f = flags(argc, argv, {"--socket", "--arming-key", "--approval-key", "--pair"}, {"--present"}, why);
    if (!f) return usage(why);
    auto arming = key_file((*f)["--arming-key"], why);
    if (!arming) return failed(why);
    auto approval = key_file((*f)["--approval-key"], why);
    if (!approval) return failed(why);
    const auto& x963 = arming->public_key().uncompressed();
    const std::string arming_id = crypto::to_hex(crypto::sha256(x963));
    const std::optional<std::string> pair_name =
        f->contains("--pair") ? std::optional((*f)["--pair"]) : std::nullopt;

    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    Queue queue;
    std::thread([&queue] {
        std::string line;
        while (std::getline(std::cin, line)) queue.put(got::Line{line});
    }).detach();

    // The pairing's progress, once for the whole run.
    bool pair_sent = false, link_shown = false, emoji_shown = false, paired = !pair_name;
    // Arming: whether it is wanted, whether an unseal waits for its sealed
    // frame (and since when), and whether a disarm was asked.
    bool want_arm = false, armed = false, disarm_asked = false;
    bool unsealing = false;
    auto unsealed_at = std::chrono::steady_clock::now();

    while (true) {
        const timespec none{0, 0};
        if (sigtimedwait(&stops, nullptr, &none) > 0) return 0;
        auto connected = connect_to((*f)["--socket"]);
        if (!connected) {
            std::this_thread::sleep_for(100ms);
            continue;
        }
        const int fd = connected->get();
        std::thread reader([fd, &queue] { read_panel(fd, queue); });
        bool ok = send(fd, panel::kHello).has_value();
        ok = ok && send(fd, panel::kArm, {crypto::Bytes(x963.begin(), x963.end())}).has_value();
        if (f->contains("--present")) ok = ok && send(fd, panel::kPresent, {crypto::Bytes{1}}).has_value();
        if (pair_name && !pair_sent) {
            ok = ok && send(fd, panel::kPair, {crypto::Bytes(pair_name->begin(), pair_name->end())}).has_value();
            pair_sent = true;
        }
        say("connected");
        // Once paired, every new connection arms.
        want_arm = paired;
        armed = false;
        unsealing = false;

        bool lost = !ok;
        while (!lost) {
            if (sigtimedwait(&stops, nullptr, &none) > 0) {
                ::shutdown(fd, SHUT_RDWR);
                reader.join();
                return 0;
            }
            auto item = queue.take(100ms);
            if (unsealing && std::chrono::steady_clock::now() - unsealed_at > 5s) unsealing = false;
            if (!item) continue;
            if (std::holds_alternative<got::Lost>(*item)) {
                lost = true;
                break;
            }
            if (const auto* line = std::get_if<got::Line>(&*item)) {
                if (line->text == "arm") {
                    want_arm = true;
                    disarm_asked = false;
                    // The key goes again: a disarm let go of it.
                    (void)send(fd, panel::kArm, {crypto::Bytes(x963.begin(), x963.end())});
                } else if (line->text == "garbage") {
                    // An approve whose receipt doesn't end in 7: the helper
                    // ends this session, and the app connects again.
                    crypto::Bytes receipt(33, 0);
                    receipt.back() = 6;
                    (void)send(fd, panel::kApprove, {receipt, crypto::Bytes{0x30}});
                } else if (line->text == "spawn") {
                    spawn_child();
                } else if (line->text == "disarm") {
                    want_arm = false;
                    disarm_asked = true;
                    unsealing = false;
                    (void)send(fd, panel::kDisarm);
                }
                continue;
            }
            if (const auto* sealed = std::get_if<got::Sealed>(&*item)) {
                unsealing = false;
                if (!want_arm) continue;
                auto fields = frames::fields(sealed->body);
                if (!fields || fields->empty() || (*fields)[0].size() != 16 || fields->size() % 2 != 1) continue;
                std::vector<crypto::Bytes> out{crypto::Bytes((*fields)[0].begin(), (*fields)[0].end())};
                std::vector<crypto::SecretBytes> opened;
                for (std::size_t i = 1; i + 1 < fields->size(); i += 2) {
                    auto secret = open_envelope((*fields)[i + 1], text_of((*fields)[i]), *arming);
                    if (!secret) {
                        std::cerr << "relvo-app-sim: an envelope didn't open" << std::endl;
                        break;
                    }
                    out.emplace_back(secret->view().begin(), secret->view().end());
                }
                (void)send(fd, panel::kArming, out);
                for (auto& o : out) std::fill(o.begin(), o.end(), 0);
                continue;
            }
            const auto& view = std::get<got::View>(*item).document;

            // Pairing.
            const auto& stage = view["stage"];
            if (!paired && stage.is_object()) {
                const std::string kind = stage.value("kind", "");
                if (kind == "showing" && !link_shown) {
                    link_shown = true;
                    say("link: " + stage.value("link", ""));
                } else if (kind == "emoji" && !emoji_shown && view["confirm"].is_object()) {
                    std::string line;
                    for (const auto& e : stage["emoji"]) line += (line.empty() ? "" : " ") + e.get<std::string>();
                    const auto receipt = hex_field(view["confirm"]["receipt"]);
                    const auto message = hex_field(view["confirm"]["message"]);
                    if (receipt && message) {
                        emoji_shown = true;
                        say("emoji: " + line);
                        (void)send(fd, panel::kConfirm, {*receipt, approval->sign_der(*message)});
                    }
                } else if (kind == "paired") {
                    paired = true;
                    want_arm = true;
                    say("paired");
                } else if (kind == "ended") {
                    say("pairing ended: " + stage["end"].value("kind", ""));
                    ::shutdown(fd, SHUT_RDWR);
                    reader.join();
                    return 1;
                }
            }

            // Arming, by what the view says of it.
            const auto& a = view["arming"];
            if (!a.is_object()) continue;
            const bool mine = a["key"].is_string() && a["key"].get<std::string>() == arming_id;
            const bool sealed_to_me = a["sealedTo"].is_string() && a["sealedTo"].get<std::string>() == arming_id;
            const bool open = a.value("open", false);
            const bool disarming = a.value("disarming", false);
            if (disarm_asked && !open) {
                disarm_asked = false;
                armed = false;
                say("disarmed");
            }
            if (!want_arm || disarming) continue;
            if (!mine) {
                (void)send(fd, panel::kArm, {crypto::Bytes(x963.begin(), x963.end())});
            } else if (sealed_to_me && open) {
                want_arm = false;
                if (!armed) say("armed");
                armed = true;
            } else if (sealed_to_me && !unsealing) {
                unsealing = true;
                unsealed_at = std::chrono::steady_clock::now();
                (void)send(fd, panel::kUnseal);
            }
        }
        ::shutdown(fd, SHUT_RDWR);
        reader.join();
        // Frames of the old connection are dropped with it.
        std::this_thread::sleep_for(100ms);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Whatever its starter left open goes no further than this process: a
    // child of the app's gets the standard three and nothing else.
    (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (argc < 2) return usage("a command is needed");
    const std::string_view command = argv[1];
    if (command == "mint-token") return mint_token(argc, argv);
    if (command == "setup") return run_setup(argc, argv);
    if (command == "panel") return run_panel(argc, argv);
    return usage("unknown command " + std::string(command));
}
