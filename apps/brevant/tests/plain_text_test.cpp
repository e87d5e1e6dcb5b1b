// Text from outside the app, drawn offscreen in every kind of place that
// shows it: another device's name in the change approval, its confirmation
// dialog and the rename prompt's title, the helper's notice and emoji, an
// agent's program, folder and item in the request window and in the
// request approval's values and tooltips. Each hostile text must be drawn
// as plain text, its separators and invisible characters shown as U+FFFD,
// and nothing it names may be loaded; a forged name draws as one line, and
// one with invisible characters draws its markers.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBoundaryFinder>
#include <QTextDocument>
#include <QTextLayout>
#include <QToolTip>
#include <QWindow>
#include <QtTest/QTest>
#include <functional>

#include "brevant_app/keys/approval_key.hpp"
#include "brevant_app/pages/request_window/request_window.hpp"
#include "brevant_app/text/printable.hpp"
#include "brevant_app/text/shown.hpp"
#include "fakes.hpp"
#include "group_window/group_window.hpp"
#include "hovered.hpp"
#include "pages/group_window_fixture.hpp"
#include "pixels.hpp"
#include "pairing/pairing.hpp"
#include "platform/pam_dialog.hpp"
#include "request_window/request_window.hpp"
#include "theme/components.hpp"
#include "theme/shortened.hpp"

namespace brevant {
namespace {

namespace model_ns = brevant_app::pages::group_window;
namespace rules = brevant_app::pages::request_window;
namespace view = brevant_app::view;
using test::ink;
using test::Ink;
using test::one_line;
using model_ns::test::ask_of;
using model_ns::test::key_hex;
using model_ns::test::named;

QString qs(const std::string& s) { return QString::fromStdString(s); }
// A text as the app shows what another party chose.
QString shown(const std::string& s) { return qs(brevant_app::text::printable(s)); }

// What a person reads in a text Qt was given: markup as Qt would lay it
// out (an image is U+FFFC), anything else as it is.
QString as_drawn(const QString& text, Qt::TextFormat format) {
    if (format == Qt::PlainText || (format == Qt::AutoText && !Qt::mightBeRichText(text))) return text;
    QTextDocument doc;
    doc.setHtml(text);
    return doc.toRawText();
}

// A value as its tooltip draws it: its lines, one under another.
QString tip_drawn(const QString& value) { return theme::tooltip_lines(value).join(QChar::LineSeparator); }

// Every text of a window as drawn: its labels, its tooltips, its title.
std::vector<QString> drawn_texts(QWidget& top) {
    std::vector<QString> out;
    auto add = [&](QWidget& w) {
        if (auto* label = qobject_cast<QLabel*>(&w)) out.push_back(as_drawn(label->text(), label->textFormat()));
        if (!w.toolTip().isEmpty()) out.push_back(as_drawn(w.toolTip(), Qt::AutoText));
        if (!w.accessibleName().isEmpty()) out.push_back(w.accessibleName());
        if (auto* button = qobject_cast<QAbstractButton*>(&w)) out.push_back(button->text());
    };
    add(top);
    for (auto* w : top.findChildren<QWidget*>()) add(*w);
    if (top.windowHandle()) out.push_back(top.windowHandle()->title());
    return out;
}

// Draws the window and each of its tooltips as Qt shows them on hover.
void draw_all(QWidget& top) {
    (void)top.grab();
    for (auto* w : top.findChildren<QWidget*>()) {
        if (w->toolTip().isEmpty() || !w->isVisible()) continue;
        QHelpEvent hover(QEvent::ToolTip, QPoint(1, 1), w->mapToGlobal(QPoint(1, 1)));
        QApplication::sendEvent(w, &hover);
        if (auto* tip = theme::shown_tip()) (void)tip->grab();
        theme::hide_tip();
    }
    QApplication::processEvents();
}

// Tells whether anything opened a file since the watch began.
class OpenWatch {
public:
    explicit OpenWatch(const QString& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        EXPECT_GE(::inotify_add_watch(fd_, path.toStdString().c_str(), IN_OPEN | IN_ACCESS), 0);
    }
    ~OpenWatch() { ::close(fd_); }
    bool opened() const {
        alignas(inotify_event) char buffer[4096];
        return ::read(fd_, buffer, sizeof buffer) > 0;
    }

private:
    int fd_;
};


// Each label of `top` of the given object name, in order.
// (The theme's widgets have no meta object of their own: they are told
// apart by their C++ type.)
template <class Label = QLabel>
std::vector<Label*> labels(QWidget& top, const QString& name = {}) {
    std::vector<Label*> out;
    for (auto* label : top.findChildren<QLabel*>(name))
        if (auto* l = dynamic_cast<Label*>(label); l && label->isVisible()) out.push_back(l);
    return out;
}

// The rename prompt of the first device listed, opened as a person would:
// a click after the page has been seen.
void open_rename(QWidget& window) {
    test::pause();
    for (auto* b : window.findChildren<QAbstractButton*>())
        if (b->text() == "Rename" && b->isVisible()) {
            QTest::mouseClick(b, Qt::LeftButton);
            return;
        }
}

class PlainTextTest : public model_ns::test::GroupWindowTest {
public:
    // For the table's rows.
    using GroupWindowTest::authenticator;
    using GroupWindowTest::model;
    using GroupWindowTest::panel;
    using GroupWindowTest::show;

