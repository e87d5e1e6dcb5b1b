#!/usr/bin/python3
"""Relay clients for the relay's tests, on Python's websockets and ssl, with
credentials made by bip340.py: an implementation of the client side that
shares nothing with ours.

    relay_client.py SCENARIO BASE_URL CA_FILE
    relay_client.py bip340 VECTORS_CSV -

Each scenario drives the relay and prints one JSON object of what it saw;
the C++ test asserts on it."""

import asyncio
import hashlib
import json
import os
import socket
import ssl
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from urllib.parse import urlparse

import websockets
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bip340  # noqa: E402

BASE = sys.argv[2]
CA = sys.argv[3]
TLS = ssl.create_default_context(cafile=CA) if os.path.exists(CA) else None
TIMEOUT = 20


# ---- credentials -----------------------------------------------------------

def u32(v):
    return v.to_bytes(4, "big")


def u64(v):
    return v.to_bytes(8, "big")


def key33(secret):
    return b"\x02" + bip340.pubkey(secret)


class Group:
    def __init__(self, secret):
        self.secret = secret
        self.q_secret, self.output_key = bip340.taproot_tweak(secret)

    def room(self, chain_code):
        return Room(self, chain_code)


class Room:
    def __init__(self, group, chain_code):
        self.group = group
        self.chain_code = chain_code
        okm = HKDF(algorithm=hashes.SHA256(), length=32, salt=b"pelu-cc-key-v1",
                   info=group.output_key).derive(chain_code)
        self.secret = int.from_bytes(okm, "big") % bip340.N
        assert self.secret != 0
        self.key33 = key33(self.secret)
        self.id = hashlib.sha256(group.output_key + self.key33).digest()[:16]
        self.hex = self.id.hex()

    def url(self, role):
        return "%s/v3/room/%s?role=%s" % (BASE, self.hex, role)


def signer_auth(room, t, signing_secret=None):
    msg = bip340.tagged_hash("pelu-signer-auth-v1", room.hex.encode() + u64(t))
    secret = room.secret if signing_secret is None else signing_secret
    return b"\x01" + key33(secret) + u64(t) + bip340.sign(secret, msg)


def endorse(room, relay33):
    msg = bip340.tagged_hash("pelu-relay-endorse-v1", room.group.output_key + room.key33 + relay33)
    return bip340.sign(room.secret, msg)


def token(room, relay_secret, t, nonce=None, endorser=None):
    relay33 = key33(relay_secret)
    nonce = os.urandom(32) if nonce is None else nonce
    endorsement = endorse(endorser or room, relay33)
    msg = bip340.tagged_hash("pelu-relay-token-v1", room.id + relay33 + u64(t) + nonce)
    return (b"\x02" + room.key33 + relay33 + endorsement + u64(t) + nonce
            + bip340.sign(relay_secret, msg))


def wake(room, relay_secret, t):
    return b"\xff\x05" + token(room, relay_secret, t)


def init_frame(room, counter=0, signed_counter=None, untweaked=False):
    g = room.group
    signed = counter if signed_counter is None else signed_counter
    msg = bip340.tagged_hash("pelu-room-init-v1", g.output_key + room.key33 + u32(signed))
    sig = bip340.sign(g.secret if untweaked else g.q_secret, msg)
    return b"\xff\x01" + g.output_key + room.key33 + u32(counter) + sig


def registration(room, relay33):
    return b"\xff\x02" + relay33 + endorse(room, relay33)


def move(from_room, to_room, epoch):
    g = from_room.group
    body = u32(epoch) + from_room.key33 + to_room.key33
    return b"\xff\x03" + body + bip340.sign(g.q_secret, bip340.tagged_hash("pelu-rotate-v1", body))


def now():
    return int(time.time())


# ---- connections -----------------------------------------------------------

async def connect(url, **kw):
    return await websockets.connect(url, ssl=TLS, max_size=2 ** 20, open_timeout=TIMEOUT, **kw)


async def signer(room, t=None):
    ws = await connect(room.url("signer"))
    await ws.send(signer_auth(room, now() if t is None else t))
    return ws


async def ask(ws, frame):
    """Sends a side-band frame and returns the text that answers it."""
    await ws.send(frame)
    while True:
        m = await asyncio.wait_for(ws.recv(), TIMEOUT)
        if isinstance(m, str):
            return m


async def closed_with(ws, first=None):
    """Sends `first` (if any), then waits for the relay to close."""
    try:
        if first is not None:
            await ws.send(first)
        while True:
            m = await asyncio.wait_for(ws.recv(), TIMEOUT)
            if isinstance(m, str):
                return {"answer": m}
    except websockets.ConnectionClosed as e:
        return {"code": e.code, "reason": e.reason}


