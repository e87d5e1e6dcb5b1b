/*
 * Exercises sending a long message as a signed manifest plus hashed pieces, and taking it back in.
 * A Sending cuts the message and holds its frames, manifest first; the tests feed those frames to
 * Transfers, which asks a Check whether to open the transfer and hands back the whole message once
 * the last missing piece arrives. Further tests cover the limits on open transfers, signed
 * requests for missing pieces and how a Sending answers them. The last part drives MemberCheck
 * directly with hand-made manifests, where the verdict depends on the clock, the head, the
 * catch-up requests made and the marks and fences set before the call.
 */
#include "relvo_core/pieces/pieces.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "crypto/sha256.hpp"
#include "hand_made.hpp"
#include "relvo_core/signed/signed.hpp"
#include "saved_fixture.hpp"
#include "sealing.hpp"
#include "test_util.hpp"

namespace {

namespace pieces = relvo_core::pieces;
using relvo_core::member::KeyBytes;
using relvo_core::member::MemberSecret;
using relvo_core::test::error_of;
using relvo_core::test::must;
using relvo_core::test::secret_of;

crypto::Bytes message_of(std::size_t size, std::uint8_t seed = 1) {
    crypto::Bytes out(size);
    // The i >> 9 term makes neighbouring pieces differ. Without it the bytes repeat every 256, and
    // since both piece sizes are multiples of 256, all full pieces would be equal and a swap would
    // go unnoticed. With it, byte 163,840 starts 64 higher than byte 0 (163,840 >> 9 = 320, which
    // is 64 modulo 256).
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 9));
    return out;
}

pieces::TransferId id_of(std::uint8_t v) {
    pieces::TransferId id{};
    // One repeated byte, so a test can tell a transfer by the first byte of its id.
    id.fill(v);
    return id;
}

pieces::Route route_of(std::uint8_t kind = 9) {
    pieces::Route r;
    r.kind = kind;
    // The context repeats the kind in its first byte, the same layout the manifests for
    // MemberCheck use further down.
    r.context[0] = kind;
    r.context[1] = 0xaa;
    return r;
}

// Accepts every manifest, as a member or not by the set of outsiders.
struct Accepting final : pieces::Check {
    std::set<KeyBytes> outsiders;
    // Takes precedence over the outsiders: while set, no sender's manifest is accepted.
    bool refuse = false;
    pieces::Acceptance accept(const KeyBytes& sender, const pieces::Manifest&) override {
        if (refuse) return pieces::Acceptance::Refuse;
        return outsiders.contains(sender) ? pieces::Acceptance::NonMember : pieces::Acceptance::Member;
    }
};

pieces::Sending sending(const MemberSecret& who, std::size_t size, std::uint8_t id = 1,
                        bool small = false) {
    // The id doubles as the message's seed, so message_of(size, id) rebuilds the expected bytes.
    // The sent time is fixed at 1000, which the progress check relies on.
    return must(pieces::Sending::create(small, route_of(), message_of(size, id), id_of(id), 1000, who));
}

