/*
 * Drives founders through a whole founding in memory, with no transport between them. Creating a
 * founder yields its first strings to sign; handing signatures in leads to more signing or to a
 * batch to send, and receiving the other devices' batches leads to the next step until the group
 * is founded. The Founders harness keeps one founder, current step and random generator per device
 * under the same index, and moves them all forward a round at a time. The tests cover the shapes
 * refused at creation, batches that are refused without harm, and calls at the wrong time, which
 * end a founder for good.
 */
#include "relvo_core/founding/founder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "crypto/sha256.hpp"
#include "devices.hpp"
#include "pelu_types/cbor.hpp"
#include "test_util.hpp"

namespace {

namespace tr = pelu_admission::transcript;
using relvo_core::founding::Founded;
using relvo_core::founding::Founder;
using relvo_core::founding::Send;
using relvo_core::founding::Sign;
using relvo_core::founding::Stage;
using relvo_core::founding::Step;
using relvo_core::test::Device;
using relvo_core::test::error_of;
using relvo_core::test::make_device;
using relvo_core::test::must;
using relvo_core::test::pairing_text;

// Filled by position in the tests: {2, {0, 0, 1}, {}} is threshold 2 with the third device at rank
// 1. A list that isn't empty needs an entry for each device, since transcript_of indexes it
// without a check.
struct Shape {
    std::uint16_t threshold = 2;
    std::vector<std::uint8_t> ranks;  // all 0 when empty
    std::vector<bool> dormant;        // none when empty
    tr::PackageConstructionId construction = tr::PackageConstructionId::VeCapsuleSecp256k1V1;
};

// A hand-made admitted transcript of these devices, the first one the host.
pelu_admission::Result<tr::FoundingSetupTranscript> transcript_of(const std::vector<Device>& devices,
                                                                  const Shape& shape) {
    std::vector<tr::FoundingSetupMember> members;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const bool dormant = !shape.dormant.empty() && shape.dormant[i];
        const auto key = devices[i].member.public_();
        const bool none = shape.construction == tr::PackageConstructionId::NoneAllLiveV1;
        // A dormant member is made without its live key, and a group without packages carries
        // empty recovery descriptors. An error here is returned, not asserted, so that a test can
        // read it.
        auto m = tr::FoundingSetupMember::create(
            key, none ? crypto::Bytes{} : devices[i].descriptor,
            dormant ? std::nullopt : std::optional(key), shape.ranks.empty() ? 0 : shape.ranks[i],
            dormant);
        if (!m) return std::unexpected(m.error());
        members.push_back(std::move(*m));
    }
    return tr::FoundingSetupTranscript::create(crypto::sha256("a hand-made founding"), 1,
                                               devices[0].member.public_(), shape.threshold,
                                               shape.construction, std::move(members));
}

// Device i comes from seed + i, so calls with overlapping seed ranges give the same devices: the
// three and the seven below, both from 100, share their first three.
std::vector<Device> devices(std::size_t n, std::uint64_t seed) {
    std::vector<Device> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(make_device(seed + i));
    return out;
}

// Only flat groups with packages, 2 to 6 of them needed, found; each
// refused before any session starts. A threshold of 1 never reaches a
// founder: no transcript holds one.
TEST(Founder, ShapesRefusedBeforeAnySession) {
    // Threshold 7 needs a roster of seven, or the transcript itself would be refused and the
    // founder's own limit of 6 never reached.
    const auto seven = devices(7, 100);
    const auto three = devices(3, 100);
    const char* flat = "Brevant founds only flat groups with packages: every member live, rank 0";
    const char* threshold = "a group with packages needs 2 to 6 devices to approve";
    const struct {
        const char* name;
        const std::vector<Device>* devices;
        Shape shape;
        const char* error;
    } cases[] = {
        {"threshold 7", &seven, {7, {}, {}}, threshold},
        {"a dormant member", &three, {2, {}, {false, false, true}}, flat},
        {"a rank-1 member", &three, {2, {0, 0, 1}, {}}, flat},
        {"no packages", &three, {2, {}, {}, tr::PackageConstructionId::NoneAllLiveV1}, flat},
    };
    crypto::DeterministicRandom rng(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t = *transcript_of(*c.devices, c.shape);
        EXPECT_EQ(error_of(Founder::create(t, (*c.devices)[0].member.public_(), rng)),
                  pairing_text(c.error));
    }
    // Here the error comes from building the transcript, so it is read directly and has no pairing
    // text around it.
    EXPECT_EQ(transcript_of(three, {1, {}, {}}).error().text(),
              "founding setup threshold or roster size is invalid");
}

