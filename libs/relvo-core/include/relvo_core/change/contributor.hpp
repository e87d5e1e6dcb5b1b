// One device's part in one membership change, from the setup message to the
// new head's certificate. The contributor checks the change it is offered
// against its own group state, waits for its person's approval, collects
// every other contributor's approval, and runs the library's
// reconfiguration ceremony by exchanging signed ceremony batches. At the
// checkpoint it hands the runtime the new saved state to write before
// anything of its own leaves.
//
// After the checkpoint no ceremony session is left: the contributors finish
// with messages of their own. They agree on who may read the group password
// at the new head (the seal statement), have the password sealed to a newly
// added agent host, sign the statement, save the new head's sealed group
// record as the change's barrier, attest the new head and assemble its
// certificate from every contributor's attestation. Every commitment of
// this device (the seal signature, the barrier, the attestation) is saved
// before anything that depends on it leaves.
//
// Stages: 0 offered (waiting for this device's approval), 1 approved
// (waiting for the others'), 2 ceremony running, 3 checkpoint being saved,
// 4 prepared (waiting for an added agent host's capsule, then sealing), 5
// seal statement being saved, 6 collecting seal signatures (then the sealed
// record is saved), 7 sealed, 8 attestation being saved, 9 collecting
// attestations, 10 certified. Stages 3, 5, 6 and 8 each wait for one save.
//
// Sans-I/O and single-threaded: the runtime passes the time (seconds), the
// device's identity and randomness, and carries out the returned steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "pelu_admission/contributor.hpp"
#include "pelu_sessions/sessions/reconfigure_group/ceremony.hpp"
#include "pelu_types/message.hpp"
#include "pelu_types/types/keyshare.hpp"
#include "relvo_core/change/approval.hpp"
#include "relvo_core/change/statement.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/head/group_record.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/history/history.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/password/sealed.hpp"
#include "relvo_core/protocol/frame.hpp"
#include "relvo_core/saved/checkpoint.hpp"
#include "relvo_core/saved/saved.hpp"
#include "ve_capsule/sealing/capsule.hpp"

namespace relvo_core::change {

// Where the device stands when a change reaches it.
struct At {
    head::PublicHead head;
    head::GroupRecord record;
    saved::SavedState saved;
    // The members whose update notices are still missing.
    std::set<member::KeyBytes> missing;
};

// What a call hands the runtime to carry out.
namespace step {
struct Send {
    std::vector<Out> out;
};
// Write both, then report the state's revision to saved().
struct Checkpoint {
    std::shared_ptr<const saved::Checkpoint> checkpoint;
    saved::SavedState state;
};
struct Sealed {
    saved::SavedState state;
    crypto::Bytes record;
};
struct Save {
    saved::SavedState state;
};
// Have the host seal the group password to this capsule key.
struct Capsule {
    ve_capsule::capsule::PublicKey key;
};
// Release this device's saved attestation of the child.
struct Attested {
    Id child{};
};
struct Certified {
    history::History history;
};
}  // namespace step

using Step = std::variant<step::Send, step::Checkpoint, step::Sealed, step::Save, step::Capsule,
                          step::Attested, step::Certified>;
using Steps = std::vector<Step>;

// What the panel shows of a change's progress.
struct Progress {
    bool counts = false;
    std::size_t done = 0;
    std::size_t of = 0;
    // Contributors other than this device still waited for, in contributor
    // order.
    std::vector<member::KeyBytes> waiting;
    // 0 approvals, 1 ceremony, 2 seal signatures, 3 attestations, 4 done.
    std::uint8_t phase = 0;
    Id change{};

    bool operator==(const Progress&) const = default;
};

class Contributor {
public:
    static constexpr std::size_t kMaxRecordSize = 131'072;
    static constexpr std::uint8_t kConsentRound = 241;
    // Bytes a second that sends are paced at.
    static constexpr std::uint64_t kTransferPace = 262'144;

    // A change from its setup message (this device's own too, on the device
    // that started it). Nothing is sent.
    static Result<Contributor> create(At at, const member::KeyBytes& own,
                                      const member::KeyBytes& sender,
                                      const protocol::Context& context, crypto::ByteView body,
                                      std::uint64_t now,
                                      crypto::RandomSource& rng = crypto::os_random());

