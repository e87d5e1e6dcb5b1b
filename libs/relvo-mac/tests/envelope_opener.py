#!/usr/bin/python3
"""An opener of keychain envelopes written apart from the helper's code: the
app's side of the format, on Python's hmac/hashlib and the cryptography
package (which has no HPKE, so base-mode HPKE with DHKEM(P-256, HKDF-SHA256)
is written out here from RFC 9180).

Usage: envelope_opener.py HPKE_VECTORS_JSON < request.json

It first replays the RFC's P-256 vectors and stops with status 1 if any
disagrees. The request is {"open": [{"sk", "envelope", "account"}...],
"sha256": [hex...]}; the answer on standard output is {"vectors": n,
"opened": [plaintext hex or null...], "sha256": [digest hex...]}.
"""

import hashlib
import hmac
import json
import struct
import sys

from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives import serialization

KEM_ID = 0x0010
KDF_ID = 0x0001
AEAD_KEY_SIZE = {1: 16, 2: 32}


def i2osp(n, width):
    return n.to_bytes(width, "big")


def extract(salt, ikm):
    return hmac.new(salt, ikm, hashlib.sha256).digest()


def expand(prk, info, length):
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def labeled_extract(suite, salt, label, ikm):
    return extract(salt, b"HPKE-v1" + suite + label + ikm)


def labeled_expand(suite, prk, label, info, length):
    return expand(prk, i2osp(length, 2) + b"HPKE-v1" + suite + label + info, length)


def x963(public_key):
    return public_key.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)


def decap(enc, sk):
    """DHKEM(P-256) Decap: the shared secret from the sender's key."""
    pk_e = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), enc)
    dh = sk.exchange(ec.ECDH(), pk_e)
    kem_suite = b"KEM" + i2osp(KEM_ID, 2)
    kem_context = enc + x963(sk.public_key())
    prk = labeled_extract(kem_suite, b"", b"eae_prk", dh)
    return labeled_expand(kem_suite, prk, b"shared_secret", kem_context, 32)


def key_schedule(shared_secret, info, aead_id):
    suite = b"HPKE" + i2osp(KEM_ID, 2) + i2osp(KDF_ID, 2) + i2osp(aead_id, 2)
    psk_id_hash = labeled_extract(suite, b"", b"psk_id_hash", b"")
    info_hash = labeled_extract(suite, b"", b"info_hash", info)
    context = b"\x00" + psk_id_hash + info_hash
    secret = labeled_extract(suite, shared_secret, b"secret", b"")
    key = labeled_expand(suite, secret, b"key", context, AEAD_KEY_SIZE[aead_id])
    nonce = labeled_expand(suite, secret, b"base_nonce", context, 12)
    return key, nonce


def nonce_for(base_nonce, seq):
    return bytes(a ^ b for a, b in zip(base_nonce, i2osp(seq, 12)))


def private_key(hex_scalar):
    return ec.derive_private_key(int(hex_scalar, 16), ec.SECP256R1())


def check_vectors(path):
    with open(path) as f:
        vectors = json.load(f)["vectors"]
    checked = 0
    for v in vectors:
        if (int(v["mode"]), int(v["kem_id"]), int(v["kdf_id"])) != (0, KEM_ID, KDF_ID):
            continue
        aead_id = int(v["aead_id"])
        enc = bytes.fromhex(v["enc"])
        sk_r = private_key(v["skRm"])
        sk_e = private_key(v["skEm"])
        assert x963(sk_r.public_key()).hex() == v["pkRm"], "pkRm"
        assert x963(sk_e.public_key()).hex() == enc.hex(), "enc"
        shared = decap(enc, sk_r)
        assert shared.hex() == v["shared_secret"], "shared_secret"
        key, base_nonce = key_schedule(shared, bytes.fromhex(v["info"]), aead_id)
        assert key.hex() == v["key"], "key"
        assert base_nonce.hex() == v["base_nonce"], "base_nonce"
        for e in v["encryptions"]:
            nonce = nonce_for(base_nonce, int(e["sequence_number"]))
            ct = bytes.fromhex(e["ct"])
            pt = AESGCM(key).decrypt(nonce, ct, bytes.fromhex(e["aad"]))
            assert pt.hex() == e["pt"], "pt"
            assert AESGCM(key).encrypt(nonce, pt, bytes.fromhex(e["aad"])) == ct, "ct"
        checked += 1
    assert checked >= 2, "no P-256 vectors"
    return checked


def field(data):
    return struct.pack(">I", len(data)) + data


def open_envelope(sk, envelope, account):
    """The app's opener: None for anything that does not open."""
    if len(envelope) < 7 or envelope[:4] != b"SENV" or envelope[4] != 1:
        return None
    length = struct.unpack(">H", envelope[5:7])[0]
    if len(envelope) < 7 + length:
        return None
    header, enc, sealed = envelope[: 7 + length], envelope[7 : 7 + length], envelope[7 + length :]
    recipient_id = hashlib.sha256(x963(sk.public_key())).digest()
    info = (field(b"pelu-keychain-envelope-v1") + field(b"com.kolvane.relvo") + field(account.encode())
            + field(recipient_id))
    try:
        shared = decap(enc, sk)
        key, base_nonce = key_schedule(shared, info, 2)
        return AESGCM(key).decrypt(nonce_for(base_nonce, 0), sealed, header)
    except Exception:
        return None


def main():
    try:
        n = check_vectors(sys.argv[1])
    except AssertionError as e:
        print("the opener disagrees with the HPKE vectors: " + str(e), file=sys.stderr)
        return 1
    request = json.load(sys.stdin)
    opened = []
    for c in request.get("open", []):
        pt = open_envelope(private_key(c["sk"]), bytes.fromhex(c["envelope"]), c["account"])
        opened.append(None if pt is None else pt.hex())
    digests = [hashlib.sha256(bytes.fromhex(h)).hexdigest() for h in request.get("sha256", [])]
    json.dump({"vectors": n, "opened": opened, "sha256": digests}, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
