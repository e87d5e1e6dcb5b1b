#!/usr/bin/python3
"""Writes head-1/certificate-reordered.cbor next to the generated group: the
first change's certificate with its first two map keys swapped. It decodes to
the same certificate, but it is not the canonical form, so a reader of
canonical records must refuse it.

Run with Debian's python3 (it has python3-cbor2):
    /usr/bin/python3 tools/relvo-fixture/reorder_keys.py testdata/relvo-core
"""
import pathlib
import sys

import cbor2

folder = pathlib.Path(sys.argv[1])
original = (folder / "head-1" / "certificate.cbor").read_bytes()
certificate = cbor2.loads(original)
assert cbor2.dumps(certificate) == original, "cbor2 doesn't write the certificate back as it was"

keys = list(certificate)
keys[0], keys[1] = keys[1], keys[0]
reordered = cbor2.dumps({k: certificate[k] for k in keys})
assert reordered != original and len(reordered) == len(original)
(folder / "head-1" / "certificate-reordered.cbor").write_bytes(reordered)
print("reorder_keys: wrote", folder / "head-1" / "certificate-reordered.cbor")