    // This device's person approved; the host handed over the key share.
    Result<Steps> approve(pelu_types::types::keyshare::KeyShare share,
                          const member::Identity& identity, std::uint64_t now,
                          crypto::RandomSource& rng = crypto::os_random());
    // One opened change message from a member.
    Result<Steps> receive(const member::KeyBytes& sender, const protocol::Context& context,
                          crypto::ByteView body, const member::Identity& identity,
                          std::uint64_t now, crypto::RandomSource& rng = crypto::os_random());

    Progress counted() const;
    Approval approval() const;
    void notices_missing(std::set<member::KeyBytes> missing);
    // The change may go on: a member, eligible, and the successor's group
    // record within its size.
    Result<void> preflight(crypto::RandomSource& rng = crypto::os_random()) const;
    // Seals one change message and keeps it for re-sending. No recipient:
    // every other contributor.
    Result<Out> out(ChangeTag tag, std::uint8_t step, crypto::ByteView data,
                    const std::optional<member::KeyBytes>& recipient,
                    const member::Identity& identity, crypto::RandomSource& rng);
    // Hands out a saved state: the save in flight is its revision.
    Step save(saved::SavedState state);
    // The runtime wrote the state of this revision. State "a save this change
    // didn't ask for" (nothing changes) unless it is the save in flight.
    Result<Steps> saved(std::uint64_t id, const member::Identity& identity, std::uint64_t now,
                        crypto::RandomSource& rng = crypto::os_random());
    // The host's password sealed to the added agent host, after a capsule
    // step. The same one again: no steps; another: State "this change
    // already has its capsule"; State "this device doesn't seal the password
    // now" unless this device is the sealer, prepared, with no save in
    // flight and having asked.
    Result<Steps> capsule(SealedPassword sealed, const member::Identity& identity,
                          std::uint64_t now, crypto::RandomSource& rng = crypto::os_random());
    // The checkpoint's child state id: State "the change isn't prepared"
    // without a checkpoint.
    Result<Id> child_id() const;
    // The new head's group record under this seal statement, from the
    // staying recipients' sealed passwords, the capsule and the seal
    // signatures held.
    Result<head::GroupRecord> child_record(const head::SealStatement& statement) const;
    // The change message that carries this device's saved attestation to
    // the other contributors, made once: the same bytes again give the same
    // frame; others are State "an attestation other than the one saved".
    Result<Out> attestation_frame(crypto::ByteView attestation, const member::Identity& identity,
                                  crypto::RandomSource& rng = crypto::os_random());
    // Moves the contributor's copy of the saved state onto a newer one
    // written by other work (rebased()).
    Result<void> rebase(const saved::SavedState& newer);

    std::uint8_t stage() const noexcept { return stage_; }
    std::uint8_t round() const noexcept { return round_; }
    const Id& change_id() const noexcept { return change_id_; }
    const ChangeStatement& statement() const noexcept { return statement_; }
    const std::vector<member::KeyBytes>& contributors() const noexcept { return contributors_; }
    const saved::SavedState& saved_state() const noexcept { return at_.saved; }
    std::uint64_t began() const noexcept { return began_; }
    std::uint64_t last_activity() const noexcept { return last_activity_; }
    std::uint64_t allowance() const noexcept { return allowance_; }
    // A long change message of this many bytes is arriving: the current
    // step may take a second more for each 256 KiB of it, as sends are
    // paced. Until the step's next message.
    void allow_transfer(std::uint32_t length) noexcept {
        allowance_ = (std::uint64_t{length} + kTransferPace - 1) / kTransferPace;
    }
    // The save in flight, if any.
    std::optional<std::uint64_t> saving() const noexcept { return saving_; }
    std::shared_ptr<const saved::Checkpoint> checkpoint() const noexcept { return checkpoint_; }
    const std::optional<head::SealStatement>& seal_statement() const noexcept {
        return seal_statement_;
    }
    const std::optional<SealedPassword>& capsule_held() const noexcept { return capsule_; }
    // The capsule key of the agent host the change adds, when it adds one.
    const std::optional<ve_capsule::capsule::PublicKey>& capsule_key() const noexcept {
        return capsule_key_;
    }
    // Whether it holds anything secret: this device's key share, a running
    // ceremony session or the checkpoint.
    bool holds_secret() const noexcept {
        return (approved_ && approved_->share) || session_ != nullptr || checkpoint_ != nullptr;
    }

