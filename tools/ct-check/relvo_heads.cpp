// The constant-time check of a device's recovery-key check at its head: the
// stored recovery secret is marked secret, and only whether it is the key
// the descriptor names may come out.
#include <tuple>

#include "ct.hpp"

#include "devices.hpp"
#include "relvo_core/recovery/recovery.hpp"

int main() {
    ct::banner("relvo_heads");
    const auto device = relvo_core::test::make_device(1);
    const auto other = relvo_core::test::make_device(2);
    const auto key = device.member.public_();
    for (const auto& [name, stored, expect] :
         {std::tuple{"recovery::check_key own secret", device.recovery.array(), true},
          std::tuple{"recovery::check_key another device's secret", other.recovery.array(),
                     false}}) {
        crypto::SecretArray<32> secret(stored);
        ct::secret_bytes(secret.data(), secret.size());
        auto ok = relvo_core::recovery::check_key(key, device.descriptor, secret.view());
        ct::check(name, ok.has_value() == expect);
    }
    return ct::finish("relvo_heads");
}
