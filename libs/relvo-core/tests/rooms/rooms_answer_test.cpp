/*
 * Checks how a relay's reply text is sorted into an answer kind, one table row per reply. The
 * registered reply has to match whole, while the two refusals are known by how they open:
 * "ERR:room auth failed:" is Other, and one more space makes it RoomAuthFailed.
 */
#include "relvo_core/rooms/answer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "crypto/bytes.hpp"

namespace {

using relvo_core::rooms::Answer;
using AnswerKind = Answer::Kind;

TEST(Answer, ReadsTheRelaysTexts) {
    // A known opening doesn't save a text that isn't valid UTF-8: "OK:" followed by 0xff is
    // Unreadable, not Other.
    const struct {
        std::string text;
        AnswerKind kind;
    } cases[] = {
        {"OK:registered", AnswerKind::Registered},
        {"OK:registeredX", AnswerKind::Other},
        {"OK:", AnswerKind::Other},
        {"ERR:", AnswerKind::Other},
        {"ERR:room auth failed:", AnswerKind::Other},
        {"ERR:room auth failed: ", AnswerKind::RoomAuthFailed},
        {"ERR:room auth failed: bad signature", AnswerKind::RoomAuthFailed},
        {"ERR:cannot resolve group for x", AnswerKind::CannotResolve},
        {"ERR:cannot resolve group for", AnswerKind::Other},
        {"ok:registered", AnswerKind::Unreadable},
        {"registered", AnswerKind::Unreadable},
        {"", AnswerKind::Unreadable},
        {"OK:\xff", AnswerKind::Unreadable},
        {"ERR:room auth failed: \xc3", AnswerKind::Unreadable},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(relvo_core::rooms::debug_string(Answer::read(crypto::view(c.text))),
                  relvo_core::rooms::debug_string(c.kind))
            << c.text;
    }
    // No reply at all reads the same as a garbled one.
    EXPECT_EQ(Answer::read(std::nullopt), AnswerKind::Unreadable);
}

}  // namespace
