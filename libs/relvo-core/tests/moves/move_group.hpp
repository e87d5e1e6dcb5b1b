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
const head::Head& at_two(std::size_t device);
const head::PublicHead& two();
const head::PublicHead& one();

saved::Membership membership();
saved::SavedState state(saved::Membership m = membership(), std::uint64_t revision = 7);

notice::Notice notice_of(std::size_t device, const history::HeadId& head);
// Every member's notice for head 2, in device order.
std::vector<notice::Notice> notices();
// The notices device `device` holds for head 2: its own and, unless `all`
// is false, every other member's, received as the members send them.
notice::Notices held(std::size_t device, bool all = true);

protocol::Checked checked(crypto::ByteView frame);
crypto::SecretBytes opened(crypto::ByteView frame, std::size_t device);

// A group message from `from` to `to` under the context, as its sender
// would seal it.
crypto::Bytes sealed(std::size_t from, std::size_t to, const protocol::Context& context,
                     crypto::ByteView plaintext);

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

    explicit Net(const std::vector<std::size_t>& devices);
    Signer& of(std::size_t device);
    void post(const moves::Send& send);
    moves::Send begin(std::size_t device, std::vector<std::size_t> with);
    Result<std::vector<moves::Step>> deliver(Signer& s, crypto::ByteView frame);
    // Hands every queued message on until none is left; the steps each
    // receive gives go back into the queue or into the signer's save.
    void run();
};

std::string hex_of(crypto::ByteView b);

// The independent Python check beside this file, its one line of output.
// The source tree is found from the fuzz corpus folder the tests are built
// with: __FILE__ may be relative to the build folder.
std::string python(const std::string& args);

}  // namespace relvo_core::test::moving
