"""BIP-340 Schnorr signatures on secp256k1, written from BIP-340 itself, plus
the BIP-341 key tweak. Slow and not constant-time: for tests only, so that
the relay is checked against credentials that none of our C++ code made."""

import hashlib

P = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F
N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
G = (0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798,
     0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8)


def tagged_hash(tag: str, msg: bytes) -> bytes:
    t = hashlib.sha256(tag.encode()).digest()
    return hashlib.sha256(t + t + msg).digest()


def point_add(a, b):
    if a is None:
        return b
    if b is None:
        return a
    if a[0] == b[0] and a[1] != b[1]:
        return None
    if a == b:
        lam = (3 * a[0] * a[0] * pow(2 * a[1], P - 2, P)) % P
    else:
        lam = ((b[1] - a[1]) * pow(b[0] - a[0], P - 2, P)) % P
    x = (lam * lam - a[0] - b[0]) % P
    return (x, (lam * (a[0] - x) - a[1]) % P)


# Multiplication in Jacobian coordinates (X, Y, Z) ~ (X/Z², Y/Z³), one
# inversion at the end; the affine point_add above is the definition it is
# checked against by the BIP's vectors.
def _jdouble(p):
    x, y, z = p
    if y == 0:
        return (0, 1, 0)
    s = 4 * x * y * y % P
    m = 3 * x * x % P
    nx = (m * m - 2 * s) % P
    return (nx, (m * (s - nx) - 8 * pow(y, 4, P)) % P, 2 * y * z % P)


def _jadd(p, q):
    if p[2] == 0:
        return q
    if q[2] == 0:
        return p
    z1z1, z2z2 = p[2] * p[2] % P, q[2] * q[2] % P
    u1, u2 = p[0] * z2z2 % P, q[0] * z1z1 % P
    s1, s2 = p[1] * z2z2 * q[2] % P, q[1] * z1z1 * p[2] % P
    if u1 == u2:
        return _jdouble(p) if s1 == s2 else (0, 1, 0)
    h, r = (u2 - u1) % P, (s2 - s1) % P
    h2 = h * h % P
    h3 = h * h2 % P
    nx = (r * r - h3 - 2 * u1 * h2) % P
    return (nx, (r * (u1 * h2 - nx) - s1 * h3) % P, h * p[2] * q[2] % P)


def point_mul(p, k):
    if p is None:
        return None
    r = (0, 1, 0)
    q = (p[0], p[1], 1)
    for i in reversed(range(256)):
        r = _jdouble(r)
        if (k >> i) & 1:
            r = _jadd(r, q)
    if r[2] == 0:
        return None
    zi = pow(r[2], P - 2, P)
    return (r[0] * zi * zi % P, r[1] * zi * zi * zi % P)


def lift_x(x: int):
    if x >= P:
        return None
    y_sq = (pow(x, 3, P) + 7) % P
    y = pow(y_sq, (P + 1) // 4, P)
    if pow(y, 2, P) != y_sq:
        return None
    return (x, y if y % 2 == 0 else P - y)


def xonly(point) -> bytes:
    return point[0].to_bytes(32, "big")


def pubkey(secret: int) -> bytes:
    return xonly(point_mul(G, secret))


def sign(secret: int, msg: bytes, aux: bytes = bytes(32)) -> bytes:
    assert 1 <= secret < N
    p = point_mul(G, secret)
    d = secret if p[1] % 2 == 0 else N - secret
    t = (d ^ int.from_bytes(tagged_hash("BIP0340/aux", aux), "big")).to_bytes(32, "big")
    k0 = int.from_bytes(tagged_hash("BIP0340/nonce", t + xonly(p) + msg), "big") % N
    assert k0 != 0
    r = point_mul(G, k0)
    k = k0 if r[1] % 2 == 0 else N - k0
    e = int.from_bytes(tagged_hash("BIP0340/challenge", xonly(r) + xonly(p) + msg), "big") % N
    return xonly(r) + ((k + e * d) % N).to_bytes(32, "big")


def verify(pub: bytes, msg: bytes, sig: bytes) -> bool:
    p = lift_x(int.from_bytes(pub, "big"))
    r = int.from_bytes(sig[:32], "big")
    s = int.from_bytes(sig[32:], "big")
    if p is None or r >= P or s >= N:
        return False
    e = int.from_bytes(tagged_hash("BIP0340/challenge", sig[:32] + pub + msg), "big") % N
    rr = point_add(point_mul(G, s), point_mul(p, N - e))
    return rr is not None and rr[1] % 2 == 0 and rr[0] == r


def taproot_tweak(secret: int):
    """The secret of Q = P + t·G (P the even-y form of secret·G, t the
    "TapTweak" hash of P's x, no script tree), and Q's x-only key."""
    p = point_mul(G, secret)
    d = secret if p[1] % 2 == 0 else N - secret
    t = int.from_bytes(tagged_hash("TapTweak", xonly(p)), "big")
    assert t < N
    q_secret = (d + t) % N
    return q_secret, pubkey(q_secret)


def check_vectors(path: str) -> int:
    """Runs the BIP's own vectors; returns how many rows passed."""
    import csv
    n = 0
    with open(path) as f:
        for row in csv.DictReader(f):
            pub = bytes.fromhex(row["public key"])
            msg = bytes.fromhex(row["message"])
            sig = bytes.fromhex(row["signature"])
            want = row["verification result"] == "TRUE"
            if row["secret key"]:
                got = sign(int(row["secret key"], 16), msg, bytes.fromhex(row["aux_rand"]))
                if got != sig or pubkey(int(row["secret key"], 16)) != pub:
                    raise AssertionError("signing vector %s" % row["index"])
            if verify(pub, msg, sig) != want:
                raise AssertionError("verification vector %s" % row["index"])
            n += 1
    return n
