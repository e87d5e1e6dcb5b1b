// The founding admission exchange between a host and its participants, run
// in process with every message carried through its wire form.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "admission_test_support.hpp"
#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "pelu_admission/exchange.hpp"

namespace pelu_admission::test {
namespace {

using namespace pelu_admission::exchange;

// Through to_bytes and from_bytes, as the setup channel carries it.
AdmissionMessage wire(const AdmissionMessage& m) {
    auto bytes = m.to_bytes();
    EXPECT_TRUE(bytes) << error_of(bytes);
    auto back = AdmissionMessage::from_bytes(bytes.value());
    EXPECT_TRUE(back) << error_of(back);
    // Compares the parsed message with the original, so every test that sends something through
    // here also checks that encoding and parsing lose nothing.
    EXPECT_EQ(back.value(), m);
    return back.value();
}

// Takes the expected alternative out of a result that holds a variant. T is named by the caller
// and V is deduced, so a call such as take<HostFrozen>(...) also states which state the exchange
// must be in at that point.
template <class T, class V>
T take(Result<V> r) {
    EXPECT_TRUE(r) << error_of(r);
    auto* t = std::get_if<T>(&r.value());
    EXPECT_NE(t, nullptr) << "another step than expected";
    return std::move(*t);
}

// What a device knows before the context arrives: its own keys, the host's two keys and the
// construction it expects. accepted_shape stays unset, which means that only a flat founding with
// all members live will be accepted.
Participant participant(const Founder& me, const Founder& host) {
    Participant p;
    p.own_auth_key = me.auth_key();
    p.own_channel_key = me.channel_key();
    p.host_auth_key = host.auth_key();
    p.host_channel_key = host.channel_key();
    p.expected_construction = PackageConstructionId::NoneAllLiveV1;
    return p;
}

// Independently of the library: the first 48 bits of
// SHA-256("pelu/fp/v1" ‖ SHA-256(final bytes)), cut into eight 6-bit indices.
SasIndices emoji_of(const crypto::Bytes& final_bytes) {
    crypto::Bytes input{'p', 'e', 'l', 'u', '/', 'f', 'p', '/', 'v', '1'};
    crypto::append(input, crypto::sha256(final_bytes));
    const auto h = crypto::sha256(input);
    std::uint64_t bits = 0;
    // Reads the first six hash bytes as one big-endian 48-bit number.
    for (int i = 0; i < 6; ++i) bits = (bits << 8) | h[i];
    SasIndices out{};
    // The shift runs from 42 down to 0 in steps of six, so the first index comes from the top
    // bits. If the hash starts with 0xFF, 0x00, the first index is 63 and the second is 48: the
    // last two bits of the first byte, then four zero bits.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>((bits >> (42 - 6 * i)) & 63);
    return out;
}

// An exchange between fs[host] and the other live founders, stopped where a
// test wants to look.
struct Exchange {
    // The founders with their private keys, used both to sign and to look up who sends what. An
    // index into this list is what host and others hold.
    std::vector<Founder> fs;
    std::size_t host;
    FoundingSetupTranscript pre;
    // One generator with a fixed seed serves the host and the participants, so the order of the
    // calls decides who draws which nonces. Two exchanges built and driven alike reach the same
    // transcript, and several tests use a signature or message from one in another.
    crypto::DeterministicRandom rng{42};
    std::vector<std::size_t> others;     // the live participants' indices
    std::optional<AcceptedShape> shape;  // what the participants accept, if not flat

    Exchange(std::vector<Founder> founders_, std::size_t host_, FoundingSetupTranscript pre_)
        : fs(std::move(founders_)), host(host_), pre(std::move(pre_)) {
        for (std::size_t i = 0; i < fs.size(); ++i) {
            const auto* m = pre.member(fs[i].auth_key());
            // Leaves out the host, founders who aren't in the transcript and dormant members. What
            // remains are the devices whose messages the host waits for.
            if (i != host && m != nullptr && !m->dormant()) others.push_back(i);
        }
    }
    // Calls founders twice, so it relies on getting the same keys both times. With other keys,
    // pre.member would find nobody and others would stay empty.
    explicit Exchange(int n) : Exchange(founders(n), 0, flat_transcript(founders(n))) {}

    // A participant that agrees with the host's proposal: construction and recovery descriptor are
    // read from the pre-transcript itself. The index must belong to a member of pre, since the
    // lookup result is used without a check.
    Participant participant_of(std::size_t i) const {
        auto p = participant(fs[i], fs[host]);
        p.expected_construction = pre.package_construction();
        p.accepted_shape = shape;
        p.own_recovery_descriptor = pre.member(fs[i].auth_key())->recovery_descriptor();
        return p;
    }

    // The state after the context went out. commitments[k] and participants[k] belong to the
    // founder fs[others[k]], and the host hasn't received any of these commitments yet.
    struct Committed {
        HostCommitting host;
        AdmissionMessage context;
        std::vector<ParticipantCommitted> participants;
        std::vector<AdmissionMessage> commitments;
    };
    // Runs the first step: the host proposes, then each participant answers the context with a
    // commitment. The host draws from rng before the participants do. A ve-capsule founding needs
    // an inspector that is set; for a flat one the empty default will do.
    Committed commit(const DescriptorInspector& inspect = {}) {
        auto proposed = propose(pre, fs[host].auth_key(), inspect, rng);
        EXPECT_TRUE(proposed) << error_of(proposed);
        Committed out{std::move(proposed->state), proposed->message, {}, {}};
        for (auto i : others) {
            auto p = participant_of(i);
            p.inspect_descriptor = inspect;
            // Steps are called on a moved state and hand back the next state along with the
            // message to send. A state that has been moved from must not be used again.
            auto step = std::move(p).receive_context(wire(out.context), rng);
            EXPECT_TRUE(step) << error_of(step);
            out.participants.push_back(std::move(step->state));
            out.commitments.push_back(wire(step->message));
        }
        return out;
    }

