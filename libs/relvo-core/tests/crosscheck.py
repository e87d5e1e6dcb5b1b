"""Checks what the group core's setup pieces make against implementations
that share no code with it: Python's `cryptography` (P-256, HKDF, AES-GCM),
`hashlib`, `cbor2`, and the BIP-340 code written from the BIP for the relay's
tests.

    crosscheck.py channel|session|token|endorsement|typed|room_init INPUT.json

reads the core's outputs from INPUT.json and prints what it found as JSON.
"""

import hashlib
import json
import os
import struct
import sys

import cbor2
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF, HKDFExpand

sys.path.insert(0, os.environ["BIP340_DIR"])
import bip340  # noqa: E402

PREFIX = {"host": b"\x00\x00\x00\x00", "joining": b"\x00\x00\x00\x01"}


def channel_keys(own_secret: bytes, peer_secret: bytes):
    """The two directions' keys, by sender, from the ECDH of the two
    ephemeral keys: IKM = u32 32 ‖ x ‖ u32 0; the session key is HKDF with
    salt "pelu-channel-v1" and info "pelu-session-v1"; the direction keys
    expand HKDF-Extract(salt, session) with the two epoch labels."""
    own = ec.derive_private_key(int.from_bytes(own_secret, "big"), ec.SECP256R1())
    peer = ec.derive_private_key(int.from_bytes(peer_secret, "big"), ec.SECP256R1())
    shared = own.exchange(ec.ECDH(), peer.public_key())
    ikm = struct.pack(">I", len(shared)) + shared + struct.pack(">I", 0)
    salt = b"pelu-channel-v1"
    session = HKDF(hashes.SHA256(), 32, salt, b"pelu-session-v1").derive(ikm)
    h = hmac.HMAC(salt, hashes.SHA256())
    h.update(session)
    prk = h.finalize()
    write = HKDFExpand(hashes.SHA256(), 32, b"pelu-epoch-write-v1").derive(prk)
    read = HKDFExpand(hashes.SHA256(), 32, b"pelu-epoch-read-v1").derive(prk)
    return {"host": write, "joining": read}


def seal(key, sender, counter, plaintext):
    nonce = PREFIX[sender] + struct.pack(">Q", counter)
    aad = struct.pack(">II", len(plaintext) + 16, 0)
    ct = AESGCM(key).encrypt(nonce, plaintext, aad)
    return aad + nonce + ct


def open_frame(key, sender, frame):
    length, epoch = struct.unpack(">II", frame[:8])
    nonce = frame[8:20]
    if epoch != 0 or len(frame) != 20 + length or nonce[:4] != PREFIX[sender]:
        raise ValueError("not a frame of this direction")
    return struct.unpack(">Q", nonce[4:])[0], AESGCM(key).decrypt(nonce, frame[20:], frame[:8])


def channel(job):
    host = bytes.fromhex(job["host_secret"])
    joining = bytes.fromhex(job["joining_secret"])
    keys = channel_keys(host, joining)
    # Both ends agree on the same keys.
    assert keys == channel_keys(joining, host)
    opened = []
    for f in job["frames"]:
        counter, plain = open_frame(keys[f["sender"]], f["sender"], bytes.fromhex(f["frame"]))
        opened.append({"counter": counter, "plaintext": plain.hex()})
    sealed = [seal(keys[s["sender"]], s["sender"], s["counter"], bytes.fromhex(s["plaintext"])).hex()
              for s in job["seal"]]
    return {"opened": opened, "sealed": sealed}


def signing_string(kind, session_id, m):
    recipient = m.get("recipient")
    return (bytes([kind, m["round"]]) + bytes(m["sender"])
            + (b"\x01" + bytes(recipient) if recipient is not None else b"\x00" + bytes(33))
            + session_id + hashlib.sha256(bytes(m["data"])).digest())


def session(job):
    kind = job["kind"]
    session_id = bytes.fromhex(job["session_id"])
    strings = [signing_string(kind, session_id, {
        "round": m["round"], "sender": bytes.fromhex(m["sender"]),
        "recipient": bytes.fromhex(m["recipient"]) if "recipient" in m else None,
        "data": bytes.fromhex(m["data"])}).hex() for m in job["messages"]]
    out = {"strings": strings}
    if "batch" in job:
        key = ec.EllipticCurvePublicKey.from_encoded_point(
            ec.SECP256R1(), bytes.fromhex(job["key"]))
        decoded = cbor2.loads(bytes.fromhex(job["batch"]))
        verified = []
        for m in decoded:
            try:
                key.verify(bytes(m["auth_tag"]), signing_string(kind, session_id, m),
                           ec.ECDSA(hashes.SHA256()))
                verified.append(True)
            except InvalidSignature:
                verified.append(False)
        out["batch"] = {
            "count": len(decoded),
            "data": [bytes(m["data"]).hex() for m in decoded],
            "verified": verified,
        }
    return out


def token(job):
    n = bip340.check_vectors(job["vectors"])
    results = []
    for t in job["tokens"]:
        t = bytes.fromhex(t)
        relay33, time, nonce, sig = t[34:67], t[131:139], t[139:171], t[171:235]
        message = bytes.fromhex(job["room_id"]) + relay33 + time + nonce
        assert len(message) == 89
        results.append(bip340.verify(relay33[1:], bip340.tagged_hash("pelu-relay-token-v1", message),
                                     sig))
    return {"vectors": n, "verified": results}


def endorsement(job):
    output, room, relay = (bytes.fromhex(job[k]) for k in ("output_key", "room_key", "relay_key"))
    message = bip340.tagged_hash("pelu-relay-endorse-v1", output + room + relay)
    return {"verified": bip340.verify(room[1:], message, bytes.fromhex(job["signature"]))}


def typed_message(label: bytes, payload: bytes) -> bytes:
    """The framing every member signature is made over: a fixed prefix, the
    label with a u16 length and the payload with a u32 length."""
    prefix = b"pelu/p256-canonical-message/v1"
    return prefix + struct.pack(">H", len(label)) + label + struct.pack(">I", len(payload)) + payload


def typed(job):
    results = []
    for item in job["items"]:
        key = ec.EllipticCurvePublicKey.from_encoded_point(
            ec.SECP256R1(), bytes.fromhex(item["key"]))
        message = typed_message(item["label"].encode(), bytes.fromhex(item["payload"]))
        try:
            key.verify(bytes.fromhex(item["signature"]), message, ec.ECDSA(hashes.SHA256()))
            results.append(True)
        except InvalidSignature:
            results.append(False)
    return {"verified": results}


def room_init(job):
    """The group's room-initialisation signature: BIP-340 under the room's
    output key (the x of the tweaked group key) over the tagged hash of
    output key ‖ room key ‖ u32 0."""
    n = bip340.check_vectors(job["vectors"])
    out_key, room_key = bytes.fromhex(job["output_key"]), bytes.fromhex(job["room_key"])
    message = bip340.tagged_hash("pelu-room-init-v1", out_key + room_key + struct.pack(">I", 0))
    results = [bip340.verify(out_key, message, bytes.fromhex(s)) for s in job["signatures"]]
    return {"vectors": n, "verified": results}


def main():
    command, path = sys.argv[1], sys.argv[2]
    with open(path) as f:
        job = json.load(f)
    print(json.dumps({"channel": channel, "session": session, "token": token,
                      "endorsement": endorsement, "typed": typed,
                      "room_init": room_init}[command](job)))


if __name__ == "__main__":
    main()
