"""An independent check of room moves for the moves tests: BIP-340
verification written from BIP-340 itself, the "pelu-rotate-v1" tagged hash
laid out by hand, and the move ceremony id with hashlib. Slow and not
constant-time; tests only.

  move_vectors.py rotate <xonly> <epoch> <from> <to> <signature>  -> ok | bad
  move_vectors.py ceremony <item>                                 -> hex id
(all values hexadecimal, the epoch a decimal number)."""

import hashlib
import sys

P = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F
N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
G = (0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798,
     0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8)


def tagged_hash(tag, msg):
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
        lam = 3 * a[0] * a[0] * pow(2 * a[1], P - 2, P) % P
    else:
        lam = (b[1] - a[1]) * pow(b[0] - a[0], P - 2, P) % P
    x = (lam * lam - a[0] - b[0]) % P
    return (x, (lam * (a[0] - x) - a[1]) % P)


def point_mul(p, k):
    r = None
    for i in range(256):
        if (k >> i) & 1:
            r = point_add(r, p)
        p = point_add(p, p)
    return r


def lift_x(x):
    if x >= P:
        return None
    y_sq = (pow(x, 3, P) + 7) % P
    y = pow(y_sq, (P + 1) // 4, P)
    if pow(y, 2, P) != y_sq:
        return None
    return (x, y if y & 1 == 0 else P - y)


def verify(pubkey, msg, sig):
    if len(pubkey) != 32 or len(sig) != 64:
        return False
    point = lift_x(int.from_bytes(pubkey, "big"))
    r = int.from_bytes(sig[:32], "big")
    s = int.from_bytes(sig[32:], "big")
    if point is None or r >= P or s >= N:
        return False
    e = int.from_bytes(tagged_hash("BIP0340/challenge", sig[:32] + pubkey + msg), "big") % N
    R = point_add(point_mul(G, s), point_mul(point, N - e))
    return R is not None and R[1] % 2 == 0 and R[0] == r


def main(args):
    if args[0] == "rotate":
        xonly, epoch, from_key, to_key, sig = args[1:]
        msg = tagged_hash("pelu-rotate-v1", int(epoch).to_bytes(4, "big") +
                          bytes.fromhex(from_key) + bytes.fromhex(to_key))
        print("ok" if verify(bytes.fromhex(xonly), msg, bytes.fromhex(sig)) else "bad")
    elif args[0] == "ceremony":
        print(hashlib.sha256(b"relvo.v1.move-ceremony" + bytes.fromhex(args[1])).hexdigest())


if __name__ == "__main__":
    main(sys.argv[1:])
