/*
 * Drives several protocol sessions in one process with no network between them: a round gathers
 * what the sessions send, tags each message with its member's auth key, and only then gives each
 * session its inbox. The Member records are the shared state. They start without a share; found()
 * fills it in for the founders through pointers, run_group_signing() fills it in for the fourth
 * member, and sign_with() reads it. Founding therefore has to come before recovery, and recovery
 * before signing. Failures travel up as an empty optional or false.
 */
#include "group_signing.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crypto/p256.hpp"
#include "crypto/random.hpp"
#include "crypto/secp256k1/schnorr.hpp"
#include "crypto/sha256.hpp"
#include "pelu_admission/recovery.hpp"
#include "pelu_dkg/host_key.hpp"
#include "pelu_propagation/certified_edge/founding_certificate.hpp"
#include "pelu_sessions/sessions/toolkit/auth.hpp"
#include "pelu_sessions/sessions/founding.hpp"
#include "pelu_sessions/sessions/reconfigure_group/active_state.hpp"
#include "pelu_sessions/sessions/reconfigure_group/ve_capsule_clean.hpp"
#include "pelu_sessions/sessions/signing.hpp"
#include "pelu_ssh_auth/hex.hpp"
#include "pelu_ssh_auth/room.hpp"
#include "pelu_types/p256_ecdsa.hpp"

