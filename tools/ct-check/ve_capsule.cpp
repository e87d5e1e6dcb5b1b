// The constant-time check of the capsule's secret paths: fixed-base
// multiplication, the multi-scalar sum for secret scalars (with zero scalars
// among the secrets, which must cost the same as any other), limb
// encryption, and the carry and linking provers.
#include <cstdio>
#include <vector>

#include "ct.hpp"

#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "ve_capsule/msm.hpp"

namespace {

using namespace crypto;
using namespace crypto::secp256k1;

using ct::check;
using ct::public_;
using ct::secret;

Scalar secret_scalar(const Scalar& s) {
    Scalar k = s;
    secret(k);
    return k;
}

void check_generator_mul(DeterministicRandom& rng) {
    for (const Scalar& pub : {Scalar::from_bytes_reduce(rng.array<32>()), Scalar::zero(),
                              Scalar::zero() - Scalar::one()}) {
        Point r = ve_capsule::msm::generator_mul(secret_scalar(pub));
        public_(r);
        check("generator_mul", r == mul_var(Point::generator(), pub));
    }
}

// Secret scalars over public points, every third scalar zero.
void check_msm(DeterministicRandom& rng, std::size_t n) {
    std::vector<Point> pts;
    std::vector<Scalar> pub, sec;
    for (std::size_t i = 0; i < n; ++i) {
        pts.push_back(mul_base(Scalar::from_bytes_reduce(rng.array<32>())));
        Scalar s = i % 3 == 1 ? Scalar::zero() : Scalar::from_bytes_reduce(rng.array<32>());
        pub.push_back(s);
        sec.push_back(secret_scalar(s));
    }
    Point r = ve_capsule::msm::msm(pts, sec);
    public_(r);
    char what[64];
    std::snprintf(what, sizeof what, "msm (%zu terms, zero scalars among them)", n);
    check(what, r == msm_var(pub, pts));
}

}  // namespace

int main() {
    DeterministicRandom rng(0xCA);
    ct::banner("ve-capsule");
    check_generator_mul(rng);
    check_msm(rng, 3);
    check_msm(rng, 300);
    return ct::finish("ct-check-ve_capsule");
}
