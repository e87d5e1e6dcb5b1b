// The request path's signed records over the fixture group's founding head
// (devices 0, 1, 2; threshold 2): their byte forms and readers' refusals,
// the verification rules of each record and of the three closes (with a
// group signature made by a real signing session), the signatures against
// values made with Python's cryptography, and hello freshness.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixture_group.hpp"
#include "pelu_sessions/sessions/toolkit/auth.hpp"
#include "pelu_sessions/sessions/signing.hpp"
#include "pelu_sessions/sessions/types.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/protocol/frame.hpp"
#include "relvo_core/protocol/records.hpp"
#include "relvo_core/request/tagged.hpp"

namespace {

using relvo_core::head::PublicHead;
using relvo_core::protocol::Answer;
using relvo_core::protocol::Close;
using relvo_core::protocol::Outcome;
using relvo_core::protocol::SignedRequest;
using relvo_core::protocol::Start;
using relvo_core::request::Request;
using relvo_core::protocol::Unchecked;
using relvo_core::test::error_of;
using relvo_core::test::error_of_void;
using relvo_core::test::hex;
using relvo_core::test::must;
using relvo_core::test::state_text;
namespace fixture = relvo_core::test::fixture;
namespace signing = pelu_sessions::sessions::signing;
namespace wire = relvo_core::wire;
using Key = relvo_core::member::KeyBytes;

// The one clock reading the tests share: requests are made at it and expire 60 seconds later, the
// signing intents take it as their time, and the hello test uses it as now.
constexpr std::uint64_t kMade = 1'700'000'000;

using relvo_core::test::filled;

// Throws instead of recording a failed expectation, because the next step would dereference a
// result that holds nothing. GoogleTest reports the exception as a failure of the running test.
// When it is thrown while approved() builds its static, that static stays unbuilt and the next
// caller tries again.
template <class T>
T must_ok(pelu_types::error::Result<T> r) {
    if (!r) throw std::runtime_error("set-up failed: " + r.error().to_string());
    return std::move(*r);
}

// A u32 length and the bytes.
crypto::Bytes framed(crypto::ByteView b) {
    wire::Writer w;
    w.bytes(b);
    return std::move(w).take();
}

// The certificates are checked once, on first use, and the heads then live until the program ends,
// so the returned references stay good. Head 0 is the default that records are made under; head 1
// serves as the wrong head in refusal cases. An index past the fixture's heads throws from at().
const PublicHead& record_head(std::size_t h = 0) {
    static const std::vector<PublicHead> heads = [] {
        std::vector<PublicHead> out;
        for (const auto& gh : fixture::group().heads) out.push_back(must(PublicHead::certified(gh.certificate)));
        return out;
    }();
    return heads.at(h);
}

// A read of device `by` under head 0.
Request request_by(std::size_t by, bool opening = true) {
    // Apart from the opening, requests made here differ only in their requester. That is enough to
    // change the digest, so request_by(1) can stand for another request than request_by(0).
    Request r;
    r.id = filled<32>(0x42);
    r.made = kMade;
    r.expires = kMade + 60;
    r.read.form = relvo_core::action::Read::Reference{"op://Private/Login/password"};
    r.caller = {"/usr/local/bin/agent", "/Users/ada", {"/bin/zsh"}};
    r.requester = fixture::device_key(by);
    r.head = record_head().state_id();
    // A read by reference needs an opening. Leaving it out gives a request that can still be
    // signed and is refused later, by verify().
    if (opening) r.opening = relvo_core::request::Opening{filled<32>(0x5e), fixture::device_key(2)};
    return r;
}

// The same index picks the requester and the secret, since sign() refuses a secret that isn't the
// requester's. Device 3 is a usable signer that isn't a member of head 0, so its request signs and
// then fails verification.
SignedRequest signed_by(std::size_t by, bool opening = true) {
    return must(SignedRequest::sign(request_by(by, opening), fixture::device_secret(by)));
}

// Device 0 signs whatever the signer list says, so a start that leaves device 0 out still carries
// device 0's signature. The attempt byte is repeated 32 times; passing another one gives a second
// start that differs in its attempt alone.
Start signed_start(const Request& r, std::vector<std::size_t> who, std::uint8_t attempt = 0x33) {
    std::vector<Key> keys;
    for (auto d : who) keys.push_back(fixture::device_key(d));
    return must(Start::sign(r.digest(), r.head, filled<32>(attempt), keys, fixture::device_secret(0)));
}

// The signature covers the verdict along with the request digest and the head, so changing approve
// afterwards breaks it. It doesn't cover a start: an approval fits any attempt at the same
// request.
Answer answer_by(std::size_t by, bool approve, const Request& r) {
    return must(Answer::sign(approve, r.digest(), r.head, fixture::device_secret(by)));
}

// The group's signature over the approval intent, made by the start's
// signers in a real two-round signing session at head 0.
signing::Signature64 group_signature(const Request& r, const Start& start) {
    // heads, who and sessions run in parallel: entry i of each belongs to device who[i]. They are
    // filled in device order, not in the order of start.signers, so for the signers {1, 0} who is
    // {0, 1}.
    std::vector<relvo_core::head::Head> heads;
    std::vector<std::size_t> who;
    for (std::size_t d = 0; d < 3; ++d)
        if (std::ranges::find(start.signers, fixture::device_key(d)) != start.signers.end()) {
            heads.push_back(must(relvo_core::head::Head::load(fixture::group().stored(0, d))));
            who.push_back(d);
        }
    // Every signer gets the same fields. They include the attempt and the digest of the start's
    // payload, which ties the finished signature to this one start.
    const auto fields = relvo_core::protocol::intent_fields(r, start);
    std::vector<signing::SigningSession> sessions;
    for (const auto& h : heads) {
        auto intent = signing::SigningIntent::approval(h.key_share(), fields, r.head, kMade);
        EXPECT_TRUE(intent);
        // The seed is taken before the session is added, so the first signer gets 7 and the second
        // 8. Signers must not draw the same random values, and fixed seeds make the run
        // repeatable.
        crypto::DeterministicRandom rng(sessions.size() + 7);
        auto s =
            signing::SigningSession::new_for_intent(h.key_share(), *intent, start.signers, rng);
        EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
        sessions.push_back(std::move(*s));
    }
    // Each round has two passes: all the sessions produce their messages first, and then the
    // messages are handed round. Merging the passes would have the first session process a round
    // before the others had sent anything for it.
    for (int round = 0; round < 2; ++round) {
        std::vector<std::vector<pelu_types::message::ProtocolMessage>> sent;
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            auto out = must_ok(sessions[i].generate_messages());
            for (auto& m : out) {
                // The tag is the sending device's signature over a canonical form built from the
                // signing protocol's byte, the session id and the message. It is therefore made
                // here, where the device's secret is at hand, and it must come from who[i], the
                // device that owns session i.
                const auto canonical = pelu_sessions::sessions::auth::canonicalize(
                    pelu_sessions::sessions::protocol_byte::kSigning, sessions[i].session_id(), m);
                m.auth_tag = must(fixture::device_secret(who[i]).sign(canonical));
            }
            sent.push_back(std::move(out));
        }
        // A session receives what the others sent and not its own messages. With two signers, each
        // one gets just the other's.
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            std::vector<pelu_types::message::ProtocolMessage> in;
            for (std::size_t j = 0; j < sent.size(); ++j)
                if (j != i) in.insert(in.end(), sent[j].begin(), sent[j].end());
            EXPECT_TRUE(sessions[i].process_messages(in));
        }
    }
    // Nothing left to send after two rounds shows that the exchange is over. One session's result
    // is enough, as the signature belongs to the group; finalize() uses the session up, hence the
    // move.
    EXPECT_TRUE(must_ok(sessions[0].generate_messages()).empty());
    return must_ok(std::move(sessions[0]).finalize());
}

