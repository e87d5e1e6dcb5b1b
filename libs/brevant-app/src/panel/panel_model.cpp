#include "brevant_app/panel/panel_model.hpp"

#include <algorithm>
#include <utility>

#include "brevant_app/helper/frames.hpp"

namespace brevant_app::panel {

namespace {

using Kind = PanelConnection::Kind;
using Heard = PanelConnection::Heard;

// The length of the frame of `parts`: the kind byte, then each part behind
// its 4-byte length.
std::size_t frame_size(const std::vector<crypto::Bytes>& parts) {
    std::size_t size = 1;
    for (const auto& p : parts) size += 4 + p.size();
    return size;
}

bool is_command(Kind kind) {
    const auto raw = static_cast<std::uint8_t>(kind);
    return raw >= static_cast<std::uint8_t>(Kind::approve) && raw <= static_cast<std::uint8_t>(Kind::showAgain);
}

crypto::Bytes copy(crypto::ByteView bytes) { return crypto::Bytes(bytes.begin(), bytes.end()); }

}  // namespace

std::shared_ptr<PanelModel> PanelModel::create(Services services, std::unique_ptr<PanelConnection> connection,
                                               std::optional<GroupView> view) {
    return std::shared_ptr<PanelModel>(new PanelModel(std::move(services), std::move(connection), std::move(view)));
}

PanelModel::PanelModel(Services services, std::unique_ptr<PanelConnection> connection,
                       std::optional<GroupView> view)
    : services_(std::move(services)),
      view_(std::move(view)),
      connection_(std::move(connection)),
      started_(view_.has_value()),
      presence_(std::make_unique<presence::Presence>(services_.loop, services_.presence)),
      strict_(services_.settings.strict_fingers()) {}

std::uint64_t PanelModel::observe(std::function<void(Field)> observer) {
    const auto id = ++next_observer_;
    observers_.emplace(id, std::make_shared<const std::function<void(Field)>>(std::move(observer)));
    return id;
}

void PanelModel::unobserve(std::uint64_t id) { observers_.erase(id); }

void PanelModel::notify(Field which) {
    // An observer may add observers (a window it opens observes at once) or
    // remove them (a window it closes): those present now are called in
    // order while they stay, and those added now hear from the next change.
    const std::uint64_t last = next_observer_;
    for (auto at = observers_.begin(); at != observers_.end() && at->first <= last;) {
        const auto id = at->first;
        const auto observer = at->second;
        (*observer)(which);
        at = observers_.upper_bound(id);
    }
}

local::LocalReads& PanelModel::reads() {
    if (!reads_) {
        reads_ = local::LocalReads::create(
            services_.loop, services_.launcher,
            [connection = connection_](Kind kind, std::span<const crypto::ByteView> parts) {
                if (kind == Kind::launch) {
                    // It carries the reader's token: framed into a buffer
                    // that is wiped once sent, on the connection of now.
                    auto frame = helper::frames::frame(static_cast<std::uint8_t>(kind), parts);
                    if (frame) connection->send_held(crypto::SecretBytes::take(*frame), connection->number());
                    return;
                }
                std::vector<crypto::Bytes> copies;
                for (const auto part : parts) copies.emplace_back(part.begin(), part.end());
                connection->send(kind, std::move(copies));
            });
    }
    return *reads_;
}

void PanelModel::start() {
    if (started_) return;
    started_ = true;
    // Quitting tells a ready helper to disarm, waiting at most a second.
    services_.termination.add([connection = connection_] { connection->close_for_termination(); });
    const std::weak_ptr<PanelModel> weak = weak_from_this();
    reads().showing = [weak](const std::optional<local::LocalReads::Shown>& shown) {
        if (const auto model = weak.lock()) model->set_request(shown);
    };
    presence_->changed = [weak](bool here) {
        const auto model = weak.lock();
        if (model && model->presence_sent_ >= 0) model->send_present(here);
    };
    presence_->start();
    connection_->connect([weak, loop = &services_.loop](Heard heard, std::int64_t number) {
        loop->post([weak, heard = std::move(heard), number]() mutable {
            if (const auto model = weak.lock()) model->heard(std::move(heard), number);
        });
    });
}

void PanelModel::heard(Heard heard, std::int64_t number) {
    if (auto* v = std::get_if<Heard::View>(&heard.value)) {
        store(not_our_helper_, false, Field::not_our_helper);
        apply(std::move(v->view), number);
    } else if (auto* sealed = std::get_if<Heard::Sealed>(&heard.value)) {
        open_sealed(sealed->first, std::move(sealed->pairs), number);
    } else if (std::holds_alternative<Heard::Unreachable>(heard.value)) {
        apply(std::nullopt, number);
    } else {
        store(not_our_helper_, true, Field::not_our_helper);
        apply(std::nullopt, number);
    }
}

void PanelModel::apply(std::optional<GroupView> v, std::int64_t number) {
    // A new connection, or none: what the last one settled is void.
    if (number != connection_number_ || !v) {
        reads().reset();
        presence_sent_ = -1;
    }
    connection_number_ = number;
    const bool here = presence_->here();
    if (v && presence_sent_ != number) {
        presence_sent_ = number;
        send_present(here);
    }
    if (v) run_arming(*v, number, here);
    reads().take_view(v ? &*v : nullptr);

    // A newcomer joining while devices are away: preset the removal of the
    // ones lost, unless this very stage was shown before.
    if (v && v->stage) {
        if (const auto* newcomer = std::get_if<view::stage::Newcomer>(&*v->stage)) {
            const bool same = view_ && view_->stage && *view_->stage == *v->stage;
            if (!same) {
                std::set<std::string> lost;
                if (v->screen) {
                    for (const auto& key : newcomer->away) {
                        const bool is_lost = std::ranges::any_of(v->screen->devices, [&](const view::Row& row) {
                            return row.key == key && row.status == view::Status::Lost;
                        });
                        if (is_lost) lost.insert(key);
                    }
                }
                store(removing_, std::move(lost), Field::removing);
                if (newcomer->away.empty()) send_command(Kind::choose, {});
            }
        }
    }
    store(view_, std::move(v), Field::view);
    withdraw_gone_signing();
    pair_if_needed();
}

void PanelModel::pair_if_needed() {
    if (!view_) return;
    // Pairing waits until the helper holds this machine's arming key.
    const auto& report = view_->arming;
    const auto target = arming_machine_.target_key(report);
    if (!report || !report->key || !target || target->id != *report->key) return;
    auto* asking = std::get_if<PairRequest::Asking>(&pairing_.value);
    if (asking == nullptr) return;
    if (view_->screen && asking->sent) {
        // The helper asked has a group now: the pairing is over, whichever
        // window saw it end. (A helper already in a group, as for pairing
        // again, is asked once first.)
        store(pairing_, PairRequest{}, Field::pairing);
        return;
    }
    if (view_->is_pairing()) {
        // Under way on this connection. The request stays until the pairing
        // ends, so that a helper that started again without it (its pairing
        // lost) is asked again on the next connection.
        if (asking->sent != connection_number_) {
            auto held = *asking;
            held.sent = connection_number_;
            store(pairing_, PairRequest{held}, Field::pairing);
        }
        return;
    }
    if (asking->floor < connection_number_ && asking->sent != connection_number_) {
        auto next = *asking;
        next.sent = connection_number_;
        store(pairing_, PairRequest{next}, Field::pairing);
        const auto name = pairing_name(services_.host_name());
        send_command(Kind::pair, {copy(crypto::view(name))});
    }
}

void PanelModel::set_request(std::optional<local::LocalReads::Shown> request) {
    store(request_, std::move(request), Field::request);
    withdraw_gone_signing();
}

void PanelModel::set_pairing(PairRequest pairing) { store(pairing_, std::move(pairing), Field::pairing); }

void PanelModel::set_removing(std::set<std::string> removing) {
    store(removing_, std::move(removing), Field::removing);
}

bool PanelModel::has_asks() const noexcept {
    return view_ && view_->screen && (!view_->asks.empty() || view_->confirm);
}

bool PanelModel::send_command(Kind kind, std::vector<crypto::Bytes> parts) {
    if (is_command(kind) && frame_size(parts) > kCommandLimit) return false;
    connection_->send(kind, std::move(parts));
    return true;
}

void PanelModel::send_present(bool here) {
    connection_->send(Kind::present, {crypto::Bytes{static_cast<std::uint8_t>(here ? 1 : 0)}});
}

void PanelModel::approve(const view::Ask& ask, crypto::ByteView signature) {
    const auto receipt = crypto::from_hex(ask.receipt);
    if (!receipt) return;
    send_command(Kind::approve, {*receipt, copy(signature)});
}

void PanelModel::confirm(const view::Confirm& confirm, crypto::ByteView signature) {
    const auto receipt = crypto::from_hex(confirm.receipt);
    if (!receipt) return;
    send_command(Kind::confirm, {*receipt, copy(signature)});
}

void PanelModel::decline_local(const view::LocalReadView& read, crypto::ByteView signature) {
    const auto receipt = crypto::from_hex(read.receipt);
    if (!receipt) return;
    send_command(Kind::localDecline, {*receipt, copy(signature)});
}

bool PanelModel::choose() {
    std::vector<crypto::Bytes> parts;
    for (const auto& key : removing_)
        if (auto bytes = crypto::from_hex(key)) parts.push_back(std::move(*bytes));
    return send_command(Kind::choose, std::move(parts));
}

void PanelModel::show_again() { send_command(Kind::showAgain, {}); }

bool PanelModel::rename(std::string_view key, std::string_view name) {
    auto bytes = crypto::from_hex(key);
    if (!bytes) return false;
    return send_command(Kind::rename, {std::move(*bytes), copy(crypto::view(name))});
}

}  // namespace brevant_app::panel