    struct Revealing {
        HostRevealing host;
        AdmissionMessage commit_set;
        std::vector<ParticipantRevealed> participants;
        std::vector<AdmissionMessage> reveals;
    };
    // Starts with a commit() of its own, just as freeze() starts with a reveal(). A test therefore
    // calls the one it wants to stop at, once per Exchange: a second call would run a new exchange
    // with later numbers from rng.
    Revealing reveal(const DescriptorInspector& inspect = {}) {
        auto c = commit(inspect);
        // The host stays HostCommitting until the last commitment and then turns into a step that
        // carries the commit set. With three founders the first receive gives back HostCommitting
        // and the second gives the step.
        std::variant<HostCommitting, Step<HostRevealing>> host_state = std::move(c.host);
        for (std::size_t k = 0; k < others.size(); ++k) {
            EXPECT_TRUE(std::holds_alternative<HostCommitting>(host_state))
                << "the commit set came early";
            // If the set had closed early, std::get would throw here and end the test, so the
            // expectation above comes first to name the reason.
            auto r = std::get<HostCommitting>(std::move(host_state))
                         .receive(fs[others[k]].auth_key(), c.commitments[k]);
            EXPECT_TRUE(r) << error_of(r);
            host_state = std::move(r.value());
        }
        auto done = std::get<Step<HostRevealing>>(std::move(host_state));
        Revealing out{std::move(done.state), wire(done.message), {}, {}};
        for (auto& p : c.participants) {
            // All participants get the same commit set, and each answers with its reveal only
            // after seeing it. That order keeps a founder from choosing its nonce after learning
            // the others'.
            auto step = std::move(p).receive_commit_set(out.commit_set);
            EXPECT_TRUE(step) << error_of(step);
            out.participants.push_back(std::move(step->state));
            out.reveals.push_back(wire(step->message));
        }
        return out;
    }

    // The host takes every reveal; the last one yields HostFrozen and the RevealSet.
    Step<HostFrozen> host_reveals(Revealing& rv) {
        // Moves just the host out of rv. The participants and their reveals stay usable, so a test
        // can go on to feed them a changed reveal set.
        std::variant<HostRevealing, Step<HostFrozen>> host_state = std::move(rv.host);
        for (std::size_t k = 0; k < others.size(); ++k) {
            EXPECT_TRUE(std::holds_alternative<HostRevealing>(host_state))
                << "the reveal set came early";
            auto r = std::get<HostRevealing>(std::move(host_state))
                         .receive(fs[others[k]].auth_key(), rv.reveals[k]);
            EXPECT_TRUE(r) << error_of(r);
            host_state = std::move(r.value());
        }
        return std::get<Step<HostFrozen>>(std::move(host_state));
    }

    struct Frozen {
        HostFrozen host;
        AdmissionMessage reveal_set;
        std::vector<ParticipantFrozen> participants;
    };
    // Runs the exchange up to the point where host and participants hold the final transcript and
    // can show the emoji. Consents aren't signed yet.
    Frozen freeze(const DescriptorInspector& inspect = {}) {
        auto rv = reveal(inspect);
        auto done = host_reveals(rv);
        Frozen out{std::move(done.state), wire(done.message), {}};
        for (auto& p : rv.participants) {
            // The last receive yields a state and no message: a participant sends nothing more
            // until it approves.
            auto frozen = std::move(p).receive_reveal_set(out.reveal_set);
            EXPECT_TRUE(frozen) << error_of(frozen);
            out.participants.push_back(std::move(*frozen));
        }
        return out;
    }

