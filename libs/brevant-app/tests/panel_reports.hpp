// What a panel connection on its own queue reported, with when, for the
// tests that wait on the real socket.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "brevant_app/helper/panel_connection.hpp"

namespace brevant_app::test {

class PanelReports {
public:
    using Heard = helper::PanelConnection::Heard;
    using Clock = std::chrono::steady_clock;
    struct Report {
        Heard heard;
        std::int64_t number;
        Clock::time_point at;
    };

    helper::PanelConnection::Handler handler() {
        return [this](Heard heard, std::int64_t number) {
            std::lock_guard lock(mutex_);
            reports_.push_back({std::move(heard), number, Clock::now()});
            changed_.notify_all();
        };
    }

    std::vector<Report> all() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }

    // Waits up to `limit` for a report of case T after the first `from`;
    // its index, or -1.
    template <class T>
    int wait_for(std::size_t from, std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
        std::unique_lock lock(mutex_);
        int found = -1;
        changed_.wait_for(lock, limit, [&] {
            for (std::size_t i = from; i < reports_.size(); ++i)
                if (std::holds_alternative<T>(reports_[i].heard.value)) {
                    found = static_cast<int>(i);
                    return true;
                }
            return false;
        });
        return found;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return reports_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Report> reports_;
};

}  // namespace brevant_app::test
