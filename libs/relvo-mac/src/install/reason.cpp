/*
 * Gives failure reasons their fixed words for output, and moves a set of install paths beneath
 * another root.
 */
#include "relvo_mac/install/reason.hpp"

#include "relvo_mac/install/paths.hpp"

namespace relvo_mac::install {

std::string_view Reason::code() const noexcept {
    switch (value_) {
        case NoOp: return "no-op";
        case OpNotSigned: return "op-not-signed";
        case DamagedApp: return "damaged-app";
        case UnsafeFolder: return "unsafe-folder";
        case Other: return "other";
    }
    return "other";
}

Reason Reason::of(const Tagged& error) noexcept { return error.reason; }

Paths Paths::under(const std::filesystem::path& root) const {
    // The leading slash is dropped first, since joining an absolute path would discard root:
    // /usr/local under /tmp/x becomes /tmp/x/usr/local.
    const auto in = [&root](const std::filesystem::path& p) { return root / p.relative_path(); };
    Paths out = *this;
    for (auto* p : {&out.state, &out.usr_local, &out.libexec, &out.install, &out.units, &out.keys, &out.pam,
                    &out.systemctl, &out.systemd_running}) *p = in(*p);
    for (auto& p : out.op_places) p = in(p);
    for (auto& s : out.sockets) s.path = in(s.path);
    return out;
}

}  // namespace relvo_mac::install