    // Takes the whole result so that callers can pass consent_signing_message() directly. Signing
    // happens here with the founder's auth key, and the exchange states are handed just the
    // finished signature.
    crypto::Bytes sign(std::size_t i, const Result<crypto::Bytes>& message) const {
        EXPECT_TRUE(message) << error_of(message);
        return fs[i].auth.sign(message.value());
    }
};

// ---- the main road ----

TEST(FoundingExchange, HostAndTwoParticipantsAreAdmittedInEitherOrder) {
    // The host's confirmation and the participants' consents may come in either order, and
    // admission needs all of them. The two runs differ in which call completes the set: the last
    // consent or the confirmation.
    for (bool confirm_first : {true, false}) {
        SCOPED_TRACE(confirm_first ? "host confirms first" : "consents first");
        Exchange ex(3);
        auto frozen = ex.freeze();

        // Everyone holds the same final transcript, with a ceremony id, and
        // shows the same emoji.
        const auto final_bytes = frozen.host.transcript_bytes();
        // The ceremony id is zero in the pre-transcript, which propose insists on, and gets its
        // value from the exchange.
        EXPECT_NE(frozen.host.transcript().ceremony_id(), Bytes32{});
        EXPECT_EQ(frozen.host.sas_indices(), emoji_of(final_bytes));
        for (const auto& p : frozen.participants) {
            EXPECT_EQ(p.transcript_bytes(), final_bytes);
            EXPECT_EQ(p.sas_indices(), emoji_of(final_bytes));
        }

        std::vector<AdmissionMessage> consents;
        std::vector<ParticipantConsented> consented;
        for (std::size_t k = 0; k < frozen.participants.size(); ++k) {
            auto& p = frozen.participants[k];
            // The signature is made before approve, which consumes the frozen state the message is
            // read from.
            const auto sig = ex.sign(ex.others[k], p.consent_signing_message());
            auto step = std::move(p).approve(sig);
            ASSERT_TRUE(step) << error_of(step);
            consented.push_back(std::move(step->state));
            consents.push_back(wire(step->message));
        }

        // Signed here because the next line moves frozen.host away.
        const auto host_sig = ex.sign(ex.host, frozen.host.consent_signing_message());
        std::optional<HostConsentStep> state(std::move(frozen.host));
        // Replaces the state with the result of one call. An ASSERT inside the lambda returns from
        // the lambda alone, so after a failure the old, moved-from state stays in place and the
        // test body goes on to its own checks.
        const auto advance = [&](auto&& call) {
            auto r = call(std::get<HostFrozen>(std::move(*state)));
            ASSERT_TRUE(r) << error_of(r);
            state.emplace(std::move(*r));
        };
        if (confirm_first) advance([&](HostFrozen h) { return std::move(h).confirm(host_sig); });
        for (std::size_t k = 0; k < consents.size(); ++k) {
            // Checked before each consent: with three founders the host must still be waiting,
            // even when it has confirmed and one consent is in.
            ASSERT_TRUE(std::holds_alternative<HostFrozen>(*state)) << "admitted early";
            advance([&](HostFrozen h) {
                return std::move(h).receive(ex.fs[ex.others[k]].auth_key(), consents[k]);
            });
        }
        if (!confirm_first) {
            ASSERT_TRUE(std::holds_alternative<HostFrozen>(*state)) << "admitted unconfirmed";
            // step alone changes nothing before the confirmation.
            advance([](HostFrozen h) { return std::move(h).step(); });
            ASSERT_TRUE(std::holds_alternative<HostFrozen>(*state));
            advance([&](HostFrozen h) { return std::move(h).confirm(host_sig); });
        }
        ASSERT_TRUE(std::holds_alternative<Admitted>(*state));
        const auto& admitted = std::get<Admitted>(*state);
        // The host's own signature and those of the two participants.
        EXPECT_EQ(admitted.commit().signatures().size(), 3u);
        EXPECT_EQ(admitted.commit().transcript_bytes(), final_bytes);

        // Both participants receive the same commit bytes and must end with the host's commit and
        // transcript.
        const auto setup_commit = wire(admitted.setup_commit());
        for (auto& p : consented) {
            auto done = std::move(p).receive_commit(setup_commit);
            ASSERT_TRUE(done) << error_of(done);
            EXPECT_EQ(done->commit, admitted.commit());
            EXPECT_EQ(done->transcript, admitted.transcript());
        }
    }
}

TEST(FoundingExchange, TwoFoundersCompleteEachRoundWithTheFirstMessage) {
    Exchange ex(2);
    auto c = ex.commit();
    // The host's own commitment was in from the start: the participant's
    // completes the set.
    auto revealing = take<Step<HostRevealing>>(
        std::move(c.host).receive(ex.fs[ex.others[0]].auth_key(), c.commitments[0]));
    const auto* commit_set = revealing.message.get_if<CommitSet>();
    ASSERT_NE(commit_set, nullptr);
    ASSERT_EQ(commit_set->commitments.size(), 2u);
    // The set is in ascending order of the sender's key, whatever order the commitments came in.
    // The wire form depends on it: from_bytes refuses a set that is out of order.
    EXPECT_LT(commit_set->commitments[0].sender, commit_set->commitments[1].sender);

    auto revealed = std::move(c.participants[0]).receive_commit_set(wire(revealing.message));
    ASSERT_TRUE(revealed) << error_of(revealed);
    // The round closes on this one reveal, as the commitment round did. take would fail if the
    // host came back still waiting.
    auto frozen = take<Step<HostFrozen>>(
        std::move(revealing.state)
            .receive(ex.fs[ex.others[0]].auth_key(), wire(revealed->message)));
    const auto* reveal_set = frozen.message.get_if<RevealSet>();
    ASSERT_NE(reveal_set, nullptr);
    EXPECT_EQ(reveal_set->reveals.size(), 2u);
    auto participant = std::move(revealed->state).receive_reveal_set(wire(frozen.message));
    ASSERT_TRUE(participant) << error_of(participant);
    EXPECT_EQ(participant->sas_indices(), frozen.state.sas_indices());
}

TEST(FoundingExchange, HostConfirmsOnlyOnce) {
    Exchange ex(3);
    auto frozen = ex.freeze();
    const auto sig = ex.sign(ex.host, frozen.host.consent_signing_message());
    // With three founders two consents are still missing, so the first confirmation leaves the
    // host in HostFrozen and a second one can be tried.
    auto once = take<HostFrozen>(std::move(frozen.host).confirm(sig));
    EXPECT_TRUE(once.confirmed());
    EXPECT_EQ(error_of(std::move(once).confirm(sig)), mismatch("the host already confirmed"));
}

TEST(FoundingExchange, ConsentsAreChecked) {
    Exchange ex(3);
    auto frozen = ex.freeze();
    const auto message = frozen.participants[0].consent_signing_message();
    const auto good = ex.sign(ex.others[0], message);
    const auto& p0 = ex.fs[ex.others[0]].auth_key();
    const auto& host_key = ex.fs[ex.host].auth_key();
    const auto proposal = frozen.host.transcript().proposal_number();
    auto high_s = good;
    // A genuine signature over the right message by the second participant. It is well formed, so
    // what is wrong with it as a consent from p0 is the signer alone.
    auto other_sig = ex.sign(ex.others[1], message);

    struct Case {
        const char* name;
        // The key of the channel the message came in on, as the host is told it. The message names
        // a sender too, and the host compares the two.
        Key33 from;
        AdmissionMessage message;
        std::string error;
    };
    // Each row breaks one thing. The host's own key is refused even though channel and message
    // agree, because the host consents through confirm and not by message. The non-canonical
    // signature is an empty DER sequence, without the two numbers a signature holds.
    const std::vector<Case> cases = {
        {"not a consent", p0, Commitment{p0, {}}, mismatch("expected a consent")},
        {"another sender", p0, Consent{ex.fs[ex.others[1]].auth_key(), proposal, good},
         mismatch("a consent doesn't name its sender")},
        {"the host's own key", host_key, Consent{host_key, proposal, good},
         mismatch("a consent doesn't name its sender")},
        {"outside the roster", Founder::make(77).auth_key(),
         Consent{Founder::make(77).auth_key(), proposal, good},
         mismatch("a consent from outside the live roster")},
        {"another proposal", p0, Consent{p0, proposal + 1, good},
         mismatch("a consent for another proposal")},
        {"not canonical", p0, Consent{p0, proposal, crypto::Bytes{0x30, 0x00}},
         malformed("founding consent signature is not canonical low-S DER")},
        {"another signer", p0, Consent{p0, proposal, other_sig},
         malformed("founding setup consent signature does not verify")},
    };
    // Fresh exchanges from the same seed reach the same final transcript, so
    // `good` is a valid consent in each of them.
    for (const auto& c : cases) {
        Exchange fresh(3);
        auto f = fresh.freeze();
        EXPECT_EQ(error_of(std::move(f.host).receive(c.from, c.message)), c.error) << c.name;
    }

    // One consent per founder.
    auto once = take<HostFrozen>(std::move(frozen.host).receive(p0, Consent{p0, proposal, good}));
    EXPECT_EQ(error_of(std::move(once).receive(p0, Consent{p0, proposal, good})),
              mismatch("a second consent from one founder"));

    // A participant checks its own signature before sending it.
    EXPECT_EQ(error_of(std::move(frozen.participants[0]).approve(other_sig)),
              malformed("founding setup consent signature does not verify"));
}

// ---- commitments and reveals ----

TEST(FoundingExchange, HostRefusesBadCommitments) {
    // Used just for its keys: the exchanges in the loop have the same founders, so p0 and p1 name
    // the same devices in them.
    Exchange probe(3);
    const auto p0 = probe.fs[probe.others[0]].auth_key();
    const auto p1 = probe.fs[probe.others[1]].auth_key();
    struct Case {
        const char* name;
        // A function and not a ready message, since the cases need the host and the commitments of
        // their own run, and receive consumes the host.
        std::function<Result<std::variant<HostCommitting, Step<HostRevealing>>>(
            Exchange::Committed&)>
            run;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"not a commitment", [&](auto& c) { return std::move(c.host).receive(p0, c.context); },
         mismatch("expected a commitment")},
        {"from another channel",
         [&](auto& c) { return std::move(c.host).receive(p1, c.commitments[0]); },
         mismatch("a commitment doesn't name its sender")},
        {"from a stranger",
         [&](auto& c) {
             // The stranger gives the same key as channel and as sender, so the sender check is
             // met and the roster check is the one that refuses it.
             const auto k = Founder::make(70).auth_key();
             return std::move(c.host).receive(k, Commitment{k, {}});
         },
         mismatch("a commitment from outside the live roster")},
        {"a second one",
         [&](auto& c) {
             // Of two expected commitments the first leaves the host in HostCommitting. With two
             // founders it would already have closed the round.
             auto again = take<HostCommitting>(std::move(c.host).receive(p0, c.commitments[0]));
             return std::move(again).receive(p0, c.commitments[0]);
         },
         mismatch("a second commitment from one founder")},
    };
    for (const auto& c : cases) {
        Exchange ex(3);
        auto committed = ex.commit();
        EXPECT_EQ(error_of(c.run(committed)), c.error) << c.name;
    }
}

TEST(FoundingExchange, ForgedRevealsAreRefused) {
    // Host side: a nonce that does not hash to the sender's commitment.
    {
        Exchange ex(3);
        auto rv = ex.reveal();
        // Works on a copy and changes one bit of the nonce. The sender stays right, so the hash
        // comparison alone can refuse it.
        auto forged = *rv.reveals[0].get_if<Reveal>();
        forged.nonce[0] ^= 1;
        EXPECT_EQ(error_of(std::move(rv.host).receive(forged.sender, forged)),
                  mismatch("a reveal doesn't match its commitment"));
    }
    {
        Exchange ex(3);
        auto rv = ex.reveal();
        const auto& p0 = ex.fs[ex.others[0]].auth_key();
        auto again = take<HostRevealing>(std::move(rv.host).receive(p0, rv.reveals[0]));
        EXPECT_EQ(error_of(std::move(again).receive(p0, rv.reveals[0])),
                  mismatch("a second reveal from one founder"));
    }
    // Participant side: a reveal set that changes this device's own nonce,
    // or one that leaves a founder out.
    {
        Exchange ex(3);
        auto rv = ex.reveal();
        auto honest = ex.host_reveals(rv).message;
        auto set = *honest.get_if<RevealSet>();
        // Changes the receiving device's own entry and leaves the others as they were. The
        // participant thus checks its own reveal against the commitments too, and doesn't skip it
        // as already known.
        for (auto& r : set.reveals) {
            if (r.sender == ex.fs[ex.others[0]].auth_key()) r.nonce[31] ^= 0x80;
        }
        EXPECT_EQ(error_of(std::move(rv.participants[0]).receive_reveal_set(set)),
                  mismatch("a reveal doesn't match its commitment"));
        // Goes to the second participant because the first one was consumed by the call above. The
        // set is otherwise honest and lacks its last entry.
        auto short_set = *honest.get_if<RevealSet>();
        short_set.reveals.pop_back();
        EXPECT_EQ(error_of(std::move(rv.participants[1]).receive_reveal_set(short_set)),
                  mismatch("the reveal set doesn't match the commitments"));
    }
}

TEST(FoundingExchange, ParticipantChecksTheCommitSet) {
    // Every Exchange draws from the same seed, so a fresh one's participants
    // committed to the very nonces this genuine commit set holds.
    Exchange ex(3);
    auto rv = ex.reveal();
    auto set = *rv.commit_set.get_if<CommitSet>();
    const auto& p0 = ex.fs[ex.others[0]].auth_key();
    // The changed sets are passed on as objects and not through wire(). As bytes, the repeated set
    // would be refused by the parser for its order and never reach receive_commit_set.
    auto changed = set;
    for (auto& c : changed.commitments) {
        if (c.sender == p0) c.commitment[0] ^= 1;
    }
    auto short_set = set;
    short_set.commitments.pop_back();
    auto repeated = set;
    // Adds the first entry again at the end: no founder is missing, yet there are four entries for
    // three founders. Missing and doubled founders get the same error, since the set must match
    // the live roster exactly.
    repeated.commitments.push_back(repeated.commitments.front());
    struct Case {
        const char* name;
        AdmissionMessage message;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"not a commit set", rv.reveals[0], mismatch("expected the commit set")},
        {"own commitment changed", changed, mismatch("this device's commitment was changed")},
        {"a founder missing", short_set, mismatch("the commit set isn't exactly the live roster")},
        {"a founder twice", repeated, mismatch("the commit set isn't exactly the live roster")},
    };
    for (const auto& c : cases) {
        Exchange fresh(3);
        auto committed = fresh.commit();
        // Only the first participant is asked. Its own commitment is the one altered in changed,
        // which gives an error different from that for a wrong set of founders.
        EXPECT_EQ(error_of(std::move(committed.participants[0]).receive_commit_set(c.message)),
                  c.error)
            << c.name;
    }
}