async def collect(ws, count):
    """The next `count` binary messages, greetings (see joined) left out."""
    got = []
    while len(got) < count:
        m = await asyncio.wait_for(ws.recv(), TIMEOUT)
        if isinstance(m, bytes) and not m.startswith(b"hi|"):
            got.append(m)
    return got


async def joined(host, joiners):
    """Returns once the relay has let every joiner into the room: each
    greets, and a greeting can reach `host` only after its sender's
    credential was taken. Other members may hear greetings too; collect
    skips them."""
    for name, ws in joiners.items():
        await ws.send(b"hi|" + name.encode())
    heard = set()
    while len(heard) < len(joiners):
        m = await asyncio.wait_for(host.recv(), TIMEOUT)
        if isinstance(m, bytes) and m.startswith(b"hi|"):
            heard.add(m)


def check_order(got, senders, per_sender, tag=b""):
    """Empty when `got` holds, for each sender, exactly its messages 0 to
    per_sender − 1 in order, and nothing else."""
    seen = {s: [] for s in senders}
    for m in got:
        parts = m.split(b"|")
        if len(parts) < 3 or parts[0] != tag or parts[1].decode() not in seen:
            return "stray message %r" % m[:40]
        seen[parts[1].decode()].append(int(parts[2]))
    for s in senders:
        if seen[s] != list(range(per_sender)):
            return "%s's messages came as %r" % (s, seen[s][:10])
    return ""


def msg(tag, sender, i, pad=0):
    return b"|".join([tag, sender.encode(), str(i).encode(), b"x" * pad])


async def send_all(ws, tag, name, count, pad=0):
    for i in range(count):
        await ws.send(msg(tag, name, i, pad))


# ---- scenarios -------------------------------------------------------------

async def credentials():
    """Fixed inputs and what bip340.py makes of them, for comparison with
    the C++ builders."""
    g = Group(0x1234567890ABCDEF)
    chain = bytes(range(32))
    room = g.room(chain)
    relay_secret = 0xC0FFEE
    relay33 = key33(relay_secret)
    nonce = bytes([7] * 32)
    t = 1_700_000_000
    to_room = g.room(bytes(range(1, 33)))
    return {
        "group_xonly": bip340.pubkey(g.secret).hex(),
        "chain_code": chain.hex(), "output_key": g.output_key.hex(),
        "room_key": room.key33.hex(), "room_id": room.hex, "time": t,
        "relay_secret": relay_secret.to_bytes(32, "big").hex(), "nonce": nonce.hex(),
        "signer_auth": signer_auth(room, t).hex(), "endorsement": endorse(room, relay33).hex(),
        "token": token(room, relay_secret, t, nonce).hex(), "init": init_frame(room).hex(),
        "move": move(room, to_room, 1).hex(), "to_room_key": to_room.key33.hex(),
    }


async def room_life():
    out = {}
    g = Group(0xA11CE)
    a, b = g.room(b"A" * 32), g.room(b"B" * 32)
    relay_secret = 0xBEEF
    relay33 = key33(relay_secret)

    s1 = await signer(a)
    out["init"] = await ask(s1, init_frame(a))
    out["register"] = await ask(s1, registration(a, relay33))
    s2 = await signer(a)
    r = await connect(a.url("requester"))
    await r.send(token(a, relay_secret, now()))

    ends = {"s1": s1, "s2": s2, "r": r}
    await joined(s1, {"s2": s2, "r": r})
    n = 200

    async def run(name):
        others = [o for o in ends if o != name]
        sending = asyncio.ensure_future(send_all(ends[name], b"life", name, n))
        got = await collect(ends[name], n * len(others))
        await sending
        return check_order(got, others, n, b"life")

    faults = await asyncio.gather(*(run(name) for name in ends))
    out["forwarding"] = [f for f in faults if f]
    # Nothing beyond the 400 each: wait briefly for strays.
    strays = 0
    for ws in ends.values():
        try:
            while True:
                m = await asyncio.wait_for(ws.recv(), 0.3)
                strays += not m.startswith(b"hi|")
        except asyncio.TimeoutError:
            pass
    out["strays"] = strays

    out["move"] = await ask(s1, move(a, b, 1))
    out["old_room"] = await ask(s1, registration(a, relay33))
    out["new_room"] = await ask(s1, registration(b, relay33))

    other = Group(0xB0B).room(b"C" * 32)
    s3 = await signer(other)
    out["unknown_group"] = await ask(s3, registration(other, relay33))
    out["unknown_id"] = other.hex
    for ws in (s1, s2, r, s3):
        await ws.close()
    return out