// Meant for bytes that are known to parse, such as the result of a finished signing session. Bytes
// under test go through Close::from_bytes instead, which answers with an error.
quorix_core::signature::Signature parsed(const signing::Signature64& bytes) {
    return *quorix_core::signature::Signature::deserialize(bytes);
}

// An approved close of device 0's request with device 1's approval.
struct ApprovedCase {
    // The order of these members matters: they are initialised as declared, the start is made from
    // the request, and the group signature from both.
    SignedRequest request = signed_by(0);
    // Two signers match the threshold of 2, and the requester, device 0, is one of them;
    // verification asks for both. That leaves device 1 as the one member whose approval the close
    // must carry.
    Start start = signed_start(request.request, {1, 0});
    signing::Signature64 signature = group_signature(request.request, start);

    // The caller chooses the approvals, so a test can break them while the request, the start and
    // the group signature stay valid.
    Close close(std::vector<Answer> approvals) const {
        return Close{Close::Approved{request, start, std::move(approvals), parsed(signature)}};
    }
};

// The signing session runs once and its result is shared by the tests. It is const: a test that
// needs a broken record copies one and changes the copy.
const ApprovedCase& approved() {
    static const ApprovedCase c;
    return c;
}

TEST(ProtocolRecords, EveryRecordRoundTrips) {
    const auto& c = approved();
    const auto& r = c.request.request;
    EXPECT_EQ(must(SignedRequest::from_bytes(c.request.to_bytes())), c.request);

    // A start is followed by more fields inside an approved close, so its reader works on a cursor
    // and the caller asks whether the input is used up. from_bytes() takes a whole input and
    // refuses trailing bytes itself. Answers are read the same way as starts.
    const auto start_bytes = c.start.to_bytes();
    wire::Reader sr(start_bytes);
    EXPECT_EQ(must(Start::read(sr)), c.start);
    EXPECT_TRUE(sr.at_end());
    const auto answer = answer_by(1, true, r);
    const auto answer_bytes = answer.to_bytes();
    wire::Reader ar(answer_bytes);
    EXPECT_EQ(must(Answer::read(ar)), answer);
    EXPECT_TRUE(ar.at_end());

    for (const Close& close :
         {c.close({answer}), Close{Close::Declined{c.request, {answer_by(1, false, r)}}},
          Close{Close::Withdrawn{c.request}}}) {
        const auto bytes = must(close.to_bytes());
        EXPECT_EQ(must(Close::from_bytes(bytes)), close);
    }

    // sign() sorts the signers and drops repeats.
    const auto sorted = signed_start(r, {2, 0, 2, 1, 0});
    // The order is that of the key bytes, which the device numbers don't tell, so the expected
    // list is sorted here as well. The five entries 2, 0, 2, 1, 0 come down to three keys.
    std::vector<Key> want = {fixture::device_key(0), fixture::device_key(1), fixture::device_key(2)};
    std::ranges::sort(want);
    EXPECT_EQ(sorted.signers, want);
}