// ---- the setup commit ----

TEST(FoundingExchange, ParticipantRefusesACommitOverAnotherTranscript) {
    Exchange ex(2);
    auto frozen = ex.freeze();
    auto& p = frozen.participants[0];
    // std::move is just a cast, so p is still whole when the argument reads its signing message.
    // The state is consumed when approve runs.
    auto consented =
        std::move(std::move(p).approve(ex.sign(ex.others[0], p.consent_signing_message()))->state);

    // A fully signed commit over a transcript that differs in one field.
    auto other = frozen.host.transcript().replacing_ceremony_id(crypto::sha256("elsewhere"));
    ASSERT_TRUE(other);
    const auto other_bytes = bytes_of(*other);
    auto message = consent::founding_setup_consent_signing_message(other_bytes);
    std::vector<consent::FoundingSetupSignature> signatures;
    // All founders sign the other transcript, which makes the commit valid in itself. What can
    // refuse it is the participant's comparison with the transcript it froze, and not a signature
    // check.
    for (const auto& f : ex.fs)
        signatures.push_back(
            *consent::FoundingSetupSignature::create(f.auth_key(), f.auth.sign(*message)));
    auto commit =
        consent::FoundingSetupCommit::create(other_bytes, crypto::sha256(other_bytes), signatures);
    ASSERT_TRUE(commit) << error_of(commit);
    EXPECT_EQ(error_of(std::move(consented).receive_commit(wire(SetupCommit{*commit}))),
              mismatch("the commit is over another transcript"));
}

