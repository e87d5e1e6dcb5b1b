"""An independent signer for declines at the Mac (Python's `cryptography`).

Reads {"receipt", "program", "folder", "expiry", "op_args"} on standard input
and rebuilds, from those alone, the digest of what the person is shown and
the typed message that the app signs to decline it. It signs the message
with a fresh P-256 key as the app's approval key would, makes the twin of
that signature with s replaced by n - s, and signs it once more with another
key. Prints {"digest", "message", "key", "signature", "high_s",
"other_signature"} with every byte string in hex.
"""
import hashlib
import json
import struct
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature

N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551


def item(data):
    return struct.pack(">I", min(len(data), 0xFFFFFFFF)) + data


def typed_message(label, payload):
    label = label.encode()
    return (b"pelu/p256-canonical-message/v1" + struct.pack(">H", len(label)) + label +
            struct.pack(">I", len(payload)) + payload)


def main():
    shown = json.load(sys.stdin)
    items = [shown["program"].encode(), shown["folder"].encode(), struct.pack(">Q", shown["expiry"])]
    items += [a.encode() for a in shown["op_args"]]
    digest = hashlib.sha256(b"".join(item(i) for i in items)).digest()
    message = typed_message("relvo.v1.local-decline", bytes.fromhex(shown["receipt"]) + digest)

    key = ec.generate_private_key(ec.SECP256R1())
    signature = key.sign(message, ec.ECDSA(hashes.SHA256()))
    r, s = decode_dss_signature(signature)
    other = ec.generate_private_key(ec.SECP256R1())
    print(json.dumps({
        "digest": digest.hex(),
        "message": message.hex(),
        "key": key.public_key().public_bytes(serialization.Encoding.X962,
                                             serialization.PublicFormat.CompressedPoint).hex(),
        "signature": signature.hex(),
        "high_s": encode_dss_signature(r, N - s).hex(),
        "other_signature": other.sign(message, ec.ECDSA(hashes.SHA256())).hex(),
    }))


if __name__ == "__main__":
    main()
