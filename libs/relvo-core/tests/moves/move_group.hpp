// The fixture group about to move rooms: members at head 2 (devices 0 to 4,
// threshold 2) whose live room, confirmed, is head 1's, with every member's
// notice for head 2 and each device's stored share of head 2; and a runner
// that hands each signer's move messages to the others.
#pragma once

#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "delivery_fixture.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/moves/mover.hpp"
#include "relvo_core/notice/notice.hpp"
#include "relvo_core/protocol/frame.hpp"
#include "relvo_core/saved/saved.hpp"
#include "test_util.hpp"

namespace relvo_core::test::moving {

inline const fixture::Group& g() {
    return fixture::group();
}

inline constexpr std::uint64_t kNow = 1'800'000'000;

// Device d at head 2, loaded once per test process.
inline const head::Head& at_two(std::size_t device) {
    static const auto heads = [] {
        std::vector<std::unique_ptr<head::Head>> out;
        for (std::size_t d = 0; d < 5; ++d)
            out.push_back(std::make_unique<head::Head>(must(head::Head::load(g().stored(2, d)))));
        return out;
    }();
    return *heads.at(device);
}
inline const head::PublicHead& two() {
    return at_two(0).public_();
}
inline const head::PublicHead& one() {
    static const auto h = must(head::PublicHead::certified(g().heads[1].certificate));
    return h;
}

inline saved::Membership membership() {
    auto m = fixture::member_at(3);
    m.live_room = g().heads[1].id;
    m.live_confirmed = true;
    return must(saved::Membership::checked(std::move(m)));
}
inline saved::SavedState state(saved::Membership m = membership(), std::uint64_t revision = 7) {
    saved::SavedState s;
    s.lifecycle = saved::Member{std::move(m)};
    s.revision = revision;
    return s;
}

inline notice::Notice notice_of(std::size_t device, const history::HeadId& head) {
    return {must(signed_::SignedItem::sign(notice::kLabel, crypto::Bytes(head.begin(), head.end()),
                                           g().secret(device)))};
}
// Every member's notice for head 2, in device order.
inline std::vector<notice::Notice> notices() {
    std::vector<notice::Notice> out;
    for (std::size_t d = 0; d < 5; ++d) out.push_back(notice_of(d, two().state_id()));
    return out;
}
// The notices device `device` holds for head 2: its own and, unless `all`
// is false, every other member's, received as the members send them.
inline notice::Notices held(std::size_t device, bool all = true) {
    auto mine = must(notice::Notices::create(two(), g().secret(device)));
    if (!all) return mine;
    crypto::DeterministicRandom rng(device);
    const head::PublicHead* heads[] = {&two()};
    for (std::size_t d = 0; d < 5; ++d) {
        if (d == device) continue;
        auto theirs = must(notice::Notices::create(two(), g().secret(d)));
        for (const auto& out : must(theirs.outgoing(g().secret(d), kNow, rng)))
            must(mine.receive(out.message, heads, g().secret(device)));
    }
    return mine;
}

inline protocol::Checked checked(crypto::ByteView frame) {
    const head::PublicHead* heads[] = {&two()};
    return must(protocol::Checked::read_within(frame, heads, protocol::kSmallFrameCap));
}
inline crypto::SecretBytes opened(crypto::ByteView frame, std::size_t device) {
    return must(checked(frame).open(g().secret(device)));
}

// A group message from `from` to `to` under the context, as its sender
// would seal it.
inline crypto::Bytes sealed(std::size_t from, std::size_t to, const protocol::Context& context,
                            crypto::ByteView plaintext) {
    crypto::DeterministicRandom rng(from * 10 + to);
    const member::KeyBytes readers[] = {g().key(to)};
    return must(protocol::seal_within(context, readers, plaintext, g().secret(from),
                                      protocol::kSmallFrameCap, rng));
}

struct Signer {
    std::size_t device = 0;
    moves::Mover mover;
    saved::SavedState state = moving::state();
    // The save the mover asked for, once it finished.
    std::optional<saved::SavedState> save;
};

// Signers exchanging their move messages at one time. Each message goes to
// the signers among its readers, in the order sent.
struct Net {
    std::vector<Signer> signers;
    std::uint64_t now = kNow;
    std::deque<moves::MoveOut> queue;
    crypto::DeterministicRandom rng{99};

    explicit Net(const std::vector<std::size_t>& devices) {
        for (auto d : devices) signers.push_back({d, {}, state(), std::nullopt});
    }
    Signer& of(std::size_t device) {
        for (auto& s : signers)
            if (s.device == device) return s;
        throw std::runtime_error("no such signer");
    }
    void post(const moves::Send& send) {
        for (const auto& f : send.frames) queue.push_back(f);
    }
    moves::Send begin(std::size_t device, std::vector<std::size_t> with) {
        std::vector<member::KeyBytes> keys;
        for (auto d : with) keys.push_back(g().key(d));
        auto& s = of(device);
        return must(s.mover.begin(s.state, two(), at_two(device).key_share(), held(device), keys,
                                  g().secret(device), now, rng));
    }
    Result<std::vector<moves::Step>> deliver(Signer& s, crypto::ByteView frame) {
        return s.mover.receive(s.state, two(), at_two(s.device).key_share(), checked(frame),
                               g().secret(s.device), now, rng);
    }
    // Hands every queued message on until none is left; the steps each
    // receive gives go back into the queue or into the signer's save.
    void run() {
        while (!queue.empty()) {
            const auto out = std::move(queue.front());
            queue.pop_front();
            const auto readers = must(protocol::Unchecked::read(out.message)).readers();
            for (auto& s : signers) {
                if (std::ranges::find(readers, g().key(s.device)) == readers.end()) continue;
                for (auto& step : must(deliver(s, out.message))) {
                    if (auto* send = std::get_if<moves::Send>(&step)) post(*send);
                    if (auto* save = std::get_if<moves::Save>(&step)) s.save = save->state;
                }
            }
        }
    }
};

inline std::string hex_of(crypto::ByteView b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The independent Python check beside this file, its one line of output.
// The source tree is found from the fuzz corpus folder the tests are built
// with: __FILE__ may be relative to the build folder.
inline std::string python(const std::string& args) {
    const auto script = std::filesystem::path(BREVANT_FUZZ_CORPUS_DIR).parent_path().parent_path() /
                        "libs/relvo-core/tests/moves/move_vectors.py";
    const auto command = "python3 -B " + script.string() + " " + RELVO_CORE_BIP340_DIR + " " + args;
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace relvo_core::test::moving