// ---- proposal and the participant's slot checks ----

TEST(FoundingExchange, ProposalChecks) {
    const auto fs = founders(3);
    crypto::DeterministicRandom rng(1);
    const auto t = flat_transcript(fs);
    EXPECT_EQ(error_of(propose(t, fs[1].auth_key(), {}, rng)),
              mismatch("the pre-transcript names another host"));

    // FoundingSetupTranscript::create accepts a live member without a channel key, so propose has
    // to check for it. Without that key the founder couldn't be reached in the exchange.
    auto no_channel = FoundingSetupTranscript::create(
        {}, 1, fs[0].auth_key(), 2, PackageConstructionId::NoneAllLiveV1,
        {live_member(fs[0]), live_member(fs[1]),
         *FoundingSetupMember::create(fs[2].auth_key(), {}, std::nullopt, 0, false)});
    ASSERT_TRUE(no_channel);
    EXPECT_EQ(error_of(propose(*no_channel, fs[0].auth_key(), {}, rng)),
              mismatch("a live founder has no channel key"));

    // The final transcript gets its ceremony id from the exchange, so a pre-transcript that
    // already has one is refused by host and participant alike.
    const auto set = flat_transcript(fs, 0, 2, 7, crypto::sha256("set"));
    EXPECT_EQ(error_of(propose(set, fs[0].auth_key(), {}, rng)),
              malformed("founding entropy context carries a nonzero ceremony id"));
    // The participant refuses such a context in its own words.
    EXPECT_EQ(error_of(participant(fs[1], fs[0]).receive_context(Context{bytes_of(set)}, rng)),
              mismatch("the context carries a nonzero ceremony id"));
    EXPECT_EQ(error_of(participant(fs[1], fs[0]).receive_context(Reveal{}, rng)),
              mismatch("expected the context"));
    // The context holds a single byte that can't be a whole transcript. The parser's own error
    // comes through unchanged, without a text about the context.
    EXPECT_EQ(error_of(participant(fs[1], fs[0]).receive_context(Context{{4}}, rng)),
              err(Kind::Truncated));
}