async def refusals():
    g = Group(0xFEED)
    a = g.room(b"a" * 32)
    stranger = g.room(b"z" * 32)  # same group, a room the relay never heard of
    relay_secret = 0x5EED
    s1 = await signer(a)
    assert await ask(s1, init_frame(a)) == "OK:room made"
    s2 = await signer(a)
    held = await connect(a.url("requester"))
    reused = token(a, relay_secret, now())
    await held.send(reused)

    def flipped(b, at):
        b = bytearray(b)
        b[at] ^= 1
        return bytes(b)

    rows = {}
    t = now()
    signer_rows = {
        "signer_signature_bit": flipped(signer_auth(a, t), 100),
        "signer_301_seconds_old": signer_auth(a, t - 301),
        "signer_other_room_key": signer_auth(a, t, signing_secret=stranger.secret),
        "signer_105_bytes": signer_auth(a, t)[:105],
        "signer_sends_data_first": b"hello",
    }
    for name, first in signer_rows.items():
        rows[name] = await closed_with(await connect(a.url("signer")), first)
    requester_rows = {
        "token_other_endorser": (a, token(a, relay_secret, t, endorser=stranger)),
        "token_replayed": (a, reused),
        "token_301_seconds_old": (a, token(a, relay_secret, t - 301)),
        "requester_unknown_room": (stranger, token(stranger, relay_secret, t)),
    }
    for name, (room, first) in requester_rows.items():
        rows[name] = await closed_with(await connect(room.url("requester")), first)

    fresh = g.room(b"f" * 32)
    s = await signer(fresh)
    for name, frame in {
        "init_counter_1": init_frame(fresh, counter=1),
        "init_signed_over_1": init_frame(fresh, counter=0, signed_counter=1),
        "init_untweaked_key": init_frame(fresh, untweaked=True),
        "init_other_room": init_frame(stranger),
    }.items():
        rows[name] = {"answer": await ask(s, frame)}
    # Still pending after all that: its data is refused.
    rows["pending_signer_data"] = await closed_with(s, b"data")

    # The room's own connections carried on.
    await s1.send(b"still here")
    got = [await asyncio.wait_for(ws.recv(), TIMEOUT) for ws in (s2, held)]
    for ws in (s1, s2, held):
        await ws.close()
    return {"rows": rows, "undisturbed": all(m == b"still here" for m in got)}


async def setup():
    out = {}
    cid = os.urandom(16).hex()
    url = "%s/setup/%s?single=true" % (BASE, cid)
    a = await connect(url)
    # Sent before the other end is there: held for it.
    await a.send(b"early")
    b = await connect(url)
    out["early"] = (await asyncio.wait_for(b.recv(), TIMEOUT)).decode()
    n = 1000

    async def run(me, name, other):
        sending = asyncio.ensure_future(send_all(me, b"setup", name, n))
        got = await collect(me, n)
        await sending
        return check_order(got, [other], n, b"setup")

    out["exchange"] = [f for f in await asyncio.gather(run(a, "a", "b"), run(b, "b", "a")) if f]
    out["third"] = await closed_with(await connect(url))
    await a.send(bytes(263_168))
    out["largest_arrived"] = len(await asyncio.wait_for(b.recv(), TIMEOUT))
    out["too_large"] = await closed_with(a, bytes(263_169))
    out["other_end"] = await closed_with(b)
    return out


def raw_tcp(data):
    u = urlparse(BASE)
    s = socket.create_connection((u.hostname, u.port), timeout=TIMEOUT)
    s.sendall(data)
    return s


def https_status(path, upgrade=False):
    u = urlparse(BASE)
    with socket.create_connection((u.hostname, u.port), timeout=TIMEOUT) as raw:
        with TLS.wrap_socket(raw, server_hostname=u.hostname) as s:
            req = "GET %s HTTP/1.1\r\nHost: %s\r\n" % (path, u.hostname)
            if upgrade:
                req += ("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")
            s.sendall((req + "\r\n").encode())
            return int(s.recv(4096).split(b" ")[1])


