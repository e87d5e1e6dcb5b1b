#include "relvo_core/rooms/answer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "crypto/bytes.hpp"

namespace {

using relvo_core::rooms::Answer;
using Kind = Answer::Kind;

TEST(Answer, ReadsTheRelaysTexts) {
    const struct {
        std::string text;
        Kind kind;
    } cases[] = {
        {"OK:registered", Kind::Registered},
        {"OK:registeredX", Kind::Other},
        {"OK:", Kind::Other},
        {"ERR:", Kind::Other},
        {"ERR:room auth failed:", Kind::Other},
        {"ERR:room auth failed: ", Kind::RoomAuthFailed},
        {"ERR:room auth failed: bad signature", Kind::RoomAuthFailed},
        {"ERR:cannot resolve group for x", Kind::CannotResolve},
        {"ERR:cannot resolve group for", Kind::Other},
        {"ok:registered", Kind::Unreadable},
        {"registered", Kind::Unreadable},
        {"", Kind::Unreadable},
        {"OK:\xff", Kind::Unreadable},
        {"ERR:room auth failed: \xc3", Kind::Unreadable},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(relvo_core::rooms::debug_string(Answer::read(crypto::view(c.text))),
                  relvo_core::rooms::debug_string(c.kind))
            << c.text;
    }
    EXPECT_EQ(Answer::read(std::nullopt), Kind::Unreadable);
}

}  // namespace
