// Two new devices pairing in one process, from the joiner's first frame to
// both paired: the handshake with both consents, the founding with its share
// packages and attestations, and the signing that initialises the new room.
// The person waits through all of it right after comparing the emoji. The
// capsule screens run on one thread (VE_CAPSULE_RELATION_THREADS=1).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <deque>
#include <optional>
#include <variant>
#include <vector>

#include "crypto/random.hpp"
#include "devices.hpp"
#include "relvo_core/pairing/handshake.hpp"
#include "relvo_core/password/sealed.hpp"

namespace {

using namespace relvo_core::pairing;

// A device beside the intro it presents. The intro is made from the device's own public key and
// descriptor, so the two have to stay together.
struct Device {
    relvo_core::test::Device device;
    Intro intro;
};

// The host's side. Fixed seeds give the same keys in every run, and the static keeps one device
// for all iterations. Only the public half of the capsule key is kept, since the intro carries
// nothing more of it.
const Device& mac() {
    static const Device d = [] {
        auto device = relvo_core::test::make_device(71);
        crypto::DeterministicRandom rng(72);
        const auto capsule = relvo_core::new_device_key(rng).public_key().to_canonical_bytes();
        auto intro = Intro::agent_host(device.member.public_(), capsule, device.descriptor);
        return Device{std::move(device), std::move(intro)};
    }();
    return d;
}

const Device& phone() {
    static const Device d = [] {
        auto device = relvo_core::test::make_device(73);
        auto intro = Intro::approver(device.member.public_(), device.descriptor);
        return Device{std::move(device), std::move(intro)};
    }();
    return d;
}

template <class T>
T must(relvo_core::Result<T> r, benchmark::State& st) {
    if (!r) st.SkipWithError(r.error().debug_string().c_str());
    return std::move(*r);
}

crypto::Bytes sign(const Device& d, crypto::ByteView m) { return *d.device.member.sign(m); }

// One side's state once the handshake is over. The founding is optional because receiving a frame
// uses it up; the inbox holds the other side's frames in the order they were sent.
struct Party {
    const Device* device;
    crypto::RandomSource* rng;
    std::optional<Founding> founding;
    bool paired = false;
    std::deque<crypto::Bytes> inbox;
};

// Carries a step through to a frame. Handing in signatures can yield another request to sign,
// hence the loop; the signatures go back in the order of the strings. The frame that ends it lands
// in the other side's inbox.
void advance(Party& self, Party& other, FoundingStep step, benchmark::State& st) {
    while (auto* s = std::get_if<relvo_core::founding::Sign>(&step)) {
        std::vector<crypto::Bytes> signatures;
        for (const auto& string : s->strings) signatures.push_back(sign(*self.device, string));
        step = must(self.founding->signed_(signatures), st);
    }
    other.inbox.push_back(std::move(std::get<Frame>(step).bytes));
}

// Runs one whole pairing. Names beginning with j are the joiner's results and those with h the
// host's; each call moves its state out, so a state serves for one step only.
void pair_once(benchmark::State& st, std::uint64_t seed) {
    crypto::DeterministicRandom mac_rng(seed), phone_rng(seed + 1);
    auto j = Joiner::create(phone_rng);
    auto h = must(Host::hello(pelu_channel::ecdh::EphemeralKeyPair::generate(mac_rng), j.frame,
                              mac().intro),
                  st);
    auto j3 = must(std::move(j.state).hello(h.frame, phone().intro), st);
    auto h4 = must(std::move(h.state).propose(j3.frame, mac_rng), st);
    auto j5 = must(std::move(j3.state).commit(h4.frame, phone_rng), st);
    auto h6 = must(std::move(h4.state).commit_set(j5.frame), st);
    auto j7 = must(std::move(j5.state).reveal(h6.frame), st);
    auto h8 = must(std::move(h6.state).freeze(j7.frame), st);
    auto jf = must(std::move(j7.state).freeze(h8.frame), st);
    // std::move is only a cast here, so the consent message is still read from an intact state
    // before confirm runs.
    auto confirmed = must(
        std::move(h8.state).confirm(sign(mac(), *h8.state.consent_signing_message())), st);
    auto j9 = must(std::move(jf).approve(sign(phone(), *jf.consent_signing_message())), st);
    auto host = must(std::move(confirmed).admit(j9.frame, mac_rng), st);
    auto joiner = must(std::move(j9.state).admit(*host.commit_frame, phone_rng), st);

    Party at_mac{&mac(), &mac_rng, std::move(host.founding), false, {}};
    Party at_phone{&phone(), &phone_rng, std::move(joiner.founding), false, {}};
    // Both opening steps go out before the loop, which does nothing for a side whose inbox is
    // empty.
    advance(at_mac, at_phone, std::move(host.step), st);
    advance(at_phone, at_mac, std::move(joiner.step), st);
    while (!at_mac.paired || !at_phone.paired) {
        for (auto [self, other] : {std::pair{&at_mac, &at_phone}, std::pair{&at_phone, &at_mac}}) {
            if (self->inbox.empty()) continue;
            auto frame = std::move(self->inbox.front());
            self->inbox.pop_front();
            auto received = must(std::move(*self->founding).receive(frame, *self->rng), st);
            // The founding was spent by receive; it is filled again only if the answer is to go
            // on, and a paired side keeps none.
            self->founding.reset();
            if (auto* going = std::get_if<Founding::Going>(&received)) {
                self->founding.emplace(std::move(going->founding));
                advance(*self, *other, std::move(going->step), st);
            } else {
                self->paired = true;
                benchmark::DoNotOptimize(std::get<Paired>(received).room().id());
            }
        }
    }
}

void BM_PairTwoDevices(benchmark::State& st) {
    ::setenv("VE_CAPSULE_RELATION_THREADS", "1", 1);
    // Builds both static devices before the clock starts, or the first iteration would pay for
    // their keys.
    mac();
    phone();
    std::uint64_t seed = 1;
    // Each pairing takes two seeds, seed and seed + 1, so steps of two keep them apart: 3 and 4,
    // then 5 and 6.
    for (auto _ : st) pair_once(st, seed += 2);
}
BENCHMARK(BM_PairTwoDevices)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
