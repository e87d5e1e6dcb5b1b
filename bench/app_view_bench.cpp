// The app's group view: decoding a large document as the helper writes it
// (64 devices, 16 asks, a progress and a local read), against the JSON
// library's parse of the same text alone, and comparing two such views
// (equal, so every member is compared), which the app does for every view
// the helper pushes; and the panel model's whole pass over such a view on
// a ready connection (fakes for the helper, the keys and the person).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "bench_util.hpp"
#include "brevant_app/keys/fakes.hpp"
#include "brevant_app/loop/fake_loop.hpp"
#include "brevant_app/panel/panel_model.hpp"
#include "brevant_app/view/group_view.hpp"
#include "fake_panel.hpp"
#include "panel_on_fakes.hpp"
#include "crypto/random.hpp"
#include "relvo_core/device/progress/progress.hpp"
#include "relvo_core/host/view.hpp"
#include "relvo_mac/local/local.hpp"
#include "relvo_mac/panel/document.hpp"
#include "relvo_mac/panel/panel.hpp"

namespace {

namespace core = relvo_core;
namespace screen = relvo_core::device::screen;
namespace progress = relvo_core::device::progress;
using brevant_app::view::GroupView;

std::string large_document() {
    core::host::View v;
    screen::Screen s;
    for (std::uint8_t i = 0; i < 64; ++i) {
        screen::Row r;
        r.name = "Device number " + std::to_string(i);
        r.key.fill(i);
        r.key[0] = 0x02;
        r.status = static_cast<screen::Status>(i % 7);
        r.online = i % 2 == 0;
        r.this_device = i == 0;
        if (i % 5 == 0) r.removed_at = 1'800'000'000 + i;
        s.devices.push_back(std::move(r));
    }
    s.warning = screen::Warning{{"Device number 3", "Device number 4"}, {"Device number 5"}};
    s.waiting = screen::waiting::FinishingChange{{"Device number 7", "Device number 8"}};
    s.total = 64;
    s.threshold = 33;
    for (std::uint8_t i = 0; i < 16; ++i) {
        core::host::PersonAsk a;
        a.ask.id = 1000 + i;
        a.ask.purpose = i % 2 == 0 ? 1 : 2 + i % 5;
        a.ask.subject.fill(i);
        a.reference.stamp.loop.fill(0x5c);
        a.reference.ask = a.ask.id;
        a.message = core::host::approval_message(a.reference, a.ask.subject);
        v.asks.push_back(std::move(a));
        if (i % 2 == 0) {
            screen::ShownRequest r;
            r.caller = {"/usr/local/bin/agent", "/home/kim/project", {"/bin/zsh", "/usr/lib/systemd/systemd"}};
            r.action.read.form = core::action::Read::Item{"Login " + std::to_string(i), {"username", "password"},
                                                          std::nullopt, false};
            r.expires = 1'800'000'300;
            r.id.fill(i);
            s.requests.push_back(std::move(r));
        }
    }
    v.screen = std::move(s);
    namespace step = progress::step;
    auto p = progress::Progress::at({progress::Work::Kind::Adding, crypto::Bytes(32, 1)}, 2,
                                    {step::Approvals{}, step::NewKeys{}, step::Sealing{}, step::Sending{"Phone"},
                                     step::Checking{}},
                                    3)
                 .waiting_for({"Phone", "iPad"});
    p.count(3, {1, 3, progress::Count::Unit::Devices});
    v.progress = std::move(p);
    v.problem = "The relay can't be reached";

    auto document = relvo_mac::panel::encode(v, true);
    auto local = relvo_mac::local::Local::create([] {}, [] { return std::uint64_t{1'800'000'000}; });
    local->present(0, true);
    auto read = local->offer({"/usr/local/bin/agent", "/home/kim/project",
                              core::action::Read{core::action::Read::Item{"Bank", {"pin"}, "Private", false}}},
                             "/usr/local/libexec/relvo/op", {"item", "get", "Bank"}, 1'800'000'060);
    document["local"] = local->view().second;
    document["arming"] = relvo_mac::panel::arming_json({std::string(64, 'a'), std::string(64, 'a'), true, true, false});
    return relvo_mac::panel::write(document);
}

const std::string& text() {
    static const std::string t = [] {
        auto doc = large_document();
        const auto view = GroupView::decode(doc);
        brevant_bench::require(view && view->screen && view->screen->devices.size() == 64 && view->asks.size() == 16 &&
                                   view->progress && view->local,
                               "the large document decodes with everything in it");
        return doc;
    }();
    return t;
}

void BM_JsonParseOnly(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
    state.counters["bytes"] = static_cast<double>(text().size());
}
BENCHMARK(BM_JsonParseOnly)->Unit(benchmark::kMicrosecond);

void BM_GroupViewDecode(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(GroupView::decode(text()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_GroupViewDecode)->Unit(benchmark::kMicrosecond);

void BM_GroupViewEqual(benchmark::State& state) {
    const GroupView a = *GroupView::decode(text());
    const GroupView b = *GroupView::decode(text());
    for (auto _ : state) benchmark::DoNotOptimize(a == b);
}
BENCHMARK(BM_GroupViewEqual)->Unit(benchmark::kMicrosecond);

// The model's pass over one view, as for every view the helper pushes:
// presence, the arming pass (a ready helper: nothing to do), the local read
// (already registered), the keep choice, the comparison with the view it
// holds, and pairing. The view is copied in each time, as the connection
// hands over each one it decodes.
void BM_PanelModelApply(benchmark::State& state) {
    brevant_app::panel::test::PanelOnFakes rig;
    auto& loop = rig.loop;
    auto& model = rig.model;
    rig.fake.view(text());
    loop.run_posted();
    brevant_bench::require(model->view() && model->records() && model->records()->size() == 1,
                           "the model follows the helper with its arming key");
    // The helper holds this Mac's key and its secrets are open: ready.
    GroupView view = *model->view();
    const auto id = model->records()->front().info.id;
    view.arming = brevant_app::view::Arming{id, id, true, true, false};
    model->apply(view, 1);
    loop.run_posted();
    brevant_bench::require(model->arming() == brevant_app::arming::ArmingMachine::State::ready,
                           "the model is ready");
    for (auto _ : state) {
        model->apply(view, 1);
        loop.run_posted();
    }
}
BENCHMARK(BM_PanelModelApply)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