// Bytes laid out by hand around valid records.
crypto::Bytes with_u32(std::uint32_t length, crypto::ByteView body) {
    // fixed() adds no length of its own, so the field is just the given u32 and the body, and a
    // case can state the very size it tests.
    wire::Writer w;
    w.u32(length).fixed(body);
    return std::move(w).take();
}

TEST(ProtocolRecords, ReadersRefuse) {
    const auto& c = approved();
    const auto request_bytes = c.request.to_bytes();
    // A signed request is two length-prefixed fields, the encoded request and its signature.
    // Holding them apart lets a case spoil one and keep the other. With a byte added inside the
    // request's field and its length raised by one, the outer framing still fits, and it is the
    // request's own decoder that has to notice.
    const auto request_field = c.request.request.encode();
    const auto signature = framed(c.request.signature);
    auto cat = [](std::initializer_list<crypto::ByteView> parts) {
        crypto::Bytes out;
        for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    auto plus = [&](crypto::ByteView b, std::uint8_t extra) {
        return cat({b, crypto::Bytes{extra}});
    };
    const auto start_sig = framed(c.start.signature);
    // A payload of the full 625 bytes whose count says 17.
    auto payload_17 = c.start.payload();
    // The count sits behind three 32-byte values, the request digest, the head and the attempt, so
    // at offset 96. Keys take 33 bytes each: 97 + 16 × 33 = 625, the largest payload. Seventeen
    // keys could not fit, yet the expected error is about the signers and not about truncation, so
    // the count has to be refused before the keys are read.
    payload_17[96] = 17;
    payload_17.resize(relvo_core::protocol::kMaxStartPayload);
    const auto answer = answer_by(1, true, c.request.request).to_bytes();
    const auto decline = answer_by(1, false, c.request.request).to_bytes();
    // The field's limit of 64 bytes catches a signature of 65 as too long. One of 63 is within the
    // limit and is refused when it is parsed, as are 64 bytes that don't form a signature.
    const auto group_sig = framed(c.signature);
    // Builds a close by hand up to its answers: the form, the request, a start for form 1 only,
    // the count and 17 copies of one answer. The copies don't matter to the reader, as repeats are
    // refused by verify(). No group signature follows, because the count must be refused before
    // one is looked for.
    auto seventeen = [&](std::uint8_t form, const crypto::Bytes& one) {
        crypto::Bytes out{form};
        out.insert(out.end(), request_bytes.begin(), request_bytes.end());
        if (form == 1) {
            const auto s = c.start.to_bytes();
            out.insert(out.end(), s.begin(), s.end());
        }
        out.push_back(17);
        for (int i = 0; i < 17; ++i) out.insert(out.end(), one.begin(), one.end());
        return out;
    };
    // An approved close up to its group signature: form 1, the request, the start, a count of one
    // and that approval. With group_sig behind it, it is a whole valid close, so the cases that
    // append something else test that last field alone.
    const auto approved_head =
        cat({crypto::Bytes{1}, request_bytes, c.start.to_bytes(), crypto::Bytes{1}, answer});
    crypto::Bytes not_bip340(64, 0xff);  // x is not below the field's prime

    enum Reader { Signed, StartR, AnswerR, CloseR };
    struct Case {
        const char* name;
        Reader reader;
        crypto::Bytes bytes;
        const char* error;
    };
    // The expected text is the exact error, so a case fails if its input is refused for another
    // reason. The oversized fields carry as many bytes as their length says, which keeps a missing
    // limit from hiding behind a truncation error.
    const std::vector<Case> cases = {
        {"a request field of 65,537 bytes", Signed, with_u32(65'537, crypto::Bytes(65'537, 0)),
         R"(Malformed("field too long"))"},
        {"a byte after the signature", Signed, plus(request_bytes, 0),
         R"(Malformed("trailing bytes"))"},
        {"a byte after the request inside its field", Signed,
         cat({with_u32(static_cast<std::uint32_t>(request_field.size() + 1),
                       plus(request_field, 0)),
              signature}),
         R"(Malformed("trailing bytes"))"},
        {"a signature of 81 bytes", Signed,
         cat({with_u32(static_cast<std::uint32_t>(request_field.size()), request_field),
              with_u32(81, crypto::Bytes(81, 0x30))}),
         R"(Malformed("field too long"))"},
        {"a start payload of 626 bytes", StartR, with_u32(626, crypto::Bytes(626, 0)),
         R"(Malformed("field too long"))"},
        {"a start count of 17", StartR, cat({with_u32(625, payload_17), start_sig}),
         R"(Malformed("too many signers"))"},
        {"a start payload of 96 bytes", StartR,
         cat({with_u32(96, crypto::Bytes(96, 0)), start_sig}), R"(Malformed("truncated"))"},
        {"a start payload longer than its count", StartR,
         cat({with_u32(static_cast<std::uint32_t>(c.start.payload().size() + 1),
                       plus(c.start.payload(), 0)),
              start_sig}),
         R"(Malformed("trailing bytes"))"},
        {"an answer verdict of 2", AnswerR,
         [&] {
             // The verdict is the answer's first byte, and 2 means neither approve nor decline.
             auto b = answer;
             b[0] = 2;
             return b;
         }(),
         R"(Malformed("bad answer"))"},
        {"an answer cut short", AnswerR, crypto::Bytes(answer.begin(), answer.begin() + 90),
         R"(Malformed("truncated"))"},
        {"an empty close", CloseR, {}, R"(Malformed("truncated"))"},
        {"a close of form 4", CloseR, plus(crypto::Bytes{4}, 0), R"(Malformed("unknown close"))"},
        {"17 approvals", CloseR, seventeen(1, answer), R"(Malformed("too many approvals"))"},
        {"17 declines", CloseR, seventeen(2, decline), R"(Malformed("too many declines"))"},
        {"a group signature of 65 bytes", CloseR,
         cat({approved_head, with_u32(65, crypto::Bytes(65, 1))}),
         R"(Malformed("field too long"))"},
        {"a group signature of 63 bytes", CloseR,
         cat({approved_head, with_u32(63, crypto::Bytes(63, 1))}),
         R"(Malformed("bad group signature"))"},
        {"64 bytes that aren't a BIP-340 signature", CloseR,
         cat({approved_head, with_u32(64, not_bip340)}), R"(Malformed("bad group signature"))"},
        {"a byte after the close", CloseR, plus(cat({approved_head, group_sig}), 0),
         R"(Malformed("trailing bytes"))"},
        {"a withdrawn close with a byte after it", CloseR,
         plus(cat({crypto::Bytes{3}, request_bytes}), 0), R"(Malformed("trailing bytes"))"},
    };
    for (const auto& k : cases) {
        std::string got;
        // Used by the start and answer cases; the other two kinds hand the whole input to
        // from_bytes().
        wire::Reader r(k.bytes);
        switch (k.reader) {
            case Signed:
                got = error_of(SignedRequest::from_bytes(k.bytes));
                break;
            case StartR:
                got = error_of(Start::read(r));
                break;
            case AnswerR:
                got = error_of(Answer::read(r));
                break;
            case CloseR:
                got = error_of(Close::from_bytes(k.bytes));
                break;
        }
        EXPECT_EQ(got, k.error) << k.name;
    }
    // The well-formed approved close reads: the refusals above come from
    // the fields they change.
    EXPECT_TRUE(Close::from_bytes(cat({approved_head, group_sig})));
}

