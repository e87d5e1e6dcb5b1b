#!/usr/bin/python3
"""A pass-through in front of the real relay that writes down what its
clients send it, on Python's standard library only.

    relay_tap.py CERT KEY CA UPSTREAM_PORT LOG

It listens on a free loopback port over TLS (CERT and KEY), prints
"port N" and serves until it is killed. Each connection is carried to the
relay at localhost:UPSTREAM_PORT over TLS checked against CA, byte for
byte both ways. From the client's side it reads the WebSocket upgrade and
the frames that follow, and appends one JSON line to LOG for each:

    {"conn": N, "path": "/v3/room/...?role=requester"}   when it connects
    {"conn": N, "binary": "HEX"}                        each binary message
"""

import json
import select
import socket
import ssl
import struct
import sys
import threading

_log_lock = threading.Lock()


def write(log, entry):
    with _log_lock:
        with open(log, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry) + "\n")


class Reader:
    """The client's half of one connection: the HTTP upgrade, then masked
    WebSocket frames, fragments joined into messages."""

    def __init__(self, conn, log):
        self.conn = conn
        self.log = log
        self.buf = b""
        self.upgraded = False
        self.parts = []
        self.opcode = None

    def feed(self, data):
        self.buf += data
        if not self.upgraded:
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                return
            head = self.buf[:end].decode("latin-1").split("\r\n")
            path = head[0].split(" ")[1] if len(head[0].split(" ")) > 1 else ""
            write(self.log, {"conn": self.conn, "path": path})
            self.buf = self.buf[end + 4:]
            self.upgraded = True
        while self.frame():
            pass

    def frame(self):
        b = self.buf
        if len(b) < 2:
            return False
        fin = b[0] & 0x80
        opcode = b[0] & 0x0F
        masked = b[1] & 0x80
        length = b[1] & 0x7F
        at = 2
        if length == 126:
            if len(b) < at + 2:
                return False
            (length,) = struct.unpack(">H", b[at:at + 2])
            at += 2
        elif length == 127:
            if len(b) < at + 8:
                return False
            (length,) = struct.unpack(">Q", b[at:at + 8])
            at += 8
        mask = b""
        if masked:
            if len(b) < at + 4:
                return False
            mask = b[at:at + 4]
            at += 4
        if len(b) < at + length:
            return False
        payload = b[at:at + length]
        if masked:
            payload = bytes(c ^ mask[i % 4] for i, c in enumerate(payload))
        self.buf = b[at + length:]
        if opcode >= 8:
            return True  # control frames
        if opcode != 0:
            self.opcode = opcode
            self.parts = []
        self.parts.append(payload)
        if fin:
            if self.opcode == 2:
                write(self.log, {"conn": self.conn, "binary": b"".join(self.parts).hex()})
            self.parts = []
        return True


def carry(client, conn, upstream_port, ca, log):
    client_ctx = ssl.create_default_context(cafile=ca)
    try:
        raw = socket.create_connection(("localhost", upstream_port))
        relay = client_ctx.wrap_socket(raw, server_hostname="localhost")
    except OSError:
        client.close()
        return
    try:
        shuttle(client, relay, Reader(conn, log))
    finally:
        for s in (client, relay):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()


def shuttle(client, relay, reader):
    """Carries bytes both ways until either end closes, on this one thread:
    a TLS socket must never be read on one thread while another writes it
    (OpenSSL's connection state is not shared safely, and such a pair now
    and then fails with an internal error, which cut the connection)."""
    ends = (client, relay)
    other = {client: relay, relay: client}
    # What is still to be written to each end, in order.
    waiting = {client: b"", relay: b""}
    # Ends whose TLS layer, in the middle of a read, has to write first, or
    # the other way round.
    read_wants_write, write_wants_read = set(), set()
    for s in ends:
        s.setblocking(False)
    try:
        while True:
            # An end is read only once what it sent before has been passed
            # on, so a slow reader holds its writer back.
            readable = [s for s in ends if not waiting[other[s]]]
            # Bytes already decrypted inside the TLS layer don't show up
            # in select().
            ready = [s for s in readable if s.pending()]
            if not ready:
                r, w, _ = select.select(
                    set(readable) | write_wants_read,
                    {s for s in ends if waiting[s]} | read_wants_write, [])
                ready = [s for s in readable if s in r or (s in read_wants_write and s in w)]
            for s in ready:
                read_wants_write.discard(s)
                try:
                    data = s.recv(65536)
                except ssl.SSLWantReadError:
                    continue
                except ssl.SSLWantWriteError:
                    read_wants_write.add(s)
                    continue
                if not data:
                    return
                if s is client:
                    reader.feed(data)
                waiting[other[s]] += data
            for s in ends:
                if waiting[s]:
                    write_wants_read.discard(s)
                    try:
                        sent = s.send(waiting[s])
                    except ssl.SSLWantWriteError:
                        continue
                    except ssl.SSLWantReadError:
                        write_wants_read.add(s)
                        continue
                    waiting[s] = waiting[s][sent:]
    except OSError:
        pass
    finally:
        # What one end sent before it went (such as the relay's closing
        # frame with its reason) still reaches the other.
        for s in ends:
            if waiting[s]:
                try:
                    s.settimeout(2)
                    s.sendall(waiting[s])
                except OSError:
                    pass


def listeners():
    """Loopback listeners on one free port, IPv4 and (where there is one)
    IPv6, since "localhost" may name either."""
    for _ in range(50):
        v4 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        v4.bind(("127.0.0.1", 0))
        port = v4.getsockname()[1]
        try:
            v6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        except OSError:
            return port, [v4]
        try:
            v6.bind(("::1", port))
        except OSError as e:
            v6.close()
            if e.errno == 99:  # no IPv6 loopback here
                return port, [v4]
            v4.close()
            continue
        return port, [v4, v6]
    raise SystemExit("no free port")


def main():
    cert, key, ca, upstream_port, log = sys.argv[1:6]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    port, socks = listeners()
    for s in socks:
        s.listen(64)
    counter = {"n": 0}
    lock = threading.Lock()

    def accept(listener):
        while True:
            raw, _ = listener.accept()
            with lock:
                counter["n"] += 1
                conn = counter["n"]

            def serve(raw=raw, conn=conn):
                try:
                    client = ctx.wrap_socket(raw, server_side=True)
                except (OSError, ssl.SSLError):
                    raw.close()
                    return
                carry(client, conn, int(upstream_port), ca, log)

            threading.Thread(target=serve, daemon=True).start()

    for s in socks[1:]:
        threading.Thread(target=accept, args=(s,), daemon=True).start()
    print("port", port, flush=True)
    accept(socks[0])


if __name__ == "__main__":
    main()
