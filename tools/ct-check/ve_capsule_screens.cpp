// The constant-time check of the capsule's table searches. Of them only the
// baby-step recovery sees a secret: the point m·G of an opened limb, whose
// logarithm is a piece of the sealed secret. The degeneracy screens look only
// at published points (keys, masks E = r·G, commitments), never at a scalar,
// and run in variable time by design.
//
// The recovery is checked with values that take every path of a naive search
// differently: zero (the identity), a multiple of the giant step (an identity
// on the way), the largest value below the bound, the bound itself, and a
// point that is no small multiple at all. The opener's batched recovery gets
// the same values all at once, a value twice among them.
#include <cstdint>
#include <optional>
#include <vector>

#include "ct.hpp"

#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "ve_capsule/screens/bsgs.hpp"
#include "ve_capsule/opening/limb_recovery.hpp"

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

// The points recovered together, every answer compared with what is
// expected once the answers are made public.
void check_batched_recovery(const char* what, const std::vector<Point>& public_points,
                            const std::vector<std::optional<std::uint32_t>>& expected) {
    std::vector<Point> points = public_points;
    for (Point& p : points) ct::secret(p);
    auto answers =
        ve_capsule::limb_recovery::sorted_baby_table().recover_secret(points, kLimbBound);
    bool ok = answers.size() == expected.size();
    for (std::size_t i = 0; ok && i < answers.size(); ++i) {
        ct::public_(answers[i]);
        const std::optional<std::uint32_t> got =
            answers[i].found != 0 ? std::optional(static_cast<std::uint32_t>(answers[i].value))
                                  : std::nullopt;
        ok = got == expected[i];
    }
    ct::check(what, ok);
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

    // Public tables, built before any secret is marked.
    ve_capsule::limb_recovery::sorted_baby_table();
    const Point stranger = mul_base(Scalar::from_bytes_reduce(rng.array<32>()));
    check_batched_recovery(
        "limb recovery, eleven points together",
        {Point::identity(), g(1), g(65536), g(3 * 65536 + 5), g(0xABCDEF), g(kLimbBound - 1),
         g(kLimbBound), stranger, g(0xABCDEF), g(65535), g(kLimbBound - 65536)},
        {0, 1, 65536, 3 * 65536 + 5, 0xABCDEF, kLimbBound - 1, std::nullopt, std::nullopt, 0xABCDEF,
         65535, kLimbBound - 65536});
    return ct::finish("ve_capsule screens");
}