// Founders of one transcript, each signing with its member key.
struct Founders {
    // The declaration order matters: the constructor moves its argument into devices, then builds
    // the transcript from devices, so devices must be initialised first.
    std::vector<Device> devices;
    tr::FoundingSetupTranscript transcript;
    std::vector<Founder> founders;
    std::vector<Step> steps;
    // Held by pointer so that each generator keeps its address while the vector grows, as the
    // founders are handed references to them.
    std::vector<std::unique_ptr<crypto::DeterministicRandom>> rngs;

    Founders(std::vector<Device> d, std::uint16_t threshold)
        : devices(std::move(d)), transcript(*transcript_of(devices, {threshold, {}, {}})) {
        for (std::size_t i = 0; i < devices.size(); ++i) {
            rngs.push_back(std::make_unique<crypto::DeterministicRandom>(700 + i));
            auto started = must(Founder::create(transcript, devices[i].member.public_(), *rngs[i]));
            founders.push_back(std::move(started.founder));
            steps.emplace_back(std::move(started.sign));
        }
    }

    // One signature for each string, in the order the strings were asked for.
    std::vector<crypto::Bytes> signatures(std::size_t i, const Sign& sign) const {
        std::vector<crypto::Bytes> out;
        for (const auto& s : sign.strings) out.push_back(must(devices[i].member.sign(s)));
        return out;
    }
    // Founder i signs until it has a batch to send.
    crypto::Bytes batch(std::size_t i) {
        // The pointer looks into steps[i], which this assignment replaces. That works because the
        // new step is computed before it is stored, and the loop condition fetches the pointer
        // afresh. Once the step is a Send nothing more is signed, so calling batch again returns
        // the same bytes; on a Founded step the get below throws.
        while (auto* sign = std::get_if<Sign>(&steps[i]))
            steps[i] = must(founders[i].signed_(signatures(i, *sign)));
        return std::get<Send>(steps[i]).batch;
    }
    std::vector<crypto::Bytes> others(const std::vector<crypto::Bytes>& batches, std::size_t i) {
        std::vector<crypto::Bytes> out;
        for (std::size_t j = 0; j < batches.size(); ++j)
            if (j != i) out.push_back(batches[j]);
        return out;
    }
    // One round everywhere; true once every founder has founded.
    bool round() {
        // All batches are gathered before anyone receives, because receive overwrites a founder's
        // step and with it the batch that the later founders still need.
        std::vector<crypto::Bytes> batches;
        for (std::size_t i = 0; i < founders.size(); ++i) batches.push_back(batch(i));
        bool founded = true;
        for (std::size_t i = 0; i < founders.size(); ++i) {
            steps[i] = must(founders[i].receive(others(batches, i), *rngs[i]));
            founded = founded && std::holds_alternative<Founded>(steps[i]);
        }
        return founded;
    }
};

// Builds one batch out of the first message of each of two batches, so that a single batch speaks
// for two senders. Both inputs must hold at least one message.
crypto::Bytes mixed(const crypto::Bytes& a, const crypto::Bytes& b) {
    using pelu_types::message::ProtocolMessage;
    auto ma = *pelu_types::cbor::cbor_from_slice_with_max<std::vector<ProtocolMessage>>(a, "a", 1 << 20);
    auto mb = *pelu_types::cbor::cbor_from_slice_with_max<std::vector<ProtocolMessage>>(b, "b", 1 << 20);
    std::vector<ProtocolMessage> both{ma.front(), mb.front()};
    return *pelu_types::cbor::cbor_to_vec(both);
}

