// relvo-member: a member device that stands in for the person's phone. It
// pairs with a Mac through the relay from the Mac's pair link, seals the
// group password to it, then stays in the group's room and answers the
// Mac's item-read requests as its person would.
//
//   relvo-member pair LINK --relay URL --relay-ca FILE --name NAME
//                --password-file FILE [--answers approve,decline,... | --ask]
//                [--state DIR]
//
// It prints "emoji: " and the eight emoji of the pairing (and confirms them),
// "paired " and the founded head's state id in hex (or "pairing ended: "
// with how, and for a failed pairing ": " and why, and exits with status
// 1), then for each request
// "ask: " with the asking program and the read, and "approved" or
// "declined" once it answered: by the next word of --answers, or by a line
// "y" or "n" on standard input with --ask. It ends on SIGTERM.
//
// With --state, its keys and group state are kept in DIR (a folder that
// exists), files of mode 0600. Started again on the same folder, a member
// already paired prints "paired " with its head's state id and serves at once
// (the link isn't scanned again); one not yet paired scans the link.
#include <signal.h>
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
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "platform.hpp"
#include "relvo_core/host/presence.hpp"
#include "relvo_mac/relay/transport.hpp"

namespace {

namespace core = relvo_core;
namespace host = relvo_core::host;
namespace ds = relvo_core::device::setup;
using namespace std::chrono_literals;

constexpr std::string_view kUsage =
    "usage: relvo-member pair LINK --relay URL --relay-ca FILE --name NAME --password-file FILE "
    "[--answers approve,decline,... | --ask] [--state DIR]";

int usage(std::string_view why) {
    std::cerr << "relvo-member: " << why << "\nrelvo-member: " << kUsage << std::endl;
    return 2;
}

struct Args {
    std::string link;
    std::string relay;
    std::string relay_ca;
    std::string name;
    std::string password_file;
    std::optional<std::string> state;
    // The answers still to give, in order; none left means no answer.
    std::deque<bool> answers;
    bool ask = false;
};

std::optional<Args> parse(int argc, char** argv, std::string& why) {
    if (argc < 3 || std::string_view(argv[1]) != "pair") {
        why = "the command is pair";
        return std::nullopt;
    }
    Args a;
    a.link = argv[2];
    bool have_answers = false;
    for (int i = 3; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--ask") {
            a.ask = true;
            continue;
        }
        if (i + 1 >= argc) {
            why = std::string(flag) + " needs a value";
            return std::nullopt;
        }
        const std::string value = argv[++i];
        if (flag == "--relay") a.relay = value;
        else if (flag == "--relay-ca") a.relay_ca = value;
        else if (flag == "--name") a.name = value;
        else if (flag == "--password-file") a.password_file = value;
        else if (flag == "--state") a.state = value;
        else if (flag == "--answers") {
            have_answers = true;
            std::size_t at = 0;
            while (at <= value.size()) {
                const auto comma = value.find(',', at);
                const auto word = value.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
                if (word == "approve") a.answers.push_back(true);
                else if (word == "decline") a.answers.push_back(false);
                else {
                    why = "an answer is approve or decline, not \"" + word + "\"";
                    return std::nullopt;
                }
                if (comma == std::string::npos) break;
                at = comma + 1;
            }
        } else {
            why = "unknown flag " + std::string(flag);
            return std::nullopt;
        }
    }
    if (a.relay.empty() || a.relay_ca.empty() || a.name.empty() || a.password_file.empty()) {
        why = "--relay, --relay-ca, --name and --password-file are needed";
        return std::nullopt;
    }
    if (have_answers && a.ask) {
        why = "--answers and --ask don't go together";
        return std::nullopt;
    }
    return a;
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Lines of standard input, read on a thread of their own.
struct Lines {
    std::mutex mutex;
    std::deque<std::string> lines;
    bool ended = false;

    void start() {
        std::thread([this] {
            std::string line;
            while (std::getline(std::cin, line)) {
                std::lock_guard lock(mutex);
                lines.push_back(line);
            }
            std::lock_guard lock(mutex);
            ended = true;
        }).detach();
    }
    std::optional<std::string> next() {
        std::lock_guard lock(mutex);
        if (lines.empty()) return std::nullopt;
        auto line = std::move(lines.front());
        lines.pop_front();
        return line;
    }
};

std::string joined(const std::vector<std::string>& words, std::string_view by) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += by;
        out += w;
    }
    return out;
}

// The read as the agent would have typed it.
std::string read_of(const core::action::Action& action) {
    return std::visit(
        [](const auto& form) -> std::string {
            using F = std::decay_t<decltype(form)>;
            if constexpr (std::is_same_v<F, core::action::Read::Reference>) {
                return "read " + form.reference;
            } else {
                std::string out = "item get " + form.item + " --fields " + joined(form.fields, ",");
                if (form.vault) out += " --vault " + *form.vault;
                if (form.reveal) out += " --reveal";
                return out;
            }
        },
        action.read.form);
}

std::string ended_text(const ds::End& end) {
    if (std::holds_alternative<ds::end::Cancelled>(end)) return "cancelled";
    // A failed end always says why.
    if (const auto* failed = std::get_if<ds::end::Failed>(&end)) return "failed: " + failed->why.text();
    return "refused";
}

std::uint64_t unix_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

}  // namespace