    void SetUp() override {
        GroupWindowTest::SetUp();
        brevant_app::keys::ApprovalKey(keys, authenticator).make().value();
        ASSERT_TRUE(folder.isValid());
        picture = folder.filePath("picture.png");
        QImage image(4, 4, QImage::Format_RGB32);
        image.fill(Qt::red);
        ASSERT_TRUE(image.save(picture));
    }

    void settle() {
        for (int i = 0; i < 3; ++i) {
            loop.run_posted();
            QCoreApplication::processEvents();
        }
    }

    static view::GroupView group(const std::string& other) {
        view::GroupView v = brevant_app::panel::test::with_screen(
            {named('1', "kim-mac", view::Status::UpToDate, true), named('2', other)});
        v.screen->threshold = 2;
        v.screen->total = 2;
        v.approval_key = true;
        return v;
    }

    std::unique_ptr<group_window::GroupWindow> group_window() {
        auto window = std::make_unique<group_window::GroupWindow>(context(), brevant::test::motion());
        window->resize(900, 600);
        window->show();
        settle();
        return window;
    }

    // The request window for an agent's read of `value` as its program's
    // and folder's last component, its item and its field; shown and drawn.
    std::unique_ptr<request_window::RequestWindow> request_window_reading(const std::string& value) {
        brevant_app::local::LocalReads::Shown s;
        s.read.receipt = std::string(32, 'a');
        s.read.program = "/usr/bin/" + value;
        s.read.folder = "/tmp/" + value;
        s.read.read.item = value;
        s.read.read.fields = std::vector<std::string>{value};
        model->set_request(s);
        auto window = std::make_unique<request_window::RequestWindow>(*model, "/home/kim");
        window->show();
        settle();
        draw_all(*window);
        return window;
    }