// Each rule over head 0, as the debug form of what verify() answers.
TEST(ProtocolRecords, VerificationRules) {
    const auto& c = approved();
    const auto& r = c.request.request;
    // One text covers several broken rules, such as a wrong size, a missing requester or an
    // outsider. The case's name tells which rule it breaks, so a new case should keep everything
    // else about the start valid.
    const auto wrong_start = state_text("a start for something else, or with the wrong set");
    const auto wrong_answer = state_text("an answer from someone else, or for something else");

    // A start signed over a payload whose signers descend.
    auto descending = c.start;
    // Start::sign() would sort the signers, so the order is spoiled by hand and the payload signed
    // again. Without the new signature the start would be wrong in two ways. The read below
    // succeeds because the order is a matter for verify(), not for the reader.
    std::ranges::reverse(descending.signers);
    descending.signature = must(
        fixture::device_secret(0).sign(relvo_core::member::typed_message("relvo.v1.start", descending.payload())));
    const auto descending_bytes = descending.to_bytes();
    wire::Reader dr(descending_bytes);
    EXPECT_TRUE(Start::read(dr));

    // The start's signature comes from the same device and is well formed, but covers other bytes,
    // so the refusal has to come from checking it against the request.
    auto bad_signature = c.request;
    bad_signature.signature = c.start.signature;
    auto flipped = answer_by(1, true, r);
    flipped.approve = false;

    struct Case {
        const char* name;
        // The cases are run by the loop at the end of the test. The lambdas capture by reference,
        // which holds because the records they use are locals that outlive the table.
        std::function<std::string()> run;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"a request signed by another identity",
         [&] { return error_of(SignedRequest::sign(request_by(0), fixture::device_secret(1))); },
         state_text("only the requester signs its request")},
        {"a signed request at its head", [&] { return error_of(c.request.verify(record_head())); }, "ok"},
        {"a signed request at another head", [&] { return error_of(c.request.verify(record_head(1))); },
         "StaleState"},
        {"a requester outside the head", [&] { return error_of(signed_by(3).verify(record_head())); },
         state_text("the requester isn't a member")},
        {"a request without its opening",
         [&] { return error_of(signed_by(0, false).verify(record_head())); },
         R"(Malformed("the opening doesn't match the action"))"},
        {"a request signature over other bytes",
         [&] { return error_of(bad_signature.verify(record_head())); },
         state_text("a signature doesn't verify")},
        {"a start of 17 signers, refused at signing",
         [&] {
             // The keys must differ, because sign() drops repeats: 17 equal keys would shrink to
             // one and pass the limit of 16.
             std::vector<Key> many;
             for (std::uint8_t i = 0; i < 17; ++i) many.push_back(filled<33>(i));
             return error_of(Start::sign(r.digest(), r.head, filled<32>(1), many, fixture::device_secret(0)));
         },
         R"(Malformed("too many signers"))"},
        {"a start of the threshold's size", [&] { return error_of(c.start.verify(record_head(), r)); },
         "ok"},
        {"a start of one signer too many",
         [&] {
             return error_of(signed_start(r, {0, 1, 2}).verify(record_head(), r));
         },
         wrong_start},
        {"a start of one signer too few",
         [&] { return error_of(signed_start(r, {0}).verify(record_head(), r)); }, wrong_start},
        {"a start without the requester",
         [&] {
             // The size is right here and both signers are members; what is missing is device 0,
             // which made the request.
             return error_of(signed_start(r, {1, 2}).verify(record_head(), r));
         },
         wrong_start},
        {"a start with its signers descending",
         [&] { return error_of(descending.verify(record_head(), r)); }, wrong_start},
        {"a start for another request",
         [&] { return error_of(c.start.verify(record_head(), request_by(1))); }, wrong_start},
        {"a start with a signer outside the head",
         [&] {
             // Again two signers with the requester among them, so device 3's absence from head 0
             // is the one thing wrong.
             return error_of(signed_start(r, {0, 3}).verify(record_head(), r));
         },
         wrong_start},
        {"an approval", [&] { return error_of(answer_by(1, true, r).verify(record_head(), r)); }, "ok"},
        {"a decline", [&] { return error_of(answer_by(2, false, r).verify(record_head(), r)); }, "ok"},
        {"an approval by the requester",
         [&] { return error_of(answer_by(0, true, r).verify(record_head(), r)); }, wrong_answer},
        {"an approval from outside the head",
         [&] { return error_of(answer_by(3, true, r).verify(record_head(), r)); }, wrong_answer},
        {"an approval for another request",
         [&] { return error_of(answer_by(1, true, r).verify(record_head(), request_by(1))); },
         wrong_answer},
        {"an approval read as a decline", [&] { return error_of(flipped.verify(record_head(), r)); },
         state_text("a signature doesn't verify")},
        {"a declined close with one decline",
         [&] {
             // With three members and a threshold of 2, one decline still leaves two members who
             // could sign. A second decline leaves one, which is too few, so it takes two to end a
             // request.
             return error_of(
                 Close{Close::Declined{c.request, {answer_by(1, false, r)}}}.verify(record_head()));
         },
         state_text("too few declines to end a request")},
        {"a declined close with an approval",
         [&] {
             // Two answers would be enough in number, so it is the approval among them that gets
             // the close refused.
             return error_of(
                 Close{Close::Declined{c.request, {answer_by(1, false, r), answer_by(2, true, r)}}}
                     .verify(record_head()));
         },
         state_text("a close's declines repeat or approve")},
        {"a declined close with one decline twice",
         [&] {
             // Counted twice, device 1's decline would reach the two that are needed; one member
             // must not end a request alone.
             return error_of(
                 Close{Close::Declined{c.request, {answer_by(1, false, r), answer_by(1, false, r)}}}
                     .verify(record_head()));
         },
         state_text("a close's declines repeat or approve")},
        {"an approved close with a decline among its approvals",
         [&] { return error_of(c.close({answer_by(1, false, r)}).verify(record_head())); },
         state_text("a close's approvals repeat or decline")},
        {"an approved close with an approval from outside its start",
         [&] {
             // Both approvals are valid in themselves, but the start names devices 0 and 1. The
             // approvals must come from the start's signers other than the requester, no more and
             // no fewer.
             return error_of(
                 c.close({answer_by(1, true, r), answer_by(2, true, r)}).verify(record_head()));
         },
         state_text("a close's approvals aren't exactly its signing set")},
        {"an approved close with no approval", [&] { return error_of(c.close({}).verify(record_head())); },
         state_text("a close's approvals aren't exactly its signing set")},
        {"an approved close whose group signature is over another attempt",
         [&] {
             // The new start is validly signed and names the same signers, and the approval still
             // fits because it doesn't depend on the attempt. Only the group signature is left to
             // fail, as the intent it covers holds the attempt 33…33 and not 34…34.
             auto other = c.close({answer_by(1, true, r)});
             std::get<Close::Approved>(other.form).start = signed_start(r, {0, 1}, 0x34);
             return error_of(other.verify(record_head()));
         },
         state_text("the group signature doesn't hold")},
    };
    for (const auto& k : cases) EXPECT_EQ(k.run(), k.want) << k.name;
}