int main(int argc, char** argv) {
    std::string why;
    auto args = parse(argc, argv, why);
    if (!args) return usage(why);

    // SIGTERM and SIGINT are taken by the main thread only; the threads
    // started below inherit the mask.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    std::ifstream file(args->password_file, std::ios::binary);
    if (!file) {
        std::cerr << "relvo-member: can't read " << args->password_file << std::endl;
        return 1;
    }
    std::string text{std::istreambuf_iterator<char>(file), {}};
    crypto::SecretBytes password(crypto::view(text));
    std::fill(text.begin(), text.end(), '\0');

    auto platform = relvo_member::MemberPlatform::open(args->state, std::move(password));
    if (!platform) {
        std::cerr << "relvo-member: " << platform.error() << std::endl;
        return 1;
    }
    const auto store = *platform;

    // The store goes to the loop behind a pointer of its own; the member
    // keeps a handle for its signatures and its head.
    struct Handle final : host::Platform {
        std::shared_ptr<relvo_member::MemberPlatform> p;
        core::Result<void> run(std::vector<core::device::ledger::Write> w) override { return p->run(std::move(w)); }
        host::Secret secret(const core::device::ledger::Ask& a) override { return p->secret(a); }
        void wipe() override { p->wipe(); }
        std::optional<crypto::Bytes> approval_key() override { return p->approval_key(); }
        core::Result<host::Stored> load() override { return p->load(); }
        std::uint8_t replace(std::vector<core::device::ledger::Write> w) override { return p->replace(std::move(w)); }
        core::Result<ds::Own> newcomer(std::string name) override { return p->newcomer(std::move(name)); }
    };
    auto handle = std::make_unique<Handle>();
    handle->p = store;

    auto channel = host::inbox();
    auto network = relvo_mac::relay::RoomTransport::create(
        relvo_mac::relay::Settings{args->relay, std::filesystem::path(args->relay_ca)}, channel.first);
    // A phone on a relay it keeps open: no push identity is coming.
    core::device::runtime::Config config;
    config.push_id = core::device::runtime::push::AtOnce{};
    config.relay_key = store->relay_key();
    auto driven = host::Driven::create(std::move(handle), network, unix_ms, std::move(config));
    // Unlike a Mac, a phone seals the group password for the agent host it
    // pairs with.
    driven.loop().set_seals_group_password(true);
    auto presence = host::Presence::start(std::move(driven), std::move(channel), [](const core::Result<void>& r) {
        if (r) return;
        std::cerr << "relvo-member: the group loop stopped: " << r.error().debug_string() << std::endl;
        ::_exit(1);
    });
    const auto inbox = presence->inbox();
    const auto view = presence->view();

    Lines lines;
    if (args->ask) lines.start();

    // A member already paired (from its folder) serves at once.
    bool paired = store->head().has_value();
    if (paired)
        say("paired " + crypto::to_hex(*store->head()));
    else
        inbox.send(host::event::Scan{args->link, args->name});

    std::uint64_t seen = 0;
    bool emoji_shown = false;
    std::optional<std::string> problem;
    // Requests asked about (by digest) and the asks answered (by reference).
    std::set<crypto::ByteArray<32>> shown;
    std::set<crypto::ByteArray<33>> answered;
    // The ask waiting for a line of standard input.
    std::optional<host::PersonAsk> waiting;
    int status = 0;

    while (true) {
        const timespec slice{0, 0};
        if (sigtimedwait(&stops, nullptr, &slice) > 0) break;

        host::View now;
        {
            std::unique_lock lock(view->mutex);
            view->changed.wait_for(lock, 100ms, [&] { return view->view.count != seen; });
            now = view->view;
        }
        seen = now.count;

        if (now.problem != problem) {
            problem = now.problem;
            if (problem) std::cerr << "relvo-member: " << *problem << std::endl;
        }
        if (!paired && now.stage) {
            if (const auto* emoji = std::get_if<ds::stage::Emoji>(&*now.stage); emoji && !emoji_shown && now.confirm) {
                emoji_shown = true;
                say("emoji: " + joined(std::vector<std::string>(emoji->emoji.begin(), emoji->emoji.end()), " "));
                inbox.send(host::event::Confirm{now.confirm->reference, store->sign(now.confirm->message)});
            } else if (std::holds_alternative<ds::stage::Paired>(*now.stage)) {
                if (const auto head = store->head()) {
                    paired = true;
                    say("paired " + crypto::to_hex(*head));
                }
            } else if (const auto* ended = std::get_if<ds::stage::Ended>(&*now.stage)) {
                say("pairing ended: " + ended_text(ended->end));
                status = 1;
                break;
            }
        }

        // The requests' asks, in the view's order.
        for (const auto& ask : now.asks) {
            if (ask.reason() != core::device::ledger::Ask::ItemReadApproval) continue;
            const auto reference = ask.reference.to_bytes();
            if (answered.contains(reference)) continue;
            if (!shown.contains(ask.ask.subject)) {
                std::string what = "a request";
                if (now.screen)
                    for (const auto& r : now.screen->requests)
                        if (r.id == ask.ask.subject) what = r.caller.program + " " + read_of(r.action);
                shown.insert(ask.ask.subject);
                say("ask: " + what);
            }
            std::optional<bool> yes;
            if (args->ask) {
                if (!waiting || waiting->reference != ask.reference) waiting = ask;
                if (auto line = lines.next()) yes = *line == "y";
            } else if (!args->answers.empty()) {
                yes = args->answers.front();
                args->answers.pop_front();
            }
            if (!yes) break;  // one question at a time
            answered.insert(reference);
            waiting.reset();
            if (*yes) {
                inbox.send(host::event::Approve{ask.reference, store->sign(ask.message)});
                say("approved");
            } else {
                inbox.send(host::event::Decline{ask.reference});
                say("declined");
            }
        }
    }
    presence->stop();
    return status;
}
