// The app reads every document shape exactly as the helper's own encoders
// write it.
#include <gtest/gtest.h>

#include <set>

#include "view_helper_documents.hpp"

namespace brevant_app::view::test {
namespace {

// Runs each document's text through the app's decoder and compares the result with the view worked
// out from the same core values. The text is the helper's own output, so a renamed or retyped
// member on either side fails here under the document's name.
TEST(HelperDocuments, EveryDecodedMemberEqualsTheValueItCameFrom) {
    const auto documents = helper_documents();
    for (const auto& doc : documents) {
        SCOPED_TRACE(doc.name);
        const auto view = GroupView::decode(doc.text);
        // Stops the whole test at the first document that can't be decoded, since there is no view
        // to compare. The comparisons below let the test go on, so one run can report several
        // differences.
        ASSERT_TRUE(view.has_value()) << view.error().to_string() << "\n" << doc.text;
        // Member by member first, so that a failure says where.
        EXPECT_EQ(view->screen, doc.expected.screen);
        EXPECT_EQ(view->stage, doc.expected.stage);
        EXPECT_EQ(view->asks, doc.expected.asks);
        EXPECT_EQ(view->confirm, doc.expected.confirm);
        EXPECT_EQ(view->notice, doc.expected.notice);
        EXPECT_EQ(view->approval_key, doc.expected.approval_key);
        EXPECT_EQ(view->progress, doc.expected.progress);
        EXPECT_EQ(view->local, doc.expected.local);
        EXPECT_EQ(view->arming, doc.expected.arming);
        // Catches a difference in a member that has no line of its own above.
        EXPECT_EQ(*view, doc.expected);
    }
}

// The table holds every case the helper can write, so a new case on either
// side shows here.
TEST(HelperDocuments, TheTableCoversEveryShape) {
    // Each set collects the distinct names seen across the table, so its size is the number of
    // cases covered however often one repeats. They are taken from the expected views, which the
    // test above holds equal to the decoded ones.
    std::set<std::string> stages, ends, refusals, waitings, reasons, requests, statuses, names, states, units, works;
    bool local_forms[3] = {};
    for (const auto& doc : helper_documents()) {
        const auto& v = doc.expected;
        if (v.stage) {
            stages.insert(std::string(wire_name(*v.stage)));
            if (const auto* ended = std::get_if<stage::Ended>(&*v.stage)) {
                ends.insert(std::to_string(ended->end.index()));
                if (const auto* r = std::get_if<end::Refused>(&ended->end)) refusals.insert(r->refusal);
            }
        }
        if (v.screen) {
            if (v.screen->waiting) waitings.insert(std::string(wire_name(*v.screen->waiting)));
            for (const auto& r : v.screen->devices) statuses.insert(std::string(wire_name(r.status)));
            // The leaving list has to be read too: the status Leaving occurs there and in no
            // devices row.
            for (const auto& r : v.screen->leaving) statuses.insert(std::string(wire_name(r.status)));
        }
        for (const auto& a : v.asks) {
            reasons.insert(a.reason);
            if (a.request) {
                requests.insert(std::to_string(a.request->action.index()));
                if (const auto* item = std::get_if<AskRequest::ItemGet>(&a.request->action)) {
                    // Item reads in the table's asks have no vault; one with a vault is covered by
                    // the last test in this file.
                    EXPECT_EQ(item->vault, std::nullopt);
                }
            }
        }
        if (v.progress) {
            works.insert(std::string(wire_name(v.progress->work)));
            for (const auto& s : v.progress->steps) {
                names.insert(std::string(wire_name(s.name)));
                states.insert(std::string(wire_name(s.state)));
                if (s.count) units.insert(std::string(wire_name(s.count->unit)));
            }
        }
        if (v.local) {
            // The three forms are a reference, an item without a vault and a read with a vault.
            // Each flag stays set once a document has shown its form.
            local_forms[0] |= v.local->read.reference.has_value();
            local_forms[1] |= v.local->read.item && !v.local->read.vault;
            local_forms[2] |= v.local->read.vault.has_value();
        }
    }
    // The counts are exact, so both a lost case and an added one fail. Whoever adds a case to the
    // fixtures raises the number here: the twelve stages, for example, come from 22 stage
    // documents in which newcomers, waits and ends repeat.
    EXPECT_EQ(stages.size(), 12u);
    EXPECT_EQ(ends.size(), 3u);
    EXPECT_EQ(refusals.size(), 7u);
    EXPECT_EQ(waitings.size(), 7u);
    EXPECT_EQ(reasons.size(), 7u);
    EXPECT_EQ(requests.size(), 2u);
    EXPECT_EQ(statuses.size(), 7u);
    EXPECT_EQ(works.size(), 5u);
    EXPECT_EQ(names.size(), 13u);
    EXPECT_EQ(states.size(), 3u);
    EXPECT_EQ(units.size(), 3u);
    EXPECT_TRUE(local_forms[0] && local_forms[1] && local_forms[2]);
}

TEST(HelperDocuments, AFreshHelpersViewIsTheEmptyViewWithItsArming) {
    const auto documents = helper_documents();
    const auto& fresh = documents.front();
    ASSERT_EQ(fresh.name, "fresh");
    // Pins the text itself, not just what it decodes to. Members come in alphabetical order
    // without spaces, and an empty value is written as null instead of being left out.
    EXPECT_EQ(fresh.text,
              R"({"approvalKey":false,"arming":{"disarming":false,"key":null,"open":true,"sealedTo":null,"whole":true},)"
              R"("asks":[],"confirm":null,"local":null,"notice":null,"progress":null,"screen":null,"stage":null})");
    auto view = GroupView::decode(fresh.text);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->arming, (Arming{std::nullopt, std::nullopt, true, true, false}));
    EXPECT_FALSE(view->is_pairing());
    // The empty view has no arming status while a fresh helper sends one, so it is checked above
    // and then removed before the whole views are compared.
    view->arming.reset();
    EXPECT_EQ(*view, GroupView::empty());
}

// A request whose item read comes revealed or not: the helper may write
// "reveal" or not; when it does, the app reads it.
TEST(HelperDocuments, AnItemReadsRevealIsReadWhenTheHelperWritesIt) {
    // The two requests have the same item, field and vault but opposite flags. Their ids, filled
    // with 1 and 2, match the subjects of the two asks, so the first ask carries the revealed
    // read.
    core::host::View v;
    v.screen = screen::Screen{};
    v.screen->requests = {shown(1, {core::action::Read::Item{"Login", {"password"}, "Work", true}}),
                          shown(2, {core::action::Read::Item{"Login", {"password"}, "Work", false}})};
    v.asks = {person_ask(1, 1, 1), person_ask(1, 2, 2)};
    auto doc = relvo_mac::panel::encode(v, false);
    const auto view = GroupView::decode(relvo_mac::panel::write(doc));
    ASSERT_TRUE(view.has_value());
    const auto& first = std::get<AskRequest::ItemGet>(view->asks[0].request->action);
    const auto& second = std::get<AskRequest::ItemGet>(view->asks[1].request->action);
    if (helper_writes_reveal()) {
        EXPECT_EQ(first.reveal, true);
        EXPECT_EQ(second.reveal, false);
        EXPECT_NE(view->asks[0].request, view->asks[1].request);
    } else {
        // A member that was not written must decode as absent, not as false, or the app would
        // claim to know something the helper never said.
        EXPECT_EQ(first.reveal, std::nullopt);
    }
    // The app tells the two apart once "reveal" is there.
    doc["asks"][0]["request"]["action"]["reveal"] = true;
    // Assigning through the key adds the member when it is missing and replaces it when it is
    // there. This part therefore checks the decoder with both values, whatever this helper writes
    // by itself.
    doc["asks"][1]["request"]["action"]["reveal"] = false;
    const auto written = GroupView::decode(relvo_mac::panel::write(doc));
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(std::get<AskRequest::ItemGet>(written->asks[0].request->action).reveal, true);
    EXPECT_EQ(std::get<AskRequest::ItemGet>(written->asks[1].request->action).reveal, false);
}

}  // namespace
}  // namespace brevant_app::view::test
