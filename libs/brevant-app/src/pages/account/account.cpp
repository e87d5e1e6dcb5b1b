#include "brevant_app/pages/account/account.hpp"

#include "crypto/bytes.hpp"

namespace brevant_app::pages::account {

namespace {

// Zeroes the text's whole buffer, spare capacity included, and empties it.
void wipe(std::string& text) noexcept {
    crypto::wipe(text.data(), text.capacity());
    text.clear();
}

// Replaces a secret text, the old buffer wiped first: the new text goes
// into a buffer of its own rather than over the old one's spare room.
void replace(std::string& text, std::string_view with) {
    wipe(text);
    std::string fresh;
    fresh.reserve(with.size());
    fresh.assign(with);
    text.swap(fresh);
    wipe(fresh);
}

}  // namespace

AccountStep::AccountStep(setup::SetupModel& model) : model_(model) {}

AccountStep::~AccountStep() {
    wipe(secret_key_);
    wipe(password_);
}

void AccountStep::follow(const setup::SetupFlow& flow) noexcept {
    busy_ = std::holds_alternative<setup::SetupFlow::AddingAccount>(flow.value);
    const auto* account = std::get_if<setup::SetupFlow::Account>(&flow.value);
    rejected_ = account != nullptr && account->rejected;
}

const setup::OPAccount* AccountStep::picked_account() const {
    if (!picked_) return nullptr;
    for (const auto& account : offered_)
        if (account.id() == *picked_) return &account;
    return nullptr;
}

void AccountStep::set_secret_key(std::string_view secret_key) {
    replace(secret_key_, secret_key);
}

void AccountStep::set_password(std::string_view password) {
    replace(password_, password);
}

Shown AccountStep::shown() const {
    if (typing_) return Shown::typed;
    const bool has_picked = picked_account() != nullptr;
    if (busy_ && !has_picked) return Shown::typed;
    if (has_picked) return Shown::offered;
    return Shown::choice;
}

void AccountStep::rechoose() {
    const auto& now = model_.op_accounts();
    if (offered_ == now) {
        changed_ = false;
        return;
    }
    // The person may be typing the password for an account they saw: a
    // program of theirs could swap it for one of its own in the instant
    // before Return. What they saw stays until they ask for the new list.
    if (shown() == Shown::offered) {
        changed_ = true;
        return;
    }
    take(now);
}

void AccountStep::show_current() { take(model_.op_accounts()); }

void AccountStep::take(const std::vector<setup::OPAccount>& accounts) {
    offered_.clear();
    for (const auto& account : accounts) offered_.push_back(account.clone());
    changed_ = false;
    if (picked_account() != nullptr) return;
    // The account it named has gone: its password goes with it.
    if (picked_ && !typing_) wipe(password_);
    if (offered_.empty())
        picked_.reset();
    else
        picked_ = offered_.front().id();
}

void AccountStep::submit() {
    if (busy_ || password_.empty()) return;
    if (!typing_) {
        if (const auto* account = picked_account()) {
            // The Secret Key goes from op's account straight into the call,
            // which empties and wipes it.
            const auto key = account->secret_key.view();
            std::string secret_key(key.begin(), key.end());
            const std::string address = account->address, email = account->email;
            model_.add_account(address, email, secret_key, password_);
            wipe(secret_key);
            wipe(password_);
            return;
        }
    }
    if (email_.empty() || secret_key_.empty()) return;
    model_.add_account(address_, email_, secret_key_, password_);
    wipe(secret_key_);
    wipe(password_);
}

std::optional<MainButton> AccountStep::main_button() const {
    if (busy_) return MainButton{std::string(Words::signing_in), false};
    switch (shown()) {
        case Shown::offered:
            return MainButton{std::string(Words::sign_in), !password_.empty()};
        case Shown::typed:
            return MainButton{std::string(Words::sign_in),
                              !email_.empty() && !secret_key_.empty() && !password_.empty()};
        case Shown::choice:
            break;
    }
    return std::nullopt;
}

std::optional<std::string_view> AccountStep::rejected_text() const {
    if (!rejected_ || busy_) return std::nullopt;
    return typing_ ? Words::rejected_typed : Words::rejected_password;
}

}  // namespace brevant_app::pages::account
