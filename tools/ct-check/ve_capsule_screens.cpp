// The constant-time check of the capsule's table searches. Of them only the
// baby-step recovery sees a secret: the point m·G of an opened limb, whose
// logarithm is a piece of the sealed secret. The degeneracy screens look only
// at published points (keys, masks E = r·G, commitments), never at a scalar,
// and run in variable time by design.
//
// The recovery is checked with values that take every path of a naive search
// differently: zero (the identity), a multiple of the giant step (an identity
// on the way), the largest value below the bound, the bound itself, and a
// point that is no small multiple at all.
#include <cstdint>
#include <optional>

#include "ct.hpp"

#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "ve_capsule/bsgs.hpp"

namespace {

using namespace crypto;
using namespace crypto::secp256k1;

constexpr std::uint64_t kLimbBound = std::uint64_t{1} << 24;

void check_recovery(const char* what, const Point& public_point,
                    std::optional<std::uint32_t> expected) {
    Point point = public_point;
    ct::secret(point);
    std::optional<std::uint32_t> got =
        ve_capsule::bsgs::baby_table().recover_bounded_complete(point, kLimbBound);
    ct::public_(got);
    ct::check(what, got == expected);
}

}  // namespace

int main() {
    ct::banner("ve_capsule screens");
    DeterministicRandom rng(0x5C);
    auto g = [](std::uint64_t v) { return mul_var(Point::generator(), Scalar::from_u64(v)); };

    check_recovery("recover_bounded_complete, 0 (the identity)", Point::identity(), 0);
    check_recovery("recover_bounded_complete, 8192 (a giant multiple)", g(8192), 8192);
    check_recovery("recover_bounded_complete, 2^24 - 1", g(kLimbBound - 1), kLimbBound - 1);
    check_recovery("recover_bounded_complete, 2^24 (the bound)", g(kLimbBound), std::nullopt);
    check_recovery("recover_bounded_complete, no small multiple",
                   mul_base(Scalar::from_bytes_reduce(rng.array<32>())), std::nullopt);
    return ct::finish("ve_capsule screens");
}