    Contributor(Contributor&&) noexcept = default;
    Contributor& operator=(Contributor&&) noexcept = default;

private:
    struct Own {
        crypto::Bytes consent;
        crypto::Bytes statement;
        std::optional<pelu_types::types::keyshare::KeyShare> share;
    };
    struct Received {
        crypto::Bytes consent;
        crypto::Bytes statement;
    };
    using Seen = std::tuple<member::KeyBytes, std::uint8_t, std::uint8_t>;
    using Sent = std::tuple<std::uint8_t, std::uint8_t, member::KeyBytes>;
    using Session = pelu_sessions::sessions::reconfigure_group::ReconfigureGroupCeremonySession;

    Contributor(At at, pelu_admission::contributor::AdmissionContext context)
        : at_(std::move(at)), context_(std::move(context)) {}

    Result<void> advance(const member::Identity& identity, std::uint64_t now,
                         crypto::RandomSource& rng, std::vector<Out>& sent, Steps& steps);
    Result<void> start_ceremony(crypto::RandomSource& rng);
    Result<bool> round_step(const member::Identity& identity, std::uint64_t now,
                            crypto::RandomSource& rng, std::vector<Out>& sent, Steps& steps);
    Result<void> eligible(crypto::RandomSource& rng) const;
    // Stages 4 to 9: one turn; false when it has to wait.
    Result<bool> finish_step(const member::Identity& identity, Steps& steps);
    Result<void> sign_seal(const member::Identity& identity, crypto::RandomSource& rng,
                           std::vector<Out>& sent);
    Result<void> enter_attestation(Steps& steps);
    // The phases of the panel from the seal signatures on.
    Progress counted_late() const;
    std::vector<member::KeyBytes> others() const;
    static Steps with_sends(std::vector<Out> sent, Steps steps);

    At at_;
    pelu_admission::contributor::AdmissionContext context_;
    member::KeyBytes own_{};
    Id change_id_{};
    std::uint64_t epoch_ = 0;
    ChangeStatement statement_;
    ReconfigureSetup setup_;
    std::vector<member::KeyBytes> contributors_;
    std::vector<ChildParticipant> roster_;
    std::vector<member::KeyBytes> staying_recipients_;
    std::optional<ve_capsule::capsule::PublicKey> capsule_key_;

    std::uint8_t stage_ = 0;
    std::uint8_t round_ = 0;
    std::uint64_t began_ = 0;
    std::uint64_t last_activity_ = 0;
    std::uint64_t allowance_ = 0;
    std::optional<std::uint64_t> saving_;
    bool capsule_asked_ = false;

    std::optional<Own> approved_;
    std::unique_ptr<Session> session_;
    std::map<member::KeyBytes, Received> approvals_;
    std::map<std::pair<std::uint8_t, member::KeyBytes>,
             std::vector<pelu_types::message::ProtocolMessage>>
        batches_;
    std::map<member::KeyBytes, crypto::Bytes> seal_signatures_;
    std::map<member::KeyBytes, crypto::Bytes> attestations_;
    std::optional<SealedPassword> capsule_;
    std::map<Seen, crypto::ByteArray<32>> seen_;
    std::set<Seen> answered_;
    std::map<Sent, Out> sent_;
    std::shared_ptr<const saved::Checkpoint> checkpoint_;
    std::optional<head::SealStatement> seal_statement_;
    // This device's attestation as released, and the frame made for it.
    AttestationFrame attestation_frame_;
};

// Adopts a newer saved state, written by other work while a change runs,
// as the copy a contributor or reconciler keeps. State, in order: "a save is
// still being made"; "not a member" unless both are a member's; "this
// device's commitment moved under the change" unless both have no
// commitment or equal ones. The copy then takes the newer state whole.
Result<void> rebased(saved::SavedState& copy, bool saving, const saved::SavedState& newer);

}  // namespace relvo_core::change
