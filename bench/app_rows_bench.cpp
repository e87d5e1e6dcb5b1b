// The worst rows the app draws, offscreen in the app's faces: the request
// window and the group window's approval pages showing values another
// party chose, each as long as it likes. Each round builds the window for
// the value and lays it out (show) and draws it whole (paint); the repaint
// rounds draw a window already shown. A frame is 16 ms: none of these may
// take longer.
//
// The values: 4 KiB of the combining mark U+0301 in every row (each prefix
// of it takes no room, so a row that measures prefixes while they fit
// measures them all), and an `op item get` whose item, vault and field
// name are 4 KiB of letters each (and 16 KiB, for how the cost grows).
// Then one letter under 4 KiB of marks (one cluster) as the item the
// confirmation names, and as a row's tooltip shown on hover; and the
// confirmation, a row's tooltip and each value the confirmation's reason
// names hovered (its own tooltip) at the request's caps (program, folder
// and item 4 KiB each) of a right-to-left word with digits and slashes,
// every component in an isolate and every digit run beside a right-to-left
// word.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QImage>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "brevant_app/pages/fake_windows.hpp"
#include "brevant_app/pages/group_window/group_window.hpp"
#include "brevant_app/pages/request_window/request_window.hpp"
#include "brevant_app/panel/panel_model.hpp"
#include "group_window/group_window.hpp"
#include "panel_on_fakes.hpp"
#include "platform/pam_dialog.hpp"
#include "request_window/request_window.hpp"
#include "brevant_app/text/shown.hpp"
#include "theme/components.hpp"
#include "theme/faces.hpp"
#include "theme/fonts.hpp"
#include "theme/shortened.hpp"

namespace {

namespace view = brevant_app::view;

// 4 KiB of U+0301, two bytes each.
std::string marks() {
    std::string out;
    while (out.size() < 4096) out += "\u0301";
    return out;
}

struct Value {
    std::string program, folder;
    std::optional<std::string> reference;
    std::string item, vault, field;
};

Value all_marks() {
    const auto m = marks();
    return {"/usr/bin/" + m, "/srv/" + m, "op://" + m, m, m, m};
}

Value long_item(std::size_t size = 4096) {
    const std::string letters(size, 'x');
    return {"/usr/bin/op", "/srv/work", std::nullopt, "Login " + letters, "Private " + letters, "password " + letters};
}

Value short_values() { return {"/usr/bin/op", "/srv/work", "op://Private/Login/password", "Login", "Private", "password"}; }

class StillMotion final : public brevant_app::pages::Motion {
public:
    bool reduce_motion() const override { return true; }
};

// A panel model on fakes, and what the group window stands on beside it.
struct Rig : brevant_app::panel::test::PanelOnFakes {
    brevant_app::pages::RecordingWindows windows;
    StillMotion motion;

    // The helper's view.
    void show(view::GroupView v) {
        model->heard({brevant_app::helper::PanelConnection::Heard::View{std::move(v)}}, model->connection_number());
        loop.run_posted();
    }