// Calls check_slots directly, without messages or nonces. The cases compare one participant's
// expectations with one transcript, and an empty error string marks those that must pass.
TEST(FoundingExchange, ParticipantChecksItsSlots) {
    const auto fs = founders(4);
    const auto flat = flat_transcript(fs);
    const crypto::Bytes d{9};
    const auto ve = [&](std::vector<FoundingSetupMember> members, std::uint16_t threshold = 2) {
        auto t = FoundingSetupTranscript::create({}, 1, fs[0].auth_key(), threshold,
                                                 PackageConstructionId::VeCapsuleSecp256k1V1,
                                                 std::move(members));
        EXPECT_TRUE(t) << error_of(t);
        return *t;
    };
    // A dormant member has no channel key and carries rank 1 here.
    const auto dormant = [&](int i) {
        return *FoundingSetupMember::create(fs[i].auth_key(), d, std::nullopt, 1, true);
    };
    const auto live = [&](int i, std::uint8_t rank = 0) { return live_member(fs[i], d, rank); };
    // Threshold 3, live ranks 0, 1 and 0 and one dormant member of rank 1. Seen from the founder
    // at index 1, the matching shape is threshold 3, own rank 1, live ranks {0, 1, 0} in any order
    // and dormant ranks {1}.
    const auto ranked = ve({live(0), live(1, 1), live(2), dormant(3)}, 3);
    const auto accept_all = [](const Key33&, crypto::ByteView) { return true; };
    // Built to pass the construction, descriptor and inspector checks, so that a case fails on the
    // one thing it changes. The accepted shape is still unset.
    const auto ve_participant = [&](int i) {
        auto p = participant(fs[i], fs[0]);
        p.expected_construction = PackageConstructionId::VeCapsuleSecp256k1V1;
        p.own_recovery_descriptor = d;
        p.inspect_descriptor = accept_all;
        return p;
    };

    struct Case {
        const char* name;
        Participant p;
        FoundingSetupTranscript t;
        std::string error;  // empty: accepted
    };
    std::vector<Case> cases;
    // Takes the participant by value and applies the change to that copy before storing it, so the
    // cases can't affect one another.
    const auto add = [&](const char* name, auto change, const FoundingSetupTranscript& t,
                         std::string error, Participant p) {
        change(p);
        cases.push_back({name, std::move(p), t, std::move(error)});
    };
    const auto none = [](Participant&) {};
    add("flat", none, flat, "", participant(fs[1], fs[0]));
    add(
        "another host", [&](auto& p) { p.host_auth_key = fs[2].auth_key(); }, flat,
        mismatch("the context names another host"), participant(fs[1], fs[0]));
    add(
        "another construction",
        [](auto& p) { p.expected_construction = PackageConstructionId::VeCapsuleSecp256k1V1; },
        flat, mismatch("the context names another construction"), participant(fs[1], fs[0]));
    add("not in roster", none, flat_transcript({fs[0], fs[1], fs[2]}),
        mismatch("this device isn't in the roster"), participant(fs[3], fs[0]));
    // ranked isn't flat and no shape is set, yet the error is about the slot: the device's own
    // slot is checked before the shape.
    add("dormant slot", none, ranked, mismatch("this device's slot is marked dormant"),
        ve_participant(3));
    add(
        "descriptor changed", [](auto& p) { p.own_recovery_descriptor = {1}; }, flat,
        mismatch("this device's recovery descriptor was changed"), participant(fs[1], fs[0]));
    add(
        "own channel changed", [&](auto& p) { p.own_channel_key = fs[2].channel_key(); }, flat,
        mismatch("this device's channel key was changed"), participant(fs[1], fs[0]));
    add(
        "host channel changed", [&](auto& p) { p.host_channel_key = fs[2].channel_key(); }, flat,
        mismatch("the host's channel key differs from its hello"), participant(fs[1], fs[0]));
    add("live founder without channel", none,
        ve({live(0), live(1),
            *FoundingSetupMember::create(fs[2].auth_key(), d, std::nullopt, 0, false)}),
        mismatch("a live founder has no channel key"), ve_participant(1));
    add(
        "not flat", [](auto& p) { p.accepted_shape.reset(); }, ranked,
        mismatch("the context isn't a flat all-live founding"), ve_participant(1));
    add(
        "accepted shape, lists in any order",
        [](auto& p) {
            // The transcript lists the live ranks as 0, 1, 0 and the other cases write 1, 0, 0.
            // Both count as equal, because the order of the list carries no meaning.
            p.accepted_shape = AcceptedShape{3, 1, {0, 1, 0}, {1}};
        },
        ranked, "", ve_participant(1));
    add(
        "another threshold",
        [](auto& p) {
            p.accepted_shape = AcceptedShape{2, 1, {1, 0, 0}, {1}};
        },
        ranked, mismatch("the context's shape differs from the accepted one"), ve_participant(1));
    add(
        "another own rank",
        [](auto& p) {
            // The rank lists are right and just the own rank is wrong, 0 instead of 1. It has to
            // be compared by itself, since the lists don't tell which member holds which rank.
            p.accepted_shape = AcceptedShape{3, 0, {1, 0, 0}, {1}};
        },
        ranked, mismatch("the context's shape differs from the accepted one"), ve_participant(1));
    add(
        "a dormant rank moved",
        [](auto& p) {
            // The same four ranks in total, but the dormant 1 is counted as live. Comparing one
            // joined list would miss this, so live and dormant ranks are compared apart.
            p.accepted_shape = AcceptedShape{3, 1, {1, 0, 0, 1}, {}};
        },
        ranked, mismatch("the context's shape differs from the accepted one"), ve_participant(1));
    add(
        "no inspector", [](auto& p) { p.inspect_descriptor = nullptr; },
        ve({live(0), live(1), live(2)}),
        mismatch("a ve-capsule founding needs every recovery descriptor inspected"),
        ve_participant(1));
    add(
        "descriptor refused",
        [&](auto& p) {
            // Refuses the descriptor of the founder at index 2, which is neither this device nor
            // the host. One bad descriptor anywhere among the live members is enough to refuse the
            // context.
            p.inspect_descriptor = [&](const Key33& k, crypto::ByteView) {
                return k != fs[2].auth_key();
            };
        },
        ve({live(0), live(1), live(2)}), mismatch("a recovery descriptor is invalid"),
        ve_participant(1));

    for (const auto& c : cases) {
        auto r = c.p.check_slots(c.t);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << error_of(r);
        } else {
            EXPECT_EQ(error_of(r), c.error) << c.name;
        }
    }
}

