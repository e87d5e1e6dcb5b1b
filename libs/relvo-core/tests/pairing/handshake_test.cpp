#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "pairing_fixture.hpp"
#include "relvo_core/wire/wire.hpp"

namespace {

using namespace relvo_core::test::pairing;
using relvo_core::channel::Channel;
using relvo_core::test::error_of;
using relvo_core::test::must;
using pelu_channel::ecdh::EphemeralKeyPair;
using relvo_core::test::pairing_text;

std::string malformed(const char* text) { return std::string("Malformed(\"") + text + "\")"; }

using Rewrite = std::function<void(crypto::Bytes&)>;

// A relay in the middle with channel keys of its own: it answers each side's
// channel key with its own, and re-seals what it passes on, rewritten.
struct Relay {
    crypto::DeterministicRandom rng{404};
    std::optional<EphemeralKeyPair> toward_joiner = EphemeralKeyPair::generate(rng);
    std::optional<EphemeralKeyPair> toward_host = EphemeralKeyPair::generate(rng);
    relvo_core::channel::ChannelKey toward_joiner_key = toward_joiner->public_key_bytes();
    relvo_core::channel::ChannelKey toward_host_key = toward_host->public_key_bytes();
    std::optional<Channel> with_joiner, with_host;

    crypto::Bytes first(crypto::ByteView joiner_key) {
        with_joiner.emplace(must(Channel::create(std::move(*toward_joiner),
                                                 *relvo_core::channel::channel_key(joiner_key),
                                                 relvo_core::channel::Role::Host)));
        return crypto::Bytes(toward_host_key.begin(), toward_host_key.end());
    }
    crypto::Bytes second(crypto::ByteView host_key) {
        with_host.emplace(must(Channel::create(std::move(*toward_host),
                                               *relvo_core::channel::channel_key(host_key),
                                               relvo_core::channel::Role::Joining)));
        return crypto::Bytes(toward_joiner_key.begin(), toward_joiner_key.end());
    }
    static crypto::Bytes pass(Channel& from, Channel& to, crypto::ByteView frame,
                              const Rewrite& rewrite) {
        auto opened = must(from.open(frame));
        crypto::Bytes plaintext(opened.view().begin(), opened.view().end());
        if (rewrite) rewrite(plaintext);
        return must(to.seal(plaintext));
    }
    crypto::Bytes to_host(crypto::ByteView frame, const Rewrite& rewrite = {}) {
        return pass(*with_joiner, *with_host, frame, rewrite);
    }
    crypto::Bytes to_joiner(crypto::ByteView frame, const Rewrite& rewrite = {}) {
        return pass(*with_host, *with_joiner, frame, rewrite);
    }
};

// Frames 1 to 3 through the relay, frame 3 rewritten on its way: the host's
// proposal, or its refusal.
std::string propose_through(PairingDevice& host, PairingDevice& joiner, const Rewrite& rewrite) {
    Relay relay;
    auto j = Joiner::create(joiner.rng);
    auto h = must(Host::hello(EphemeralKeyPair::generate(host.rng), relay.first(j.frame),
                              host.intro));
    auto j3 = must(std::move(j.state).hello(relay.second(h.frame), joiner.intro));
    return error_of(std::move(h.state).propose(relay.to_host(j3.frame, rewrite), host.rng));
}

crypto::Bytes u32(std::uint32_t v) {
    relvo_core::wire::Writer w;
    w.u32(v);
    return std::move(w).take();
}

// Channel keys are checked before any channel exists, on either side.
TEST(Handshake, FirstFramesMustBeChannelKeys) {
    auto mac = agent_host(21);
    auto phone = approver(22);
    const auto good = Joiner::create(phone.rng).frame;
    auto uncompressed = good;
    uncompressed[0] = 0x04;
    crypto::Bytes off_curve(33, 0);
    off_curve[0] = 0x02;
    off_curve[32] = 0x01;  // no point of P-256 has x = 1
    const struct {
        const char* name;
        crypto::Bytes frame;
        const char* error;
    } cases[] = {
        {"32 bytes", crypto::Bytes(good.begin(), good.end() - 1), "a channel key must be 33 bytes"},
        {"34 bytes", [&] { auto f = good; f.push_back(0); return f; }(),
         "a channel key must be 33 bytes"},
        {"starts 04", uncompressed, "a channel key isn't a P-256 point"},
        {"off the curve", off_curve, "a channel key isn't a P-256 point"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(Host::hello(EphemeralKeyPair::generate(mac.rng), c.frame, mac.intro)),
                  pairing_text(c.error));
        EXPECT_EQ(error_of(Joiner::create(phone.rng).state.hello(c.frame, phone.intro)),
                  pairing_text(c.error));
    }
}

// The joiner's introduction as the host reads it, one table: each refusal
// with its exact text.
TEST(Handshake, IntroductionRefusals) {
    auto mac = agent_host(31);
    auto phone = approver(32);
    auto other_phone = approver(33);
    auto other_mac = agent_host(34);
    const auto mac_key = mac.member().public_();

    // The plaintext of frame 3 with its descriptor length replaced.
    const auto with_length = [](std::uint32_t length) {
        return [length](crypto::Bytes& p) {
            p.resize(34);
            crypto::append(p, u32(length));
        };
    };
    struct Case {
        const char* name;
        PairingDevice* joiner;
        Rewrite rewrite;
        std::string error;
    };
    const Case cases[] = {
        {"as sent", &phone, {}, "ok"},
        {"unknown role", &phone, [](crypto::Bytes& p) { p[0] = 3; }, pairing_text("unknown role")},
        {"echoes the host's key", &phone,
         [&](crypto::Bytes& p) { std::ranges::copy(mac_key, p.begin() + 1); },
         pairing_text("the other device sent back our own key")},
        {"descriptor length 16,385", &phone, with_length(16'385), malformed("field too long")},
        {"descriptor cut short", &phone, with_length(16'384), malformed("truncated")},
        {"a byte after the descriptor", &phone, [](crypto::Bytes& p) { p.push_back(0); },
         malformed("trailing bytes")},
        {"invalid descriptor", &phone, [](crypto::Bytes& p) { p.back() ^= 1; },
         pairing_text("a recovery descriptor is invalid")},
        {"member key not a point", &phone, [](crypto::Bytes& p) { p[1] = 0x05; },
         "State(\"bad member key\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(propose_through(mac, *c.joiner, c.rewrite), c.error);
    }

    // Two approvers, and two agent hosts, refuse each other at the first
    // introduction read.
    auto host_phone = approver(35);
    EXPECT_EQ(propose_through(host_phone, other_phone, {}),
              pairing_text("both devices took the same role"));
    EXPECT_EQ(propose_through(mac, other_mac, {}), pairing_text("both devices took the same role"));
}

// Frames 1 to 4 through the relay, frame 4 rewritten: the joiner's
// commitment, or its refusal.
std::string commit_through(PairingDevice& host, PairingDevice& joiner, const Rewrite& rewrite) {
    Relay relay;
    auto j = Joiner::create(joiner.rng);
    auto h = must(Host::hello(EphemeralKeyPair::generate(host.rng), relay.first(j.frame),
                              host.intro));
    auto j3 = must(std::move(j.state).hello(relay.second(h.frame), joiner.intro));
    auto h4 = must(std::move(h.state).propose(relay.to_host(j3.frame), host.rng));
    return error_of(
        std::move(j3.state).commit(relay.to_joiner(h4.frame, rewrite), joiner.rng));
}

// The proposal as the joiner reads it. A relay that only swaps in its own
// channel keys is caught here: the context names the relay's key for the
// joiner's slot.
TEST(Handshake, ProposalRefusals) {
    auto mac = agent_host(41);
    auto phone = approver(42);
    const struct {
        const char* name;
        Rewrite rewrite;
        const char* error;
    } cases[] = {
        {"keys swapped by the relay", {}, "Pairing(\"this device's channel key was changed\")"},
        {"a byte after the context", [](crypto::Bytes& p) { p.push_back(0); },
         "Malformed(\"trailing bytes\")"},
        {"introduction part over 65,536", [](crypto::Bytes& p) {
             const auto big = u32(65'537);
             std::ranges::copy(big, p.begin());
         }, "Malformed(\"field too long\")"},
        {"an unknown context tag", [](crypto::Bytes& p) {
             // The introduction part's length, then the context's tag.
             const std::uint32_t intro = (p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
             p[4 + intro + 4] = 9;
         }, "Pairing(\"a pairing message is malformed\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(commit_through(mac, phone, c.rewrite), c.error);
    }
}

// A relay that also rewrites the context runs one exchange with each side:
// both reach the emoji, and the emoji differ.
TEST(Handshake, RelayInTheMiddleShowsOtherEmoji) {
    auto mac = agent_host(51);
    auto phone = approver(52);
    Relay relay;
    auto j = Joiner::create(phone.rng);
    auto h = must(Host::hello(EphemeralKeyPair::generate(mac.rng), relay.first(j.frame), mac.intro));
    auto j3 = must(std::move(j.state).hello(relay.second(h.frame), phone.intro));
    auto h4 = must(std::move(h.state).propose(relay.to_host(j3.frame), mac.rng));

    // Toward the host the relay is the phone's participant on its own
    // channel key; toward the phone it proposes the group itself, naming its
    // own channel key for the host.
    auto plain4 = must(relay.with_host->open(h4.frame));
    const auto proposal = must(read_proposal(plain4.view(), phone.intro));
    const auto inspect = [](const relvo_core::member::KeyBytes& k, crypto::ByteView d) {
        return relvo_core::recovery::inspect(k, d);
    };
    exchange::Participant as_phone;
    as_phone.own_auth_key = phone.member().public_();
    as_phone.own_channel_key = relay.toward_host_key;
    as_phone.own_recovery_descriptor = phone.intro.descriptor();
    as_phone.host_auth_key = mac.member().public_();
    as_phone.host_channel_key = *relvo_core::channel::channel_key(h.frame);
    as_phone.expected_construction = exchange::PackageConstructionId::VeCapsuleSecp256k1V1;
    as_phone.accepted_shape = exchange::AcceptedShape{2, 0, {0, 0}, {}};
    as_phone.inspect_descriptor = inspect;
    auto toward_mac = *std::move(as_phone).receive_context(proposal.context, relay.rng);

    namespace tr = pelu_admission::transcript;
    std::vector<tr::FoundingSetupMember> members;
    members.push_back(*tr::FoundingSetupMember::create(mac.member().public_(), mac.intro.descriptor(),
                                                       relay.toward_joiner_key, 0, false));
    members.push_back(*tr::FoundingSetupMember::create(
        phone.member().public_(), phone.intro.descriptor(), *relvo_core::channel::channel_key(j.frame),
        0, false));
    auto forged = *tr::FoundingSetupTranscript::create({}, 1, mac.member().public_(), 2,
                                                       tr::PackageConstructionId::VeCapsuleSecp256k1V1,
                                                       std::move(members));
    auto toward_phone = *exchange::propose(forged, mac.member().public_(), inspect, relay.rng);
    relvo_core::wire::Writer w4;
    w4.bytes(introduce(mac.intro)).bytes(*toward_phone.message.to_bytes());
    auto j5 = must(std::move(j3.state).commit(must(relay.with_joiner->seal(w4.view())), phone.rng));

    // Frames 5 to 8, each side against the relay's own exchange.
    auto h6 = must(std::move(h4.state).commit_set(
        must(relay.with_host->seal(*toward_mac.message.to_bytes()))));
    auto phone_commit = *exchange::AdmissionMessage::from_bytes(must(relay.with_joiner->open(j5.frame)).view());
    auto set_for_phone = std::get<exchange::Step<exchange::HostRevealing>>(
        *std::move(toward_phone.state).receive(phone.member().public_(), phone_commit));
    auto j7 = must(std::move(j5.state).reveal(must(relay.with_joiner->seal(*set_for_phone.message.to_bytes()))));
    auto mac_set = *exchange::AdmissionMessage::from_bytes(must(relay.with_host->open(h6.frame)).view());
    auto reveal_for_mac = *std::move(toward_mac.state).receive_commit_set(mac_set);
    auto h8 = must(std::move(h6.state).freeze(must(relay.with_host->seal(*reveal_for_mac.message.to_bytes()))));
    auto phone_reveal = *exchange::AdmissionMessage::from_bytes(must(relay.with_joiner->open(j7.frame)).view());
    auto reveals_for_phone = std::get<exchange::Step<exchange::HostFrozen>>(
        *std::move(set_for_phone.state).receive(phone.member().public_(), phone_reveal));
    auto jf = must(std::move(j7.state).freeze(must(relay.with_joiner->seal(*reveals_for_phone.message.to_bytes()))));

    EXPECT_NE(h8.state.transcript(), jf.transcript());
    EXPECT_NE(h8.state.emoji(), jf.emoji());
}

// Frames of one direction open only in order: the commitment replayed after
// the commit set went out is refused by the channel, and the host's own
// confirmation seals nothing until the joiner's consent is in.
TEST(Handshake, OrderAndConsent) {
    {
        auto mac = agent_host(61);
        auto phone = approver(62);
        auto j = Joiner::create(phone.rng);
        auto h = must(Host::hello(EphemeralKeyPair::generate(mac.rng), j.frame, mac.intro));
        auto j3 = must(std::move(j.state).hello(h.frame, phone.intro));
        auto h4 = must(std::move(h.state).propose(j3.frame, mac.rng));
        auto j5 = must(std::move(j3.state).commit(h4.frame, phone.rng));
        auto h6 = must(std::move(h4.state).commit_set(j5.frame));
        EXPECT_EQ(error_of(std::move(h6.state).freeze(j5.frame)),
                  pairing_text("a setup message was changed or out of order"));
    }
    auto mac = agent_host(63);
    auto phone = approver(64);
    auto frozen = freeze(mac, phone);
    // A consent over something else is refused by the exchange.
    EXPECT_EQ(error_of(std::move(frozen.host).confirm(mac.sign(crypto::view(std::string_view("x"))))),
              pairing_text("founding setup consent signature does not verify"));
    auto again = freeze(mac, phone);
    auto confirmed = must(std::move(again.host).confirm(
        mac.sign(must(again.host.consent_signing_message()))));
    auto j9 = must(std::move(again.joiner).approve(phone.sign(must(again.joiner.consent_signing_message()))));
    auto admitted = must(std::move(confirmed).admit(j9.frame, mac.rng));
    // Frames 4, 6 and 8 went out before; the setup commit is the fourth, and
    // the founding has asked only for signatures yet.
    EXPECT_EQ(admitted.founding.side().channel.sent(), 4u);
    EXPECT_TRUE(admitted.commit_frame.has_value());
    EXPECT_TRUE(std::holds_alternative<relvo_core::founding::Sign>(admitted.step));
}

// Every failure of the founding exchange passes on as its own text, read
// from which failure it is; an error that carries only a text (however it
// reads, one of those texts included) and the kinds without one read as a
// malformed pairing message.
TEST(Handshake, AdmissionFailuresPassOnByWhichTheyAre) {
    using pelu_admission::AdmissionError;
    using pelu_admission::AdmissionFault;
    ASSERT_EQ(admission_texts().size(), pelu_admission::kAdmissionFaultCount);
    for (std::size_t i = 0; i < pelu_admission::kAdmissionFaultCount; ++i) {
        const auto fault = static_cast<AdmissionFault>(i);
        const std::string t(pelu_admission::text_of(fault));
        for (const auto& e : {AdmissionError::mismatch(fault), AdmissionError::malformed(fault)}) {
            EXPECT_EQ(e.text(), t);
            EXPECT_EQ(error_of(relvo_core::Result<void>(relvo_core::fail(admission_error(e)))),
                      "Pairing(\"" + t + "\")");
        }
        EXPECT_EQ(admission_texts()[i].view(), t);
    }
    const auto other = std::string(pairing_text("a pairing message is malformed"));
    const std::string known(pelu_admission::text_of(AdmissionFault::TheHostAlreadyConfirmed));
    for (const auto& e : {AdmissionError::mismatch(known), AdmissionError::malformed(known),
                          AdmissionError::mismatch("a text of no one"), AdmissionError::truncated(),
                          AdmissionError::trailing_bytes(), AdmissionError::not_canonical(),
                          AdmissionError::too_long()})
        EXPECT_EQ(error_of(relvo_core::Result<void>(relvo_core::fail(admission_error(e)))), other)
            << e.to_string();
}

}  // namespace
