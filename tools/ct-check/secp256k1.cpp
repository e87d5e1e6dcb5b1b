// The constant-time check of the secp256k1 arithmetic: fixed-base,
// variable-base and linear-combination multiplication, the constant-time
// inversions and BIP-340 signing, with the edge scalars 0 and n - 1.
#include <cstdio>
#include <vector>

#include "ct.hpp"

#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/schnorr.hpp"

namespace {

using namespace crypto;
using namespace crypto::secp256k1;

using ct::check;
using ct::public_;
using ct::secret;

// A secret scalar from public bytes: copied, then marked undefined.
Scalar secret_scalar(const ByteArray<32>& bytes) {
    ByteArray<32> b = bytes;
    secret(b);
    return Scalar::from_bytes_reduce(b);
}

}  // namespace

int main() {
    DeterministicRandom rng(0xC7);
    ct::banner("secp256k1");

    // Public inputs: points and scalars that are not secret.
    const Point p = mul_var(Point::generator(), Scalar::from_bytes_reduce(rng.array<32>()));
    const Point q = mul_var(Point::generator(), Scalar::from_bytes_reduce(rng.array<32>()));
    std::vector<ByteArray<32>> raw;
    for (int i = 0; i < 3; ++i) raw.push_back(rng.array<32>());
    // Edge values among the secrets: zero and n - 1 take other paths in
    // naive code (identities, negations).
    ByteArray<32> zero{};
    ByteArray<32> n_minus_1 = kOrderBytes;
    n_minus_1[31] -= 1;

    for (const ByteArray<32>& kb : {raw[0], zero, n_minus_1}) {
        const Scalar pub_k = Scalar::from_bytes_reduce(kb);
        Scalar k = secret_scalar(kb);

        Point r = mul_base(k);
        public_(r);
        check("mul_base (fixed base, comb tables)", r == mul_var(Point::generator(), pub_k));

        r = mul(p, k);
        public_(r);
        check("mul (variable base, endomorphism, windows)", r == mul_var(p, pub_k));

        Scalar b = secret_scalar(raw[1]);
        r = mul_base_add(k, p, b);
        public_(r);
        check("mul_base_add (a G + b P)",
              r == mul_base_add_var(pub_k, p, Scalar::from_bytes_reduce(raw[1])));

        std::vector<Scalar> ks = {k, b, secret_scalar(raw[2])};
        std::vector<Point> ps = {p, q, p};  // a repeated point: complete additions
        r = lincomb(ks, ps);
        public_(r);
        std::vector<Scalar> pub_ks = {pub_k, Scalar::from_bytes_reduce(raw[1]),
                                      Scalar::from_bytes_reduce(raw[2])};
        check("lincomb (three terms)", r == msm_var(pub_ks, ps));

        // Small scalars (digits and counts below 2^4), zeros and a repeated
        // point among them, summed by bit planes.
        std::vector<Scalar> small, pub_small;
        std::vector<Point> small_ps = {p, q, p, q, p.negate()};
        const std::uint64_t values[] = {0, kb[31] & 15u, 15, 1, kb[30] & 15u};
        for (std::uint64_t v : values) {
            pub_small.push_back(Scalar::from_u64(v));
            small.push_back(pub_small.back());
            ct::secret(small.back());
        }
        r = lincomb_small(small, small_ps, 4);
        public_(r);
        check("lincomb_small (five terms below 2^4)", r == msm_var(pub_small, small_ps));

        AffinePoint a = mul_base(k).to_affine();
        public_(a);
        check("to_affine (constant-time inversion)",
              a == mul_var(Point::generator(), pub_k).to_affine_var());

        Scalar inv = k.inverse();
        Scalar prod = k * b - b + k.negate();
        public_(inv);
        public_(prod);
        Scalar pb = Scalar::from_bytes_reduce(raw[1]);
        check("scalar inverse and arithmetic",
              inv == pub_k.inverse_var() && prod == pub_k * pb - pb + pub_k.negate());
    }

    // BIP-340 signing: the secret key and the nonce derived from it.
    for (const ByteArray<32>& kb : {raw[0], raw[1], n_minus_1}) {
        ByteArray<32> sk = kb;
        auto pub = bip340::xonly_public_key(kb);
        ByteArray<32> aux = rng.array<32>();
        secret(sk);
        auto sig = bip340::sign(sk, ByteView(raw[2]), aux);
        public_(sig);
        check("bip340::sign",
              sig.has_value() && pub && bip340::verify(*pub, ByteView(raw[2]), *sig));
    }

    return ct::finish("ct-check-secp256k1");
}