TEST(FoundingExchange, DormantFoundersStayOutAndAreNotAdmitted) {
    const auto fs = founders(3);
    const crypto::Bytes d{5};
    auto pre = FoundingSetupTranscript::create(
        {}, 1, fs[0].auth_key(), 2, PackageConstructionId::VeCapsuleSecp256k1V1,
        {live_member(fs[0], d), live_member(fs[1], d),
         *FoundingSetupMember::create(fs[2].auth_key(), d, std::nullopt, 1, true)});
    ASSERT_TRUE(pre) << error_of(pre);
    const DescriptorInspector accept = [](const Key33&, crypto::ByteView) { return true; };

    crypto::DeterministicRandom rng(3);
    // The host is held to the same rule as the participants: without an inspector it can't propose
    // a ve-capsule founding.
    EXPECT_EQ(error_of(propose(*pre, fs[0].auth_key(), {}, rng)),
              mismatch("a ve-capsule founding needs every recovery descriptor inspected"));

    {
        Exchange ex(fs, 0, *pre);
        // Threshold 2, own rank 0, two live members of rank 0 and one dormant member of rank 1.
        // Without this the participant would refuse the context as not flat.
        ex.shape = AcceptedShape{2, 0, {0, 0}, {1}};
        auto c = ex.commit(accept);
        const auto& k = fs[2].auth_key();
        // The dormant founder is in the transcript, but the host takes commitments from live
        // members alone.
        EXPECT_EQ(error_of(std::move(c.host).receive(k, Commitment{k, {}})),
                  mismatch("a commitment from outside the live roster"));
    }

    // The live founders agree on a ceremony id, but the setup commit needs
    // the dormant member's signature too, so the host never gets past HostFrozen.
    Exchange ex(fs, 0, *pre);
    ex.shape = AcceptedShape{2, 0, {0, 0}, {1}};
    // One participant besides the host, so one commitment and one reveal close the rounds.
    ASSERT_EQ(ex.others.size(), 1u);
    auto frozen = ex.freeze(accept);
    auto& p = frozen.participants[0];
    auto approved = std::move(p).approve(ex.sign(ex.others[0], p.consent_signing_message()));
    ASSERT_TRUE(approved);
    auto host =
        take<HostFrozen>(std::move(frozen.host).receive(fs[1].auth_key(), approved->message));
    const auto sig = ex.sign(0, host.consent_signing_message());
    // Both live founders have now signed, and the host still comes back as HostFrozen, not
    // Admitted. The step that follows doesn't change this either.
    auto still = take<HostFrozen>(std::move(host).confirm(sig));
    EXPECT_TRUE(still.confirmed());
    still = take<HostFrozen>(std::move(still).step());
    // A valid signature by the dormant member over the right message. It is refused for who sends
    // it, so sending the missing consent can't complete the commit.
    const auto dormant_sig = fs[2].auth.sign(still.consent_signing_message().value());
    EXPECT_EQ(
        error_of(std::move(still).receive(
            fs[2].auth_key(), Consent{fs[2].auth_key(), pre->proposal_number(), dormant_sig})),
        mismatch("a consent from outside the live roster"));
}

// ---- the wire form ----

