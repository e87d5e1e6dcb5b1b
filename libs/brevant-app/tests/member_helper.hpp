// The installed app and the real helper serving device 0 of the core's
// test group, its secrets sealed to a fresh arming key whose secret half
// the inside run finds in its variables.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "installed_app.hpp"
#include "real_helper.hpp"
#include "relvo_mac/store/store.hpp"
#include "state_fixture.hpp"

namespace brevant_app::test {

struct MemberHelper {
    // `op_data` is the stand-in `op`'s data (RealHelper's).
    explicit MemberHelper(std::string_view op_data = kNoAccount)
        : helper(app.scratch, app.owner_uid, app.group, op_data) {
        helper.stop();
        const auto state =
            relvo_mac::state::Stored::to_bytes_of(relvo_mac::state::test::member_parts(arming)).value();
        EXPECT_TRUE(relvo_mac::store::Store(helper.state, "state").write(state.view()));
        helper.start();
        req = app.scratch.file("app/helper.req", "helper " + helper.digest + "\n", 0644);
    }
    // What an inside run is told: the helper, its requirement, the PAM
    // folder and the arming key's secret half.
    std::vector<std::string> env() const {
        return {"BREVANT_INSIDE_PANEL=" + helper.panel, "BREVANT_INSIDE_AGENT=" + helper.agent,
                "BREVANT_INSIDE_HELPER=" + helper.helper, "BREVANT_INSIDE_REQ=" + req,
                "BREVANT_INSIDE_PAM=" + app.scratch.path() + "/etc/pam.d",
                "BREVANT_INSIDE_ARMING=" + crypto::to_hex(arming.secret.to_bytes().view())};
    }
    // Runs an inside case.
    Ran run(std::string_view inside_case) { return app.run(inside_case, env()); }

    InstalledApp app;
    RealHelper helper;
    const relvo_mac::state::test::ArmingKey arming;
    std::string req;
};

}  // namespace brevant_app::test
