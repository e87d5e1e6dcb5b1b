/*
 * Holds a setup in progress, a finished device or nothing in a single variant, and passes each
 * event on to whichever is there. As the two can't be held together, the order in which a method
 * asks for them doesn't change the outcome. scan puts a new setup into a holder that has neither,
 * and retire closes the device's gate and empties the holder. An event that finds nobody to take
 * it is dropped without an error.
 */
#include "relvo_core/device/held/held.hpp"

#include <utility>

namespace relvo_core::device::held {

namespace {
using SetupBox = std::unique_ptr<setup::Setup>;
using DeviceBox = std::unique_ptr<runtime::Device>;
}  // namespace

// A null setup isn't stored: held_ keeps its default, and the holder is not left with a box that
// has nothing in it.
Runtime::Runtime(std::unique_ptr<setup::Setup> setup) {
    if (setup) held_ = std::move(setup);
}

Runtime::Runtime(std::unique_ptr<runtime::Device> device) {
    if (device) held_ = std::move(device);
}

// get_if gives null when the variant holds another alternative, so null means that no device is
// held. The pointer is only borrowed: the device is destroyed when retire replaces held_.
runtime::Device* Runtime::device() noexcept {
    auto* box = std::get_if<DeviceBox>(&held_);
    return box != nullptr ? box->get() : nullptr;
}

const runtime::Device* Runtime::device() const noexcept {
    const auto* box = std::get_if<DeviceBox>(&held_);
    return box != nullptr ? box->get() : nullptr;
}

setup::Setup* Runtime::setup() noexcept {
    auto* box = std::get_if<SetupBox>(&held_);
    return box != nullptr ? box->get() : nullptr;
}

const setup::Setup* Runtime::setup() const noexcept {
    const auto* box = std::get_if<SetupBox>(&held_);
    return box != nullptr ? box->get() : nullptr;
}

void Runtime::setup_frame(std::uint64_t channel, crypto::Bytes bytes) {
    if (auto* s = setup()) {
        s->frame(channel, std::move(bytes));
    } else if (auto* d = device()) {
        d->setup_frame(channel, std::move(bytes));
    }
}

void Runtime::setup_closed(std::uint64_t channel) {
    if (auto* s = setup()) {
        s->disconnected(channel);
    } else if (auto* d = device()) {
        // A close counts only for the channel of the device's current setup. One for any other
        // channel, such as a late close of an earlier setup, must not fail the setup that runs
        // now.
        if (d->setup_id() == channel)
            d->fail_setup(Error::pairing("the connection to the other device was lost"));
    }
}

void Runtime::setup_connected(std::uint64_t channel,
                              std::shared_ptr<runtime::Connection> connection) {
    // A connection nobody takes is released as it goes out of scope; the
    // setup takes one only for its own channel while it hasn't ended.
    if (auto* s = setup()) {
        s->setup_connected(channel, std::move(connection));
    } else if (auto* d = device()) {
        d->setup_connected(channel, std::move(connection));
    }
}

void Runtime::connected(std::uint64_t join, std::shared_ptr<runtime::Connection> connection) {
    if (auto* d = device()) d->connected(join, std::move(connection));
}

void Runtime::sideband(std::uint64_t query, std::optional<crypto::Bytes> answer) {
    if (auto* s = setup()) {
        s->sideband(query, std::move(answer));
    } else if (auto* d = device()) {
        d->sideband(query, std::move(answer));
    }
}

Result<void> Runtime::done(std::uint64_t id) {
    if (auto* s = setup()) return s->done(id);
    if (auto* d = device()) return d->done(id);
    return {};
}

// An rvalue reference moves nothing by itself. With no setup or device the caller would keep the
// bytes, so the last step moves them into a local that ends at once.
Result<void> Runtime::secret(std::uint64_t id, crypto::SecretBytes&& secret) {
    if (auto* s = setup()) return s->secret(id, std::move(secret));
    if (auto* d = device()) return d->secret(id, std::move(secret));
    // Nothing takes it: the bytes wipe themselves as they are freed.
    { const crypto::SecretBytes dropped = std::move(secret); }
    return {};
}

void Runtime::declined(std::uint64_t id) {
    if (auto* s = setup()) {
        s->declined(id);
    } else if (auto* d = device()) {
        d->declined(id);
    }
}

// A setup's answer is final, even when it is empty. For a device the ask is the first half of the
// ledger entry and is copied out, so the result stays valid when the entry goes.
std::optional<ledger::Ask> Runtime::open_ask(std::uint64_t id) const {
    if (const auto* s = setup()) return s->ask(id);
    if (const auto* d = device()) {
        const auto it = d->ledger.asks().find(id);
        if (it != d->ledger.asks().end()) return it->second.first;
    }
    return std::nullopt;
}

// With nothing held this is an error, while done, secret and resume succeed in that case.
Result<void> Runtime::confirm() {
    if (auto* s = setup()) return s->confirm();
    if (auto* d = device()) return d->confirm_add();
    return fail(Error::state("no emoji are shown"));
}

Result<void> Runtime::resume() {
    if (auto* s = setup()) {
        s->resume();
        return {};
    }
    if (auto* d = device()) return d->resume();
    return {};
}

// What is held decides first and the kind of code second. A running setup turns down every code, a
// device adds or delivers, and only an empty holder can start a setup. The kScan values are
// successful results that tell the caller what happened.
Result<std::uint8_t> Runtime::scan(const codes::Code& code, std::optional<setup::Own> own,
                                   std::shared_ptr<runtime::Transport> transport,
                                   runtime::Clock clock) {
    if (setup() != nullptr) return kScanSetupRunning;
    if (auto* d = device()) {
        switch (code.kind) {
            case codes::CodeKind::Pair:
                if (auto added = d->add(code); !added) return fail(std::move(added.error()));
                return kScanStarted;
            case codes::CodeKind::Join:
                // A member has nothing to join: a replacement it had begun
                // for the device that shows the code ends.
                d->end_replace();
                return kScanJoinOnMember;
            default:
                if (auto delivered = d->deliver(code); !delivered)
                    return fail(std::move(delivered.error()));
                return kScanStarted;
        }
    }
    // Any other kind can't start a setup. This is settled before the keys are looked at, so such a
    // code gets its answer even without them.
    if (code.kind != codes::CodeKind::Pair && code.kind != codes::CodeKind::Join)
        return kScanDeliverAlone;
    if (!own) return fail(Error::state("a new device needs its keys"));
    auto made = setup::Setup::scan(std::move(*own), std::move(transport), std::move(clock), code);
    if (!made) return fail(std::move(made.error()));
    // Stored only once the setup was made, so a failed scan leaves the holder as it was.
    held_ = std::make_unique<setup::Setup>(std::move(*made));
    return kScanStarted;
}

void Runtime::retire() {
    // Closed before the device goes: a closed gate takes no commit and never opens again, so
    // nothing can commit while the device is torn down.
    if (auto* d = device()) d->authority->close();
    held_ = std::monostate{};
}

}  // namespace relvo_core::device::held
