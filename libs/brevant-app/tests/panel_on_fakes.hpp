// A panel model on fakes alone, started, for the benchmarks that time the
// model or the windows over it: the fake loop, a panel transport whose
// helper side the caller plays, an in-memory key store and person, a
// session with input just now, a reader launcher that launches nothing.
#pragma once

#include <memory>

#include "brevant_app/keys/fakes.hpp"
#include "brevant_app/loop/fake_loop.hpp"
#include "brevant_app/panel/panel_model.hpp"
#include "fake_panel.hpp"
#include "panel_fakes.hpp"

namespace brevant_app::panel::test {

struct PanelOnFakes {
    FakeSession session;
    NoLauncher launcher;
    loop::FakeLoop loop;
    brevant_app::test::FakePanel fake;
    keys::FakeKeyStore keys;
    keys::FakeAuthenticator person;
    MemorySettings settings;
    Termination termination;
    std::shared_ptr<PanelModel> model =
        PanelModel::create(Services{loop, keys, person, session, launcher, settings, termination},
                           PanelConnection::create(fake.transport(), loop));

    PanelOnFakes() {
        model->start();
        loop.run_posted();
    }
};

}  // namespace brevant_app::panel::test
