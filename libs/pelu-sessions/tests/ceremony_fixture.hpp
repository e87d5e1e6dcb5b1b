// A reconfiguration ceremony in process: a driver that carries ceremony
// batches between the contributors' in-process ReconfigureGroupCeremonySessions
// as a device's change contributor does (in state Ready it asks the protocol
// type and nonce, generates, and tags every message with the device's auth
// key; in state WaitingForMessages it hands the others' messages over in one
// batch), and keeps every batch each session was given.
//
// A run may draw its randomness (host keys included) from seeded sources, one
// per contributor: a session started again with the same seed and given the
// same batches then replays the run exactly, so a test can stop it at any
// round and hand it an altered batch.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "crypto/random.hpp"
#include "pelu_dkg/host_key.hpp"
#include "pelu_sessions/sessions/toolkit/auth.hpp"
#include "pelu_sessions/sessions/reconfigure_group/ceremony.hpp"
#include "preparation_fixture.hpp"

namespace pelu_sessions::test::ceremony {

using namespace prep;
using rg::ReconfigureGroupCeremonySession;
using rg::ReconfigureGroupCeremonyState;

// What one contributor starts its ceremony with.
struct Start {
    Device device;
    KeyShare share;
    std::optional<pelu_types::wallet_chain_code::WalletSeedList> seeds;
};

// What every contributor's ceremony shares.
struct Ceremony {
    cs::ChildPublicState parent;
    std::vector<cs::ChildParticipant> children;
    crypto::ByteArray<32> value{};
};

struct CeremonyRun {
    const Ceremony* ceremony = nullptr;
    std::vector<Device> devices;
    std::vector<ReconfigureGroupCeremonySession> sessions;
    // One per session; the OS source when a run is not seeded.
    std::vector<std::unique_ptr<crypto::DeterministicRandom>> seeded;
    std::vector<std::vector<ProtocolMessage>> outgoing;
    // delivered[step][i]: the batch session i took in its step-th
    // process_messages call.
    std::vector<std::vector<std::vector<ProtocolMessage>>> delivered;

    crypto::RandomSource& rng(std::size_t i) {
        return seeded[i] ? static_cast<crypto::RandomSource&>(*seeded[i]) : crypto::os_random();
    }

    // Device i's tag over the message under a protocol type and nonce.
    void tag(ProtocolMessage& m, std::size_t i, std::uint8_t type,
             const crypto::ByteArray<32>& nonce) const {
        const auto canonical = sessions::auth::canonicalize(type, nonce, m);
        m.auth_tag = pelu_types::p256_ecdsa::sign_low_s_der(*devices[i].key, canonical);
    }

    // Every session generates; it is asked for its protocol type and nonce
    // first, and tags what it hands out under them.
    void generate() {
        outgoing.assign(sessions.size(), {});
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            const auto type = must(sessions[i].protocol_type());
            const auto nonce = must(sessions[i].current_nonce());
            auto msgs = must(sessions[i].generate_messages(rng(i)));
            for (auto& m : msgs) tag(m, i, type, nonce);
            outgoing[i] = std::move(msgs);
        }
    }
    // What session i should receive: the others' broadcasts and their
    // messages addressed to it, contributor by contributor.
    std::vector<ProtocolMessage> batch_for(std::size_t i) const {
        return test::batch_for(outgoing, i, devices[i].auth_key);
    }
    void deliver() {
        delivered.emplace_back();
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            delivered.back().push_back(batch_for(i));
            auto ok = sessions[i].process_messages(delivered.back().back(), rng(i));
            if (!ok) throw std::runtime_error("fixture failed: " + ok.error().to_string());
        }
    }
    bool all_in(ReconfigureGroupCeremonyState state) const {
        for (const auto& s : sessions)
            if (s.state() != state) return false;
        return true;
    }
    // Generate and deliver until every session awaits its attestation.
    void run_to_checkpoint() {
        while (!all_in(ReconfigureGroupCeremonyState::AwaitingAttestationSignature)) {
            generate();
            if (all_in(ReconfigureGroupCeremonyState::WaitingForMessages)) deliver();
            if (!all_in(ReconfigureGroupCeremonyState::Ready) &&
                !all_in(ReconfigureGroupCeremonyState::AwaitingAttestationSignature))
                throw std::runtime_error("fixture failed: the contributors fell out of step");
        }
    }
};

// Contributor i's session; a seeded one draws its host key from its source.
inline pelu_types::error::Result<ReconfigureGroupCeremonySession> open(
    const Ceremony& c, const Start& start, const std::vector<Device>& contributors,
    crypto::RandomSource& rng) {
    std::vector<AuthKey> keys;
    for (const auto& d : contributors) keys.push_back(d.auth_key);
    std::optional<pelu_types::wallet_chain_code::WalletSeedList> seeds;
    if (start.seeds) seeds = start.seeds->clone();
    return ReconfigureGroupCeremonySession::new_with_public_parent_and_contributors(
        start.share, c.parent, std::move(seeds), keys, c.children,
        pelu_dkg::host_key::InMemoryHostKey::random_boxed(rng), c.value, rng);
}

// Every contributor's session, seeded with seeds[i] when given.
inline CeremonyRun start(const Ceremony& c, const std::vector<Start>& starts,
                         const std::vector<std::uint64_t>& seeds = {}) {
    CeremonyRun run;
    run.ceremony = &c;
    for (const auto& s : starts) run.devices.push_back(s.device);
    for (std::size_t i = 0; i < starts.size(); ++i) {
        run.seeded.push_back(
            i < seeds.size() ? std::make_unique<crypto::DeterministicRandom>(seeds[i]) : nullptr);
        run.sessions.push_back(must(open(c, starts[i], run.devices, run.rng(i))));
    }
    return run;
}

// Contributor i of a seeded run started again and given the same batches as
// in its first `steps` process_messages calls, then generating once more: it
// stands where the original stood before its call `steps`, with its outgoing
// messages of that step returned.
struct Replayed {
    ReconfigureGroupCeremonySession session;
    std::unique_ptr<crypto::DeterministicRandom> rng;
};
inline Replayed replay(const CeremonyRun& run, const std::vector<Start>& starts,
                       const std::vector<std::uint64_t>& seeds, std::size_t i, std::size_t steps) {
    auto rng = std::make_unique<crypto::DeterministicRandom>(seeds.at(i));
    auto session = must(open(*run.ceremony, starts[i], run.devices, *rng));
    for (std::size_t step = 0; step <= steps; ++step) {
        // A completed phase reads Ready and opens the next one with an empty
        // list: generate until there is something to wait for.
        while (session.state() == ReconfigureGroupCeremonyState::Ready)
            must(session.generate_messages(*rng));
        if (step == steps) break;
        if (auto ok = session.process_messages(run.delivered.at(step).at(i), *rng); !ok)
            throw std::runtime_error("fixture failed: " + ok.error().to_string());
    }
    return {std::move(session), std::move(rng)};
}

}  // namespace pelu_sessions::test::ceremony