    brevant_app::pages::group_window::Context context() {
        return {model, windows, [] { return true; }, [](bool) {}, loop, [] { return std::chrono::milliseconds(0); }};
    }
};

view::GroupView group() {
    view::GroupView v;
    view::Row mac, phone;
    mac.key = std::string(66, '1');
    mac.name = "kim-mac";
    mac.this_device = true;
    phone.key = std::string(66, '2');
    phone.name = "Pat's phone";
    v.screen = view::Screen{{mac, phone}, {}, 2, 2, std::nullopt, std::nullopt, std::nullopt};
    v.approval_key = true;
    return v;
}

brevant_app::local::LocalReads::Shown read(const Value& v) {
    brevant_app::local::LocalReads::Shown s;
    s.read.receipt = std::string(32, 'a');
    s.read.program = v.program;
    s.read.folder = v.folder;
    s.read.read.reference = v.reference;
    s.read.read.item = v.item;
    s.read.read.vault = v.vault;
    s.read.read.fields = std::vector<std::string>{v.field};
    return s;
}

view::GroupView request_approval(const Value& v) {
    auto g = group();
    view::Ask ask;
    ask.id = 2;
    ask.reason = "approveRequest";
    ask.receipt = std::string(66, 'b');
    ask.message = "00";
    const view::AskRequest::Action action =
        v.reference ? view::AskRequest::Action{view::AskRequest::Read{*v.reference}}
                    : view::AskRequest::Action{view::AskRequest::ItemGet{v.item, {v.field}, v.vault, std::nullopt}};
    ask.request = view::AskRequest{{v.program, v.folder, {}}, action, "r", 4'000'000'000};
    g.asks = {ask};
    return g;
}

view::GroupView change_approval(const std::string& name) {
    auto g = group();
    g.screen->devices[1].name = name;
    g.screen->approve = view::Approval{view::DeviceKind::AgentHost, name, std::string(66, '9'),
                                       {std::string(66, '2')}, 2, 2, 2};
    view::Ask ask;
    ask.id = 1;
    ask.reason = "approveChange";
    ask.receipt = std::string(66, 'c');
    ask.message = "00";
    g.asks = {ask};
    return g;
}

int shortened_in(QWidget& window) {
    int n = 0;
    for (auto* w : window.findChildren<QWidget*>()) n += dynamic_cast<brevant::theme::Shortened*>(w) != nullptr;
    return n;
}

// Show and paint: the window built for the read, laid out and drawn.
void request_window(benchmark::State& state, Value value) {
    Rig rig;
    rig.model->set_request(read(value));
    for (auto _ : state) {
        brevant::request_window::RequestWindow window(*rig.model, "/home/kim");
        window.show();
        QApplication::processEvents();
        benchmark::DoNotOptimize(window.grab().toImage());
        brevant_bench::require(window.item() != nullptr, "the request window shows the read");
    }
}

void request_window_repaint(benchmark::State& state, Value value) {
    Rig rig;
    rig.model->set_request(read(value));
    brevant::request_window::RequestWindow window(*rig.model, "/home/kim");
    window.show();
    QApplication::processEvents();
    brevant_bench::require(window.item() != nullptr, "the request window shows the read");
    for (auto _ : state) benchmark::DoNotOptimize(window.grab().toImage());
}

void approval_page(benchmark::State& state, view::GroupView v, int rows) {
    Rig rig;
    rig.show(std::move(v));
    for (auto _ : state) {
        brevant::group_window::GroupWindow window(rig.context(), rig.motion);
        window.resize(900, 600);
        window.show();
        QApplication::processEvents();
        benchmark::DoNotOptimize(window.grab().toImage());
        brevant_bench::require(shortened_in(window) == rows, "the approval page shows its rows");
    }
}

// One letter and 4 KiB of U+0301 after it: a single cluster.
std::string one_cluster() { return "a" + marks(); }

// The confirmation for a request approval of that item: made, shown and
// drawn.
void confirmation(benchmark::State& state) {
    namespace text = brevant_app::text;
    const std::string reason((text::Shown("approve ") + text::path("/usr/bin/op") + " in " + text::path("/srv/work") +
                              " reading " + text::field(one_cluster()))
                                 .utf8());
    for (auto _ : state) {
        brevant::platform::PamDialog dialog;
        dialog.show_question(reason, "Password: ", false);
        dialog.show();
        QApplication::processEvents();
        benchmark::DoNotOptimize(dialog.grab().toImage());
    }
}

// The tooltip on screen, if one is.
QWidget* shown_tip() { return brevant::theme::shown_tip(); }

// Gone at once, so that the next hover shows it afresh.
void hide_tip() {
    brevant::theme::hide_tip();
    QApplication::processEvents();
    brevant_bench::require(shown_tip() == nullptr, "the tooltip is gone");
}

// `widget` hovered at `at`, as Qt tells it when the pointer rests there.
void hover(QWidget& widget, QPoint at) {
    QHelpEvent event(QEvent::ToolTip, at, widget.mapToGlobal(at));
    QApplication::sendEvent(&widget, &event);
}

// A row showing `value` and holding `whole`, hovered: its tooltip shown and
// drawn. Each round hovers a row made afresh (made outside the timing: that
// is the window's showing), so that each showing is the row's first and
// lays its tooltip out; `again` hovers one row over and over instead, its
// tooltip laid out already.
void row_tooltip(benchmark::State& state, const brevant_app::text::Shown& value, const brevant_app::text::Shown& whole,
                 bool again = false) {
    const auto made = [&] {
        auto row = std::make_unique<brevant::theme::Shortened>(value, whole, brevant_app::pages::theme::LeaderRow::value_type,
                                                               Qt::ElideMiddle, 1);
        row->resize(300, 30);
        row->show();
        QApplication::processEvents();
        return row;
    };
    auto row = made();
    for (auto _ : state) {
        if (!again) {
            state.PauseTiming();
            row = made();
            state.ResumeTiming();
        }
        hover(*row, QPoint(4, 4));
        QWidget* tip = shown_tip();
        brevant_bench::require(tip != nullptr, "the tooltip shows");
        benchmark::DoNotOptimize(tip->grab().toImage());
        hide_tip();
    }
}

// A row whose whole value is that cluster, hovered.
void tooltip(benchmark::State& state) {
    const auto value = brevant_app::text::field(one_cluster());
    row_tooltip(state, value, value);
}

// A right-to-left word, digits and a slash, over and over to `size` bytes
// after `start`.
std::string right_to_left(std::string start, std::size_t size = 4096) {
    static const std::string unit = "\u062D\u0633\u0627\u0628 2024/";  // "حساب 2024/"
    while (start.size() + unit.size() <= size) start += unit;
    return start;
}

std::string rtl_reason(bool reference) {
    namespace text = brevant_app::text;
    namespace rw = brevant_app::pages::request_window;
    const view::AskRequest::Action action =
        reference ? view::AskRequest::Action{view::AskRequest::Read{right_to_left("op://")}}
                  : view::AskRequest::Action{view::AskRequest::ItemGet{
                        right_to_left(""), {right_to_left("")}, right_to_left(""), std::nullopt}};
    // As the request approval's reason words it.
    return std::string((text::Shown("approve ") + rw::program_named(right_to_left("/opt/")) + " in " +
                        text::quoted(text::path(right_to_left("/srv/"))) + " reading " + rw::item_named(action))
                           .utf8());
}

// The confirmation at the request's caps: made, shown and drawn. The
// faces the app's faces fall back to are loaded at the start, as the app
// loads them; the first showing still makes each size's faces and draws their
// glyphs into Qt's caches, once for the process, and one showing before
// the rounds keeps that out of them.
void confirmation_shown(benchmark::State& state, const std::string& reason) {
    const auto round = [&] {
        brevant::platform::PamDialog dialog;
        dialog.show_question(reason, "Password: ", false);
        dialog.show();
        QApplication::processEvents();
        benchmark::DoNotOptimize(dialog.grab().toImage());
    };
    round();
    for (auto _ : state) round();
}

void confirmation_at_caps(benchmark::State& state, bool reference) { confirmation_shown(state, rtl_reason(reference)); }

// A confirmation already shown, drawn again.
void confirmation_at_caps_repaint(benchmark::State& state, bool reference) {
    brevant::platform::PamDialog dialog;
    dialog.show_question(rtl_reason(reference), "Password: ", false);
    dialog.show();
    QApplication::processEvents();
    for (auto _ : state) benchmark::DoNotOptimize(dialog.grab().toImage());
}

// The program row of a request at the caps, hovered: its whole path as
// the tooltip.
void tooltip_at_caps(benchmark::State& state) {
    row_tooltip(state, brevant_app::pages::request_window::program_shown(right_to_left("/opt/")),
                brevant_app::pages::request_window::program_path_shown(right_to_left("/opt/")));
}

// The confirmation's reason at the caps, hovered over the value it names
// `which` (0: the program, 1: the folder, 2: the reference, or the field,
// the item and the vault, 2 to 4):
// that value whole as its tooltip, shown and drawn.
void reason_tooltip_at_caps(benchmark::State& state, bool reference, std::size_t which) {
    brevant::platform::PamDialog dialog;
    dialog.show_question(rtl_reason(reference), "Password: ", false);
    dialog.show();
    QApplication::processEvents();
    auto& label = *dialog.reason_label();
    // Where each value shows its own tooltip, in reading order.
    std::vector<QPoint> values;
    const brevant::theme::TipText* last = nullptr;
    const int line = QFontMetrics(label.font()).lineSpacing();
    for (int y = line / 2; y < label.height(); y += line)
        for (int x = 1; x < label.width(); x += 8) {
            hover(label, {x, y});
            const auto* tip = brevant::theme::shown_tip_text();
            if (tip != nullptr && tip != last) {
                last = tip;
                values.emplace_back(x, y);
            }
        }
    hide_tip();
    // An item with its vault and field names three values.
    brevant_bench::require(values.size() == (reference ? 3u : 5u), "each value cut shows its own tooltip");
    for (auto _ : state) {
        hover(label, values[which]);
        QWidget* tip = shown_tip();
        brevant_bench::require(tip != nullptr, "the tooltip shows");
        benchmark::DoNotOptimize(tip->grab().toImage());
        hide_tip();
    }
}

// The scripts that cost a shaper most, each a unit repeated to the length
// wanted: emoji joined by zero-width joiners (a family of four), scripts
// mixed with joiners between them, a right-to-left word with digits and a
// slash, letters under stacks of combining marks, and plain ASCII for
// scale.
struct Script {
    const char* unit;
};
const Script kJoinedEmoji{"\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466"};
const Script kMixed{"a\u200D\u0628\u200D\u5B57\u200D\U0001F44D\u200D\u0436\u200D\u0915\u094D\u0937 "};
const Script kRightToLeft{"\u062D\u0633\u0627\u0628 2024/"};
const Script kMarks{"e\u0301\u0302\u0303\u0304\u0305\u0306\u0307\u0308"};
const Script kAscii{"plain-ascii/"};

// `start` and then the script's unit over and over, to at most `size`
// bytes.
std::string written(const Script& script, std::string start, std::size_t size = 4096) {
    const std::string unit = script.unit;
    while (start.size() + unit.size() <= size) start += unit;
    return start;
}

// The confirmation's reason for an `op item get` at the request's caps in
// `script`: program, folder, item, vault and field each 4 KiB.
std::string reason_in(const Script& script) {
    namespace text = brevant_app::text;
    namespace rw = brevant_app::pages::request_window;
    const view::AskRequest::Action action = view::AskRequest::Action{view::AskRequest::ItemGet{
        written(script, ""), {written(script, "")}, written(script, ""), std::nullopt}};
    return std::string((text::Shown("approve ") + rw::program_named(written(script, "/opt/")) + " in " +
                        text::quoted(text::path(written(script, "/srv/"))) + " reading " + rw::item_named(action))
                           .utf8());
}

// The confirmation for that reason: made, shown and drawn, after one
// showing that fills Qt's caches once for the process.
void confirmation_in(benchmark::State& state, const Script* script) { confirmation_shown(state, reason_in(*script)); }

// A program row whose path is `size` bytes in `script`, hovered: its whole
// path as the tooltip, shown and drawn.
void program_tooltip_in(benchmark::State& state, const Script* script, std::size_t size) {
    const std::string path = written(*script, "/opt/", size);
    row_tooltip(state, brevant_app::pages::request_window::program_shown(path),
                brevant_app::pages::request_window::program_path_shown(path));
}

// At the request's caps, and sixteen times past them.
void program_tooltip_4KiB(benchmark::State& state, const Script* script) { program_tooltip_in(state, script, 4096); }
void program_tooltip_64KiB(benchmark::State& state, const Script* script) { program_tooltip_in(state, script, 65536); }

// The confirmation's item in `script` hovered: its own tooltip, shown and
// drawn, the first time it shows (each round a confirmation made afresh,
// outside the timing).
void reason_tooltip_in(benchmark::State& state, const Script* script) {
    const std::string reason = reason_in(*script);
    const auto made = [&] {
        auto dialog = std::make_unique<brevant::platform::PamDialog>();
        dialog->show_question(reason, "Password: ", false);
        dialog->show();
        QApplication::processEvents();
        return dialog;
    };
    auto dialog = made();
    auto* label = dialog->reason_label();
    // The last place, in reading order, that shows a tooltip: the item's.
    std::optional<QPoint> item;
    const int line = QFontMetrics(label->font()).lineSpacing();
    for (int y = line / 2; y < label->height(); y += line)
        for (int x = 1; x < label->width(); x += 8) {
            hover(*label, {x, y});
            if (shown_tip() != nullptr) item = QPoint(x, y);
            hide_tip();
        }
    brevant_bench::require(item.has_value(), "the item shows its own tooltip");
    for (auto _ : state) {
        state.PauseTiming();
        dialog = made();
        state.ResumeTiming();
        hover(*dialog->reason_label(), *item);
        QWidget* tip = shown_tip();
        brevant_bench::require(tip != nullptr, "the tooltip shows");
        benchmark::DoNotOptimize(tip->grab().toImage());
        hide_tip();
    }
}

// A program row's tooltip hovered again, laid out already: what each
// showing after the first costs.
void program_tooltip_again(benchmark::State& state, const Script* script) {
    const std::string path = written(*script, "/opt/", 4096);
    row_tooltip(state, brevant_app::pages::request_window::program_shown(path),
                brevant_app::pages::request_window::program_path_shown(path), true);
}

#define BENCH_SCRIPTS(bench, ...)                                                                       \
    BENCHMARK_CAPTURE(bench, joined_emoji, &kJoinedEmoji __VA_OPT__(, ) __VA_ARGS__)                   \
        ->Unit(benchmark::kMillisecond);                                                                \
    BENCHMARK_CAPTURE(bench, mixed_scripts, &kMixed __VA_OPT__(, ) __VA_ARGS__)                        \
        ->Unit(benchmark::kMillisecond);                                                                \
    BENCHMARK_CAPTURE(bench, rtl_digits, &kRightToLeft __VA_OPT__(, ) __VA_ARGS__)                     \
        ->Unit(benchmark::kMillisecond);                                                                \
    BENCHMARK_CAPTURE(bench, combining_marks, &kMarks __VA_OPT__(, ) __VA_ARGS__)                      \
        ->Unit(benchmark::kMillisecond);                                                                \
    BENCHMARK_CAPTURE(bench, ascii, &kAscii __VA_OPT__(, ) __VA_ARGS__)->Unit(benchmark::kMillisecond)

BENCH_SCRIPTS(confirmation_in);
BENCH_SCRIPTS(reason_tooltip_in);
BENCH_SCRIPTS(program_tooltip_4KiB);
BENCH_SCRIPTS(program_tooltip_64KiB);
BENCH_SCRIPTS(program_tooltip_again);

BENCHMARK(confirmation)->Unit(benchmark::kMillisecond);
BENCHMARK(tooltip)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(confirmation_at_caps, rtl_digits_slashes_item, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(confirmation_at_caps, rtl_digits_slashes_reference, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(confirmation_at_caps_repaint, rtl_digits_slashes_item, false)->Unit(benchmark::kMillisecond);
BENCHMARK(tooltip_at_caps)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(reason_tooltip_at_caps, rtl_digits_slashes_program, false, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(reason_tooltip_at_caps, rtl_digits_slashes_folder, false, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(reason_tooltip_at_caps, rtl_digits_slashes_item, false, 3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(reason_tooltip_at_caps, rtl_digits_slashes_reference, true, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(request_window, marks_in_every_row, all_marks())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(request_window, long_item_vault_and_field, long_item())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(request_window_repaint, marks_in_every_row, all_marks())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(request_window_repaint, long_item_vault_and_field, long_item())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(approval_page, request_marks_in_every_row, request_approval(all_marks()), 3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(approval_page, request_long_item_vault_and_field, request_approval(long_item()), 3)
    ->Unit(benchmark::kMillisecond);
// Four times as long: the cost grows no faster than the text.
BENCHMARK_CAPTURE(request_window, long_item_vault_and_field_16KiB, long_item(16384))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(approval_page, request_long_item_vault_and_field_16KiB, request_approval(long_item(16384)), 3)
    ->Unit(benchmark::kMillisecond);
// Device names are at most 64 bytes as the helper keeps them: 32 marks.
BENCHMARK_CAPTURE(approval_page, change_marks_in_every_name, change_approval(marks().substr(0, 64)), 0)
    ->Unit(benchmark::kMillisecond);
// For scale: the same pages with short values.
BENCHMARK_CAPTURE(request_window, short_values, short_values())
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(approval_page, request_short_values,
                  request_approval(short_values()), 3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // As the app sets itself up: fontconfig reads the app's own file, and
    // the app's faces come from its folder.
    qputenv("FONTCONFIG_FILE", BREVANT_BUNDLE_DIR "/fonts.conf");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    brevant::theme::use_fonts(std::make_unique<brevant::theme::Fonts>(BREVANT_BUNDLE_DIR "/fonts"));
    brevant::theme::load_fallbacks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    brevant::theme::use_fonts(nullptr);
    return 0;
}