async def load():
    out = {}
    rooms = 50
    per_sender = 50
    # Misbehaving clients, kept open while everyone else works.
    garbage = raw_tcp(os.urandom(300))
    plain_http = raw_tcp(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
    zero = "0" * 32
    out["status"] = {
        "unknown_path": https_status("/nope"),
        "room_without_upgrade": https_status("/v3/room/%s?role=signer" % zero),
        "room_bad_role": https_status("/v3/room/%s?role=admin" % zero, upgrade=True),
        "setup_not_single": https_status("/setup/%s?single=false" % zero, upgrade=True),
    }

    groups = [Group(0x10000 + i) for i in range(rooms)]
    room_list = [g.room(bytes([i]) * 32) for i, g in enumerate(groups)]
    relay_secret = 0x7777
    start = threading.Barrier(rooms)

    # One connection that never signs in, one that sends data instead.
    silent = await connect(room_list[0].url("signer"))
    skipper = await connect(room_list[0].url("signer"))

    async def one_room(i):
        room = room_list[i]
        tag = b"room%d" % i
        s1 = await signer(room)
        if await ask(s1, init_frame(room)) != "OK:room made":
            return "room %d wasn't made" % i
        s2 = await signer(room)
        s3 = await signer(room)
        r = await connect(room.url("requester"))
        await r.send(token(room, relay_secret, now()))
        ends = {"s1": s1, "s2": s2, "s3": s3, "r": r}
        await joined(s1, {"s2": s2, "s3": s3, "r": r})
        # Every room starts sending at the same moment.
        await asyncio.get_running_loop().run_in_executor(None, start.wait)

        async def run(name):
            others = [o for o in ends if o != name]
            sending = asyncio.ensure_future(send_all(ends[name], tag, name, per_sender, 64))
            got = await collect(ends[name], per_sender * len(others))
            await sending
            return check_order(got, others, per_sender, tag)

        faults = [f for f in await asyncio.gather(*(run(n) for n in ends)) if f]
        for ws in ends.values():
            await ws.close()
        return "; ".join("room %d: %s" % (i, f) for f in faults)

    loop = asyncio.get_running_loop()
    with ThreadPoolExecutor(max_workers=rooms) as pool:
        faults = await asyncio.gather(*(
            loop.run_in_executor(pool, lambda i=i: asyncio.run(one_room(i))) for i in range(rooms)))
    out["room_faults"] = [f for f in faults if f]
    out["skipper"] = await closed_with(skipper, msg(b"room0", "x", 0))
    try:
        await asyncio.wait_for(silent.recv(), 0.5)
        out["silent_heard"] = True
    except asyncio.TimeoutError:
        out["silent_heard"] = False
    await silent.close()

    out["stalled"] = await stalled_reader()
    # After all that, a newcomer is served as usual.
    out["after"] = await setup_echo()
    garbage.close()
    plain_http.close()
    return out


async def stalled_reader():
    g = Group(0x57A11)
    room = g.room(b"s" * 32)
    s = await signer(room)
    assert await ask(s, init_frame(room)) == "OK:room made"
    healthy = await signer(room)
    await joined(s, {"healthy": healthy})
    # A reader that takes in almost nothing and then stops reading.
    stalled = await websockets.connect(room.url("signer"), ssl=TLS, max_size=2 ** 20,
                                       max_queue=1, read_limit=2 ** 12)
    await stalled.send(signer_auth(room, now()))
    await joined(s, {"stalled": stalled})
    count, size = 600, 128 * 1024
    # The sender keeps at most 16 messages ahead of the healthy reader, so
    # that only the stalled one falls behind.
    got = []

    async def paced():
        for i in range(count):
            while len(got) < i - 16:
                await asyncio.sleep(0.001)
            await s.send(msg(b"flood", "s", i, size))

    async def read():
        while len(got) < count:
            got.extend(await collect(healthy, 1))

    await asyncio.gather(paced(), read())
    fault = check_order(got, ["s"], count, b"flood")
    heard = 0
    closed = False
    try:
        while True:
            await asyncio.wait_for(stalled.recv(), TIMEOUT)
            heard += 1
    except websockets.ConnectionClosed:
        closed = True
    except asyncio.TimeoutError:
        pass
    for ws in (s, healthy):
        await ws.close()
    return {"healthy_fault": fault, "stalled_closed": closed, "stalled_heard_all": heard == count}


async def setup_echo():
    url = "%s/setup/%s?single=true" % (BASE, os.urandom(16).hex())
    a = await connect(url)
    b = await connect(url)
    await a.send(b"ping")
    ok = await asyncio.wait_for(b.recv(), TIMEOUT) == b"ping"
    await a.close()
    await b.close()
    return ok


async def wake_scenario():
    g = Group(0x3A6E)
    room = g.room(b"w" * 32)
    relay_secret = 0x4242
    s = await signer(room)
    assert await ask(s, init_frame(room)) == "OK:room made"
    r = await connect(room.url("requester"))
    await r.send(token(room, relay_secret, now()))
    await joined(s, {"r": r})
    await r.send(wake(room, relay_secret, now()))
    # The relay takes the requester's messages in order: once the one sent
    # after the wake has reached the signer, the wake has been answered, and
    # a data message the signer sends now comes after that answer.
    await r.send(b"past the wake")
    assert await asyncio.wait_for(s.recv(), TIMEOUT) == b"past the wake"
    await s.send(b"after the wake")
    seen = []
    while True:
        m = await asyncio.wait_for(r.recv(), TIMEOUT)
        seen.append(m if isinstance(m, str) else m.decode())
        if m == b"after the wake":
            break
    bad = bytearray(wake(room, relay_secret, now()))
    bad[-1] ^= 1
    bad_wake = await closed_with(r, bytes(bad))
    await s.close()
    return {"seen": seen, "bad_wake": bad_wake}


# ---- load and abuse ----------------------------------------------------------
# Each client of these takes its own loopback source address (127.1.x.y), so
# that the relay's per-address limits see many addresses; settings come from
# the environment.

def source(i, net=1):
    return "127.%d.%d.%d" % (net, i // 250, i % 250 + 1)


def flood_source(i, net):
    """The i-th flood address: in the net's /16 (see source), or with
    FLOOD_NETWORKS set each in a /16 of its own (127.10/16 to 127.89/16,
    then the next /24 of each)."""
    if os.environ.get("FLOOD_NETWORKS"):
        return "127.%d.%d.1" % (10 + i % 80, i // 80 % 250)
    return source(i, net)


def env_int(name, default):
    return int(os.environ.get(name, default))


async def connect_from(url, address, **kw):
    return await websockets.connect(url, ssl=TLS, max_size=2 ** 20, open_timeout=60,
                                    close_timeout=TIMEOUT, local_addr=(address, 0), **kw)


async def flood():
    """Clients (each from an address of its own, see flood_source) that
    each open a setup channel nobody else joins and send messages into it
    until the relay refuses one; those never refused hold
    their channel until the file FLOOD_STOP appears. Once every client is
    through sending, the file FLOOD_STOP.sent appears. Counts each close
    code and reason, and "not connected" for a client the relay cut before
    its WebSocket was open."""
    clients = env_int("FLOOD_CLIENTS", 12)
    count = env_int("FLOOD_MESSAGES", 31)
    size = env_int("FLOOD_SIZE", 256 * 1024)
    stop = os.environ["FLOOD_STOP"]
    payload = os.urandom(size)
    reasons = {}
    errors = []
    sent_all = 0
    done_sending = []
    # A few handshakes at a time, so that each is done well within the
    # relay's time limit on a busy machine.
    gate = asyncio.Semaphore(50)

    def through(i):
        done_sending.append(i)
        if len(done_sending) == clients:
            open(stop + ".sent", "w").close()

    async def one(i):
        nonlocal sent_all
        url = "%s/setup/%s?single=true" % (BASE, os.urandom(16).hex())
        async with gate:
            try:
                ws = await connect_from(url, flood_source(i, 1))
            except Exception:  # noqa: BLE001
                # Cut before its WebSocket was open: over the relay's
                # limits while it was telling as many others so as it
                # tells at once.
                reasons["not connected"] = reasons.get("not connected", 0) + 1
                through(i)
                return
        # A small send buffer keeps the client from running far ahead of
        # what the relay has read, so that it hears a refusal soon.
        ws.transport.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF,
                                                         64 * 1024)

        async def pump():
            for _ in range(count):
                await ws.send(payload)

        try:
            # Sending stops as soon as the relay's close has come.
            sending = asyncio.ensure_future(pump())
            closing = asyncio.ensure_future(ws.wait_closed())
            await asyncio.wait({sending, closing}, return_when=asyncio.FIRST_COMPLETED)
            if not sending.done():
                sending.cancel()
            closing.cancel()
            await asyncio.gather(sending, closing, return_exceptions=True)
            through(i)
            deadline = time.monotonic() + 120
            while not os.path.exists(stop) and time.monotonic() < deadline:
                try:
                    await asyncio.wait_for(ws.recv(), 0.1)
                except asyncio.TimeoutError:
                    pass
        except websockets.ConnectionClosed:
            pass
        except Exception as e:  # noqa: BLE001
            errors.append("%r" % e)
        # The relay reads every message before our close, so a refusal of
        # any of them reached us first: the close we got is the relay's.
        await ws.close()
        if ws.close_code == 1000:
            sent_all += 1
        else:
            key = "%s %s" % (ws.close_code, ws.close_reason)
            reasons[key] = reasons.get(key, 0) + 1

    await asyncio.gather(*(one(i) for i in range(clients)))
    return {"reasons": reasons, "sent_all": sent_all, "errors": errors[:5]}


async def greeted(ws):
    """Greets the other end of a setup channel; true once the other end's
    greeting came."""
    try:
        await ws.send(b"hi")
        return await asyncio.wait_for(ws.recv(), TIMEOUT) == b"hi"
    except (websockets.ConnectionClosed, asyncio.TimeoutError):
        return False


async def join(ends):
    """True once both ends of a setup channel heard the other, so that
    nothing either sends next is held for an absent end; gives up as soon
    as one can't."""
    pending = {asyncio.ensure_future(greeted(ws)) for ws in ends}
    ok = True
    while pending and ok:
        done, pending = await asyncio.wait(pending, return_when=asyncio.FIRST_COMPLETED)
        ok = all(t.result() for t in done)
    for t in pending:
        t.cancel()
    await asyncio.gather(*pending, return_exceptions=True)
    return ok


async def pairs():
    """FLOOD_PAIRS setup channels, both ends joined, the ends spread over
    FLOOD_ADDRESSES source addresses; what each end does is FLOOD_KIND:
    - "unfinished": see unfinished_pairs;
    - "slow": once both ends have greeted each other, sends FLOOD_COUNT
      messages of FLOOD_SIZE bytes and reads nothing (a small receive
      buffer, one message taken in at most).
    Once every end is through sending (or closed), the file FLOOD_STOP.sent
    appears; the ends hold on until FLOOD_STOP appears, then read until the
    relay closes them. Counts each close code and reason ("not connected"
    for an end the relay cut before its WebSocket was open, "open" for one
    still open after that)."""
    kind = os.environ["FLOOD_KIND"]
    if kind == "unfinished":
        return await unfinished_pairs()
    count_pairs = env_int("FLOOD_PAIRS", 240)
    enough_files(count_pairs * 2 + 256)
    addresses = env_int("FLOOD_ADDRESSES", 8)
    size = env_int("FLOOD_SIZE", 250_000)
    count = env_int("FLOOD_COUNT", 8)
    stop = os.environ["FLOOD_STOP"]
    reasons = {}
    errors = []
    through = []
    total = 2 * count_pairs
    gate = asyncio.Semaphore(50)
    stopped = asyncio.Event()

    def tally(key):
        reasons[key] = reasons.get(key, 0) + 1

    def done_sending():
        through.append(1)
        if len(through) == total:
            open(stop + ".sent", "w").close()

    async def watch_stop():
        deadline = time.monotonic() + 180
        while not os.path.exists(stop) and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
        stopped.set()

    async def slow(ws):
        payload = os.urandom(size)
        for _ in range(count):
            await ws.send(payload)
        done_sending()

    async def connect_end(i, url):
        async with gate:
            try:
                ws = await connect_from(url, source(i % addresses, 5), max_queue=1, read_limit=2 ** 12)
            except Exception:  # noqa: BLE001
                return None
        ws.transport.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        return ws

    async def end(ws, joined):
        # An end whose partner never joined sends nothing: it would only
        # be held for the absent end.
        if joined:
            sending = asyncio.ensure_future(slow(ws))
            closing = asyncio.ensure_future(ws.wait_closed())
            await asyncio.wait({sending, closing}, return_when=asyncio.FIRST_COMPLETED)
            if not sending.done():
                done_sending()
            await stopped.wait()
            sending.cancel()
            closing.cancel()
            await asyncio.gather(sending, closing, return_exceptions=True)
        else:
            done_sending()
            await stopped.wait()
        # What the relay sent before its close, then the close.
        try:
            while True:
                await asyncio.wait_for(ws.recv(), 15)
        except websockets.ConnectionClosed:
            pass
        except asyncio.TimeoutError:
            tally("open")
            ws.transport.abort()
            return
        except Exception as e:  # noqa: BLE001
            errors.append("%r" % e)
        tally("%s %s" % (ws.close_code, ws.close_reason))

    async def pair(p):
        url = setup_url()
        ends = [await connect_end(2 * p, url), await connect_end(2 * p + 1, url)]
        opened = [ws for ws in ends if ws is not None]
        for _ in range(len(ends) - len(opened)):
            done_sending()
            tally("not connected")
        joined = len(opened) == 2 and await join(opened)
        await asyncio.gather(*(end(ws, joined) for ws in opened))

    watcher = asyncio.ensure_future(watch_stop())
    await asyncio.gather(*(pair(p) for p in range(count_pairs)))
    watcher.cancel()
    return {"reasons": reasons, "errors": errors[:5]}


def enough_files(want):
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < min(hard, want):
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, want), hard))