TEST(AdmissionMessageWire, RoundTripsEveryKind) {
    Exchange ex(2);
    auto frozen = ex.freeze();  // wire() checked every message of the run
    const auto k = ex.fs[0].auth_key();
    // Covers empty contents: sets without entries, a consent with an empty signature and a zero
    // nonce. The wire form carries them, and judging them is left to the exchange.
    for (const AdmissionMessage& m :
         {AdmissionMessage(Context{{1, 2, 3}}), AdmissionMessage(CommitSet{}),
          AdmissionMessage(RevealSet{}), AdmissionMessage(Consent{k, 9, {}}),
          AdmissionMessage(Reveal{k, {}})}) {
        (void)wire(m);
    }
    auto b = AdmissionMessage(Commitment{k, {}}).to_bytes();
    ASSERT_TRUE(b);
    // One tag byte, the 33-byte sender key and the 32-byte commitment.
    EXPECT_EQ(b->size(), 66u);
    EXPECT_EQ((*b)[0], 2);
}

TEST(AdmissionMessageWire, RefusesMalformedMessages) {
    const auto fs = founders(2);
    const auto k0 = fs[0].auth_key();
    const auto k1 = fs[1].auth_key();
    const auto bytes = [](const AdmissionMessage& m) { return m.to_bytes().value(); };

    auto commitment67 = bytes(Commitment{k0, {}});
    commitment67.push_back(0);
    // A DER signature for P-256 has at most 72 bytes, so 73 is the first length that is too long.
    const auto consent73 = bytes(Consent{k0, 1, crypto::Bytes(73, 0x30)});
    // Puts the larger key first, whichever of the two that is, so the set is out of order for any
    // pair of seeds.
    auto unordered =
        bytes(CommitSet{{Commitment{std::max(k0, k1), {}}, Commitment{std::min(k0, k1), {}}}});
    // Two equal keys next to each other count as not canonical as well: the order must be strictly
    // ascending, which rules out doubled senders at the parser.
    auto repeated = bytes(RevealSet{{Reveal{k0, {}}, Reveal{k0, {}}}});
    // Tag 3 and a count of 65 with no entries behind it. The error is TooLong and not Truncated,
    // so the count is judged before any entry is read.
    crypto::Bytes count65{3, 0, 0, 0, 65};
    crypto::Bytes big_context{1};
    // One byte more than 1 MiB, and no content follows. As with the count, the announced length is
    // refused before the parser looks for the bytes.
    crypto::append_u32_be(big_context, 1'048'577);

    // A setup commit whose first key field is `length` bytes long (the
    // bytes follow in full), and one whose key field ends early.
    const auto commit_with_key = [](std::uint32_t length, std::size_t present) {
        // Tag 7, a first field of length 1 holding the byte 4, 32 zero bytes and a count of one.
        // The key's length and bytes come next, and the message ends there.
        crypto::Bytes out{7, 0, 0, 0, 1, 4};
        crypto::append(out, Bytes32{});
        crypto::append(out, crypto::Bytes{0, 0, 0, 1});
        crypto::append_u32_be(out, length);
        crypto::append(out, crypto::Bytes(present, 2));
        return out;
    };

    struct Case {
        const char* name;
        crypto::Bytes bytes;
        std::string error;
    };
    // Unknown tags are reported as Truncated, like an empty message. A key length must be exactly
    // 33 and is checked before the bytes are read: 2^32 - 1 with nothing behind it is malformed,
    // while the allowed 33 with 20 bytes present is Truncated.
    const std::vector<Case> cases = {
        {"empty", {}, err(Kind::Truncated)},
        {"tag 0", {0}, err(Kind::Truncated)},
        {"tag 8", {8}, err(Kind::Truncated)},
        {"67-byte commitment", commitment67, err(Kind::TrailingBytes)},
        {"73-byte consent signature", consent73, err(Kind::TooLong)},
        {"commit set out of order", unordered, err(Kind::NotCanonical)},
        {"reveal set with a repeat", repeated, err(Kind::NotCanonical)},
        {"65 entries", count65, err(Kind::TooLong)},
        {"context over 1 MiB", big_context, err(Kind::TooLong)},
        {"over 2 MiB", crypto::Bytes(2'097'153, 1), err(Kind::TooLong)},
        {"setup-commit key of 32 bytes", commit_with_key(32, 32),
         malformed("founding P-256 key length is invalid")},
        {"setup-commit key of 34 bytes", commit_with_key(34, 34),
         malformed("founding P-256 key length is invalid")},
        {"setup-commit key of 0 bytes", commit_with_key(0, 0),
         malformed("founding P-256 key length is invalid")},
        {"setup-commit key length 2^32 - 1", commit_with_key(0xFFFF'FFFF, 0),
         malformed("founding P-256 key length is invalid")},
        {"setup-commit key cut short", commit_with_key(33, 20), err(Kind::Truncated)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(AdmissionMessage::from_bytes(c.bytes)), c.error) << c.name;
    }

    // Every message cut short is Truncated.
    for (const AdmissionMessage& m :
         {AdmissionMessage(Context{{1, 2}}), AdmissionMessage(Commitment{k0, {}}),
          AdmissionMessage(CommitSet{{Commitment{k0, {}}}}),
          AdmissionMessage(Consent{k0, 1, {7}})}) {
        const auto full = bytes(m);
        // Tries every proper prefix, from no bytes to all but the last. The two-byte context, for
        // example, takes 1 + 4 + 2 = 7 bytes and is cut to lengths 0 to 6.
        for (std::size_t n = 0; n < full.size(); ++n) {
            EXPECT_EQ(error_of(AdmissionMessage::from_bytes(crypto::ByteView(full).first(n))),
                      err(Kind::Truncated))
                << int(m.tag()) << " cut to " << n;
        }
    }
}

}  // namespace
}  // namespace pelu_admission::test
