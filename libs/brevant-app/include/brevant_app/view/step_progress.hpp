// The progress of a ceremony that takes several rounds (adding a device,
// contributing to a change, joining, catching up, moving the group), as the
// helper reports it in the group view, and every text the app words from it:
// headings, count texts, step titles and statuses, and the one-line summary
// the step meter speaks. The app only decodes and words a progress; it never
// changes one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevant_app::view {

struct StepProgress {
    enum class Work : std::uint8_t { Adding, Contributing, Joining, CatchingUp, Moving };

    // In the order the helper names them.
    enum class Name : std::uint8_t {
        Approvals,
        NewKeys,
        Sealing,
        Checking,
        Sending,
        WaitingForGroup,
        Receiving,
        UnlockingAndChecking,
        AskingGroup,
        Opening,
        DevicesUpdated,
        SigningMove,
        ConfirmingMove,
    };

    enum class State : std::uint8_t { Done, Now, Ahead };

    enum class Unit : std::uint8_t { Devices, Approvals, Parts };

    struct Count {
        std::uint32_t done = 0;
        std::uint32_t of = 0;
        Unit unit = Unit::Devices;

        bool operator==(const Count&) const = default;
    };

    struct Step {
        Name name = Name::Approvals;
        // The device a sending step sends to.
        std::optional<std::string> to;
        State state = State::Ahead;
        bool retrying = false;
        std::optional<Count> count;
        // The names of the devices the step waits for.
        std::vector<std::string> waiting_for;

        // "Approvals", "Sending to Phone", ...; every device's name here and
        // below as text::field shows it: mapped, in an isolate of its own.
        std::string title() const;
        // "Done", "Trying again", "Waiting for A and B", "1 of 2 approvals",
        // ...; none for a step ahead or a current one with nothing to say.
        std::optional<std::string> status() const;

        bool operator==(const Step&) const = default;
    };

    Work work = Work::Adding;
    std::uint32_t attempt = 0;
    std::vector<Step> steps;
    std::int64_t now = 0;

    // "STEP 2 OF 5" for index 1 of five steps; the index is not checked.
    std::string step_heading(std::int64_t index) const;
    // "40%", "2 OF 3 APPROVALS", ...; none for an index outside the steps, a
    // step without a count, or one being tried again.
    std::optional<std::string> count_text(std::int64_t index) const;
    // "Step 2 of 4, Asking your group, 1 of 2 approvals, Waiting for Mac
    // mini"; the empty text for an index outside the steps.
    std::string step_summary(std::int64_t index) const;

    bool operator==(const StepProgress&) const = default;
};

// The texts the helper writes for each case.
std::string_view wire_name(StepProgress::Work work) noexcept;
std::string_view wire_name(StepProgress::Name name) noexcept;
std::string_view wire_name(StepProgress::State state) noexcept;
std::string_view wire_name(StepProgress::Unit unit) noexcept;

// "device" or "devices", "approval" or "approvals", "part" or "parts": the
// singular exactly when `of` is 1.
std::string_view unit_word(StepProgress::Unit unit, std::uint32_t of) noexcept;
// "2 of 3 approvals", "1 of 1 device".
std::string count_phrase(const StepProgress::Count& count);
// "", "A", "A and B", "A, B, and C".
std::string names_list(const std::vector<std::string>& names);

}  // namespace brevant_app::view
