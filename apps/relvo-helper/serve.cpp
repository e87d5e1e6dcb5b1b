#include "serve.hpp"

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "relvo_mac/caller/peer.hpp"
#include "relvo_mac/caller/uid.hpp"
#include "relvo_mac/hardening/core_dumps.hpp"
#include "relvo_mac/hardening/privileges.hpp"
#include "relvo_mac/helper/connection.hpp"
#include "relvo_mac/helper/refusals.hpp"
#include "relvo_mac/local/local.hpp"
#include "relvo_mac/log.hpp"
#include "relvo_mac/onepassword/accounts.hpp"
#include "relvo_mac/onepassword/checks.hpp"
#include "relvo_mac/panel/panel.hpp"
#include "relvo_mac/presence/presence.hpp"
#include "relvo_mac/relay/transport.hpp"
#include "relvo_mac/setup/setup.hpp"
#include "relvo_mac/threads/start.hpp"
#include "relvo_mac/xpc/connection.hpp"
#include "sockets.hpp"

namespace relvo_helper {

namespace io = relvo_mac::io;
namespace helper = relvo_mac::helper;
namespace onepassword = relvo_mac::onepassword;
namespace xpc = relvo_mac::xpc;
using relvo_mac::log;

namespace {

int startup_failed(const io::Error& e) {
    log(e.to_string());
    return 1;
}

io::Result<std::string> own_executable() {
    std::string path(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return io::fail_errno();
    if (static_cast<std::size_t>(n) == path.size()) return io::fail(io::Error::other("the helper's path is too long"));
    path.resize(static_cast<std::size_t>(n));
    return path;
}

// The relay as the command line names it.
relvo_mac::relay::Settings relay_settings(const Args& args) {
    relvo_mac::relay::Settings relay{args.relay, std::nullopt};
    if (args.relay_ca) relay.ca_file = *args.relay_ca;
    return relay;
}

}  // namespace

Phase Serving::phase() const {
    // Without the account nothing can be answered, whatever the state file
    // says: a setup under way is not yet this Mac's pairing.
    if (!requests) return Phase::not_set_up;
    const auto stored = relvo_mac::presence::lock(*saved);
    if (std::holds_alternative<relvo_mac::state::State>(stored->form())) return Phase::member;
    if (std::holds_alternative<relvo_mac::state::SetupForm>(stored->form())) return Phase::setup;
    return Phase::not_set_up;
}

int run_serve(const Args& args, std::uint32_t owner) {
    // A second helper ends here, before it could take anything of the
    // first's; the state folder stays locked while this one runs.
    auto only_helper = refuse_a_second_helper(args.state);
    if (!only_helper) return startup_failed(only_helper.error());
    // The sockets next: bound ones are given to the owner, which takes
    // root's right to change owners, given up just below. Connections
    // wait in their queues until their services are served.
    io::OwnedFd panel_socket;
    io::OwnedFd reader;
    io::OwnedFd listener;
    io::OwnedFd setup;
    if (args.launchd) {
        const auto activated = take_activated_sockets();
        for (auto [name, fd] : {std::pair{"Panel", &panel_socket}, std::pair{"Reader", &reader},
                                std::pair{"Listener", &listener}, std::pair{"Setup", &setup}}) {
            auto taken = launchd_listener(activated, name);
            if (!taken) return startup_failed(taken.error());
            *fd = std::move(*taken);
        }
    } else {
        for (auto [path, fd] : {std::pair{&args.panel_socket, &panel_socket}, std::pair{&args.reader_socket, &reader},
                                std::pair{&args.socket, &listener}, std::pair{&args.setup_socket, &setup}}) {
            auto bound = bind(*path, owner);
            if (!bound) return startup_failed(bound.error());
            *fd = std::move(*bound);
        }
    }
    // Before any thread or child: what the service manager granted for the
    // helper's own reads of /proc stays with the helper, and nothing of its
    // memory reaches another process or a core file.
    if (auto r = relvo_mac::hardening::keep_only_what_identifies(); !r) return startup_failed(r.error());
    if (auto r = relvo_mac::hardening::stop_being_dumpable(); !r) return startup_failed(r.error());
    if (auto r = relvo_mac::hardening::disable_core_dumps(); !r) return startup_failed(r.error());
    // The service manager appends standard error to the state folder's
    // log, and nothing else keeps that file small.
    relvo_mac::cap_log(std::filesystem::path(args.state) / "helper.log");

    // Nobody but root may have changed the helper or the `op` it runs.
    auto self = own_executable();
    if (!self) return startup_failed(self.error());
    if (auto r = onepassword::check_root_only(*self); !r) return startup_failed(r.error());
    if (auto r = onepassword::check_installed(args.op, args.signatures); !r) return startup_failed(r.error());

    // The app is known by its group: without it nothing could reach the
    // panel, the reader or setup.
    const group* app_group = ::getgrnam(args.app_group.c_str());
    if (app_group == nullptr)
        return startup_failed(io::Error::other("the group " + args.app_group +
                                               " that Brevant's app runs in is missing; install Brevant again"));
    const std::uint32_t app_gid = app_group->gr_gid;

    // The one account is read here and nowhere later: adding one on the
    // setup socket ends the process, and the next start reads it afresh.
    Serving serving{.owner = owner, .op = std::nullopt, .requests = nullptr};
    auto accounts = onepassword::Account::list(args.op);
    if (!accounts) return startup_failed(accounts.error());
    if (accounts->size() > 1) return startup_failed(io::Error::other("more than one 1Password account"));
    if (accounts->size() == 1)
        serving.op = onepassword::Op{args.op, accounts->front().account_uuid, accounts->front().user_uuid};

    // The group loop over the state folder, on the relay: it loads the
    // state file on its own thread and from then on publishes the view for
    // the panel and the context for request workers. It runs for the life
    // of the process; a loop that fails ends the process.
    const auto started_presence =
        relvo_mac::presence::start(serving.saved, serving.armed, args.state, relay_settings(args));
    if (!started_presence) return startup_failed(started_presence.error());
    const auto& presence = *started_presence;
    const auto view = presence->view();
    // The panel and the request workers share one armed store.
    const auto armed = serving.armed;

    // Reads settled at the Mac; their changes wake the panel's push loop.
    const auto local_reads = relvo_mac::local::Local::create([view] { relvo_mac::panel::wake(*view); });

    // The request server answers a member's agents: through the group's
    // room on its own relay connections, or through the person at the Mac.
    if (serving.op)
        serving.requests = std::make_shared<helper::Helper>(
            serving.saved, presence->context(),
            std::make_shared<relvo_mac::relay::RelayTransport>(relay_settings(args)), armed, local_reads,
            *serving.op, owner);

    // The panel's inputs and arming's events go to the group loop.
    const auto panel = relvo_mac::panel::Panel::create(
        owner, app_gid, args.state, presence->inbox(), view, local_reads, armed,
        relvo_mac::panel::arming_over(serving.saved, armed, relvo_mac::presence::arming_inbox(presence->inbox())));

    // The services stay open for the life of the process. The panel is
    // served in both modes: there is no other way to reach it here.
    const auto panel_service = xpc::Connection::mach_service_listener(std::move(panel_socket));
    const auto reader_service = xpc::Connection::mach_service_listener(std::move(reader));
    // Threads that can't start here end the start-up with the reason;
    // once serving, one that can't start refuses only what it was for.
    if (auto r = local_reads->serve_readers(reader_service, owner, app_gid); !r)
        return startup_failed(r.error());
    if (auto r = panel->listen(panel_service); !r) return startup_failed(r.error());
    if (auto r = relvo_mac::threads::start([panel] { panel->push_loop(); }); !r)
        return startup_failed(
            io::Error::other(relvo_mac::threads::not_started("push the app its view", r.error())));
    // The thread keeps the setup listener for the rest of the process.
    if (auto r = relvo_mac::threads::start(
            [server = relvo_mac::setup::Setup{args.state, args.op, owner, app_gid},
             fd = std::move(setup)]() { relvo_mac::setup::serve_forever(server, fd.get()); });
        !r)
        return startup_failed(
            io::Error::other(relvo_mac::threads::not_started("serve setup", r.error())));

    // Agents are taken once the group loop has read the state file and
    // published the request context for it: before that the empty state in
    // memory would tell a set-up Mac's agents that it isn't set up, and the
    // empty context that its group is updating. A file that can't be read
    // ends the process; the bound only keeps a stuck first load from holding
    // the agents off for ever.
    for (int waited = 0; !relvo_core::host::settled(*presence->context()) && waited < 1000; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log("serving");
    accept_loop(listener.get(), serving);
}

void answer(io::OwnedFd connection, const Serving& serving, relvo_mac::caller::Moment accepted,
            relvo_mac::Throttle& throttle) {
    // Who is asking comes first, behind the kernel's check on the socket:
    // even whether this Mac is set up is the owner's business.
    const auto ids = relvo_mac::caller::ids(connection.get());
    if (!ids || ids->uid != serving.owner) {
        const auto refusal = ids ? std::string(helper::kOnlyOwner) : helper::unidentified_caller(ids.error());
        helper::refuse(std::move(connection), refusal);
        // Another user can connect as often as it likes: its refusals are
        // logged only for a member, and then once a minute with a count.
        if (serving.phase() != Phase::member) return;
        const auto uid_gid = ids ? std::optional(std::pair{ids->uid, ids->gid}) : std::nullopt;
        const std::string who = ids ? relvo_mac::ids_named(ids->uid, ids->gid) + ", pid " + std::to_string(ids->pid)
                                    : std::string("an unidentified caller");
        relvo_mac::log_noted(throttle, relvo_mac::refused_peer(ids ? "not the owner" : "unidentified", uid_gid,
                                                               "refused: " + who + ": " + refusal));
        return;
    }
    switch (serving.phase()) {
        case Phase::setup:
            helper::refuse(std::move(connection), helper::kPairing);
            return;
        case Phase::member: {
            // The owner's agents may ask anything, as often as they like:
            // a refusal is logged as a line of the helper's own, naming
            // who asked, with no more of what it asked than an excerpt,
            // and repeats are counted.
            // The asking program is read now, before a byte of the request,
            // and again once the request is in.
            std::optional<std::string> program;
            auto taken = serving.requests->accepted(connection.get(), accepted);
            const auto refused = serving.requests->serve(std::move(connection), std::move(taken), &program);
            if (!refused)
                log("answered a request");
            else
                relvo_mac::log_noted(throttle,
                                     relvo_mac::refused_request(ids->pid, ids->uid, ids->gid, program, *refused));
            return;
        }
        case Phase::not_set_up:
            helper::refuse(std::move(connection), helper::kNotSetUp);
            return;
    }
}

namespace {

// The owner's connections being answered, each on its thread: at most
// kMostAnswering at once, so that programs that never let go (a lookup on
// a mount that doesn't answer keeps its thread) can't take every thread
// the helper may start.
class Answering {
public:
    static constexpr int kMostAnswering = 32;

    bool take() {
        int now = count_.load();
        do {
            if (now >= kMostAnswering) return false;
        } while (!count_.compare_exchange_weak(now, now + 1));
        return true;
    }
    void give_back() { count_.fetch_sub(1); }

private:
    std::atomic<int> count_{0};
};

Answering answering;

constexpr std::string_view kTooMany = "Too many of your programs are asking at once. Try again in a minute.";

}  // namespace

void accept_loop(int listener, const Serving& serving) {
    // Shared with the panel's and the reader's sockets.
    relvo_mac::Throttle& throttle = relvo_mac::peer_refusals();
    while (true) {
        // Wake for the next connection, or when a throttled minute ends so
        // that its count is logged even if nothing else comes.
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, relvo_mac::log_due(throttle)) <= 0) continue;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int code = errno;
            if (code == EINTR || code == ECONNABORTED || code == EAGAIN) continue;
            const std::string text = std::system_category().message(code);
            const relvo_mac::Throttle::Kind kind{"accept " + std::to_string(code), "accept failed: " + text,
                                                 [text](std::uint64_t n) {
                                                     return "accept failed " + std::to_string(n) +
                                                            (n == 1 ? " time" : " times") +
                                                            " in the last minute: " + text;
                                                 }};
            relvo_mac::log_noted(throttle, kind);
            // A lasting failure (out of descriptors) would otherwise spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        take(io::OwnedFd(fd), serving, relvo_mac::caller::Moment::now(), throttle);
    }
}

void take(io::OwnedFd connection, const Serving& serving, relvo_mac::caller::Moment at,
          relvo_mac::Throttle& throttle) {
    // Another user's connection is refused here and now: nothing of it is
    // looked up, so nothing of it can wait. The owner's programs are each
    // answered on a thread of their own, so that none holds the next
    // connection's accept however long its lookup or its request takes.
    const auto ids = relvo_mac::caller::ids(connection.get());
    if (!ids || ids->uid != serving.owner) {
        answer(std::move(connection), serving, at, throttle);
        return;
    }
    if (!answering.take()) {
        helper::refuse(std::move(connection), kTooMany);
        relvo_mac::log_noted(throttle, relvo_mac::refused_request(ids->pid, ids->uid, ids->gid,
                                                                  std::nullopt, kTooMany));
        return;
    }
    // Kept here as well, so that a thread that can't start leaves the
    // connection to be refused.
    auto held = std::make_shared<io::OwnedFd>(std::move(connection));
    auto started = relvo_mac::threads::start([&serving, &throttle, at, held] {
        answer(std::move(*held), serving, at, throttle);
        answering.give_back();
    });
    if (!started) {
        answering.give_back();
        const std::string refusal = relvo_mac::threads::not_started("answer it", started.error());
        helper::refuse(std::move(*held), refusal);
        relvo_mac::log_noted(throttle, relvo_mac::refused_request(ids->pid, ids->uid, ids->gid,
                                                                  std::nullopt, refusal));
    }
}

}  // namespace relvo_helper