namespace brevant_demo {

namespace {

using pelu_types::message::ProtocolMessage;
using pelu_types::types::keyshare::KeyShare;
using AuthKey = crypto::ByteArray<33>;
namespace signing = pelu_sessions::sessions::signing;
namespace founding = pelu_sessions::sessions::founding;
namespace rg = pelu_sessions::sessions::reconfigure_group;
namespace cs = pelu_types::types::certified_state;

// One device: its P-256 auth key (which names it and tags its messages), its
// capsule recovery key (to which the group seals its share while it is not
// there) and, once the group exists, its key share. No secret is printed.
struct Member {
    crypto::p256::PrivateKey auth;
    // The compressed public half of auth, set together with it in make_member(). Inboxes, the
    // roster and the sort order go by these 33 bytes.
    AuthKey auth_key{};
    // The public half goes into recovery_public_data; the secret half is needed once, when the
    // dormant member opens its package.
    pelu_admission::recovery::RecoveryKeyMaterial recovery;
    crypto::Bytes recovery_public_data;  // the signed capability the others get
    // Empty until founding or recovery has succeeded for this member, so its presence also tells
    // whether the member can sign.
    std::optional<KeyShare> share;
};

// Prints and decides nothing: the caller still has to test the condition and stop. Names are
// padded to 52 columns so the results line up; a longer name pushes its result to the right and is
// not cut.
void step(const char* what, bool ok) {
    std::printf("%-52s %s\n", what, ok ? "ok" : "FAILED");
}

// Takes any error type whose to_string() gives a string. Callers use it on the left of a comma
// operator, as in `return report_error(...), std::nullopt`, so the text is printed first and the
// value after the comma is returned.
template <class E>
void report_error(const char* where, const E& e) {
    std::printf("  %s: %s\n", where, e.to_string().c_str());
}

// The messages of `sent` that `me` receives: broadcasts from others and
// messages addressed to it, as a relay would deliver them.
std::vector<ProtocolMessage> inbox(const std::vector<ProtocolMessage>& sent, const AuthKey& me) {
    // Messages are copied, so one batch can serve every member in turn, and their order is kept.
    // With members A, B and C, a broadcast from A reaches B and C, while a message from A to B
    // reaches B alone.
    std::vector<ProtocolMessage> in;
    for (const auto& m : sent)
        if (m.sender != me && (!m.recipient || *m.recipient == me)) in.push_back(m);
    return in;
}

// A device with its auth key and a recovery key whose capability it signs.
std::optional<Member> make_member() {
    auto auth = crypto::p256::PrivateKey::generate();
    const auto auth_key = auth.public_key().compressed();
    auto recovery = pelu_admission::recovery::generate_recovery_key(crypto::os_random());
    if (!recovery) return report_error("recovery key", recovery.error()), std::nullopt;
    pelu_admission::recovery::RecoveryDescriptor descriptor;
    descriptor.public_key_bytes.assign(recovery->public_key_bytes.begin(),
                                       recovery->public_key_bytes.end());
    // The auth key is entered here as the provenance key id and below as auth_key, so the
    // descriptor names the same key that signs it.
    descriptor.provenance_key_id.assign(auth_key.begin(), auth_key.end());
    descriptor.epoch = 1;
    descriptor.params_hash = pelu_admission::recovery::pinned_params_id();
    // No group state exists at this point, so the digest is taken over a fixed text and is the
    // same for every member.
    descriptor.activation_state_digest = crypto::sha256("brevant-demo: a group to be founded");
    descriptor.auth_key = auth_key;
    // The signing message is made from the descriptor's fields, so all of them must be set before
    // this call; a later change would leave the signature covering other contents.
    auto message = descriptor.provenance_signing_message();
    if (!message) return report_error("recovery capability", message.error()), std::nullopt;
    auto data = descriptor.public_data(pelu_types::p256_ecdsa::sign_low_s_der(auth, *message));
    if (!data) return report_error("recovery public data", data.error()), std::nullopt;
    // auth is moved only now because the signature above still needed it.
    return Member{std::move(auth), auth_key, std::move(*recovery), std::move(*data), std::nullopt};
}

// One round of the founding among the founders: each hands out its messages,
// tags them under the id its session says, and takes the others' batch.
bool founding_round(std::vector<founding::FoundingSession>& sessions,
                    const std::vector<Member*>& founders) {
    // Sending and receiving are two separate passes, because a session needs the messages of all
    // the others for the round. Delivering inside the first loop would give the early sessions an
    // incomplete batch. sessions[i] and founders[i] must be the same member.
    std::vector<ProtocolMessage> sent;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        auto msgs = sessions[i].generate_messages();
        if (!msgs) return report_error("founding messages", msgs.error()), false;
        for (auto& m : *msgs) {
            // The tag covers the message in canonical form together with the protocol byte and the
            // session id. The id is asked for again each time and not kept across rounds, so the
            // tag follows the session if its id changes.
            const auto canonical = pelu_sessions::sessions::auth::canonicalize(
                pelu_sessions::sessions::protocol_byte::kFounding, sessions[i].current_session_id(),
                m);
            m.auth_tag = pelu_types::p256_ecdsa::sign_low_s_der(founders[i]->auth, canonical);
        }
        sent.insert(sent.end(), msgs->begin(), msgs->end());
    }
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        // When this fails, the sessions before it have taken the batch and those after it have
        // not, so they are out of step and the caller gives up the whole founding.
        auto ok = sessions[i].process_messages(inbox(sent, founders[i]->auth_key));
        if (!ok) return report_error("founding round", ok.error()), false;
    }
    return true;
}

