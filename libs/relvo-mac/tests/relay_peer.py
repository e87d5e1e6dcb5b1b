#!/usr/bin/python3
"""Misbehaving relays for the relay client's tests, on Python's ssl and
websockets: what the real relay would never do on its own.

    relay_peer.py SCENARIO CERT KEY [CA_OUT]

It listens on a free loopback port over TLS, prints "port N" and serves
until it is killed. Scenarios:

  silent     accepts TCP and never answers the TLS handshake; prints
             "hello" once the client's first bytes come, or "nothing"
             when the client closes before sending any
  stall      opens the WebSocket, then never reads again
  otherhost  a certificate for "elsewhere.test" under a fresh authority
             written to CA_OUT (CERT and KEY unused)
  ws         a WebSocket server that does what the path asks:
               /ping   pings, and once the pong is in says "pong seen"
               /text   says "OK:registered"
               /close  closes the connection
               /big    sends one binary message of 263,169 bytes
               /max    sends one binary message of 263,168 bytes
               /answer sends binary 01 02 03 once the client has sent a
                       message
               /notices  says "OK:registered", "ERR:other",
                         "ERR:wake refused (0x05)", then binary 07
"""

import asyncio
import base64
import datetime
import hashlib
import socket
import ssl
import sys

import websockets


def tls_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


def other_host_context(ca_out):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.utcnow()
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "other test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(hours=1))
          .not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    leaf = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "elsewhere.test")]))
            .issuer_name(ca_name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("elsewhere.test")]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    with open(ca_out, "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    import tempfile
    d = tempfile.mkdtemp()
    with open(d + "/leaf.pem", "wb") as f:
        f.write(leaf.public_bytes(serialization.Encoding.PEM))
    with open(d + "/leaf.key", "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return tls_context(d + "/leaf.pem", d + "/leaf.key")


async def ws_handler(ws, path):
    if path == "/ping":
        await asyncio.sleep(0.3)
        waiter = await ws.ping()
        await asyncio.wait_for(waiter, 10)
        await ws.send("pong seen")
    elif path == "/text":
        await ws.send("OK:registered")
    elif path == "/close":
        await ws.close()
        return
    elif path == "/big":
        await ws.send(b"\x00" * 263169)
    elif path == "/max":
        await ws.send(b"\x00" * 263168)
    elif path == "/answer":
        await ws.recv()
        await ws.send(b"\x01\x02\x03")
    elif path == "/notices":
        await ws.send("OK:registered")
        await ws.send("ERR:other")
        await ws.send("ERR:wake refused (0x05)")
        await ws.send(b"\x07")
    await asyncio.sleep(3600)


async def stall_handler(reader, writer):
    # The opening handshake by hand, then nothing is ever read again.
    request = await reader.readuntil(b"\r\n\r\n")
    key = None
    for line in request.decode().split("\r\n"):
        if line.lower().startswith("sec-websocket-key:"):
            key = line.split(":", 1)[1].strip()
    accept = base64.b64encode(hashlib.sha1(
        (key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
    writer.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n").encode())
    await writer.drain()
    await asyncio.sleep(3600)


async def silent_handler(reader, writer):
    # Says whether the client's hello came before its end of the stream.
    first = await reader.read(1)
    print("hello" if first else "nothing", flush=True)
    await asyncio.sleep(3600)


async def main():
    scenario, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
    if scenario == "silent":
        server = await asyncio.start_server(silent_handler, "127.0.0.1", 0)
    elif scenario == "stall":
        # A small receive buffer, so that the client's sends block soon.
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.bind(("127.0.0.1", 0))
        server = await asyncio.start_server(stall_handler, sock=sock, ssl=tls_context(cert, key))
    elif scenario == "otherhost":
        server = await websockets.serve(ws_handler, "127.0.0.1", 0, ssl=other_host_context(sys.argv[4]))
    else:
        server = await websockets.serve(ws_handler, "127.0.0.1", 0, ssl=tls_context(cert, key),
                                        max_size=2**20)
    port = server.sockets[0].getsockname()[1]
    print("port", port, flush=True)
    await asyncio.sleep(3600)


asyncio.run(main())