    QTemporaryDir folder;
    QString picture;
};

// One place that shows outside text: it is fed `text`, drawn, and gives
// the texts it must show for it, each as a person reads it.
struct Sink {
    const char* name;
    std::function<std::vector<QString>(PlainTextTest&, const std::string&)> show;
};

TEST_F(PlainTextTest, EverySinkDrawsOutsideTextAsItIs) {
    const std::vector<std::string> hostile = {
        // First a picture the test can watch, so that a sink that reads
        // markup fails here and not by loading /dev/zero below.
        "<img src=\"" + picture.toStdString() + "\">",
        "<b>x</b>",
        "a &lt; b",
        "op\u2028evil-program-name",
        "evil\u202Egnp.sh",
        "Pat [*] phone",
        std::string(10000, 'w'),
        "<img src=/dev/zero>",
    };

    const Sink sinks[] = {
        {"the change approval: the joining device's name",
         [](PlainTextTest& t, const std::string& h) {
             auto v = group("Pat's phone");
             v.screen->approve = view::Approval{view::DeviceKind::Approver, h, key_hex('9'), {}, 2, 2, 3};
             v.asks = {ask_of(1, "approveChange")};
             t.show(v);
             auto window = t.group_window();
             draw_all(*window);
             const auto drawn = drawn_texts(*window);
             std::vector<QString> missing;
             namespace text = brevant_app::text;
             for (const auto& want :
                  {theme::qtext(text::field(h)), theme::qtext(text::Shown("Add ") + text::name(h) + " to your group?")})
                 if (std::find(drawn.begin(), drawn.end(), want) == drawn.end()) missing.push_back(want);
             return missing;
         }},
        {"the confirmation dialog: the reason naming the joining device, PAM's message and prompt",
         [](PlainTextTest& t, const std::string& h) {
             auto v = group("Pat's phone");
             v.screen->approve = view::Approval{view::DeviceKind::Approver, h, key_hex('9'), {}, 2, 2, 3};
             v.asks = {ask_of(1, "approveChange")};
             t.show(v);
             std::get<model_ns::ApproveChange>(t.panel->page()).approve_now();
             t.settle();
             const auto reasons = t.authenticator.reasons();
             EXPECT_FALSE(reasons.empty());
             platform::PamDialog dialog;
             dialog.show_message(reasons.back(), h);
             dialog.show_question(reasons.back(), h, false);
             dialog.show();
             t.settle();
             draw_all(dialog);
             auto drawn = drawn_texts(dialog);
             const auto& label = *dialog.reason_label();
             for (const auto& tip : test::tooltips_along(*dialog.reason_label()))
                 drawn.push_back(as_drawn(tip, Qt::AutoText));
             std::vector<QString> missing;
             const auto reason = brevant_app::text::Shown("Brevant is trying to approve adding ") +
                                 brevant_app::text::name(h) + " to your group; it can approve requests.";
             const QString whole = theme::qtext(reason);
             std::vector<QString> wants{shown(h)};
             // Its name cut: whole where it is hovered, and the reason whole
             // to a screen reader.
             if (label.text() == whole) {
                 wants.push_back(whole);
             } else {
                 // The name's isolate, within its quotation marks.
                 const QString name = theme::qtext(brevant_app::text::name(h));
                 const auto from = name.indexOf(QChar(0x2066)), to = name.lastIndexOf(QChar(0x2069));
                 wants.push_back(tip_drawn(name.mid(from, to + 1 - from)));
                 if (label.accessibleDescription() != whole) missing.push_back(whole);
             }
             for (const auto& want : wants)
                 if (std::find(drawn.begin(), drawn.end(), want) == drawn.end()) missing.push_back(want);
             return missing;
         }},
        {"the rename prompt's title: the device's name",
         [](PlainTextTest& t, const std::string& h) {
             t.show(group(h));
             auto window = t.group_window();
             open_rename(*window);
             t.settle();
             std::vector<QString> missing;
             auto* prompt = window->rename_prompt();
             if (prompt == nullptr) return std::vector<QString>{"no prompt"};
             draw_all(*prompt);
             const auto title = theme::qtext(brevant_app::text::Shown("Rename ") + brevant_app::text::name(h));
             if (prompt->windowHandle() == nullptr || prompt->windowHandle()->title() != title)
                 missing.push_back(title);
             return missing;
         }},
        {"the helper's notice",
         [](PlainTextTest& t, const std::string& h) {
             auto v = group("Pat's phone");
             v.notice = h;
             t.show(v);
             auto window = t.group_window();
             draw_all(*window);
             const auto drawn = drawn_texts(*window);
             return std::find(drawn.begin(), drawn.end(), shown(h)) == drawn.end() ? std::vector<QString>{shown(h)}
                                                                                     : std::vector<QString>{};
         }},
        {"the helper's emoji",
         [](PlainTextTest&, const std::string& h) {
             pairing::EmojiGrid grid({h, "🐶"});
             grid.show();
             draw_all(grid);
             const auto drawn = drawn_texts(grid);
             return std::find(drawn.begin(), drawn.end(), qs(h)) == drawn.end() ? std::vector<QString>{qs(h)}
                                                                                  : std::vector<QString>{};
         }},
        {"the request approval: another device's program, folder and item, and their tooltips",
         [](PlainTextTest& t, const std::string& h) {
             auto v = group("Pat's phone");
             v.asks = {ask_of(2, "approveRequest")};
             v.asks[0].request = view::AskRequest{{"/usr/bin/" + h, "/tmp/" + h, {}}, view::AskRequest::Read{h},
                                                  "r", 1'800'000'000};
             t.show(v);
             auto window = t.group_window();
             draw_all(*window);
             const auto drawn = drawn_texts(*window);
             std::vector<QString> missing;
             // The rows' tooltips: each value, the program's whole path, in
             // a tooltip's lines.
             for (const auto& want : {brevant_app::text::path("/usr/bin/" + h),
                                      brevant_app::text::path(rules::folder_text("/tmp/" + h)),
                                      brevant_app::text::path(h)})
                 if (std::find(drawn.begin(), drawn.end(), tip_drawn(theme::qtext(want))) == drawn.end())
                     missing.push_back(theme::qtext(want));
             return missing;
         }},
        {"the request window: an agent's program, folder and item",
         [](PlainTextTest& t, const std::string& h) {
             const auto window = t.request_window_reading(h);
             const auto drawn = drawn_texts(*window);
             std::vector<QString> missing;
             // Each part in an isolate of its own.
             namespace text = brevant_app::text;
             for (const auto& want : {text::field(rules::program_name("/usr/bin/" + h)),
                                      text::path(rules::folder_text("/tmp/" + h, "/home/kim")),
                                      text::name(h) + " of " + text::name(h)})
                 if (std::find(drawn.begin(), drawn.end(), theme::qtext(want)) == drawn.end())
                     missing.push_back(theme::qtext(want));
             return missing;
         }},
    };

    OpenWatch watch(picture);
    for (const auto& text : hostile) {
        for (const auto& sink : sinks) {
            SCOPED_TRACE(testing::Message() << sink.name << ", fed " << text.substr(0, 60));
            mark();
            const auto missing = sink.show(*this, text);
            for (const auto& m : missing) ADD_FAILURE() << "not drawn as it is: " << m.left(80).toStdString();
            EXPECT_FALSE(watch.opened()) << "a file named in the text was opened";
        }
        // A sink that reads markup fails at the watched picture and goes no
        // further: /dev/zero would end the test instead.
        if (HasFailure()) return;
    }
}

// The longest grapheme of `text`, in code units.
qsizetype longest_grapheme(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype longest = 0, at = 0;
    for (qsizetype next = finder.toNextBoundary(); next > 0; next = finder.toNextBoundary()) {
        longest = std::max(longest, next - at);
        at = next;
    }
    return longest;
}

// Every text a window and its children hold to draw or to say: labels,
// buttons, fields, tooltips, accessible names and descriptions, titles.
std::vector<QString> held_texts(QWidget& top) {
    auto out = drawn_texts(top);
    for (auto* w : top.findChildren<QWidget*>()) {
        out.push_back(w->accessibleDescription());
        out.push_back(w->windowTitle());
        if (auto* field = qobject_cast<QLineEdit*>(w)) out.push_back(field->text());
    }
    out.push_back(top.windowTitle());
    out.push_back(top.accessibleDescription());
    return out;
}

// One letter under 4 KiB of combining marks, as a device's name, a
// helper's notice, an agent's program, folder and item and the reason a
// confirmation names: wherever it is drawn, said or shown on hover, it is
// the letter and the first marks up to the cap, then "…". A text holding
// the whole cluster made each layout of it take a second.
TEST_F(PlainTextTest, NoPlaceHoldsMoreOfAClusterThanTheCap) {
    std::string heavy = "a";
    while (heavy.size() < 4096) heavy += "\u0301";
    const QString capped = QString::fromStdString(heavy).left(theme::kLongestCluster) + QChar(0x2026);
    using Texts = std::vector<QString>;
    const auto approving = [&](PlainTextTest& t) {
        auto v = group(heavy);
        v.screen->approve = view::Approval{view::DeviceKind::Approver, heavy, key_hex('9'), {key_hex('2')}, 2, 2, 2};
        v.asks = {ask_of(1, "approveChange")};
        t.show(v);
    };
    const Sink places[] = {
        {"the change approval: title, sentence, rows", [&](PlainTextTest& t, const std::string&) {
             approving(t);
             auto window = t.group_window();
             draw_all(*window);
             return held_texts(*window);
         }},
        {"its confirmation: the reason", [&](PlainTextTest& t, const std::string&) {
             approving(t);
             std::get<model_ns::ApproveChange>(t.panel->page()).approve_now();
             t.settle();
             EXPECT_FALSE(t.authenticator.reasons().empty());
             platform::PamDialog dialog;
             dialog.show_question(t.authenticator.reasons().back(), heavy, false);
             dialog.show_message(t.authenticator.reasons().back(), heavy);
             dialog.show();
             t.settle();
             draw_all(dialog);
             return held_texts(dialog);
         }},
        {"the sidebar, the device list and the rename prompt's title and field",
         [&](PlainTextTest& t, const std::string&) {
             t.show(group(heavy));
             auto window = t.group_window();
             draw_all(*window);
             auto texts = held_texts(*window);
             open_rename(*window);
             t.settle();
             if (window->rename_prompt() == nullptr) return Texts{};
             draw_all(*window->rename_prompt());
             for (const auto& text : held_texts(*window->rename_prompt())) texts.push_back(text);
             return texts;
         }},
        {"the helper's notice", [&](PlainTextTest& t, const std::string&) {
             auto v = group("Pat's phone");
             v.notice = heavy;
             t.show(v);
             auto window = t.group_window();
             draw_all(*window);
             return held_texts(*window);
         }},
        {"the request approval: rows and their tooltips", [&](PlainTextTest& t, const std::string&) {
             auto v = group("Pat's phone");
             v.asks = {ask_of(2, "approveRequest")};
             v.asks[0].request = view::AskRequest{
                 {"/usr/bin/" + heavy, "/tmp/" + heavy, {}}, view::AskRequest::Read{heavy}, "r", 1'800'000'000};
             t.show(v);
             auto window = t.group_window();
             draw_all(*window);
             return held_texts(*window);
         }},
        {"the request window", [&](PlainTextTest& t, const std::string&) {
             return held_texts(*t.request_window_reading(heavy));
         }},
    };
    for (const auto& place : places) {
        SCOPED_TRACE(place.name);
        mark();
        const auto texts = place.show(*this, heavy);
        bool shown_capped = false;
        for (const auto& text : texts) {
            EXPECT_LE(longest_grapheme(text), theme::kLongestCluster) << text.left(40).toStdString();
            shown_capped = shown_capped || text.contains(capped);
        }
        EXPECT_TRUE(shown_capped) << "the value isn't shown at all";
    }
}

// A sentence that begins with a device's name written right to left still
// reads left to right, the name where the sentence puts it: on the left,
// the sentence's words after it. Taking the name's direction, the page
// drew the sentence from the right edge with the names' roles swapped.
TEST_F(PlainTextTest, ASentenceStartingWithARightToLeftNameReadsLeftToRight) {
    auto v = group("Pat's phone");
    v.screen->waiting = view::waiting::ChangeStopped{"יוסי", {}};
    show(v);
    auto window = group_window();
    frame::Page* page = nullptr;
    for (auto* w : window->findChildren<QWidget*>())
        if (auto* p = dynamic_cast<frame::Page*>(w); p != nullptr && p->isVisible()) page = p;
    ASSERT_NE(page, nullptr);
    auto& sentence = page->text();
    ASSERT_TRUE(sentence.text().endsWith(" didn't join.")) << sentence.text().toStdString();
    EXPECT_FALSE(sentence.text().isRightToLeft());
    const Ink drawn = ink(sentence);
    ASSERT_FALSE(drawn.box.isEmpty());
    EXPECT_LT(drawn.box.left() - sentence.contentsRect().left(), 4);
    EXPECT_LT(drawn.box.right(), sentence.contentsRect().right() - 40);
}

// A device's name reaches a page's title and text only through the display
// mapping: a right-to-left override in it draws as U+FFFD, and turns
// nothing after it around.
TEST_F(PlainTextTest, PageTitlesDrawAnOverrideAsAMarker) {
    const auto page_of = [&](const std::string& name) {
        auto v = group("Pat's phone");
        v.screen->approve =
            view::Approval{view::DeviceKind::Approver, name, key_hex('9'), {}, 2, 2, 3};
        v.asks = {ask_of(1, "approveChange")};
        show(v);
        return group_window();
    };
    const auto shown_page = [](QWidget& window) -> frame::Page* {
        // A page has no meta-object of its own: findChildren would take any widget for one.
        frame::Page* page = nullptr;
        for (auto* w : window.findChildren<QWidget*>())
            if (auto* p = dynamic_cast<frame::Page*>(w); p != nullptr && p->isVisible()) {
                EXPECT_EQ(page, nullptr) << "two pages in view";
                page = p;
            }
        return page;
    };
    auto window = page_of("Kim\u202Eenohpi");
    auto* page = shown_page(*window);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->title().text(), "Add \u201C\u2066Kim\uFFFDenohpi\u2069\u201D to your group?");
    EXPECT_TRUE(page->text().text().startsWith("Approve only if \u201C\u2066Kim\uFFFDenohpi\u2069\u201D is yours."))
        << page->text().text().toStdString();
    const Ink title = ink(page->title());

    auto written = page_of("Kim\uFFFDenohpi");
    auto* written_page = shown_page(*written);
    ASSERT_NE(written_page, nullptr);
    const Ink expected = ink(written_page->title());
    EXPECT_EQ(title.box, expected.box);
    EXPECT_EQ(title.pixels, expected.pixels);
}

// The probes of a device that names itself: a name with a line separator
// writes no line of its own, and a name with invisible characters draws
// its markers, wherever the name is drawn. Sentences that wrap draw as the
// same sentence with U+FFFD in the separator's place, written out here.
TEST_F(PlainTextTest, ForgedNamesDrawAsOneLineWithVisibleMarkers) {
    const std::string forged = "Kim's iPad\u2028Add it";
    const std::string plain = "Pat's iPhone";
    const std::string invisible = "Pat's\u200B iPh\u00ADone\u2060\uFEFF";
    const std::string blank = "Pat's\u3164iPhone\U000E0100";
    const std::string blank_plain = "Pat's iPhone";
    auto v = group(forged);
    for (const auto& [fill, name] : {std::pair{'3', invisible}, {'4', plain}, {'5', blank}, {'6', blank_plain}})
        v.screen->devices.push_back(named(fill, name));
    v.screen->total = 6;
    show(v);
    auto window = group_window();

    // The sidebar and the device list: one line each; the markers of the
    // invisible characters make the name wider than the plain one, and
    // those of the blank ones draw where the fillers drew nothing.
    const auto sidebar = labels<theme::OneLine>(*window, "rowName");
    ASSERT_EQ(sidebar.size(), 6u);
    std::vector<theme::OneLine*> listed;
    for (auto* row : window->findChildren<QWidget*>("deviceRow")) listed.push_back(labels<theme::OneLine>(*row).at(0));
    ASSERT_EQ(listed.size(), 5u);
    for (const auto& names : {std::vector<theme::OneLine*>(sidebar.begin() + 1, sidebar.end()), listed}) {
        EXPECT_TRUE(one_line(*names[0]));
        EXPECT_GT(ink(*names[1]).box.width(), ink(*names[2]).box.width()) << "zero-width characters drew nothing";
        EXPECT_GT(ink(*names[3]).pixels, ink(*names[4]).pixels + 20) << "blank characters drew no marker";
    }

    // The rename prompt's title, for each device in turn: a plain label,
    // where a separator would break the line and the invisible characters
    // would take no room.
    std::vector<QAbstractButton*> renames;
    for (auto* b : window->findChildren<QAbstractButton*>())
        if (b->text() == "Rename" && b->isVisible()) renames.push_back(b);
    ASSERT_EQ(renames.size(), 5u);
    std::vector<Ink> titles;
    bool forged_one_line = false;
    for (auto* rename : renames) {
        // As a person would: after the page (or the prompt just closed) has
        // been seen, not in the window's first instant.
        test::pause();
        QTest::mouseClick(rename, Qt::LeftButton);
        settle();
        ASSERT_NE(window->rename_prompt(), nullptr);
        const auto prompt_labels = labels<theme::PlainLabel>(*window->rename_prompt());
        ASSERT_FALSE(prompt_labels.empty());
        if (titles.empty()) forged_one_line = one_line(*prompt_labels.front());
        titles.push_back(ink(*prompt_labels.front()));
        window->rename_prompt()->reject();
        settle();
    }
    EXPECT_TRUE(forged_one_line) << "the forged name broke the prompt's title";
    EXPECT_GT(titles[1].box.width(), titles[2].box.width()) << "zero-width characters drew nothing";
    EXPECT_GT(titles[3].pixels, titles[4].pixels + 20) << "blank characters drew no marker";

    // The change approval: the joining name's row is one line, and the
    // page draws as it does for the name written out with its marker.
    const auto approving = [&](const std::string& name) {
        auto a = v;
        a.screen->approve = view::Approval{view::DeviceKind::Approver, name, key_hex('9'), {key_hex('3')}, 2, 6, 6};
        a.asks = {ask_of(1, "approveChange")};
        show(a);
        return group_window();
    };
    const auto inks = [](QWidget& top) {
        std::vector<std::pair<QString, Ink>> out;
        for (auto* label : labels(top)) out.emplace_back(label->text(), ink(*label));
        return out;
    };
    auto change = approving(forged);
    theme::LeaderRow* joining = nullptr;
    for (auto* w : change->findChildren<QWidget*>())
        if ((joining = dynamic_cast<theme::LeaderRow*>(w))) break;
    ASSERT_NE(joining, nullptr);
    ASSERT_EQ(joining->label().text(), "JOINING");
    auto* joining_name = dynamic_cast<QLabel*>(&joining->value());
    ASSERT_NE(joining_name, nullptr);
    EXPECT_TRUE(one_line(*joining_name));
    const auto drawn = inks(*change);
    change.reset();

    // Its confirmation: the reason names the device the same way.
    authenticator.answer_next(std::unexpected(brevant_app::keys::AuthError::cancelled()));
    std::get<model_ns::ApproveChange>(panel->page()).approve_now();
    settle();
    ASSERT_FALSE(authenticator.reasons().empty());
    const std::string reason = authenticator.reasons().back();

    const auto expected = inks(*approving("Kim's iPad\uFFFDAdd it"));
    ASSERT_EQ(drawn.size(), expected.size());
    for (std::size_t i = 0; i < drawn.size(); ++i) {
        SCOPED_TRACE(expected[i].first.toStdString());
        EXPECT_EQ(drawn[i].second.box, expected[i].second.box);
        EXPECT_EQ(drawn[i].second.pixels, expected[i].second.pixels);
    }
    platform::PamDialog confirm, confirm_written;
    confirm.show_question(reason, "Password: ", false);
    confirm_written.show_question(
        "approve replacing \u201C\u2066Pat's\uFFFD iPh\uFFFDone\uFFFD\uFFFD\u2069\u201D with \u201C\u2066Kim's "
        "iPad\uFFFDAdd it\u2069\u201D; it can approve requests",
        "Password: ", false);
    confirm.show();
    confirm_written.show();
    settle();
    EXPECT_EQ(ink(*confirm.reason_label()).box, ink(*confirm_written.reason_label()).box);
    EXPECT_EQ(ink(*confirm.reason_label()).pixels, ink(*confirm_written.reason_label()).pixels);

    // The keep choice's rows.
    auto keep = v;
    keep.screen->devices[1].status = view::Status::NotOnline;
    keep.stage = view::stage::Newcomer{view::DeviceKind::Approver, "New phone", {key_hex('2')}};
    show(keep);
    const auto choosing = group_window();
    const auto rows = labels<theme::OneLine>(*choosing);
    const auto row = std::find_if(rows.begin(), rows.end(), [](auto* r) { return r->objectName() != "rowName"; });
    ASSERT_NE(row, rows.end());
    EXPECT_TRUE(one_line(**row));
}

// The confirmation draws what it approves: two approvals that differ in
// any character never draw the same confirmation, whatever direction its
// letters run, up to the room each value has (the column's width);
// a value longer than that is cut in its middle as a row's is, whole in
// its tooltip, and the whole reason is the accessible description.
TEST_F(PlainTextTest, ConfirmationsOfDifferentApprovalsDrawApart) {
    // The reason the person confirms for each approval, as the page asks.
    const auto adding = [&](const std::string& name) {
        auto v = group("Pat's phone");
        v.screen->approve = view::Approval{view::DeviceKind::Approver, name, key_hex('9'), {}, 2, 2, 3};
        v.asks = {ask_of(1, "approveChange")};
        show(v);
        return std::get<model_ns::ApproveChange>(panel->page()).reason();
    };
    const auto reading = [&](const std::string& program, const std::string& reference) {
        auto v = group("Pat's phone");
        v.asks = {ask_of(2, "approveRequest")};
        v.asks[0].request =
            view::AskRequest{{program, "/home/kim/work", {}}, view::AskRequest::Read{reference}, "r", 1'800'000'000};
        show(v);
        return std::get<model_ns::ApproveRequest>(panel->page()).reason();
    };
    // Two references alike but for where a right-to-left word stands
    // against its number. Each line is laid out in logical order first,
    // so where the line breaks inside the reference the two would differ
    // however the line is then ordered: the program's name is lengthened
    // until each reference lies on one line, where only the order of the
    // letters can tell them apart.
    const auto one_line_each = [&](const std::vector<std::string>& references) {
        for (std::size_t n = 0; n < 80; ++n) {
            std::vector<std::string> reasons;
            bool whole = true;
            for (const auto& reference : references) {
                reasons.push_back(reading("/usr/bin/o" + std::string(n, 'p'), reference));
                platform::PamDialog dialog;
                dialog.show_question(reasons.back(), "Password: ", false);
                const auto& label = *dialog.reason_label();
                QTextLayout layout(label.text(), label.font());
                QTextOption option;
                option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
                layout.setTextOption(option);
                layout.beginLayout();
                for (auto line = layout.createLine(); line.isValid(); line = layout.createLine())
                    line.setLineWidth(platform::PamDialog::kColumn);
                layout.endLayout();
                const auto from = label.text().indexOf("op:"), to = label.text().lastIndexOf("password");
                whole = whole && layout.lineForTextPosition(static_cast<int>(from)).lineNumber() ==
                                     layout.lineForTextPosition(static_cast<int>(to)).lineNumber();
            }
            if (whole) return reasons;
        }
        ADD_FAILURE() << "no program's name puts each reference on one line";
        return references;
    };
    const auto arabic = one_line_each({"op://Private/بنك 2024/password", "op://Private/2024 بنك/password"});

    // 64 bytes each, with no place to break a line.
    const std::string long_name = "ThisDeviceNameHasNoSpacesAtAllSoTheLineHasNowhereToBreakInIt";
    const std::string run(48, 'x');
    const struct {
        const char* name;
        std::string one, other;
    } pairs[] = {
        {"two 64-byte names that differ at the end", adding(long_name + "abc4"), adding(long_name + "abc5")},
        {"two item references that differ far along",
         reading("/usr/bin/op", "op://Private/" + run + "Savings/password"),
         reading("/usr/bin/op", "op://Private/" + run + "Company/password")},
        {"two programs of one name", reading("/usr/local/bin/claude", "op://Private/Login/password"),
         reading("/home/kim/.cache/x/claude", "op://Private/Login/password")},
        {"a right-to-left item with its number before or after", arabic[0], arabic[1]},
        {"a name and the same name with U+FFFC", adding("Pat's iPhone"), adding("Pat's iPhone\uFFFC")},
    };
    ASSERT_EQ((long_name + "abc4").size(), 64u);
    const auto drawn = [&](const std::string& reason) {
        platform::PamDialog dialog;
        dialog.show_question(reason, "Password: ", false);
        dialog.show();
        settle();
        // Drawn whole: the reason's label is as high as its lines.
        auto& label = *dialog.reason_label();
        EXPECT_GE(label.height(), label.heightForWidth(label.width()));
        EXPECT_EQ(dialog.reason_area()->height(), label.height()) << "the reason scrolls where it fits";
        return dialog.grab().toImage();
    };
    for (const auto& pair : pairs) {
        SCOPED_TRACE(pair.name);
        EXPECT_NE(pair.one, pair.other);
        EXPECT_NE(drawn(pair.one), drawn(pair.other)) << "two approvals draw the same confirmation";
    }

    // A program's path of 3000 characters is cut; the rest of the reason
    // is drawn, and the whole is there on demand.
    platform::PamDialog dialog;
    const auto said = reading("/" + std::string(3000, 'p'), "op://Private/Login/password");
    dialog.show_question(said, "Password: ", false);
    dialog.show();
    settle();
    auto& label = *dialog.reason_label();
    EXPECT_EQ(label.text().count(QChar(0x2026)), 1) << label.text().toStdString();
    EXPECT_TRUE(label.text().startsWith(QString::fromUtf8("Brevant is trying to approve \u201C")));
    EXPECT_TRUE(label.text().contains(QStringLiteral("Login")));
    EXPECT_EQ(label.height(), label.heightForWidth(label.width()));
    EXPECT_LE(label.height(), 6 * QFontMetrics(label.font()).lineSpacing());
    EXPECT_FALSE(dialog.reason_area()->verticalScrollBar()->isVisible());
    const auto whole = brevant_app::text::Shown("Brevant is trying to ") + brevant_app::text::reason(said) + ".";
    EXPECT_EQ(label.accessibleDescription(), theme::qtext(whole));
    const auto tips = test::tooltips_along(label);
    ASSERT_EQ(tips.size(), 1u);
    // The program's path, in a tooltip's lines: its start, and its end.
    EXPECT_TRUE(tips.begin()->contains(QString(theme::kTipColumns - 2, QLatin1Char('p'))));
    EXPECT_EQ(*tips.begin(), theme::tooltip_markup("\u2066/\u2066" + QString(3000, QLatin1Char('p')) + "\u2069\u2069"));
}

// Where a right-to-left word stands against a number in a program's name,
// a folder, an item or an item reference, the request window and the
// request approval draw it there: each part another party chose, and each
// run of digits in it, is laid out on its own, so that two values that
// differ only in their order never draw alike. Read whole, both of each
// pair would draw "2024" left of the word.
TEST_F(PlainTextTest, RowsDrawEachPartOfAValueInItsPlace) {
    const std::string bank = "\u0628\u0646\u0643";  // a bank's name, in Arabic
    struct Value {
        std::string program = "/usr/bin/op", folder = "/srv/work";
        std::optional<std::string> reference;
        std::string item = "Login";
    };
    // Each pair, the row that shows it (program, folder, item), and what
    // each of the two reads as, part by part from left to right.
    using Parts = std::vector<std::string>;
    const struct {
        const char* name;
        int row;
        Value one, other;
        Parts one_reads, other_reads;
    } cases[] = {
        {"two item references", 2, {.reference = "op://" + bank + "/2024/password"},
         {.reference = "op://2024/" + bank + "/password"},
         {"op:", "//", bank, "/", "2024", "/", "password"}, {"op:", "//", "2024", "/", bank, "/", "password"}},
        {"two folders", 1, {.folder = "/srv/" + bank + "/2024"}, {.folder = "/srv/2024/" + bank},
         {"/", "srv", "/", bank, "/", "2024"}, {"/", "srv", "/", "2024", "/", bank}},
        {"two items", 2, {.item = bank + " 2024"}, {.item = "2024 " + bank},
         {"\u201Cpassword\u201D of \u201C", bank, " ", "2024", "\u201D"},
         {"\u201Cpassword\u201D of \u201C", "2024", " ", bank, "\u201D"}},
        {"two programs", 0, {.program = "/usr/bin/" + bank + " 2024"}, {.program = "/usr/bin/2024 " + bank},
         {bank, " ", "2024"}, {"2024", " ", bank}},
    };
    // The drawing of a row of the request window, and of the request
    // approval's.
    const auto request_window = [&](const Value& v, int row) {
        brevant_app::local::LocalReads::Shown s;
        s.read.receipt = std::string(32, 'a');
        s.read.program = v.program;
        s.read.folder = v.folder;
        s.read.read.reference = v.reference;
        s.read.read.item = v.item;
        s.read.read.fields = std::vector<std::string>{"password"};
        model->set_request(s);
        request_window::RequestWindow window(*model, "/home/kim");
        window.show();
        settle();
        theme::Shortened* rows[] = {window.program(), window.folder(), window.item()};
        return test::grab(*rows[row]);
    };
    const auto approval = [&](const Value& v, int row) {
        auto g = group("Pat's phone");
        g.asks = {ask_of(2, "approveRequest")};
        const view::AskRequest::Action action =
            v.reference ? view::AskRequest::Action{view::AskRequest::Read{*v.reference}}
                        : view::AskRequest::Action{view::AskRequest::ItemGet{v.item, {"password"}, std::nullopt, std::nullopt}};
        g.asks[0].request = view::AskRequest{{v.program, v.folder, {}}, action, "r", 1'800'000'000};
        show(g);
        auto window = group_window();
        std::vector<theme::Shortened*> rows;
        for (auto* w : window->findChildren<QWidget*>())
            if (auto* value = dynamic_cast<theme::Shortened*>(w); value && value->isVisible()) rows.push_back(value);
        EXPECT_EQ(rows.size(), 3u);
        return rows.size() == 3 ? test::grab(*rows[static_cast<std::size_t>(row)]) : QImage();
    };
    // `parts` drawn one by one from the left, as a row's value trails, on
    // a picture the size of `like`: what the row reads as when nothing of
    // one part is drawn among another's.
    const QFont font = theme::font(brevant_app::pages::theme::LeaderRow::value_type);
    const auto one_by_one = [&](const Parts& parts, const QImage& like) {
        QImage out(like.size(), QImage::Format_RGB32);
        out.fill(test::qc(brevant_app::pages::theme::paper));
        QPainter p(&out);
        p.setFont(font);
        p.setPen(test::qc(brevant_app::pages::theme::ink));
        const QFontMetricsF m(font);
        double width = 0;
        for (const auto& part : parts) width += m.horizontalAdvance(qs(part));
        double x = out.width() - width;
        for (const auto& part : parts) {
            p.drawText(QPointF(x, m.ascent()), qs(part));
            x += m.horizontalAdvance(qs(part));
        }
        return out;
    };
    // The pixels of two drawings that differ more than antialiasing does.
    const auto differ = [](const QImage& a, const QImage& b) {
        int n = 0;
        for (int y = 0; y < std::min(a.height(), b.height()); ++y)
            for (int x = 0; x < std::min(a.width(), b.width()); ++x) {
                const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
                n += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q)) > 96;
            }
        return n;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [where, draw] : {std::pair<const char*, std::function<QImage(const Value&, int)>>{
                                              "the request window", request_window},
                                          {"the request approval", approval}}) {
            SCOPED_TRACE(where);
            for (const auto& [value, reads, other_reads] :
                 {std::tuple{c.one, c.one_reads, c.other_reads}, std::tuple{c.other, c.other_reads, c.one_reads}}) {
                const QImage drawn = draw(value, c.row);
                ASSERT_FALSE(drawn.isNull());
                // Much nearer what it reads as than what the other does.
                const int own = differ(drawn, one_by_one(reads, drawn)), other = differ(drawn, one_by_one(other_reads, drawn));
                EXPECT_LT(own * 4, other) << "drawn " << own << " pixels from its own parts in order and " << other
                                          << " from the other's";
            }
        }
    }
}

// A tooltip Qt is given is a few short lines of plain text, however long
// the value: an agent's program, folder and item of 64 KiB of emoji joined
// by zero-width joiners (each a family of four), led by markup. Hovered,
// Qt laid the whole value out as one paragraph of rich text and held the
// screen for seconds. Each tooltip draws the markup as text, in at most
// kTipLines lines of at most kTipColumns graphemes (isolates aside), the
// value's start first, its end last and "…" between where it was cut; the
// accessible description still holds the value whole.
TEST_F(PlainTextTest, TooltipsAreAFewShortLinesOfPlainText) {
    std::string value = "<b>x<i>";
    while (value.size() < 65536) value += "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
    value += "end";
    const auto check = [&](const QString& tip, const QString& whole) {
        SCOPED_TRACE(whole.left(40).toStdString());
        const QString drawn = as_drawn(tip, Qt::AutoText);
        const QStringList lines = drawn.split(QChar::LineSeparator);
        EXPECT_LE(lines.size(), theme::kTipLines);
        for (QString line : lines) {
            line.remove(QChar(0x2066)).remove(QChar(0x2069));
            QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, line);
            qsizetype graphemes = 0;
            while (finder.toNextBoundary() > 0) ++graphemes;
            EXPECT_LE(graphemes, theme::kTipColumns) << line.left(40).toStdString();
        }
        EXPECT_TRUE(QString(drawn).remove(QChar(0x2066)).remove(QChar(0x2069)).contains("<b>x<i>"))
            << "the markup isn't drawn as text";
        EXPECT_TRUE(lines.last().contains("end")) << "the value's end isn't shown";
        EXPECT_EQ(lines.size() == theme::kTipLines, lines.contains(QString(QChar(0x2026))));
    };
    const auto values_of = [](QWidget& top) {
        std::vector<std::pair<QString, QString>> out;
        for (auto* w : top.findChildren<QWidget*>())
            if (!w->toolTip().isEmpty()) out.emplace_back(w->toolTip(), w->accessibleDescription());
        return out;
    };