// The founders found the group: the key generation, the capsule packages of
// every member, the founders' attestations; each founder then commits its
// certified state and confirms the installation. Returns the founding
// certificate and the packages.
std::optional<std::pair<cs::SuccessorCertificate, std::vector<cs::ForwardSharePackage>>> found(
    std::vector<Member*> founders, const founding::FoundingConfig& config) {
    // Drawn once, outside the loop, because all the founders' sessions must belong to the same
    // ceremony.
    const auto ceremony_id = crypto::os_random().array<32>();
    // One journal serves all the sessions. It is declared before them, so it is destroyed after
    // them.
    founding::InMemoryFoundingJournal journal;
    std::vector<founding::FoundingSession> sessions;
    for (auto* f : founders) {
        // Each founder gets a fresh random key, which moves into its session and is not kept in
        // its Member.
        crypto::SecretArray<32> key;
        crypto::os_random().fill(key.span());
        auto s = founding::FoundingSession::create(
            f->auth_key, config, pelu_dkg::host_key::InMemoryHostKey::random_boxed(), ceremony_id,
            founding::FoundingRecoveryEncryptionKey(std::move(key)), journal.boxed());
        if (!s) return report_error("founding session", s.error()), std::nullopt;
        sessions.push_back(std::move(*s));
    }
    // The order is fixed: three rounds, begin_construction() on every session, two more rounds,
    // the attestation signatures, then a sixth round.
    for (int round = 1; round <= 3; ++round)
        if (!founding_round(sessions, founders)) return std::nullopt;
    // All the sessions enter construction before round 4 starts, since that round gathers messages
    // from each of them.
    for (auto& s : sessions)
        if (auto ok = s.begin_construction(); !ok)
            return report_error("construction", ok.error()), std::nullopt;
    for (int round = 4; round <= 5; ++round)
        if (!founding_round(sessions, founders)) return std::nullopt;
    // Each founder signs the founding certificate with its auth key.
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        // The session supplies the bytes to sign and takes back the signature, so the auth key
        // itself never goes into the session.
        auto message = sessions[i].attestation_signing_message();
        if (!message) return report_error("attestation", message.error()), std::nullopt;
        auto ok = sessions[i].provide_attestation_signature(
            pelu_types::p256_ecdsa::sign_low_s_der(founders[i]->auth, *message));
        if (!ok) return report_error("attestation", ok.error()), std::nullopt;
    }
    // Runs only once every session holds its own attestation signature; finalize() must wait until
    // this exchange is over.
    if (!founding_round(sessions, founders)) return std::nullopt;

    std::optional<std::pair<cs::SuccessorCertificate, std::vector<cs::ForwardSharePackage>>> out;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        // finalize() is called on an rvalue and uses the session up; from here on only its output
        // counts.
        auto output = std::move(sessions[i]).finalize();
        if (!output) return report_error("finalize", output.error()), std::nullopt;
        auto pending = output->take_pending_certified_state();
        if (!pending) return report_error("pending state", pending.error()), std::nullopt;
        // The commit: the founder keeps the stored form, and loads it back
        // as it does at every start.
        const auto stored = std::move(*pending).into_storage_payload();
        // The storable form is already in hand when the installation is confirmed. Confirming
        // first would let a failure in between leave a founder counted as installed with nothing
        // kept.
        if (auto ok = output->confirm_installed(); !ok)
            return report_error("installation", ok.error()), std::nullopt;
        // The share used for signing later comes from the stored bytes and not from the session's
        // memory, so founding succeeds only if what was stored can be loaded again.
        auto active = rg::load_active_certified_state_from_storage_payload(stored);
        if (!active) return report_error("stored state", active.error()), std::nullopt;
        auto share = rg::load_active_certified_state_key_share(*active);
        if (!share) return report_error("key share", share.error()), std::nullopt;
        founders[i]->share = std::move(*share);
        // The first founder's certificate and packages become the result. That founder then
        // compares equal to itself, and each later one is measured against the same certificate.
        if (!out) out.emplace(output->certificate(), output->packages());
        if (output->certificate() != out->first) return std::nullopt;  // one genesis for all
    }
    return out;
}

