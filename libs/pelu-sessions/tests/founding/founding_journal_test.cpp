/*
 * Drives the in-memory founding journal through its calls and compares each outcome with an exact
 * result string. A scripted table walks three keys through one journal, so each row starts from
 * the state the rows before it left. A second case makes a call throw while the lock is held, then
 * shows that the object and a handle boxed from it both refuse further writes. The last feeds
 * altered envelopes, certificates and packages to the artifact check, first directly and then
 * through prepare, and expects the same answer from both.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "founding_fixture.hpp"
#include "pelu_sessions/sessions/founding/journal.hpp"
#include "pelu_types/cbor.hpp"

namespace pelu_sessions::sessions::founding {
// Makes the next journal operation throw while it holds the lock.
struct InMemoryFoundingJournalTestAccess {
    // Only plants the hook: the throw comes out of the next journal call that runs it, not out of
    // this one.
    static void throw_under_lock(InMemoryFoundingJournal& journal) {
        journal.shared_->under_lock = [] { throw std::runtime_error("fault under the lock"); };
    }
};
}  // namespace pelu_sessions::sessions::founding

namespace {

using namespace pelu_sessions::test::founding;
using crypto::Bytes;
using State = FoundingJournalState;

// Builds only errors located at founding_journal. An error on a subfield, such as
// founding_journal.child_state_id, has to be spelled out in full.
std::string journal_error(const std::string& message) {
    return "validation error (founding_journal): " + message;
}

struct JournalFixture {
    // The function needs its full name here, because inside the struct a bare `founders` would
    // find this member instead.
    std::vector<Founder> founders = pelu_sessions::test::founding::founders(3, 41);
    crypto::ByteArray<32> ceremony = filled(0xc1);
    // Must stay below founders and ceremony: members are initialised in declaration order, and
    // this one reads both.
    PendingFounding pending = pending_founding(founders, ceremony);
    // The keys share the ceremony and differ only in the founder's auth key, so each index names a
    // separate record. An index past the last founder throws from at().
    FoundingJournalKey key(std::size_t founder) const {
        return FoundingJournalKey(ceremony, founders.at(founder).auth_key);
    }
};

// The journal answers with a result around an optional. A failed read and an absent record both
// return nullopt from here; only the expectation tells them apart, by failing the running case.
std::optional<State> state_of(InMemoryFoundingJournal& journal, const FoundingJournalKey& key) {
    auto s = journal.state(key);
    EXPECT_TRUE(s.has_value());
    return s ? *s : std::nullopt;
}

// ---- transitions -------------------------------------------------------------------

TEST(FoundingJournal, TransitionTable) {
    const JournalFixture fx;
    const auto child = fx.pending.child_state_id;
    const auto other_child = filled(0x99);
    const std::string wrong_predecessor =
        journal_error("journal transition has the wrong predecessor state");
    const std::string missing = journal_error("journal record is missing");
    const std::string reuse =
        journal_error("journal key already exists; ceremony reuse is forbidden");
    const std::string not_this_child =
        "validation error (founding_journal.child_state_id): journal record does not belong to "
        "the certified child being installed";

    enum class Op { Prepare, Attest, Install, InstallOther, Abort };
    // `after` is the state read back once the operation has run, whether or not it was refused;
    // nullopt means the key has no record.
    struct Step {
        Op op;
        std::size_t key;
        std::string result;
        std::optional<State> after;
    };
    // Key 0 goes the whole way; key 1 is aborted after PREPARED; key 2 is
    // aborted before anything was filed.
    const std::vector<Step> script = {
        {Op::Attest, 0, missing, std::nullopt},
        {Op::Install, 0, missing, std::nullopt},
        {Op::Prepare, 0, "<ok>", State::Prepared},
        {Op::Prepare, 0, reuse, State::Prepared},
        {Op::Install, 0, wrong_predecessor, State::Prepared},
        {Op::Attest, 0, "<ok>", State::Attested},
        {Op::Attest, 0, wrong_predecessor, State::Attested},
        {Op::InstallOther, 0, not_this_child, State::Attested},
        {Op::Install, 0, "<ok>", State::Installed},
        {Op::Install, 0, "<ok>", State::Installed},  // a repeat changes nothing
        {Op::InstallOther, 0, not_this_child, State::Installed},
        {Op::Abort, 0, journal_error("an installed founding record cannot be aborted"),
         State::Installed},
        {Op::Prepare, 1, "<ok>", State::Prepared},
        {Op::Abort, 1, "<ok>", State::Aborted},
        {Op::Abort, 1, "<ok>", State::Aborted},
        {Op::Attest, 1, wrong_predecessor, State::Aborted},
        // The aborted record keeps its child binding, so the state is what refuses.
        {Op::Install, 1, wrong_predecessor, State::Aborted},
        {Op::Prepare, 1, reuse, State::Aborted},
        {Op::Abort, 2, "<ok>", State::Aborted},
        {Op::Install, 2, not_this_child, State::Aborted},  // no binding at all
        {Op::Prepare, 2, reuse, State::Aborted},
    };

    // Lives outside the loop on purpose: the rows depend on each other, so moving or removing one
    // changes what later rows should expect.
    InMemoryFoundingJournal journal;
    for (std::size_t i = 0; i < script.size(); ++i) {
        const Step& step = script[i];
        SCOPED_TRACE("step " + std::to_string(i));
        const auto key = fx.key(step.key);
        pelu_types::error::Result<void> r;
        switch (step.op) {
            case Op::Prepare:
                // Keys 0 and 1 file the same record for the same child and both succeed, so reuse
                // is judged by key and not by content.
                r = journal.prepare(key, fx.pending.record());
                break;
            case Op::Attest:
                r = journal.mark_attested(key);
                break;
            case Op::Install:
                // The child binding is compared before the state. Key 2, aborted with nothing
                // filed, is refused for its child, while key 1, aborted after prepare, passes that
                // comparison and is refused for its state.
                r = journal.mark_installed(key, child);
                break;
            case Op::InstallOther:
                r = journal.mark_installed(key, other_child);
                break;
            case Op::Abort:
                // Aborting a key that was never prepared still leaves an Aborted record, which is
                // why the later prepare on key 2 is refused as reuse.
                r = journal.abort(key);
                break;
        }
        EXPECT_EQ(text(r), step.result);
        // Checked after refusals too, since a refused call must leave the state alone: installing
        // key 0 too early leaves it Prepared.
        EXPECT_EQ(state_of(journal, key), step.after);
    }
    // Every handle sees the one journal.
    auto other_handle = journal.boxed();
    EXPECT_EQ(*other_handle->state(fx.key(0)), State::Installed);
    EXPECT_EQ(*other_handle->state(fx.key(2)), State::Aborted);
}

TEST(FoundingJournal, ExceptionUnderTheLockPoisonsIt) {
    const JournalFixture fx;
    InMemoryFoundingJournal journal;
    // A record has to be on file first, or reading none after the fault would prove nothing.
    ASSERT_EQ(text(journal.prepare(fx.key(0), fx.pending.record())), "<ok>");

    InMemoryFoundingJournalTestAccess::throw_under_lock(journal);
    // The failing call itself lets the exception through; the poison error shows up only in the
    // calls after it.
    EXPECT_THROW((void)journal.mark_attested(fx.key(0)), std::runtime_error);

    // Nothing it holds can be trusted any more: even the filed record reads as none.
    auto handle = journal.boxed();
    // The handle is boxed after the fault and still reports it, so the poison belongs to the state
    // both share. The cast gives the two list elements one pointer type.
    for (auto* j : {static_cast<FoundingJournalStore*>(&journal), handle.get()}) {
        const auto s = j->state(fx.key(0));
        ASSERT_TRUE(s.has_value());
        // Reading still succeeds and merely yields no record, unlike the writes below, so a caller
        // cannot tell a poisoned journal from an unused key by state() alone.
        EXPECT_EQ(*s, std::nullopt);
        const std::string poisoned = journal_error("journal lock is poisoned");
        // Uses key 1, which was never filed, so the refusal cannot be mistaken for the reuse
        // error.
        EXPECT_EQ(text(j->prepare(fx.key(1), fx.pending.record())), poisoned);
        EXPECT_EQ(text(j->mark_attested(fx.key(0))), poisoned);
        EXPECT_EQ(text(j->mark_installed(fx.key(0), fx.pending.child_state_id)), poisoned);
        EXPECT_EQ(text(j->abort(fx.key(0))), poisoned);
    }
}

// ---- the artifact check ----------------------------------------------------------------

Bytes envelope(std::uint8_t version, std::size_t ciphertext_size) {
    // The ciphertext is filler that no key sealed. That is enough because the artifact check
    // receives no key and so can judge only the envelope's form: 16 bytes pass and 15 do not.
    FoundingRecoveryEnvelopeV1 e;
    e.version = version;
    e.nonce = {1, 2, 3};
    e.ciphertext.assign(ciphertext_size, 0xab);
    return *pelu_types::cbor::cbor_to_vec(e);
}

TEST(FoundingJournal, ArtifactCheck) {
    const JournalFixture fx;
    const auto& p = fx.pending;
    const Bytes good_envelope(p.payload.bytes().begin(), p.payload.bytes().end());

    // The same envelope with "nonce" written before "version": the reader takes
    // it, but it is not the one encoding the journal files.
    Bytes reordered = {0xa3, 0x65, 'n', 'o', 'n', 'c', 'e', 0x8c};
    // Fills the array opened by 0x8c, a CBOR head for 12 elements. The leading 0xa3 announces
    // three pairs and 0x65 a five-letter name, so changing a field means changing its head as
    // well.
    for (int i = 0; i < 12; ++i) reordered.push_back(0);
    for (auto b : Bytes{0x67, 'v', 'e', 'r', 's', 'i', 'o', 'n', 0x01}) reordered.push_back(b);
    for (auto b : Bytes{0x6a, 'c', 'i', 'p', 'h', 'e', 'r', 't', 'e', 'x', 't', 0x90})
        reordered.push_back(b);
    // Sixteen elements to match the head 0x90, long enough that the length rule cannot be what
    // refuses this envelope.
    for (int i = 0; i < 16; ++i) reordered.push_back(0);
    FoundingRecoveryEnvelopeV1 same;
    same.ciphertext.assign(16, 0);
    // Shows that the reader accepts these bytes and gets the same value, which leaves field order
    // as the only ground for the refusal expected below.
    ASSERT_TRUE(read_recovery_envelope(reordered));
    ASSERT_EQ(*read_recovery_envelope(reordered), same);

    // A certificate that carries an attestation.
    const auto& signer = *fx.founders[0].key;
    const auto message = *p.certificate.attestation_signing_message();
    // Same child and proof as the pending certificate, so the attestation is the only difference
    // the check can object to.
    auto attested = SuccessorCertificate::create_founding(
        p.child, p.proof,
        {{fx.founders[0].auth_key, pelu_types::p256_ecdsa::sign_low_s_der(signer, message)}});
    ASSERT_TRUE(attested) << attested.error().to_string();
    const Bytes attested_metadata = *pelu_types::cbor::cbor_to_vec(*attested);

    namespace cs = pelu_types::types::certified_state;
    auto fragment = must(cs::ForwardShareFragment::new_with_recovery_hint(fx.founders[1].auth_key,
                                                                          Bytes{1}, {}, {}));
    // Names a real participant and the record's own child, yet the row using it expects refusal,
    // because this kind of record may carry no packages.
    auto package = must(ForwardSharePackage::create(
        p.child.participants()[0].logical_identity_id(),
        p.child.participants()[0].recovery_key_fingerprint(), cs::StateId(filled(0xa5)),
        cs::StateId(p.child_state_id), {fragment}, {}));

    const std::string bad_envelope =
        "validation error (encrypted_recovery_payload): founding recovery envelope has an "
        "invalid version or ciphertext";
    const std::string not_canonical =
        "validation error (founding_journal_artifacts): journal artifact is not canonically "
        "encoded";
    struct Case {
        const char* name;
        Bytes envelope;
        Bytes metadata;
        crypto::ByteArray<32> child;
        std::vector<ForwardSharePackage> packages;
        std::string error;
    };
    // Each row after the first changes a single input of the accepted one, so its error can be
    // traced to that change.
    const std::vector<Case> cases = {
        {"the sealed record", good_envelope, p.metadata, p.child_state_id, {}, "<ok>"},
        {"a bare tag as ciphertext", envelope(1, 16), p.metadata, p.child_state_id, {}, "<ok>"},
        {"version 2", envelope(2, 32), p.metadata, p.child_state_id, {}, bad_envelope},
        {"15-byte ciphertext", envelope(1, 15), p.metadata, p.child_state_id, {}, bad_envelope},
        {"envelope fields out of order",
         reordered,
         p.metadata,
         p.child_state_id,
         {},
         not_canonical},
        {"metadata with an attestation",
         good_envelope,
         attested_metadata,
         p.child_state_id,
         {},
         "validation error (certificate_pending_metadata): journal metadata must be an unsigned "
         "founding certificate"},
        {"metadata of another child",
         good_envelope,
         p.metadata,
         filled(0x99),
         {},
         "validation error (certificate_pending_metadata): journal metadata child state does "
         "not match the record child binding"},
        {"a package in an all-live record",
         good_envelope,
         p.metadata,
         p.child_state_id,
         {package},
         "validation error (forward_share_packages): none-all-live-v1 PREPARED records must not "
         "carry packages"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            text(validate_founding_journal_artifacts(c.child, c.envelope, c.metadata, c.packages)),
            c.error);
        // prepare runs the same check and files nothing it refuses.
        InMemoryFoundingJournal journal;
        // The journal is new for every case, so key 0 is unused and a reuse error cannot hide the
        // artifact error. The record is built from copies, which keeps the case intact when the
        // record is moved into prepare.
        FoundingPreparedJournalRecord record{crypto::SecretBytes(c.envelope), c.packages,
                                             c.metadata, c.child};
        EXPECT_EQ(text(journal.prepare(fx.key(0), std::move(record))), c.error);
        // An accepted case must leave a Prepared record and a refused one no record, so a failed
        // prepare does not use up its key.
        EXPECT_EQ(state_of(journal, fx.key(0)),
                  c.error == "<ok>" ? std::optional(State::Prepared) : std::nullopt);
    }
}

}  // namespace
