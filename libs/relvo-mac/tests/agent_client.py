#!/usr/bin/python3
"""Agents that misbehave on the helper's agent socket, on Python's standard
library only.

    agent_client.py MODE SOCKET [UID] -- ARG...

It sends one request made of the arguments after "--", then:

  hangup       closes the connection at once
  stopwaiting  reads the first reply, closes its writing half, and reads
               whatever else comes
  read         reads every reply
  as-uid       (needs root; UID given) runs as that user first, then reads
               every reply

and prints the replies it read as one JSON object:
{"replies": [[KIND, TEXT], ...]}.
"""

import json
import os
import socket
import struct
import sys


def read_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            return None
        out += chunk
    return out


def replies(sock, limit=None):
    out = []
    while limit is None or len(out) < limit:
        head = read_exact(sock, 4)
        if head is None:
            break
        (length,) = struct.unpack(">I", head)
        body = read_exact(sock, length)
        if body is None or length == 0:
            break
        out.append([body[0], body[1:].decode("utf-8", "replace")])
        if body[0] != 2:
            break
    return out


def main():
    mode, path = sys.argv[1], sys.argv[2]
    rest = sys.argv[3:]
    split = rest.index("--")
    if mode == "as-uid":
        uid = int(rest[0])
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)
    text = "\0".join(rest[split + 1:]).encode("utf-8")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    try:
        sock.sendall(struct.pack(">I", len(text)) + text)
    except (BrokenPipeError, ConnectionResetError):
        # The helper may refuse without reading the request and close at
        # once; its refusal is still there to be read.
        pass
    seen = []
    if mode == "hangup":
        sock.close()
    elif mode == "stopwaiting":
        seen = replies(sock, 1)
        sock.shutdown(socket.SHUT_WR)
        seen += replies(sock)
    else:
        seen = replies(sock)
    print(json.dumps({"replies": seen}), flush=True)


if __name__ == "__main__":
    main()