// Two members sign the intent; each tags its messages with its auth key under
// the session id current for the round.
std::optional<crypto::ByteArray<64>> sign_with(std::vector<Member*> signers,
                                               const signing::SigningIntent& intent) {
    // keys, sessions and signers run in parallel: index i is the same member in all three. The
    // list is complete before the first session is made, because every session is given all the
    // signers.
    std::vector<AuthKey> keys;
    for (const auto* m : signers) keys.push_back(m->auth_key);
    std::vector<signing::SigningSession> sessions;
    for (const auto* m : signers) {
        // Each signer must already have a share, as it is dereferenced here without a test. All
        // sessions get the same intent, so they work on one message.
        auto s = signing::SigningSession::new_for_intent(*m->share, intent, keys);
        if (!s) return report_error("signing session", s.error()), std::nullopt;
        sessions.push_back(std::move(*s));
    }
    // `sent` is made anew in each round, so messages of round 1 are not delivered a second time in
    // round 2.
    for (int round = 1; round <= 2; ++round) {
        std::vector<ProtocolMessage> sent;
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            auto msgs = sessions[i].generate_messages();
            if (!msgs) return report_error("signing messages", msgs.error()), std::nullopt;
            for (auto& m : *msgs) {
                // The signing protocol byte takes the place of the founding one, so tags of the
                // two protocols cover different bytes even for equal messages.
                const auto canonical = pelu_sessions::sessions::auth::canonicalize(
                    pelu_sessions::sessions::protocol_byte::kSigning, sessions[i].session_id(), m);
                m.auth_tag = pelu_types::p256_ecdsa::sign_low_s_der(signers[i]->auth, canonical);
            }
            sent.insert(sent.end(), msgs->begin(), msgs->end());
        }
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            auto ok = sessions[i].process_messages(inbox(sent, keys[i]));
            if (!ok) return report_error("signing round", ok.error()), std::nullopt;
        }
    }
    // Holds the previous session's signature for comparison with the next. With no signers it
    // stays empty, which the caller sees as a failure.
    std::optional<crypto::ByteArray<64>> signature;
    for (auto& s : sessions) {
        // After two rounds a session must have nothing left to send and be Complete. Both are
        // tested before finalize(), which uses the session up.
        auto last = s.generate_messages();
        if (!last || !last->empty() || s.state() != signing::SigningState::Complete)
            return std::nullopt;
        auto sig = std::move(s).finalize();
        if (!sig) return report_error("finalize", sig.error()), std::nullopt;
        if (signature && *signature != *sig) return std::nullopt;  // every signer agrees
        signature = *sig;
    }
    return signature;
}

}  // namespace

