// The key material a certified change gives this device, on its way to
// becoming the device's active head: held while other waiting material is
// given up, then ready once stored, until the activation takes it.
#pragma once

#include <optional>
#include <utility>
#include <variant>

#include "crypto/bytes.hpp"
#include "relvo_core/activate/material.hpp"
#include "relvo_core/device/runtime/public.hpp"
#include "relvo_core/history/history.hpp"

namespace relvo_core::device::runtime::changes {

namespace activation {
struct Empty {};
// Ready material waiting while material pending for another head is given
// up.
struct Held {
    history::HeadId head{};
    activate::Material material;
    bool keep_share = false;
};
// Stored material waiting to be activated: the new head's public forms and,
// when kept, this device's new share.
struct Ready {
    Public public_;
    std::optional<crypto::SecretBytes> share;
    history::HeadId head{};
};
}  // namespace activation

struct Activation {
    std::variant<activation::Empty, activation::Held, activation::Ready> value;

    bool empty() const noexcept { return std::holds_alternative<activation::Empty>(value); }
    activation::Held* held() noexcept { return std::get_if<activation::Held>(&value); }
    activation::Ready* ready() noexcept { return std::get_if<activation::Ready>(&value); }
    const activation::Ready* ready() const noexcept {
        return std::get_if<activation::Ready>(&value);
    }
    // The material taken out; empty afterwards.
    Activation take() noexcept { return {std::exchange(value, activation::Empty{})}; }

    // When the app goes away: held material is dropped, ready material keeps
    // its public forms and loses its share. Every dropped share wipes itself.
    void wipe() noexcept;
};

}  // namespace relvo_core::device::runtime::changes