TEST(ProtocolRecords, CloseOutcomes) {
    const auto& c = approved();
    const auto& r = c.request.request;
    const auto digest = r.digest();

    // The outcome names the start's signers, so the requester is listed although it gives no
    // approval of its own.
    EXPECT_EQ(must(c.close({answer_by(1, true, r)}).verify(record_head())),
              (Outcome{Outcome::Kind::Approved, digest, c.start.signers}));

    // The close is given device 2's decline before device 1's, while the outcome is expected in
    // the order of the key bytes.
    std::vector<Key> decliners = {fixture::device_key(1), fixture::device_key(2)};
    std::ranges::sort(decliners);
    EXPECT_EQ(
        must(Close{Close::Declined{c.request, {answer_by(2, false, r), answer_by(1, false, r)}}}
                 .verify(record_head())),
        (Outcome{Outcome::Kind::Declined, digest, decliners}));

    // Withdrawing takes nothing beyond the signed request, so the outcome lists no members.
    EXPECT_EQ(must(Close{Close::Withdrawn{c.request}}.verify(record_head())),
              (Outcome{Outcome::Kind::Withdrawn, digest, {}}));
    // A withdrawn close still needs a request that holds.
    EXPECT_EQ(error_of(Close{Close::Withdrawn{signed_by(0, false)}}.verify(record_head())),
              R"(Malformed("the opening doesn't match the action"))");
}

// The fields the group signs: the approval digest the library makes of
// them, laid out by hand.
TEST(ProtocolRecords, IntentFields) {
    const auto& c = approved();
    const auto& r = c.request.request;
    const auto f = relvo_core::protocol::intent_fields(r, c.start);
    EXPECT_EQ(std::string(f.app_domain.begin(), f.app_domain.end()), "relvo.v1.approval-intent");
    EXPECT_EQ(f.request_digest, r.digest());
    EXPECT_EQ(f.head, r.head);
    EXPECT_EQ(f.expires_at, r.expires);
    EXPECT_EQ(f.attempt_id, c.start.attempt);
    // The digest covers the start's payload and not its signature, under the same label the start
    // is signed with.
    EXPECT_EQ(f.start_digest, relvo_core::request::tagged("relvo.v1.start", c.start.payload()));
}

// Made with Python's cryptography from group.json's member secrets:
// deterministic ECDSA P-256 with SHA-256 (RFC 6979), low-S, over
// "pelu/p256-canonical-message/v1" ‖ u16 label length ‖ label ‖ u32 length
// ‖ payload; the request digest 11…11, the attempt 33…33, head 0.
TEST(ProtocolRecords, SignaturesMatchAnOutsideSigner) {
    // Comparing with fixed bytes catches a change that sign() and verify() would make together,
    // such as another label or field order, which a round trip would let through. The inputs are
    // constants and the signatures deterministic, so the values hold as long as the fixture does.
    const auto digest = filled<32>(0x11);
    const auto& id = record_head().state_id();
    EXPECT_EQ(must(Answer::sign(true, digest, id, fixture::device_secret(1))).signature,
              hex("3045022100b28d26fa7496412d41b326d3355af5e0acbe9ffa251cf1756c04d4ae97dd367e0220"
                  "04094e305a72a7a50055586a9197435d1033ec59c1a9c0cad5cb749c857356f8"));
    EXPECT_EQ(must(Answer::sign(false, digest, id, fixture::device_secret(2))).signature,
              hex("3045022100fcca24134dcfbc6e0ca0517456e7a99aa3eedca9f0a8e77a432498be8d9d83ac0220"
                  "4241b3d68c3eda67cac082e9d3f3d75c0cae73ef8586fa8c5280a0c7a32f4438"));
    EXPECT_EQ(
        must(Start::sign(digest, id, filled<32>(0x33), {fixture::device_key(1), fixture::device_key(0)}, fixture::device_secret(0))).signature,
        hex("30450221008d0844898a09aa37893b8fda8bbada1b59bca2218daea432a82099282c91fac00220"
            "35f9a95d3a0a5ab5178d0d88307e34c3cfd780961b5917c723ca1b7fb530c04e"));
}

// A hello of device `from` sent at `sent`, sealed to the other members.
crypto::Bytes hello(std::size_t from, std::uint64_t sent, std::vector<std::size_t> to = {}) {
    // An empty list means the other two members. Naming readers is how a test makes a hello that
    // leaves someone out.
    if (to.empty())
        for (std::size_t d = 0; d < 3; ++d)
            if (d != from) to.push_back(d);
    std::vector<Key> readers;
    for (auto d : to) readers.push_back(fixture::device_key(d));
    crypto::ByteArray<32> tail{};
    // The time goes big-endian into the last 8 bytes: i = 0 puts the lowest byte at tail[31] and i
    // = 7 the highest at tail[24]. The first 24 bytes stay zero, as a hello needs. For kMade the
    // last four bytes are 65 53 f1 00.
    for (int i = 0; i < 8; ++i) tail[31 - i] = static_cast<std::uint8_t>(sent >> (8 * i));
    // Seeding with the time makes a second call with the same arguments draw the same random
    // values, which suits the repeated hello below.
    crypto::DeterministicRandom rng(sent);
    return must(relvo_core::protocol::seal_within(
        relvo_core::protocol::make_context(relvo_core::protocol::MessageKind::Hello,
                                           record_head().state_id(), tail),
        readers, {}, fixture::device_secret(from), relvo_core::protocol::kSmallFrameCap, rng));
}

TEST(ProtocolRecords, HelloFreshness) {
    const std::uint64_t now = kMade;
    // One object serves the whole test and remembers the hellos it has counted, so the order of
    // the calls below matters.
    relvo_core::protocol::Hellos hellos;
    const auto self = fixture::device_key(0);
    EXPECT_FALSE(hellos.answer(hello(1, now - 61), record_head(), self, now));
    // A refused hello must leave no trace: if this future time were kept as device 1's latest, the
    // valid hello on the next line would look old. The window is 60 seconds either way, with 60
    // itself still inside on the past side.
    EXPECT_FALSE(hellos.answer(hello(1, now + 61), record_head(), self, now));
    EXPECT_TRUE(hellos.answer(hello(1, now - 60), record_head(), self, now));
    EXPECT_FALSE(hellos.answer(hello(1, now - 60), record_head(), self, now));  // the same again
    EXPECT_FALSE(hellos.answer(hello(1, now - 61), record_head(), self, now));
    EXPECT_TRUE(hellos.answer(hello(1, now - 10), record_head(), self, now));   // later, same member
    // This is older than the hello just counted from device 1 and still counts, since times are
    // kept per member.
    EXPECT_TRUE(hellos.answer(hello(2, now - 60), record_head(), self, now));   // another member
    EXPECT_FALSE(hellos.answer(hello(2, now, {1}), record_head(), self, now));  // not sealed to us
    EXPECT_FALSE(hellos.answer(hello(1, now), record_head(1), self, now));      // another head

    // A message of another kind, or whose tail doesn't start with zeros.
    crypto::DeterministicRandom rng(9);
    const Key readers[] = {self};
    auto tail = filled<32>(0);
    tail[31] = static_cast<std::uint8_t>(now);
    const auto notice = must(relvo_core::protocol::seal_within(
        relvo_core::protocol::make_context(relvo_core::protocol::MessageKind::Notice,
                                           record_head().state_id(), tail),
        readers, {}, fixture::device_secret(2), relvo_core::protocol::kSmallFrameCap, rng));
    EXPECT_FALSE(hellos.answer(notice, record_head(), self, now + 1));
    tail = filled<32>(0);
    // The time in the last 8 bytes is now + 1, the very time the hello is checked at, and later
    // than what device 2 has sent so far. The nonzero first byte is what gets it refused.
    tail[0] = 1;
    for (int i = 0; i < 8; ++i) tail[31 - i] = static_cast<std::uint8_t>((now + 1) >> (8 * i));
    const auto odd = must(relvo_core::protocol::seal_within(
        relvo_core::protocol::make_context(relvo_core::protocol::MessageKind::Hello,
                                           record_head().state_id(), tail),
        readers, {}, fixture::device_secret(2), relvo_core::protocol::kSmallFrameCap, rng));
    EXPECT_FALSE(hellos.answer(odd, record_head(), self, now + 1));

    // A hello whose signature doesn't check out counts for nothing, though
    // its plain fields still say hello: it reads as the same sender's hello
    // at the same head and time, and only its signature fails. The same
    // hello untouched counts.
    const auto genuine = hello(2, now - 5);
    auto forged = genuine;
    // The signature ends the message, so a bit flipped three bytes from the end changes a value
    // inside it and leaves its framing alone. The message can still be read, and the failure shows
    // up only when the signature is checked.
    forged[forged.size() - 3] ^= 0x01;
    // Unchecked::read() parses the plain fields without vouching for them; check_sender() is the
    // step that verifies the signature against the head.
    const auto plain = must(Unchecked::read(genuine));
    const auto read = must(Unchecked::read(forged));
    EXPECT_EQ(read.kind(), relvo_core::protocol::MessageKind::Hello);
    EXPECT_EQ(read.sender(), plain.sender());
    EXPECT_EQ(read.head(), record_head().state_id());
    EXPECT_EQ(read.tail(), plain.tail());
    EXPECT_NE(read.signature(), plain.signature());
    EXPECT_EQ(error_of_void(plain.check_sender(record_head())), "ok");
    EXPECT_EQ(error_of_void(read.check_sender(record_head())), state_text("a signature doesn't verify"));
    // The forged hello has to go first. It carries the genuine one's sender and time, so if it
    // were remembered, the genuine hello after it would be refused as a repeat.
    EXPECT_FALSE(hellos.answer(forged, record_head(), self, now));
    EXPECT_TRUE(hellos.answer(genuine, record_head(), self, now));
}

}  // namespace