// Three founders of whom two must approve found a group; not every member
// signs, so no room-initialisation signature is made. Batches that don't
// come one from each other founder are refused and change nothing.
TEST(Founder, ThreeFoundWithoutRoomInitAndBatchesComeOneEach) {
    Founders run(devices(3, 200), 2);
    std::vector<crypto::Bytes> first;
    for (std::size_t i = 0; i < 3; ++i) first.push_back(run.batch(i));
    auto& f0 = run.founders[0];
    const auto one_each = pairing_text("one batch from each other device");
    // Founder 0 expects one batch from device 1 and one from device 2. The four bad sets are
    // device 1 twice, a batch with both senders in it, device 2 left out, and founder 0's own
    // batch in place of device 2's.
    EXPECT_EQ(error_of(f0.receive({{first[1], first[1]}}, *run.rngs[0])), one_each);
    EXPECT_EQ(error_of(f0.receive({{mixed(first[1], first[2]), first[2]}}, *run.rngs[0])),
              one_each);
    EXPECT_EQ(error_of(f0.receive({{first[1]}}, *run.rngs[0])), one_each);
    EXPECT_EQ(error_of(f0.receive({{first[0], first[1]}}, *run.rngs[0])),
              pairing_text("a protocol message from someone else"));
    // Still collecting after four refusals, and the same founder goes on below to found the group
    // with the proper batches.
    EXPECT_EQ(f0.stage(), Stage::Collecting);
    // A founder that waits for its signatures takes no batch, and is over.
    {
        crypto::DeterministicRandom rng(9);
        auto spare = must(Founder::create(run.transcript, run.devices[1].member.public_(), rng));
        // These are the right batches for device 1, so the only fault is that its first signatures
        // haven't been handed in.
        EXPECT_EQ(error_of(spare.founder.receive({{first[0], first[2]}}, rng)),
                  pairing_text("a founding message came at the wrong time"));
        EXPECT_EQ(spare.founder.stage(), Stage::Ended);
        EXPECT_EQ(error_of(spare.founder.signed_(run.signatures(1, spare.sign))),
                  pairing_text("founding already ended"));
        EXPECT_EQ(error_of(spare.founder.receive({{first[0], first[2]}}, rng)),
                  pairing_text("founding already ended"));
    }

    // The first round is done by hand with the batches already gathered; the loop after it runs
    // whole rounds until every founder has founded.
    for (std::size_t i = 0; i < 3; ++i)
        run.steps[i] = must(run.founders[i].receive(run.others(first, i), *run.rngs[i]));
    while (!run.round()) {
    }
    const auto& founded = std::get<Founded>(run.steps[0]);
    EXPECT_FALSE(founded.room_init_signature.has_value());
    EXPECT_EQ(founded.head.public_().members().size(), 3u);
    // Each founder works out the head for itself, so equal state ids show that they all arrived at
    // the same group.
    for (const auto& s : run.steps)
        EXPECT_EQ(std::get<Founded>(s).head.public_().state_id(), founded.head.public_().state_id());
    // Ended is also the stage after success, so the stage alone doesn't tell a founded group from
    // a failed one.
    EXPECT_EQ(run.founders[0].stage(), Stage::Ended);
}

// The attestation takes exactly one signature; a signature while batches
// are awaited ends the founder.
TEST(Founder, AttestationAndSignaturesAtTheWrongTime) {
    Founders run(devices(2, 300), 2);
    run.batch(0);
    run.batch(1);
    EXPECT_EQ(run.founders[0].stage(), Stage::Collecting);
    // Handing in a stray signature while collecting ends that founder, so
    // try it on a spare of founder 1's.
    {
        crypto::DeterministicRandom rng(3);
        auto spare = must(Founder::create(run.transcript, run.devices[1].member.public_(), rng));
        // After this the spare waits for batches, so the empty signature list that follows is
        // refused for its timing and not for its count.
        must(spare.founder.signed_(run.signatures(1, spare.sign)));
        EXPECT_EQ(error_of(spare.founder.signed_({})), pairing_text("a signature came at the wrong time"));
        EXPECT_EQ(error_of(spare.founder.signed_({})), pairing_text("founding already ended"));
    }
    while (run.founders[0].stage() != Stage::Attesting) run.round();
    // The loop stops right after a receive, before batch could answer the request, so the step
    // still holds the string to attest.
    const auto& ask = std::get<Sign>(run.steps[0]);
    ASSERT_EQ(ask.strings.size(), 1u);
    const auto signature = run.signatures(0, ask).front();
    // The signature itself is good and only the count is wrong, yet the founder ends: handing in
    // the single right one afterwards is too late. A refused set of batches, by contrast, can be
    // tried again.
    EXPECT_EQ(error_of(run.founders[0].signed_({{signature, signature}})),
              pairing_text("one attestation signature"));
    EXPECT_EQ(error_of(run.founders[0].signed_({{signature}})), pairing_text("founding already ended"));
}

}  // namespace
