// An item read in one process: the requester and scripted approvers of the
// fixture group in one room. The approvers are made of the request-path
// records, the signing attempt and the threshold opening, and each follows
// a script: sign honestly, stay silent, spoil its signature share, tag its
// round two under the wrong id, send a piece for another signer set, or
// keep its piece. The room carries every frame to every party, as the relay
// does; parties skip frames not sealed to them.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "attempt_driver.hpp"
#include "crypto/random.hpp"
#include "fixture_group.hpp"
#include "pelu_envelope/p256_encryption.hpp"
#include "relvo_core/head/group_record.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/password/opening.hpp"
#include "relvo_core/protocol/frame.hpp"
#include "relvo_core/protocol/records.hpp"
#include "relvo_core/requester/requester.hpp"
#include "test_util.hpp"
#include "ve_capsule/sealing/capsule.hpp"

namespace relvo_core::test::read {

using requester::Frames;
using requester::HeadContext;
using requester::Requester;

// records.json: the test password, and the capsule keys of devices 0 and 1.
struct Records {
    std::string password;
    std::vector<ve_capsule::capsule::PrivateKey> devices;
};

const Records& records();

// A device at a fixture head, with the head's group record.
struct AtHead {
    head::Head head;
    head::GroupRecord record;

    AtHead(std::size_t h, std::size_t device);

    HeadContext context() const { return {head, record}; }
};

// The message of `frame` to device `reader` of head 0, sealed again by device
// `by` (under another kind when given): what a relaying member, or one that
// relabels a message, could make of it.
crypto::Bytes resealed(crypto::ByteView frame, std::size_t reader, std::size_t by,
                       std::optional<protocol::MessageKind> kind = std::nullopt);

enum class Script {
    Sign,       // everything as it should be
    Silent,     // joins the attempt but sends no round
    BadShare,   // a round two whose signature share doesn't hold, tagged as it should be
    Forged,     // a round two tagged under the wrong id: nobody can be blamed for it
    BadPiece,   // a piece made for another signer set
    KeepPiece,  // signs, then sends no piece
};

std::vector<member::KeyBytes> without(std::vector<member::KeyBytes> keys,
                                      const member::KeyBytes& key);

class Approver {
public:
    Approver(std::size_t h, std::size_t device, Script script, std::uint64_t seed);

    // The answer to the request it holds, sealed to the requester.
    crypto::Bytes answer(bool approve);

    // A hello sent at `at_time`, to the head's other members.
    crypto::Bytes hello(std::uint64_t at_time);

    // Takes a frame of the room; returns what it sends.
    Frames take(crypto::ByteView frame, std::uint64_t now);

    AtHead at;
    std::size_t device;
    const member::MemberSecret& identity;
    signing::Recording recording;
    member::KeyBytes key;
    Script script;
    crypto::DeterministicRandom rng;
    std::optional<protocol::SignedRequest> request;
    std::vector<protocol::Start> starts;
    std::optional<attempt::Attempt> attempt;
    std::optional<protocol::Close> close;
    std::optional<protocol::Outcome> outcome;

private:
    static void must_ok(Result<void> r);

    crypto::Bytes seal(protocol::MessageKind kind, std::vector<member::KeyBytes> readers,
                       crypto::ByteView payload);

    Frames started(crypto::ByteView payload, std::uint64_t now);

    Frames round(const member::KeyBytes& sender, crypto::ByteView payload);

    // This member's piece of the requester's sealed password, encrypted to
    // the request's piece key.
    Frames piece(const protocol::Start& start);
};

// The requester (device 0 of the head) and the other parties of a read in
// one room, on a clock the test moves. A party answers each frame it takes
// with the frames it sends (`take(frame, now)`): scripted approvers here,
// real approver devices in the approver's tests.
template <class Party>
struct BasicRoom {
    AtHead own;
    std::vector<Party*> approvers;
    std::uint64_t now = 1'700'000'000;
    crypto::DeterministicRandom rng;
    std::optional<Requester> requester;
    // Every frame the requester sent, in order.
    Frames sent;

    explicit BasicRoom(std::size_t h, std::uint64_t seed = 500) : own(h, 0), rng(seed) {}

    const member::MemberSecret& identity() const { return fixture::group().secret(0); }

    // Makes the request of the read "op read op://Private/Login/password"
    // and carries its frame to the approvers.
    void open_request() {
        const std::vector<std::string> args = {"read", "op://Private/Login/password"};
        auto action = action::parse(args);
        if (!action) throw std::runtime_error(action.error().text());
        auto made = must(Requester::create(own.context(), *action,
                                           {"/usr/local/bin/agent", "/home/agent", {"launchd"}},
                                           identity(), now, rng));
        requester.emplace(std::move(made.first));
        carry({std::move(made.second)});
    }

    // Carries frames through the room until it is quiet.
    void carry(Frames frames) {
        std::deque<crypto::Bytes> queue(frames.begin(), frames.end());
        while (!queue.empty()) {
            const auto frame = std::move(queue.front());
            queue.pop_front();
            for (auto& out : must(requester->receive(frame, own.context(), identity(), now, rng))) {
                sent.push_back(out);
                queue.push_back(std::move(out));
            }
            for (auto* a : approvers)
                for (auto& out : a->take(frame, now)) queue.push_back(std::move(out));
        }
    }

    void tick() {
        auto frames = must(requester->tick(own.context(), identity(), now, rng));
        for (const auto& f : frames) sent.push_back(f);
        carry(std::move(frames));
    }

    const std::vector<member::KeyBytes> signers_of(const std::vector<std::size_t>& devices) const {
        std::vector<member::KeyBytes> out;
        for (auto d : devices) out.push_back(fixture::group().key(d));
        std::ranges::sort(out);
        return out;
    }
};

using Room = BasicRoom<Approver>;

// The first request frame of a read by the requester (device 0), sealed to
// the members at `now`.
crypto::Bytes request_frame(std::uint64_t now, std::uint64_t seed);

}  // namespace relvo_core::test::read