TEST(Pieces, CutsMessagesByPieceSize) {
    const auto who = secret_of(1);
    struct Case {
        std::size_t size;
        bool small;
        std::size_t count;
        std::size_t last;
    };
    // Large pieces hold 163,840 bytes and small ones 40,960. The longest message, 4,194,304 bytes,
    // is 102 full small pieces (4,177,920 bytes) and 16,384 left over, so 103; in large pieces it
    // is 25 full ones and 98,304 left over, so 26.
    for (const auto& c : std::vector<Case>{{1, false, 1, 1},
                                          {163'840, false, 1, 163'840},
                                          {163'841, false, 2, 1},
                                          {40'961, true, 2, 1},
                                          {4'194'304, true, 103, 16'384},
                                          {4'194'304, false, 26, 98'304}}) {
        const auto s = must(pieces::Sending::create(c.small, route_of(), message_of(c.size), id_of(1), 5, who));
        ASSERT_EQ(s.count(), c.count) << c.size;
        // One frame more than there are pieces, for the manifest; piece i is therefore frames()[i
        // + 1] throughout these tests.
        ASSERT_EQ(s.frames().size(), c.count + 1);
        EXPECT_EQ(s.frames().back().size(), pieces::kHeaderSize + c.last) << c.size;
        // Manifest first, under index 0xFFFF; then the pieces in order.
        EXPECT_EQ(s.frames()[0][50], 0xff);
        EXPECT_EQ(s.frames()[0][51], 0xff);
        // The index takes bytes 50 and 51, high byte first. Comparing the low byte is enough, as
        // the highest index here is 102.
        EXPECT_EQ(s.frames().back()[51], static_cast<std::uint8_t>(c.count - 1));
    }
    // Both ends of the range: an empty message has no piece to send, and 4,194,305 is one byte
    // over the longest. The piece size makes no difference to either refusal.
    for (std::size_t size : {std::size_t{0}, std::size_t{4'194'305}})
        for (bool small : {false, true})
            EXPECT_EQ(error_of(pieces::Sending::create(small, route_of(), message_of(size), id_of(1), 5, who)),
                      R"(Malformed("a message too long to send in pieces"))");
}

// The hashes are those of the file cut by split(1) and hashed by sha256sum.
TEST(Pieces, HashesMatchSplitAndSha256sum) {
    // 400,000 bytes make two full pieces and a last one of 72,320, so a short final piece is
    // hashed as well.
    const auto message = message_of(400'000, 9);
    const auto s = must(pieces::Sending::create(false, route_of(), message, id_of(2), 5, secret_of(1)));
    // The process id keeps test processes running at the same time out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("pieces-split-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        // The inner block closes the stream, which flushes it, before the shell command reads the
        // file.
        std::ofstream out(dir / "message", std::ios::binary);
        out.write(reinterpret_cast<const char*>(message.data()), static_cast<std::streamsize>(message.size()));
    }
    // The shell expands part.* in sorted order and split names its parts aa, ab, ac, so the sums
    // come out in piece order and can be compared by index.
    const std::string cmd = "cd '" + dir.string() + "' && split -b 163840 message part. && sha256sum part.* > sums";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream sums(dir / "sums");
    std::vector<std::string> got;
    // sha256sum prints a hash and a file name per line; the name is read just to step over it.
    for (std::string hash, name; sums >> hash >> name;) got.push_back(hash);
    // Removed ahead of the comparisons, so that a mismatch there leaves no directory behind.
    std::filesystem::remove_all(dir);
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(crypto::to_hex(s.hashes()[i]), got[i]);
}

TEST(Pieces, ReceiverGetsTheMessageBackInAnyOrder) {
    const auto who = secret_of(1);
    for (bool small : {false, true}) {
        const auto s = sending(who, 400'000, 3, small);
        pieces::Transfers transfers(small);
        Accepting check;
        ASSERT_EQ(must(transfers.receive(s.frames()[0], check)), std::nullopt);
        // The manifest alone opens the transfer, with no piece received and the count and sent
        // time taken from it.
        EXPECT_EQ(transfers.arriving(who.public_(), id_of(3)),
                  (pieces::Progress{id_of(3), 0, static_cast<std::uint16_t>(s.count()), 1000}));
        std::optional<pieces::Whole> whole;
        // Pieces go in from last to first. Just the final one, i = 1, may yield the message; an
        // earlier result would mean that it was handed out with pieces missing.
        for (std::size_t i = s.frames().size() - 1; i >= 1; --i) {
            auto got = must(transfers.receive(s.frames()[i], check));
            if (i > 1) {
                EXPECT_EQ(got, std::nullopt);
            }
            whole = std::move(got);
        }
        ASSERT_TRUE(whole);
        EXPECT_EQ(whole->message, message_of(400'000, 3));
        EXPECT_EQ(whole->manifest.route, route_of());
        EXPECT_EQ(whole->manifest.hashes, s.hashes());
        // A completed transfer gives up its place, so neither the list nor a lookup by sender and
        // id finds it any more.
        EXPECT_TRUE(transfers.open().empty());
        EXPECT_EQ(transfers.arriving(who.public_(), id_of(3)), std::nullopt);
    }
}

// A manifest frame signed by `signer` over `payload`, sent as `sender`.
crypto::Bytes manifest_frame(const KeyBytes& sender, const MemberSecret& signer, crypto::ByteView payload,
                             const pieces::TransferId& id) {
    // The payload is signed as it stands, without being parsed, so a malformed manifest still
    // carries a valid signature and its refusal comes from its content.
    const auto item = must(relvo_core::signed_::SignedItem::sign(pieces::kManifestLabel,
                                                                  crypto::Bytes(payload.begin(), payload.end()), signer));
    return pieces::piece_frame(sender, id, pieces::kManifestIndex, item.to_bytes());
}

TEST(Pieces, ManifestErrors) {
    const auto who = secret_of(1);
    const auto other = secret_of(2);
    const auto s = sending(who, 200'000, 4);
    // Rebuilt by hand from the sending's own values, to be altered one field at a time. 200,000
    // bytes make two large pieces, of 163,840 and 36,160.
    pieces::Manifest m{s.route(), s.transfer_id(), s.sent(), s.total(), 2, s.hashes()};
    Accepting check;
    pieces::Transfers transfers(false);

    auto off = m;
    off.count = 3;
    // The added hash keeps the list in step with the count of 3, so what is wrong is the count
    // against the length and not a short list.
    off.hashes.push_back(off.hashes[0]);
    auto wrong_id = m;
    // The payload names transfer 9 while the frame's header still names transfer 4.
    wrong_id.transfer_id = id_of(9);
    auto short_hashes = m.to_payload();
    short_hashes.pop_back();
    auto long_hashes = m.to_payload();
    long_hashes.push_back(0);
    struct Case {
        crypto::Bytes frame;
        std::string error;
    };
    // The first three fail at the header: no bytes, a first byte other than 0x50, and 51 bytes
    // where the header takes 52. In the rest the header is whole and the signed item is at fault.
    const std::vector<Case> cases{
        {{}, R"(Malformed("truncated"))"},
        {{0x51, 1, 2}, R"(Malformed("not a piece"))"},
        {crypto::Bytes(51, 0x50), R"(Malformed("truncated"))"},
        {manifest_frame(who.public_(), who, off.to_payload(), m.transfer_id),
         R"(Malformed("a transfer's pieces don't fit its length"))"},
        {manifest_frame(who.public_(), who, crypto::Bytes(130, 0), m.transfer_id), R"(Malformed("truncated"))"},
        {manifest_frame(who.public_(), who, short_hashes, m.transfer_id), R"(Malformed("truncated"))"},
        {manifest_frame(who.public_(), who, long_hashes, m.transfer_id), R"(Malformed("trailing bytes"))"},
        {manifest_frame(who.public_(), who, wrong_id.to_payload(), m.transfer_id),
         R"(Malformed("a manifest for another transfer"))"},
        // A valid signature, by someone other than the frame's sender.
        {manifest_frame(who.public_(), other, m.to_payload(), m.transfer_id),
         R"(State("a manifest signed by someone else"))"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(transfers.receive(c.frame, check)), c.error);
    // A signature that doesn't verify: the manifest under another label.
    const auto wrong_label = must(relvo_core::signed_::SignedItem::sign("relvo.v1.piece-request", m.to_payload(), who));
    EXPECT_EQ(error_of(transfers.receive(
                  pieces::piece_frame(who.public_(), m.transfer_id, 0xffff, wrong_label.to_bytes()), check)),
              R"(State("a signature doesn't verify"))");
    // All the cases went through the same Transfers, so this shows that none of them left a
    // transfer open.
    EXPECT_TRUE(transfers.open().empty());
    // The same count, with the receiver's other piece size, doesn't fit either.
    EXPECT_EQ(error_of(pieces::Manifest::from_payload(m.to_payload(), true)),
              R"(Malformed("a transfer's pieces don't fit its length"))");
    // The unaltered manifest reads with the right piece size, so the refusals above come from the
    // changes made to it.
    EXPECT_EQ(must(pieces::Manifest::from_payload(m.to_payload(), false)), m);
}

TEST(Pieces, PiecesThatDontFitAreDroppedAndTheRightOnesTaken) {
    const auto who = secret_of(1);
    const auto s = sending(who, 200'000, 5);
    pieces::Transfers transfers(false);
    Accepting check;
    must(transfers.receive(s.frames()[0], check));
    const auto key = who.public_();
    auto bad = s.frames()[1];
    // Flips a bit in the last payload byte: header and length stay right, and the hash alone gives
    // it away.
    bad.back() ^= 1;
    // Wrong hash, wrong length, index beyond n, another transfer: all dropped.
    EXPECT_EQ(must(transfers.receive(bad, check)), std::nullopt);
    // The payload starts at byte 52, so taking it from 53 loses its first byte and leaves 163,839.
    EXPECT_EQ(transfers.piece(key, id_of(5), 0, crypto::ByteView(s.frames()[1]).subspan(53)), std::nullopt);
    // Two pieces have indexes 0 and 1, so 2 is the first one out of range.
    EXPECT_EQ(transfers.piece(key, id_of(5), 2, crypto::ByteView(s.frames()[2]).subspan(52)), std::nullopt);
    EXPECT_EQ(transfers.piece(key, id_of(6), 1, crypto::ByteView(s.frames()[2]).subspan(52)), std::nullopt);
    EXPECT_EQ(transfers.arriving(key, id_of(5))->received, 0u);
    // A second manifest from the same sender is ignored; the first goes on.
    const auto second = sending(who, 100, 7);
    // Dropping the second manifest is no error, so must passes; the open list is what shows it.
    must(transfers.receive(second.frames()[0], check));
    EXPECT_EQ(transfers.open().size(), 1u);
    EXPECT_EQ(transfers.arriving(key, id_of(7)), std::nullopt);
    EXPECT_EQ(must(transfers.receive(s.frames()[2], check)), std::nullopt);
    // The right bytes for the index once wrong are taken, and a repeat isn't counted.
    EXPECT_EQ(must(transfers.receive(s.frames()[2], check)), std::nullopt);
    // Piece 0 was offered before with a wrong byte and then cut short. Neither attempt blocks the
    // right bytes, which now complete the message.
    auto whole = must(transfers.receive(s.frames()[1], check));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->message, message_of(200'000, 5));
    // Refused manifests open nothing.
    check.refuse = true;
    // This sender has nothing open now, so the refusal by the check is what keeps the transfer
    // out.
    must(transfers.receive(second.frames()[0], check));
    EXPECT_TRUE(transfers.open().empty());
}

TEST(Pieces, OpenTransfersAreBounded) {
    pieces::Transfers transfers(true);
    Accepting check;
    std::vector<MemberSecret> members;
    for (std::uint64_t i = 0; i < 6; ++i) members.push_back(secret_of(10 + i));
    const auto open = [&](const MemberSecret& who, std::size_t size, std::uint8_t id) {
        // Sends just the manifest, so the transfer stays open and counts with its full announced
        // length although no piece has arrived.
        must(transfers.receive(sending(who, size, id, true).frames()[0], check));
    };
    const auto senders = [&] {
        std::vector<std::uint8_t> out;
        // Lists the first byte of each open transfer's id, in the order of open(); the numbers are
        // the ids passed to the lambda above.
        for (const auto& o : transfers.open()) out.push_back(o.manifest.transfer_id[0]);
        return out;
    };
    for (std::uint8_t i = 0; i < 4; ++i) open(members[i], 1000, i + 1);
    // Four member transfers: an outsider's is dropped, and so is a fifth member's.
    check.outsiders.insert(members[4].public_());
    open(members[4], 1000, 5);
    open(members[5], 1000, 6);
    EXPECT_EQ(senders(), (std::vector<std::uint8_t>{1, 2, 3, 4}));

    // Outsiders fill at most 4 MiB; a member evicts the newest of them.
    transfers = pieces::Transfers(true);
    check.outsiders = {members[0].public_(), members[1].public_(), members[2].public_()};
    open(members[0], 2'000'000, 1);
    open(members[1], 2'000'000, 2);
    open(members[2], 1'000'000, 3);  // over 4 MiB from outsiders: dropped
    EXPECT_EQ(senders(), (std::vector<std::uint8_t>{1, 2}));
    // Fills the outsiders' share to the byte: 2,000,000 + 2,000,000 + 194,304 = 4,194,304, so the
    // limit itself is allowed.
    open(members[2], 194'304, 3);
    open(members[3], 1000, 4);
    // Four open: a member's transfer makes room by the newest outsider.
    open(members[4], 4'193'304, 5);
    EXPECT_EQ(senders(), (std::vector<std::uint8_t>{1, 2, 4, 5}));
    // Over 8 MiB in all: outsiders go, newest first, until it fits.
    open(members[5], 4'194'304, 6);
    EXPECT_EQ(senders(), (std::vector<std::uint8_t>{4, 5, 6}));
    EXPECT_FALSE(transfers.open()[0].non_member);
}

TEST(Pieces, RequestsSignAndRead) {
    const auto asker = secret_of(2);
    pieces::PieceRequest req{secret_of(1).public_(), id_of(3), {}};
    // Just outside the range on both sides; 103 is the piece count of the longest message in small
    // pieces.
    for (std::size_t n : {std::size_t{0}, std::size_t{104}}) {
        req.indexes.assign(n, 1);
        EXPECT_EQ(error_of(req.sign(asker)), R"(Malformed("a piece request names 1 to 103 pieces"))");
    }
    for (std::size_t n : {std::size_t{1}, std::size_t{103}}) {
        req.indexes.clear();
        // Steps of 300 go past 255, so both bytes of an index are exercised; the highest, 102 *
        // 300 = 30,600, still fits in 16 bits.
        for (std::size_t i = 0; i < n; ++i) req.indexes.push_back(static_cast<std::uint16_t>(i * 300));
        const auto frame = must(req.sign(asker));
        const auto item = must(relvo_core::signed_::SignedItem::from_bytes(crypto::ByteView(frame).subspan(1), 256));
        // The body is a 33-byte key, a 16-byte transfer id, a count byte and two bytes per index.
        // With 103 indexes that is 256, the bound given to from_bytes above.
        EXPECT_EQ(item.body.size(), 50 + 2 * n);
        const auto read = must(pieces::read_request(frame));
        EXPECT_EQ(read.request, req);
        EXPECT_EQ(read.signer, asker.public_());
    }
    // A body made by hand, signed, for each way the reader refuses it.
    const auto framed = [&](crypto::Bytes body) {
        // Signs whatever body it is given, so the refusals concern the body and not the signature.
        const auto item = must(relvo_core::signed_::SignedItem::sign(pieces::kRequestLabel, std::move(body), asker));
        crypto::Bytes out{0x51};
        crypto::append(out, item.to_bytes());
        return out;
    };
    crypto::Bytes body(50, 0);
    auto with_n = [&](std::uint8_t n, std::size_t index_bytes) {
        auto b = body;
        // Byte 49 is the count, after the key and the id. It is set apart from the index bytes
        // that follow so that the two can disagree.
        b[49] = n;
        b.resize(50 + index_bytes);
        return framed(b);
    };
    // req still holds the 103 indexes from the loop above, so it signs; the added byte is the one
    // thing wrong.
    auto trailing = must(req.sign(asker));
    trailing.push_back(0);
    struct Case {
        crypto::Bytes frame;
        std::string error;
    };
    // A count of 104 with no index bytes is refused for the count, so the range is checked before
    // the length. For two indexes, which need four bytes, three are too few and five too many.
    for (const auto& c : std::vector<Case>{
             {{}, R"(Malformed("an empty frame"))"},
             {{0x50}, R"(Malformed("not a piece request"))"},
             {trailing, R"(Malformed("trailing bytes"))"},
             {framed(crypto::Bytes(49, 0)), R"(Malformed("truncated"))"},
             {with_n(0, 0), R"(Malformed("a piece request names 1 to 103 pieces"))"},
             {with_n(104, 0), R"(Malformed("a piece request names 1 to 103 pieces"))"},
             {with_n(2, 3), R"(Malformed("truncated"))"},
             {with_n(2, 5), R"(Malformed("trailing bytes"))"},
             {framed(crypto::Bytes(257, 0)), R"(Malformed("field too long"))"},
         })
        EXPECT_EQ(error_of(pieces::read_request(c.frame)), c.error);
}

TEST(Pieces, EachMemberAnsweredOnceAndEachPieceResentOnce) {
    const auto who = secret_of(1);
    auto s = sending(who, 500'000, 4);  // four pieces
    const auto a = secret_of(2).public_();
    const auto b = secret_of(3).public_();
    const auto req = [&](std::vector<std::uint16_t> idx, std::uint8_t id = 4) {
        return pieces::PieceRequest{who.public_(), id_of(id), std::move(idx)};
    };
    // One bad index refuses the request as a whole, index 0 included. These three empty answers
    // don't use up the member's one answer, since the next request from a succeeds.
    EXPECT_TRUE(s.answer(a, req({0, 4})).empty());     // index beyond n
    EXPECT_TRUE(s.answer(a, req({0}, 5)).empty());     // another transfer
    EXPECT_TRUE(s.answer(a, req({})).empty());
    const auto first = s.answer(a, req({2, 0}));
    ASSERT_EQ(first.size(), 2u);
    // Pieces come back in the order asked for, 2 and then 0.
    EXPECT_EQ(first[0], s.frames()[3]);
    EXPECT_EQ(first[1], s.frames()[1]);
    // Piece 1 hasn't been resent yet, so it is the member's earlier answer that blocks this
    // request.
    EXPECT_TRUE(s.answer(a, req({1})).empty());  // a answered already
    const auto second = s.answer(b, req({0, 1, 2}));
    ASSERT_EQ(second.size(), 1u);  // 0 and 2 went out once already
    EXPECT_EQ(second[0], s.frames()[2]);
}

// The member device's check, over a hand-made head and catch-up state.
class MemberCheckTest : public ::testing::Test {
protected:
    relvo_core::head::PublicHead head = relvo_core::test::head_of(3, 2, 1);
    KeyBytes own = head.members()[0];
    KeyBytes peer = head.members()[1];
    KeyBytes outsider = secret_of(50).public_();
    relvo_core::catchup::Syncer syncer;
    pieces::AnswerMarks marks;
    pieces::FencedAnswers fenced;
    // Large enough that the tests can subtract up to 600 from this unsigned time without wrapping.
    std::uint64_t now = 10'000;

    pieces::Manifest manifest(std::uint8_t kind, std::uint64_t sent) {
        pieces::Manifest m;
        m.route.kind = kind;
        m.route.context[0] = kind;
        // A context is laid out as the kind in byte 0, the head's state id in bytes 1 to 32 and a
        // change id from byte 33. The last stays zero here, which stands for no change.
        std::ranges::copy(head.state_id(), m.route.context.begin() + 1);
        m.transfer_id = id_of(1);
        m.sent = sent;
        m.total = 1000;
        m.count = 1;
        return m;
    }
    pieces::Acceptance check(const KeyBytes& sender, const pieces::Manifest& m,
                             std::optional<pieces::Hash> change = std::nullopt) {
        // Built anew for each call, so changes a test makes to now, the syncer, the marks or the
        // fences take effect at the next check.
        pieces::MemberCheck c(head, own, change, syncer, now, marks, fenced);
        const auto verdict = c.accept(sender, m);
        // The accepted details must be present exactly when the verdict isn't Refuse.
        EXPECT_EQ(verdict != pieces::Acceptance::Refuse, c.accepted.has_value());
        // A refusal leaves the previous details in place, so last is worth reading just after an
        // accepted check.
        if (c.accepted) last = c.accepted;
        return verdict;
    }
    std::optional<pieces::MemberCheck::Accepted> last;
};

TEST_F(MemberCheckTest, ChangesAndReconciliations) {
    using A = pieces::Acceptance;
    EXPECT_EQ(check(peer, manifest(9, now)), A::Member);
    // Deadlines run from the sent time: 600 s for kind 9 and 120 s for kind 11, which is why the
    // one sent 100 s ago has 20 s left.
    EXPECT_EQ(last->deadline, now + 600);
    EXPECT_EQ(last->change_length, 1000u);
    EXPECT_EQ(check(peer, manifest(11, now - 100)), A::Member);
    EXPECT_EQ(last->deadline, now + 20);
    EXPECT_EQ(last->change_length, std::nullopt);

    pieces::Hash change{};
    change.fill(7);
    auto for_change = manifest(9, now);
    std::ranges::copy(change, for_change.route.context.begin() + 33);
    // A change id in the context and a nonzero detail go together; the cases below separate them
    // and are refused.
    for_change.route.detail[0] = 1;
    EXPECT_EQ(check(peer, for_change, change), A::Member);
    struct Case {
        const char* name;
        pieces::Manifest m;
        KeyBytes sender;
        std::optional<pieces::Hash> change;
    };
    auto other_head = manifest(9, now);
    // Flips a bit in the first byte of the state id, so the manifest names a head this device
    // isn't at.
    other_head.route.context[1] ^= 1;
    auto bad_kind = manifest(11, now);
    bad_kind.route.context[0] = 18;
    auto to_other = manifest(11, now);
    to_other.route.recipient = peer;
    auto detail_without_change = manifest(9, now);
    detail_without_change.route.detail[0] = 1;
    // The two late cases are sent exactly 600 and 120 s ago, so their deadline equals now and
    // already counts as past.
    for (const auto& c : std::vector<Case>{
             {"another head", other_head, peer, {}},
             {"context kind 18", bad_kind, peer, {}},
             {"for another device", to_other, peer, {}},
             {"from an outsider", manifest(9, now), outsider, {}},
             {"change past its deadline", manifest(9, now - 600), peer, {}},
             {"reconciliation past its deadline", manifest(11, now - 120), peer, {}},
             {"sent over 300 s ahead", manifest(9, now + 301), peer, {}},
             {"detail with no change", detail_without_change, peer, {}},
             {"another change id", manifest(9, now), peer, change},
             {"delivery", manifest(15, now), peer, {}},
         })
        EXPECT_EQ(check(c.sender, c.m, c.change), A::Refuse) << c.name;
    // The other side of the 301 s case: exactly 300 s ahead is still accepted.
    EXPECT_EQ(check(peer, manifest(9, now + 300)), A::Member);
}

TEST_F(MemberCheckTest, CatchUpAnswers) {
    using A = pieces::Acceptance;
    crypto::DeterministicRandom rng(1);
    const auto identity = secret_of(3);
    // The request is made 100 s before now, so that its own limit ends earlier than the 600 s
    // counted from the answer's sent time.
    const auto sync = must(syncer.sync(relvo_core::test::plain_member(), identity, now - 100, rng));
    auto answer = manifest(13, now);
    answer.route.context = relvo_core::protocol::make_context(relvo_core::protocol::MessageKind::CatchUpAnswer,
                                                              sync.path.back(), sync.nonce);
    answer.route.recipient = own;
    EXPECT_EQ(check(peer, answer), A::Member);
    EXPECT_EQ(last->deadline, now + 500);  // the request's own limit comes first
    // Unlike kinds 9 and 11, an answer to this device's own request is taken from an outsider too,
    // but marked as a non-member's.
    EXPECT_EQ(check(outsider, answer), A::NonMember);

    auto to_group = answer;
    to_group.route.recipient = {};
    auto detail = answer;
    detail.route.detail[1] = 1;
    auto unasked = answer;
    unasked.route.context[64] ^= 1;
    // The last one has the plain head context and no recipient, so it matches no request made
    // here.
    for (const auto& m : {to_group, detail, unasked, manifest(13, now)}) EXPECT_EQ(check(peer, m), A::Refuse);
    auto ahead = answer;
    ahead.sent = now + 301;
    EXPECT_EQ(check(peer, ahead), A::Refuse);
    auto old = answer;
    // Its own 600 s are used up although the request has 500 s left; either limit alone is enough
    // to refuse.
    old.sent = now - 600;
    EXPECT_EQ(check(peer, old), A::Refuse);

    pieces::AnswerKey key{};
    // The mark's key is the sender's 33 bytes followed by the context, so it covers one sender's
    // answer to one request.
    std::ranges::copy(peer, key.begin());
    std::ranges::copy(answer.route.context, key.begin() + 33);
    marks[key] = now + 50;
    EXPECT_EQ(check(peer, answer), A::Refuse);
    EXPECT_EQ(check(outsider, answer), A::NonMember);  // a mark is per sender
    fenced[answer.route.context] = now;                 // reached: no longer fenced
    EXPECT_EQ(check(outsider, answer), A::NonMember);
    // A fence goes by the context alone. The outsider has no mark, so this refusal can come just
    // from the fence, which holds until its time is reached.
    fenced[answer.route.context] = now + 1;
    EXPECT_EQ(check(outsider, answer), A::Refuse);
}

}  // namespace
