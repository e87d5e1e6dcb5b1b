/*
 * Works out, from the latest report and the keys held, which steps should follow, and returns them
 * as actions without carrying any out. The current key is chosen first, and each later step needs
 * more of the report to agree with it: a hand-over needs only a target, while a rekey or a new key
 * needs the report to be open and whole as well. Hand-over, unseal and rekey requests are
 * remembered with the connection, so that a repeated call does not ask twice.
 */
#include "brevant_app/arming/arming_machine.hpp"

#include <algorithm>

namespace brevant_app::arming {

using Action = ArmingMachine::Action;

// A report that names a sealing key settles the answer, even when that key is gone: the result is
// then null, not some other key. The pointer reaches into keys and is good only until they change.
const ArmingKeyInfo* ArmingMachine::current_key(const std::optional<Report>& report) const {
    if (keys.empty()) return nullptr;
    if (report && report->sealed_to) {
        const auto it = std::ranges::find(keys, *report->sealed_to, &ArmingKeyInfo::id);
        return it != keys.end() ? &*it : nullptr;
    }
    const auto fresh = std::ranges::find_if(keys, [](const ArmingKeyInfo& k) { return !k.replaces; });
    return fresh != keys.end() ? &*fresh : &keys.front();
}

// Differs from current_key() when the sealing key is lost: the last key is then offered, so a
// hand-over can happen while state() says lostKey.
const ArmingKeyInfo* ArmingMachine::target_key(const std::optional<Report>& report) const {
    if (const auto* current = current_key(report)) return current;
    return keys.empty() ? nullptr : &keys.back();
}

// An absent value on either side counts as unchanged.
bool ArmingMachine::fingers_changed(const std::optional<Report>& report,
                                    const std::optional<crypto::Bytes>& fingers) const {
    const auto* current = current_key(report);
    return current != nullptr && current->mode == ArmingMode::enrolledFingers && fingers && current->fingers &&
           *current->fingers != *fingers;
}

ArmingMachine::State ArmingMachine::state(const std::optional<Report>& report) const {
    if (keys.empty()) return State::noKey;
    if (!report || !report->sealed_to) return State::ready;
    if (std::ranges::find(keys, *report->sealed_to, &ArmingKeyInfo::id) == keys.end()) return State::lostKey;
    return report->open ? State::ready : State::needsTouchID;
}

std::vector<Action> ArmingMachine::actions(const std::optional<Report>& report, std::int64_t connection, bool here,
                                           ArmingMode mode, const std::optional<crypto::Bytes>& fingers) {
    std::vector<Action> out;
    if (!report || report->disarming) return out;
    const Report& a = *report;

    // Hand-over.
    if (const auto* target = target_key(report)) {
        if (a.key == target->id) {
            handed_for.reset();
            handed_on.reset();
        } else if (!(handed_for == a && handed_on == connection)) {
            handed_for = a;
            handed_on = connection;
            out.push_back(HandOver{target->id});
        }
    }

    const auto* current = current_key(report);
    if (current == nullptr) return out;
    // Copied: the deletion below may move the keys.
    const ArmingKeyInfo c = *current;

    // Unseal.
    if (a.key == c.id && state(report) == State::needsTouchID && here && !cancelled && asked_on != connection) {
        // One unseal for each connection number: later reports on it add no second one.
        asked_on = connection;
        out.push_back(Unseal{});
    }

    if (a.sealed_to != c.id) return out;

    // Delete: every key other than the current one, except a key made to
    // replace it.
    std::vector<std::string> doomed;
    // With A, B replacing A, and an unrelated C, a report sealed to A dooms only C. Once it is
    // sealed to B, A goes too.
    for (const auto& k : keys)
        if (k.id != c.id && k.replaces != c.id) doomed.push_back(k.id);
    if (!doomed.empty()) {
        std::erase_if(keys, [&](const ArmingKeyInfo& k) { return std::ranges::find(doomed, k.id) != doomed.end(); });
        out.push_back(Delete{std::move(doomed)});
    }

    if (a.key != c.id) return out;
    if (!a.open || !a.whole) return out;

    const auto replacement = std::ranges::find(keys, std::optional(c.id), &ArmingKeyInfo::replaces);
    if (replacement != keys.end()) {
        if (!(rekeyed_for == a && rekeyed_on == connection)) {
            rekeyed_for = a;
            rekeyed_on = connection;
            out.push_back(Rekey{c.id, replacement->id});
        }
    } else if (c.mode != mode || fingers_changed(report, fingers)) {
        // Not remembered here: the action comes back on each such call until keys holds a
        // replacement for c.
        out.push_back(MakeKey{mode, c.id});
    }
    return out;
}

}  // namespace brevant_app::arming