async def unfinished_pairs():
    """FLOOD_PAIRS setup channels, their ends spread over FLOOD_ADDRESSES
    source addresses (see flood_source), in two steps.

    First every pair joins: both ends connect and each greets the other.
    Once both greetings have arrived, neither end is alone in its channel,
    so nothing either sends is held for an absent end. Ends the relay
    refuses, and their partners, go no further.

    Once every pair has joined or failed to, each end of a joined pair
    starts a FLOOD_SIZE-byte message, in fragments, and never finishes it.
    After the last fragment it pings: the pong comes once the relay has
    read every fragment. An end is through sending once its pong has come
    or the relay has closed it; one that is neither within SEND_WAIT
    seconds is an error (the relay neither reads nor closes it), and is
    given up on rather than waited for. Once every end is through, the
    file FLOOD_STOP.sent appears; the ends hold on until FLOOD_STOP
    appears.

    Prints the pairs that joined, the ends whose whole message the relay
    read, and a tally of the ends: the relay's close code and reason, "not
    connected" for an end cut before its WebSocket was open, or "open" for
    one still open when FLOOD_STOP appeared."""
    count_pairs = env_int("FLOOD_PAIRS", 240)
    enough_files(count_pairs * 2 + 256)
    addresses = env_int("FLOOD_ADDRESSES", 8)
    size = env_int("FLOOD_SIZE", 250_000)
    stop = os.environ["FLOOD_STOP"]
    fragment = 50_000
    send_wait = 60
    reasons = {}
    errors = []
    joined_pairs = []
    taken = []
    settled = []
    all_settled = asyncio.Event()
    through = []
    gate = asyncio.Semaphore(50)
    stopped = asyncio.Event()

    def tally(key):
        reasons[key] = reasons.get(key, 0) + 1

    def settle():
        settled.append(1)
        if len(settled) == count_pairs:
            all_settled.set()

    def done_sending():
        through.append(1)
        if len(through) == 2 * count_pairs:
            open(stop + ".sent", "w").close()

    async def watch_stop():
        deadline = time.monotonic() + 180
        while not os.path.exists(stop) and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
        stopped.set()

    async def connect_end(i, url):
        async with gate:
            try:
                return await connect_from(url, flood_source(i % addresses, 5))
            except Exception:  # noqa: BLE001
                return None

    async def unfinished(ws):
        """Sends all but the end of the message; returns the sending task,
        which holds the message open until FLOOD_STOP."""
        written = asyncio.Event()

        async def pieces():
            for at in range(0, size, fragment):
                yield os.urandom(min(fragment, size - at))
            written.set()
            await stopped.wait()

        async def read_by_relay():
            await written.wait()
            await asyncio.wait_for(await ws.ping(), send_wait)
            taken.append(1)

        sending = asyncio.ensure_future(ws.send(pieces()))
        read = asyncio.ensure_future(read_by_relay())
        closing = asyncio.ensure_future(ws.wait_closed())
        done, _ = await asyncio.wait({read, closing}, timeout=send_wait,
                                     return_when=asyncio.FIRST_COMPLETED)
        if not done:
            errors.append("an end neither read to its end nor closed within %d s" % send_wait)
        for t in (read, closing):
            t.cancel()
        await asyncio.gather(read, closing, return_exceptions=True)
        return sending

    async def pair(p):
        url = setup_url()
        ends = [await connect_end(2 * p, url), await connect_end(2 * p + 1, url)]
        opened = [ws for ws in ends if ws is not None]
        joined = len(opened) == 2 and await join(opened)
        if joined:
            joined_pairs.append(p)
        settle()
        await all_settled.wait()
        sendings = []
        if joined:
            sendings = await asyncio.gather(*(unfinished(ws) for ws in opened))
        else:
            for _ in ends:
                done_sending()
        for _ in sendings:
            done_sending()
        await stopped.wait()
        # Open or closed as the relay left it when the flood stopped.
        still_open = [ws.open for ws in opened]
        for _ in range(len(ends) - len(opened)):
            tally("not connected")
        for ws, is_open in zip(opened, still_open):
            if is_open:
                tally("open")
            else:
                try:
                    await asyncio.wait_for(ws.wait_closed(), TIMEOUT)
                except asyncio.TimeoutError:
                    errors.append("an end stayed closing")
                tally("%s %s" % (ws.close_code, ws.close_reason))
        for t in sendings:
            t.cancel()
        await asyncio.gather(*sendings, return_exceptions=True)
        for ws in opened:
            ws.transport.abort()

    watcher = asyncio.ensure_future(watch_stop())
    await asyncio.gather(*(pair(p) for p in range(count_pairs)))
    watcher.cancel()
    return {"reasons": reasons, "errors": errors[:5], "joined": len(joined_pairs), "taken": len(taken)}


