// The app's decision about the helper's arming report: which arming key to
// hand the helper, when to ask the person to open the sealed secrets, when
// to make a new key, have the helper re-seal to it and delete old ones, and
// which arming state the windows show. Pure: it takes the report and a few
// facts, updates its marks and returns actions for the panel model to do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brevant_app/keys/arming_key.hpp"
#include "brevant_app/view/group_view.hpp"
#include "crypto/bytes.hpp"

namespace brevant_app::arming {

using keys::ArmingKeyInfo;
using keys::ArmingMode;
using Report = view::Arming;

class ArmingMachine {
public:
    struct HandOver {
        std::string key;
        bool operator==(const HandOver&) const = default;
    };
    struct MakeKey {
        ArmingMode mode = ArmingMode::anyFinger;
        std::optional<std::string> replacing;
        bool operator==(const MakeKey&) const = default;
    };
    struct Rekey {
        std::string from;
        std::string to;
        bool operator==(const Rekey&) const = default;
    };
    struct Delete {
        std::vector<std::string> keys;
        bool operator==(const Delete&) const = default;
    };
    struct Unseal {
        bool operator==(const Unseal&) const = default;
    };
    using Action = std::variant<HandOver, MakeKey, Rekey, Delete, Unseal>;

    enum class State : std::uint8_t { ready, needsTouchID, lostKey, noKey };

    // The arming keys of the keychain, in its order, keys made later last.
    std::vector<ArmingKeyInfo> keys;
    // The person refused or failed the last prompt to open; set and
    // cleared by the panel model, never here.
    bool cancelled = false;
    std::optional<Report> handed_for;
    std::optional<std::int64_t> handed_on;
    std::optional<std::int64_t> asked_on;
    std::optional<Report> rekeyed_for;
    std::optional<std::int64_t> rekeyed_on;

    // `report` from connection `connection`; `here` whether the person is
    // at the computer; `mode` the mode a key should have; `fingers` the
    // fingers enrolled now, when known.
    std::vector<Action> actions(const std::optional<Report>& report, std::int64_t connection, bool here,
                                ArmingMode mode, const std::optional<crypto::Bytes>& fingers);
    State state(const std::optional<Report>& report) const;

    // The key the helper's secrets are sealed to (by the report's
    // `sealedTo`), or with nothing sealed the first key that replaces none,
    // else the first key.
    const ArmingKeyInfo* current_key(const std::optional<Report>& report) const;
    // The current key, else the last key.
    const ArmingKeyInfo* target_key(const std::optional<Report>& report) const;
    // The current key is held to the fingers enrolled when it was made, and
    // those are no longer the fingers enrolled now.
    bool fingers_changed(const std::optional<Report>& report, const std::optional<crypto::Bytes>& fingers) const;

    bool operator==(const ArmingMachine&) const = default;
};

}  // namespace brevant_app::arming