bool run_group_signing() {
    // The vector is filled and sorted before pointers into it are taken; growing or sorting it
    // later would leave them pointing at the wrong member or at freed memory.
    std::vector<Member> members;
    for (int i = 0; i < 4; ++i) {
        auto m = make_member();
        if (!m) return false;
        members.push_back(std::move(*m));
    }
    // Sorting fixes who is who: indexes 0 to 2 become the founders and index 3 the dormant member.
    // The same index 3 is used below for the child state's participants and for the packages, so
    // these orders must agree.
    std::sort(members.begin(), members.end(),
              [](const Member& a, const Member& b) { return a.auth_key < b.auth_key; });

    // Three founders found the group; the fourth member is asleep and gets
    // its share sealed to its recovery key.
    std::vector<founding::FoundingRosterMember> roster;
    for (const auto& m : members) roster.push_back({m.auth_key, 0, m.recovery_public_data});
    std::vector<Member*> founders = {&members[0], &members[1], &members[2]};
    // The roster lists all four members, live only those who take part in the ceremony; the
    // difference between them is the dormant member.
    std::vector<AuthKey> live;
    for (const auto* f : founders) live.push_back(f->auth_key);
    // With threshold 2 of 4, two shares are enough to sign, which is why one founder and the
    // dormant member suffice further down.
    auto config = founding::FoundingConfig::create(
        roster, live, 2, cs::PackageConstructionId::VeCapsuleSecp256k1V1, std::nullopt, false);
    if (!config) return report_error("founding configuration", config.error()), false;
    auto founded = found(founders, *config);
    step("founding: 3 founders of 4 members, threshold 2", founded.has_value());
    if (!founded) return false;
    // These names refer into `founded`, which has to stay alive for as long as they are used.
    const auto& [certificate, packages] = *founded;

    // Verification has to come before recovery, because the recovery call takes its list of
    // authorized contributors from this result.
    auto verified = pelu_propagation::certified_edge::verify_founding_certificate(certificate);
    if (!verified) report_error("founding certificate", verified.error());
    step("founding certificate verifies (no parent needed)", verified.has_value());
    if (!verified) return false;

    // The dormant member opens its package with its recovery secret alone.
    const auto& child = certificate.child_public_state();
    Member& dormant = members[3];
    const auto& target = child.participants()[3];
    auto recovered = rg::ve_capsule_clean::recover_pending_child_key_share_from_ve_capsule_package(
        packages[3], target, child, verified->authorized_contributors,
        dormant.recovery.secret.view());
    if (recovered) {
        // The recovered share passes through its storage form and is loaded from there, much as
        // the founders' shares are. If loading fails the share stays empty, and the check below
        // ends the run.
        auto share = std::move(*recovered).into_storage_payload().load_key_share();
        if (share) dormant.share = std::move(*share);
    } else {
        report_error("dormant member", recovered.error());
    }
    step("dormant member recovers its share from its package", dormant.share.has_value());
    if (!dormant.share) return false;

    // Every member derives the same relay room from the group key and chain code.
    const auto& share0 = *members[0].share;
    // The x coordinate of this output point goes into the room id and is the key for the plain
    // BIP-340 check below; the group public key itself is passed only where the callee takes that
    // form.
    auto q = signing::taproot_output_point(share0.group_public_key, std::nullopt);
    if (!q) return report_error("taproot output key", q.error()), false;
    const auto output_x = q->x_only();
    std::optional<std::string> room;
    bool same_room = true;
    // Each member works from its own share, and its id is compared with the one before; the first
    // has nothing to match. One difference clears same_room for good, while `room` ends up as the
    // last member's id.
    for (const auto& m : members) {
        auto cc = signing::derive_cc_key_for_share(*m.share);
        if (!cc) return report_error("room key", cc.error()), false;
        const auto id = pelu_ssh_auth::room::room_id(output_x, cc->public_key());
        same_room = same_room && (!room || *room == id);
        room = id;
    }
    step("relay-room key and room id (all members)", same_room);

    // An agent asked for one item; the group approves that read.
    const std::uint64_t now = 1'767'225'600;  // a fixed time, so runs differ only by keys
    signing::ApprovalFields fields;
    const std::string domain = "com.1password.op";
    fields.app_domain.assign(domain.begin(), domain.end());
    fields.request_digest = crypto::sha256("op read op://Private/demo-item/password");
    // The approval is bound to the state just founded, and the same head is passed again when the
    // intent is made.
    fields.head = certificate.child_state_id().bytes();
    // The expiry is counted from the fixed time: 1,767,225,600 + 300 = 1,767,225,900. Both have to
    // come from the same clock, or the approval could already be over when the intent is made.
    fields.expires_at = now + 300;
    fields.attempt_id = crypto::sha256("attempt 1");
    fields.start_digest = crypto::sha256("attempt 1 start");
    auto intent = signing::SigningIntent::approval(share0, fields, fields.head, now);
    if (!intent) return report_error("approval intent", intent.error()), false;

    // One share came from the founding and the other from recovery, so a valid signature also
    // shows that the two belong to the same group key.
    auto signature = sign_with({&members[0], &dormant}, *intent);
    step("FROST signing: a founder and the dormant member", signature.has_value());
    if (!signature) return false;

    // This check starts from the approval's fields, the next one from the bare digest and the
    // output key. Passing both shows that the fields lead to the digest that was signed.
    auto approved = signing::verify_approval_signature(share0.group_public_key, fields, *signature);
    if (!approved) report_error("verify", approved.error());
    step("verify_approval_signature", approved.has_value());
    const bool bip340 = crypto::secp256k1::bip340::verify(output_x, intent->message, *signature);
    step("plain BIP-340 check under the output key", bip340);
    // Only the expiry changes, from 1,767,225,900 to 1,767,225,901, while the signature stays the
    // same. A verifier that left the expiry out would accept it and fail this step.
    auto tampered = fields;
    tampered.expires_at += 1;
    const bool refused =
        !signing::verify_approval_signature(share0.group_public_key, tampered, *signature);
    step("a changed approval is refused", refused);

    using pelu_ssh_auth::hex::hex_encode;
    std::printf("founded state id          %s\n",
                hex_encode(certificate.child_state_id().bytes()).c_str());
    std::printf("group output key (x-only) %s\n", hex_encode(output_x).c_str());
    std::printf("relay room id             %s\n", room->c_str());
    std::printf("signed approval digest    %s\n", hex_encode(intent->message).c_str());
    std::printf("BIP-340 signature         %s\n", hex_encode(*signature).c_str());
    // Failures in founding, recovery and signing have returned earlier. These four checks only
    // print their outcome and let the run go on, so they are joined here.
    return approved.has_value() && bip340 && refused && same_room;
}

}  // namespace brevant_demo