async def idle():
    """IDLE_CLIENTS room connections that never send their first message:
    when and how each is closed, in seconds after its connection began."""
    import resource
    clients = env_int("IDLE_CLIENTS", 2000)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, clients * 2 + 256)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    results = []
    errors = []

    # The time limit runs from the relay's accept: a few handshakes at a
    # time, so that each is done long before its limit.
    gate = asyncio.Semaphore(50)

    async def one(i):
        url = "%s/v3/room/%s?role=signer" % (BASE, os.urandom(16).hex())
        async with gate:
            began = time.monotonic()
            try:
                ws = await connect_from(url, source(i, 2))
            except Exception as e:  # noqa: BLE001
                errors.append("connect: %r" % e)
                return
        try:
            await asyncio.wait_for(ws.recv(), 120)
            errors.append("a message came")
        except websockets.ConnectionClosed as e:
            results.append((e.code, e.reason, time.monotonic() - began))
        except asyncio.TimeoutError:
            errors.append("not closed")

    reasons = {}
    await asyncio.gather(*(one(i) for i in range(clients)))
    for code, reason, _ in results:
        key = "%s %s" % (code, reason)
        reasons[key] = reasons.get(key, 0) + 1
    took = sorted(t for _, _, t in results)
    return {"reasons": reasons, "closed": len(results), "errors": errors[:5],
            "earliest": took[0] if took else None, "latest": took[-1] if took else None}


