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
#include "pelu_dkg/chilldkg.hpp"
#include "pelu_dkg/host_key.hpp"
#include "pelu_sessions/protocol/frost.hpp"
#include "pelu_sessions/sessions/auth.hpp"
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

// One device: its P-256 auth key (which names it and tags its messages) and,
// once the group exists, its key share. Neither is ever printed.
struct Member {
    crypto::p256::PrivateKey auth;
    AuthKey auth_key{};
    std::optional<KeyShare> share;
};

void step(const char* what, bool ok) {
    std::printf("%-40s %s\n", what, ok ? "ok" : "FAILED");
}

void report_error(const char* where, const pelu_types::error::CryptoError& e) {
    std::printf("  %s: %s\n", where, e.to_string().c_str());
}

// The messages of `sent` that `me` receives: broadcasts from others and
// messages addressed to it, as a relay would deliver them.
std::vector<ProtocolMessage> inbox(const std::vector<ProtocolMessage>& sent, const AuthKey& me) {
    std::vector<ProtocolMessage> in;
    for (const auto& m : sent)
        if (m.sender != me && (!m.recipient || *m.recipient == me)) in.push_back(m);
    return in;
}

// The ChillDKG rounds among all members; each ends with its key share.
bool make_group(std::vector<Member>& members, std::uint16_t threshold) {
    using namespace pelu_dkg::chilldkg;
    std::vector<AuthKey> keys;
    for (const auto& m : members) keys.push_back(m.auth_key);

    std::vector<ChillDkgRound1State> s1;
    std::vector<ProtocolMessage> sent1, sent2, sent3;
    for (const auto& m : members) {
        auto r =
            chilldkg_round1(m.auth_key, keys, threshold,
                            pelu_dkg::host_key::InMemoryHostKey::random_boxed(), 0, std::nullopt);
        if (!r) return report_error("ChillDKG round 1", r.error()), false;
        s1.push_back(std::move(r->first));
        sent1.insert(sent1.end(), r->second.begin(), r->second.end());
    }
    std::vector<ChillDkgRound2State> s2;
    for (std::size_t i = 0; i < members.size(); ++i) {
        auto r = chilldkg_round2(std::move(s1[i]), inbox(sent1, keys[i]));
        if (!r) return report_error("ChillDKG round 2", r.error()), false;
        s2.push_back(std::move(r->first));
        sent2.insert(sent2.end(), r->second.begin(), r->second.end());
    }
    std::vector<ChillDkgRound3State> s3;
    for (std::size_t i = 0; i < members.size(); ++i) {
        auto r = chilldkg_round3(std::move(s2[i]), inbox(sent2, keys[i]));
        if (!r) return report_error("ChillDKG round 3", r.error()), false;
        s3.push_back(std::move(r->first));
        sent3.insert(sent3.end(), r->second.begin(), r->second.end());
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
        auto out = chilldkg_finalize(std::move(s3[i]), inbox(sent3, keys[i]));
        if (!out) return report_error("ChillDKG finalize", out.error()), false;
        // A flat group: every member holds a signing share (rank 0).
        std::vector<pelu_types::types::keyshare::PartyRank> ranks;
        for (const auto& k : keys)
            ranks.push_back({k, pelu_types::types::share_rank::ShareRank(0)});
        auto share =
            pelu_sessions::protocol::frost::FrostAdapter::key_package_to_key_share_with_topology(
                out->key_package, out->public_key_package, keys[i], keys, out->chain_code, ranks);
        if (!share) return report_error("key share", share.error()), false;
        members[i].share = std::move(*share);
    }
    return true;
}

// Two members sign the intent; each tags its messages with its auth key under
// the session id current for the round.
std::optional<crypto::ByteArray<64>> sign_with(std::vector<Member*> signers,
                                               const signing::SigningIntent& intent) {
    std::vector<AuthKey> keys;
    for (const auto* m : signers) keys.push_back(m->auth_key);
    std::vector<signing::SigningSession> sessions;
    for (const auto* m : signers) {
        auto s = signing::SigningSession::new_for_intent(*m->share, intent, keys);
        if (!s) return report_error("signing session", s.error()), std::nullopt;
        sessions.push_back(std::move(*s));
    }
    for (int round = 1; round <= 2; ++round) {
        std::vector<ProtocolMessage> sent;
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            auto msgs = sessions[i].generate_messages();
            if (!msgs) return report_error("signing messages", msgs.error()), std::nullopt;
            for (auto& m : *msgs) {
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
    std::optional<crypto::ByteArray<64>> signature;
    for (auto& s : sessions) {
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
    std::vector<Member> members;
    for (int i = 0; i < 3; ++i) {
        auto key = crypto::p256::PrivateKey::generate();
        const auto auth_key = key.public_key().compressed();
        members.push_back(Member{std::move(key), auth_key, std::nullopt});
    }
    std::sort(members.begin(), members.end(),
              [](const Member& a, const Member& b) { return a.auth_key < b.auth_key; });

    const bool grouped = make_group(members, 2);
    step("ChillDKG: 3 members, threshold 2", grouped);
    if (!grouped) return false;

    // Every member derives the same relay room from the group key and chain code.
    const auto& share0 = *members[0].share;
    auto q = signing::taproot_output_point(share0.group_public_key, std::nullopt);
    if (!q) return report_error("taproot output key", q.error()), false;
    const auto output_x = q->x_only();
    std::optional<std::string> room;
    bool same_room = true;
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
    fields.head = crypto::sha256("group head of the demo");
    fields.expires_at = now + 300;
    fields.attempt_id = crypto::sha256("attempt 1");
    fields.start_digest = crypto::sha256("attempt 1 start");
    auto intent = signing::SigningIntent::approval(share0, fields, fields.head, now);
    if (!intent) return report_error("approval intent", intent.error()), false;

    auto signature = sign_with({&members[0], &members[2]}, *intent);
    step("FROST signing by 2 of 3 (SigningSession)", signature.has_value());
    if (!signature) return false;

    auto verified = signing::verify_approval_signature(share0.group_public_key, fields, *signature);
    if (!verified) report_error("verify", verified.error());
    step("verify_approval_signature", verified.has_value());
    const bool bip340 = crypto::secp256k1::bip340::verify(output_x, intent->message, *signature);
    step("plain BIP-340 check under the output key", bip340);
    auto tampered = fields;
    tampered.expires_at += 1;
    const bool refused =
        !signing::verify_approval_signature(share0.group_public_key, tampered, *signature);
    step("a changed approval is refused", refused);

    using pelu_ssh_auth::hex::hex_encode;
    std::printf("group output key (x-only) %s\n", hex_encode(output_x).c_str());
    std::printf("relay room id             %s\n", room->c_str());
    std::printf("signed approval digest    %s\n", hex_encode(intent->message).c_str());
    std::printf("BIP-340 signature         %s\n", hex_encode(*signature).c_str());
    return verified.has_value() && bip340 && refused && same_room;
}

}  // namespace brevant_demo
