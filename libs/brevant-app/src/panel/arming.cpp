// The panel model's work with keys and secrets: keeping the helper armed,
// opening the sealed secrets it hands out, and signing the person's
// decisions.
#include <algorithm>
#include <utility>

#include "brevant_app/helper/frames.hpp"
#include "brevant_app/panel/panel_model.hpp"
#include "relvo_core/host/panel_messages.hpp"

namespace brevant_app::panel {

namespace {

using Kind = PanelConnection::Kind;
using Machine = arming::ArmingMachine;

// What a background task brings back when it failed: the text for the
// person and the log, and whether the person just said no.
struct Failed {
    std::string description;
    // Set when the authenticator reports a cancel. The model then shows no problem text, because
    // the person chose this outcome.
    bool cancel = false;
};

crypto::Bytes bytes_of(crypto::ByteView bytes) { return crypto::Bytes(bytes.begin(), bytes.end()); }

// Null both when the keys never loaded and when no id matches. The pointer leads into the vector
// itself, so it dies as soon as a record is added or erased; run_arming does both and therefore
// looks a record up again for each action.
const keys::ArmingKey::Record* record_of(const std::optional<std::vector<keys::ArmingKey::Record>>& records,
                                         std::string_view id) {
    if (!records) return nullptr;
    for (const auto& r : *records)
        if (r.info.id == id) return &r;
    return nullptr;
}

// The bytes of `message` when they are exactly the approval message of the
// ask reference `receipt`.
std::optional<crypto::Bytes> approval_bytes(const crypto::Bytes& message, std::string_view receipt) {
    const auto reference_bytes = crypto::from_hex(receipt);
    // The digest is the last 32 bytes of the message, so anything shorter would make `end() - 32`
    // point before its beginning.
    if (!reference_bytes || message.size() < 32) return std::nullopt;
    const auto reference = relvo_core::host::AskReference::from_bytes(*reference_bytes);
    if (!reference) return std::nullopt;
    crypto::ByteArray<32> digest{};
    std::copy(message.end() - 32, message.end(), digest.begin());
    // The message is rebuilt from the reference and its own digest, then compared whole. Only the
    // digest is taken from the message as it came: a different prefix, or the message of another
    // ask, gives nullopt.
    if (relvo_core::host::approval_message(*reference, digest) != message) return std::nullopt;
    return message;
}

// The bytes of `message` when they are exactly the decline message of the
// local read `receipt`.
std::optional<crypto::Bytes> decline_bytes(const crypto::Bytes& message, std::string_view receipt) {
    // A local read's receipt is a 16-byte id, 32 hex digits, where an ask's receipt is a whole
    // encoded reference.
    const auto id = crypto::array_from_hex<16>(receipt);
    if (!id || message.size() < 32) return std::nullopt;
    crypto::ByteArray<32> digest{};
    std::copy(message.end() - 32, message.end(), digest.begin());
    if (relvo_core::host::local_decline_message(*id, digest) != message) return std::nullopt;
    return message;
}

}  // namespace

// The strict setting counts only where Touch ID can be used; without it the answer is a password
// key, whatever `strict_` says.
keys::ArmingMode PanelModel::wanted_mode() {
    auto& person = services_.authenticator;
    if (!person.can_evaluate_biometrics() || !person.biometry_is_touch_id()) return keys::ArmingMode::password;
    return strict_ ? keys::ArmingMode::enrolledFingers : keys::ArmingMode::anyFinger;
}

void PanelModel::load_keys() {
    // Loading settles once: success fills `records_`, failure sets `key_problem_`, and either one
    // makes later calls return here. That is why run_arming can call this on each round.
    if (records_ || key_problem_) return;
    keys::ArmingKey arming_keys(services_.key_store, services_.authenticator);
    auto listed = arming_keys.list();
    // An empty list means no key exists yet, so the first is made here. If making it fails, the
    // error takes the list's place and is handled below like a failed listing.
    if (listed && listed->empty()) {
        auto made = arming_keys.make(wanted_mode(), std::nullopt);
        if (made)
            listed->push_back(std::move(*made));
        else
            listed = std::unexpected(made.error());
    }
    if (!listed) {
        store(key_problem_, std::optional<std::string>(kKeyProblem), Field::key_problem);
        return;
    }
    arming_machine_.keys.clear();
    // The machine decides from the infos alone, while the full records stay in `records_`. The
    // infos are copied before the records are moved away.
    for (const auto& r : *listed) arming_machine_.keys.push_back(r.info);
    records_ = std::move(*listed);
}

// Carries out what the arming machine asks for, given the helper's report, the keys, the fingers
// and whether the person is here. A key made on the way changes what the machine would answer, so
// it is asked again; a round that makes no key is the last.
void PanelModel::run_arming(const GroupView& v, std::int64_t number, bool here) {
    keys::ArmingKey arming_keys(services_.key_store, services_.authenticator);
    bool again = true;
    while (again) {
        again = false;
        load_keys();
        const auto& report = v.arming;
        const auto fingers = arming_keys.current_fingers();
        const auto actions = arming_machine_.actions(report, number, here, wanted_mode(), fingers);
        for (const auto& a : actions) {
            if (const auto* hand = std::get_if<Machine::HandOver>(&a)) {
                if (const auto* r = record_of(records_, hand->key))
                    connection_->send(Kind::arm, {bytes_of(r->public_key)});
            } else if (const auto* make = std::get_if<Machine::MakeKey>(&a)) {
                auto made = arming_keys.make(make->mode, make->replacing);
                if (made) {
                    // The info is copied out first, since the next line moves the whole record
                    // away.
                    arming_machine_.keys.push_back(made->info);
                    if (records_) records_->push_back(std::move(*made));
                    again = true;
                } else {
                    store(problem_, std::optional<std::string>(kNewKeyProblem), Field::problem);
                }
            } else if (const auto* rekey = std::get_if<Machine::Rekey>(&a)) {
                const auto from = crypto::from_hex(rekey->from);
                const auto* to = record_of(records_, rekey->to);
                // The old key goes first and the new public key second. Nothing is sent if the old
                // one isn't valid hex or the new one has no record.
                if (from && to) connection_->send(Kind::rekey, {*from, bytes_of(to->public_key)});
            } else if (const auto* doomed = std::get_if<Machine::Delete>(&a)) {
                if (!records_) continue;
                std::erase_if(*records_, [&](const keys::ArmingKey::Record& r) {
                    if (std::ranges::find(doomed->keys, r.info.id) == doomed->keys.end()) return false;
                    // The item's own query; whatever the store says, the
                    // key is gone from the app's list.
                    (void)services_.key_store.remove(keys::ArmingKey::item_query(r.account));
                    return true;
                });
            } else if (std::holds_alternative<Machine::Unseal>(a)) {
                connection_->send(Kind::unseal, {});
            }
        }
        // Stored after the round's actions, so the state takes in any key just made.
        store(arming_, arming_machine_.state(report), Field::arming);
    }
}

// Unseals the helper's secrets with this machine's key in the background, as it may have to wait
// for the person, and sends them back framed behind the receipt. One opening runs at a time, and
// secrets from any connection but the present one are dropped.
void PanelModel::open_sealed(crypto::ByteView receipt, std::vector<std::pair<std::string, crypto::Bytes>> items,
                             std::int64_t number) {
    if (opening_ || number != connection_number_) return;
    store(opening_, true, Field::opening);

    // The key the helper's secrets are sealed to, as the view reports it.
    const auto key_now = [this]() -> std::optional<std::string> {
        const auto current = arming_machine_.current_key(view_ ? view_->arming : std::nullopt);
        if (!current) return std::nullopt;
        const auto* r = record_of(records_, current->id);
        return r ? std::optional(r->info.id) : std::nullopt;
    };
    const auto remembered = key_now();
    std::optional<keys::ArmingKey::Record> record;
    // The dereference holds because key_now returns only ids that have a record. It is a copy,
    // since `records_` may change on the loop while the task runs.
    if (remembered) record = *record_of(records_, *remembered);
    // Worked out before the person is asked; it only chooses the text shown if the opening fails.
    const bool fingers_changed =
        arming_machine_.fingers_changed(view_ ? view_->arming : std::nullopt,
                                        keys::ArmingKey(services_.key_store, services_.authenticator).current_fingers());

    auto work = [connection = connection_, store = &services_.key_store, authenticator = &services_.authenticator,
                 record = std::move(record), items = std::move(items),
                 first = crypto::Bytes(receipt.begin(), receipt.end()), number]() -> std::optional<Failed> {
        if (!record) return Failed{keys::ArmingKey::Failure::keychain(keys::kItemNotFound).to_string(), false};
        auto secrets = keys::ArmingKey(*store, *authenticator).unseal(*record, items, kOpeningReason);
        if (!secrets) {
            const auto* auth = std::get_if<keys::AuthError>(&secrets.error());
            return Failed{keys::to_string(secrets.error()), auth != nullptr && auth->is_cancel()};
        }
        std::vector<crypto::ByteView> parts;
        parts.reserve(1 + secrets->size());
        parts.push_back(first);
        // These are views, not copies, so the secrets must stay whole until the frame is built;
        // they are cleared after that.
        for (const auto& s : *secrets) parts.push_back(s.view());
        auto frame = helper::frames::frame(static_cast<std::uint8_t>(Kind::arming), parts);
        if (frame) connection->send_held(crypto::SecretBytes::take(*frame), number);
        for (auto& s : *secrets) s.clear();
        return std::nullopt;
    };
    const std::weak_ptr<PanelModel> weak = weak_from_this();
    services_.loop.background(std::move(work), [weak, number, remembered, fingers_changed, key_now](std::optional<Failed> failed) {
        const auto model = weak.lock();
        if (!model) return;
        // Comes before the other checks, so that a stale or failed opening never blocks the next
        // one.
        model->store(model->opening_, false, Field::opening);
        if (!failed) return;
        model->services_.log("opening failed: " + failed->description);
        // key_now holds a bare `this`, so it may run only while `model` keeps the object alive. A
        // failure that belongs to an earlier connection or key is logged and goes no further: one
        // begun on connection 4 must not hold up arming on connection 5.
        if (number != model->connection_number_ || key_now() != remembered) return;
        // Set for every failure, not just a refusal; retry_arming clears it.
        model->arming_machine_.cancelled = true;
        if (!failed->cancel)
            model->store(model->problem_,
                         std::optional<std::string>(fingers_changed ? std::string(kFingersChanged) : failed->description),
                         Field::problem);
    });
}

// Gives the bytes to sign only while the message is on offer, in an ask, the confirmation or a
// local read's decline, and only if it fits that item's receipt. It is asked before signing and
// again whenever the view or request changes.
std::optional<crypto::Bytes> PanelModel::offered(std::string_view message) const {
    const auto bytes = crypto::from_hex(message);
    if (!bytes) return std::nullopt;
    if (view_) {
        for (const auto& ask : view_->asks)
            if (ask.message == message)
                if (auto ok = approval_bytes(*bytes, ask.receipt)) return ok;
        if (view_->confirm && view_->confirm->message == message)
            if (auto ok = approval_bytes(*bytes, view_->confirm->receipt)) return ok;
    }
    if (request_ && request_->read.decline && !request_->read.decline->empty() &&
        *request_->read.decline == message)
        return decline_bytes(*bytes, request_->read.receipt);
    return std::nullopt;
}

// Signs a message on offer in the background and hands the signature to `send` on success. A
// second call during a signing does nothing.
void PanelModel::sign_and_send(std::string_view message, std::string_view reason,
                               std::function<void(crypto::Bytes signature)> send) {
    if (signing_) return;
    auto bytes = offered(message);
    if (!bytes) return;
    signing_message_ = std::string(message);
    signing_reason_ = std::string(reason);
    // Each signing has its own flag, shared by the model and the callback, so withdrawing one
    // can't touch a later one.
    auto withdrawn = std::make_shared<bool>(false);
    signing_withdrawn_ = withdrawn;
    store(signing_, true, Field::signing);
    store(problem_, std::optional<std::string>(), Field::problem);
    auto work = [store = &services_.key_store, authenticator = &services_.authenticator, bytes = std::move(*bytes),
                 reason = std::string(reason)]() -> std::expected<crypto::Bytes, Failed> {
        keys::ApprovalKey key(*store, *authenticator);
        auto signature = key.sign(bytes, reason);
        if (!signature) {
            const auto* auth = std::get_if<keys::AuthError>(&signature.error());
            return std::unexpected(Failed{keys::to_string(signature.error(), key), auth != nullptr && auth->is_cancel()});
        }
        return std::move(*signature);
    };
    const std::weak_ptr<PanelModel> weak = weak_from_this();
    services_.loop.background(std::move(work), [weak, withdrawn, send = std::move(send)](
                                                   std::expected<crypto::Bytes, Failed> signed_) {
        const auto model = weak.lock();
        if (!model) return;
        if (model->signing_withdrawn_ == withdrawn) model->signing_withdrawn_.reset();
        model->store(model->signing_, false, Field::signing);
        // What it was for is gone: nothing is sent for it, whatever the
        // person answered.
        if (*withdrawn) return;
        if (signed_) {
            send(std::move(*signed_));
        } else if (!signed_.error().cancel) {
            model->store(model->problem_, std::optional<std::string>(signed_.error().description), Field::problem);
        }
    });
}

// Runs after each change of view or request. `signing_` stays true until the callback arrives, so
// no new signing starts before the withdrawn one has ended.
void PanelModel::withdraw_gone_signing() {
    if (!signing_ || !signing_withdrawn_ || *signing_withdrawn_ || offered(signing_message_)) return;
    *signing_withdrawn_ = true;
    // The flag is already set by now, so an answer given just before the prompt goes away still
    // sends nothing.
    services_.authenticator.withdraw(signing_reason_);
}

void PanelModel::set_strict(bool strict) {
    store(strict_, strict, Field::strict);
    services_.settings.set_strict_fingers(strict);
    if (arming_ == arming::ArmingMachine::State::needsTouchID) {
        retry_arming();
    } else if (view_) {
        // A copy, so that the reference run_arming holds through its rounds doesn't depend on
        // `view_` staying as it is.
        const auto v = *view_;
        run_arming(v, connection_number_, true);
    }
}

// Forgets an earlier refusal or failure and runs arming as if the person were here, without asking
// `presence_`.
void PanelModel::retry_arming() {
    arming_machine_.cancelled = false;
    arming_machine_.asked_on.reset();
    store(problem_, std::optional<std::string>(), Field::problem);
    if (view_) {
        const auto v = *view_;
        run_arming(v, connection_number_, true);
    }
}

// Unlike retry_arming, this keeps an earlier cancel in force and goes by the real presence.
void PanelModel::arm_now() {
    if (view_) {
        const auto v = *view_;
        run_arming(v, connection_number_, presence_->here());
    }
}

}  // namespace brevant_app::panel
