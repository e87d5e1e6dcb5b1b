"""An independent check of room moves for the moves tests: the
"pelu-rotate-v1" tagged hash laid out by hand and verified with the relay
tests' BIP-340 code (written from BIP-340 itself), and the move ceremony id
with hashlib.

  move_vectors.py <bip340 folder> rotate <xonly> <epoch> <from> <to> <sig>
      -> ok | bad
  move_vectors.py <bip340 folder> ceremony <item>  -> the id in hexadecimal
(values hexadecimal, the epoch a decimal number)."""

import hashlib
import sys


def main(args):
    sys.path.insert(0, args[0])
    import bip340

    if args[1] == "rotate":
        xonly, epoch, from_key, to_key, sig = args[2:]
        msg = bip340.tagged_hash("pelu-rotate-v1", int(epoch).to_bytes(4, "big") +
                                 bytes.fromhex(from_key) + bytes.fromhex(to_key))
        ok = bip340.verify(bytes.fromhex(xonly), msg, bytes.fromhex(sig))
        print("ok" if ok else "bad")
    elif args[1] == "ceremony":
        print(hashlib.sha256(b"relvo.v1.move-ceremony" + bytes.fromhex(args[2])).hexdigest())


if __name__ == "__main__":
    main(sys.argv[1:])
