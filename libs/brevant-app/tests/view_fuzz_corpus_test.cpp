// Replays the group view fuzzer's seed corpus (and any crash input saved
// beside it) through the fuzzer's own checks, and feeds it the inputs it
// must survive.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "corpus_replay.hpp"
#include "group_view_targets.hpp"
#include "view_helper_documents.hpp"

namespace brevant_app::view::test {
namespace {

// The view frame's body around a document, as the helper sends it.
crypto::Bytes view_body(std::string_view text) {
    crypto::Bytes body{relvo_mac::panel::kView};
    crypto::append_u32_be(body, static_cast<std::uint32_t>(text.size()));
    body.insert(body.end(), text.begin(), text.end());
    return body;
}

std::optional<std::string> check(std::string_view text) {
    const auto body = view_body(text);
    return brevant_fuzz::check_group_view(body.data(), body.size());
}

TEST(FuzzCorpus, GroupView) {
    // BREVANT_WRITE_CORPUS=1 writes the seeds afresh: every document of the
    // helper's own that the document tests read.
    if (std::getenv("BREVANT_WRITE_CORPUS") != nullptr) {
        for (const auto& doc : helper_documents()) {
            const auto body = view_body(doc.text);
            std::ofstream(std::filesystem::path(BREVANT_FUZZ_CORPUS_DIR) / "group_view" / doc.name, std::ios::binary)
                .write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
        }
    }
    EXPECT_GT(brevant_fuzz::replay_corpus("group_view", brevant_fuzz::check_group_view), 0u);
}

// The helper's documents are among the seeds, and they decode, so the
// fuzzer starts from views the app takes.
TEST(FuzzCorpus, GroupViewSeedsAreTheHelpersDocuments) {
    for (const auto& doc : helper_documents()) {
        const auto seed = brevant_fuzz::read_corpus_file("group_view", doc.name);
        EXPECT_EQ(seed, view_body(doc.text)) << doc.name << ": write the seeds afresh";
        const auto fields = relvo_mac::frames::fields(seed);
        ASSERT_TRUE(fields && fields->size() == 1) << doc.name;
        EXPECT_TRUE(GroupView::decode((*fields)[0]).has_value()) << doc.name;
    }
}

TEST(GroupViewBadInput, RefusedOrDecodedWithoutHarm) {
    const std::string member = helper_documents()[1].text;

    // Invalid UTF-8 inside a text, in every way it can be invalid.
    for (const char* bad : {"\xC3\x28", "\xA0", "\xE2\x82", "\xF0\x9F\x90", "\xC0\xAF", "\xED\xA0\x80",
                            "\xF4\x90\x80\x80", "\xFE"}) {
        std::string text = member;
        const auto at = text.find("This Mac");
        ASSERT_NE(at, std::string::npos);
        text.insert(at + 4, bad);
        EXPECT_FALSE(GroupView::decode(text).has_value());
        EXPECT_EQ(check(text), std::nullopt);
    }

    // A mebibyte of nested arrays: at the top, and in a member the app
    // doesn't know.
    const std::string deep(1 << 20, '[');
    const std::string deep_closed = deep + std::string(1 << 20, ']');
    for (const std::string& text : {deep, deep_closed, R"({"asks":[],"approvalKey":false,"future":)" + deep_closed + "}"}) {
        const auto view = GroupView::decode(text);
        ASSERT_FALSE(view.has_value());
        EXPECT_EQ(view.error().to_string(), "nested too deep");
        EXPECT_EQ(check(text), std::nullopt);
    }
    // Brackets inside texts don't count.
    const auto bracketed = GroupView::decode(R"({"asks":[],"approvalKey":false,"notice":")" + deep + R"("})");
    ASSERT_TRUE(bracketed.has_value());
    EXPECT_EQ(bracketed->notice->size(), deep.size());

    // Every truncation of a real document.
    for (std::size_t n = 0; n < member.size(); ++n) {
        const auto view = GroupView::decode(std::string_view(member).substr(0, n));
        ASSERT_FALSE(view.has_value()) << n;
        EXPECT_EQ(view.error().to_string(), "not JSON in UTF-8") << n;
    }
    EXPECT_EQ(check(member.substr(0, member.size() / 2)), std::nullopt);
}

TEST(GroupViewBadInput, AHundredThousandAsksDecode) {
    std::string text = R"({"approvalKey":false,"asks":[)";
    for (int i = 0; i < 100'000; ++i) {
        if (i > 0) text += ',';
        text += R"({"id":)" + std::to_string(i) + R"(,"reason":"update","receipt":"ab","message":"cd"})";
    }
    text += "]}";
    const auto view = GroupView::decode(text);
    ASSERT_TRUE(view.has_value());
    ASSERT_EQ(view->asks.size(), 100'000u);
    EXPECT_EQ(view->asks.back().id, 99'999u);
    // One bad ask among them and nothing is kept.
    text.replace(text.rfind(R"("ab")"), 4, "5");
    EXPECT_FALSE(GroupView::decode(text).has_value());
}

}  // namespace
}  // namespace brevant_app::view::test