async def connection_limits():
    """Connections from one address up to its limit, one more, one from
    another address, and one more from the first once one of its own has
    gone. The relay runs with --max-connections-per-address 3."""
    a = [await connect_from(setup_url(), source(0, 3)) for _ in range(3)]
    over = await connect_from(setup_url(), source(0, 3))
    out = {"over": await closed_with(over)}
    other = await connect_from(setup_url(), source(1, 3))
    out["other_address_open"] = await still_open(other)
    await a[0].close()
    await asyncio.sleep(0.3)
    again = await connect_from(setup_url(), source(0, 3))
    out["after_one_left_open"] = await still_open(again)
    for ws in a[1:] + [other, again]:
        await ws.close()
    return out


def setup_url():
    return "%s/setup/%s?single=true" % (BASE, os.urandom(16).hex())


async def still_open(ws):
    try:
        await asyncio.wait_for(ws.recv(), 0.5)
        return False
    except asyncio.TimeoutError:
        return True
    except websockets.ConnectionClosed:
        return False


async def room_loop():
    """One address makes rooms with fresh keys as fast as the relay lets it;
    the relay runs with --max-rooms-per-address 5. Then one room from
    another address."""
    answers = []
    for i in range(8):
        room = Group(int.from_bytes(os.urandom(16), "big")).room(os.urandom(32))
        ws = await connect_from(room.url("signer"), source(0, 4))
        await ws.send(signer_auth(room, now()))
        answers.append(await ask(ws, init_frame(room)))
        await ws.close()
    room = Group(int.from_bytes(os.urandom(16), "big")).room(os.urandom(32))
    ws = await connect_from(room.url("signer"), source(1, 4))
    await ws.send(signer_auth(room, now()))
    other = await ask(ws, init_frame(room))
    await ws.close()
    return {"answers": answers, "other_address": other}


SCENARIOS = {
    "flood": flood,
    "pairs": pairs,
    "idle": idle,
    "connection_limits": connection_limits,
    "room_loop": room_loop,
    "credentials": credentials,
    "room_life": room_life,
    "refusals": refusals,
    "setup": setup,
    "wake": wake_scenario,
    "load": load,
}

if __name__ == "__main__":
    name = sys.argv[1]
    if name == "bip340":
        result = {"vectors": bip340.check_vectors(BASE)}
    else:
        result = asyncio.run(SCENARIOS[name]())
    print(json.dumps(result))