    {
        SCOPED_TRACE("the request window's rows");
        const auto window = request_window_reading(value);
        const auto tips = values_of(*window);
        EXPECT_GE(tips.size(), 3u);
        for (const auto& [tip, whole] : tips) {
            check(tip, whole);
            EXPECT_TRUE(whole.size() > 15000 && whole.contains("end"))
                << "the description isn't the value whole: " << whole.left(40).toStdString() << " "
                << tip.left(60).toStdString();
        }
    }
    mark();
    auto v = group("Pat's phone");
    v.asks = {ask_of(2, "approveRequest")};
    v.asks[0].request = view::AskRequest{{"/usr/bin/" + value, "/tmp/" + value, {}},
                                         view::AskRequest::Read{"op://" + value}, "r", 1'800'000'000};
    show(v);
    {
        SCOPED_TRACE("the request approval's rows");
        auto window = group_window();
        const auto tips = values_of(*window);
        EXPECT_GE(tips.size(), 3u);
        for (const auto& [tip, whole] : tips) check(tip, whole);
    }
    {
        SCOPED_TRACE("each value its confirmation names, hovered");
        platform::PamDialog dialog;
        dialog.show_question(std::get<model_ns::ApproveRequest>(panel->page()).reason(), "Password: ", false);
        dialog.show();
        settle();
        const auto tips = test::tooltips_along(*dialog.reason_label());
        EXPECT_EQ(tips.size(), 3u);
        for (const auto& tip : tips) check(tip, {});
    }
}

}  // namespace
}  // namespace brevant
