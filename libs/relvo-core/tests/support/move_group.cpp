/*
 * Runs a group move among five devices that share the head at index 2. The first helpers supply
 * that head, a membership whose live room is still at head 1, and the notices that devices hold
 * about the head. Net then acts as the network: begin starts a move at one signer, post queues the
 * frames, and run delivers them until the queue is empty. Random generators start from fixed seeds
 * in the helpers that seal.
 */
#include "moves/move_group.hpp"

namespace relvo_core::test::moving {

// The five heads are loaded on the first call and kept, so the references stay valid. A device
// number above 4 throws from at.
const head::Head& at_two(std::size_t device) {
    static const auto heads = [] {
        std::vector<std::unique_ptr<head::Head>> out;
        for (std::size_t d = 0; d < 5; ++d)
            out.push_back(std::make_unique<head::Head>(must(head::Head::load(g().stored(2, d)))));
        return out;
    }();
    return *heads.at(device);
}

const head::PublicHead& two() {
    return at_two(0).public_();
}

const head::PublicHead& one() {
    static const auto h = must(head::PublicHead::certified(g().heads[1].certificate));
    return h;
}

// The live room is confirmed at head 1, one behind the head that two gives. The altered membership
// goes through checked again, so a combination it refuses doesn't get out.
saved::Membership membership() {
    auto m = fixture::member_at(3);
    m.live_room = g().heads[1].id;
    m.live_confirmed = true;
    return must(saved::Membership::checked(std::move(m)));
}

saved::SavedState state(saved::Membership m, std::uint64_t revision) {
    saved::SavedState s;
    s.lifecycle = saved::Member{std::move(m)};
    s.revision = revision;
    return s;
}

// The signed content is the bare bytes of the head id, under the notice label.
notice::Notice notice_of(std::size_t device, const history::HeadId& head) {
    return {must(signed_::SignedItem::sign(notice::kLabel, crypto::Bytes(head.begin(), head.end()),
                                           g().secret(device)))};
}

std::vector<notice::Notice> notices() {
    std::vector<notice::Notice> out;
    for (std::size_t d = 0; d < 5; ++d) out.push_back(notice_of(d, two().state_id()));
    return out;
}

// Without all, the device holds just what it creates itself. With all, every other device makes
// its own notices and this one receives what they send out, so it ends up having heard from all
// five.
notice::Notices held(std::size_t device, bool all) {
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

// Head two is the sole head offered for the check, and the small frame cap applies.
protocol::Checked checked(crypto::ByteView frame) {
    const head::PublicHead* heads[] = {&two()};
    return must(protocol::Checked::read_within(frame, heads, protocol::kSmallFrameCap));
}

crypto::SecretBytes opened(crypto::ByteView frame, std::size_t device) {
    return must(checked(frame).open(g().secret(device)));
}

crypto::Bytes sealed(std::size_t from, std::size_t to, const protocol::Context& context,
                     crypto::ByteView plaintext) {
    // The seed depends on both ends, so sender 2 and reader 3 start from 23 and each pair of the
    // five devices gets its own sequence.
    crypto::DeterministicRandom rng(from * 10 + to);
    const member::KeyBytes readers[] = {g().key(to)};
    return must(protocol::seal_within(context, readers, plaintext, g().secret(from),
                                      protocol::kSmallFrameCap, rng));
}

std::string hex_of(crypto::ByteView b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto c : b) {
        // The high half of each byte comes first, so 0x2f is written as 2f.
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

Net::Net(const std::vector<std::size_t>& devices) {
    for (auto d : devices) signers.push_back({d, {}, state(), std::nullopt});
}

// The reference points into signers, so adding a signer afterwards can make it invalid.
Signer& Net::of(std::size_t device) {
    for (auto& s : signers)
        if (s.device == device) return s;
    throw std::runtime_error("no such signer");
}

void Net::post(const moves::Send& send) {
    for (const auto& f : send.frames) queue.push_back(f);
}

// Returns the first frames without queueing them. The caller has to post them before run has
// anything to deliver.
moves::Send Net::begin(std::size_t device, std::vector<std::size_t> with) {
    std::vector<member::KeyBytes> keys;
    for (auto d : with) keys.push_back(g().key(d));
    auto& s = of(device);
    return must(s.mover.begin(s.state, two(), at_two(device).key_share(), held(device), keys,
                              g().secret(device), now, rng));
}

// The signer's state is passed in as it stands. Saves made during run go to s.save, so later
// deliveries still see the same state.
Result<std::vector<moves::Step>> Net::deliver(Signer& s, crypto::ByteView frame) {
    return s.mover.receive(s.state, two(), at_two(s.device).key_share(), checked(frame),
                           g().secret(s.device), now, rng);
}

void Net::run() {
    while (!queue.empty()) {
        // The message is taken off the queue before it is delivered, because the replies are added
        // to the same queue inside the loop.
        const auto out = std::move(queue.front());
        queue.pop_front();
        const auto readers = must(protocol::Unchecked::read(out.message)).readers();
        for (auto& s : signers) {
            // A frame goes to the signers named among its readers. A reader that isn't in this Net
            // misses it without an error.
            if (std::ranges::find(readers, g().key(s.device)) == readers.end()) continue;
            for (auto& step : must(deliver(s, out.message))) {
                if (auto* send = std::get_if<moves::Send>(&step)) post(*send);
                if (auto* save = std::get_if<moves::Save>(&step)) s.save = save->state;
            }
        }
    }
}

// Runs the vector script and returns its standard output without trailing newlines. If the process
// can't be started, the result is an empty string.
std::string python(const std::string& args) {
    // The script is found by going two levels up from the corpus directory: from /a/b/c the path
    // continues at /a.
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
