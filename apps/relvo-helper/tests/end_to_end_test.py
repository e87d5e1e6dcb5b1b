#!/usr/bin/env python3
"""relvo-helper and relvo-op as built, over real sockets, with the stand-in
for 1Password's `op` (tools/fake-op) as the helper's `op`.

Every process a test starts is ended by its pid. The helper starts only
when installed in a folder owned by root (installed.py), and the test of
another user's client switches that client to uid 65534: those tests need
root and are skipped, with that reason, otherwise.
"""
import argparse
import ctypes
import errno
import json
import os
import pwd
import resource
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from installed import outside_the_group, own_group, NEEDS_ROOT, Installed, is_root  # noqa: E402

HELPER = None
OP = None
FAKE_OP = None

USAGE = (
    "usage: relvo-helper install --owner-uid UID [--relay URL] [--relay-ca FILE]\n"
    "       relvo-helper serve --allow-uid UID [--launchd] [--relay URL] [--relay-ca FILE] "
    "[--state DIR] [--socket PATH] [--setup-socket PATH] [--panel-socket PATH] "
    "[--reader-socket PATH] [--op PATH] [--signatures FILE] [--app-group NAME]\n"
)
NOT_SET_UP = "Brevant isn't set up on this Mac yet. Open Brevant to finish."
ONLY_OWNER = "This helper answers only its owner's programs."
NOBODY = 65534
NOT_ROOT_ONLY = " must be owned by root, writable only by root, not a link, and without ACLs"
ALREADY_RUNNING = "relvo-helper: relvo-helper is already running\n"


def refusal(text):
    payload = text.encode()
    return struct.pack(">I", len(payload) + 1) + b"\x01" + payload


def request(*args):
    text = b"\0".join(a.encode() for a in args)
    return struct.pack(">I", len(text)) + text


def send_tolerating_close(s, data):
    """Sends what a client sends first. The helper may cut a peer it won't
    hear at any point after connect, before or while this is written; what
    it said before it closed is still there to be read."""
    try:
        s.sendall(data)
    except (BrokenPipeError, ConnectionResetError):
        pass


def ask(path, *args):
    """Sends one request and returns every byte the helper wrote back."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(path)
        send_tolerating_close(s, request(*args))
        return reply(s)


def reply(s):
    """Every byte the helper writes back, until it closes."""
    got = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            # The helper refuses without reading the request; the kernel
            # reports the unread bytes once the reply has been read.
            return got
        if not chunk:
            return got
        got += chunk


def stop(pid):
    try:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    except (ProcessLookupError, ChildProcessError):
        pass  # already ended and reaped by the test


_LIBC = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def ends_with_the_test(test=os.getpid()):
    """Run in a started program before it execs: it is killed when the test
    ends, however that comes (a time limit, an abort), and ends at once if
    the test has already gone."""
    if _LIBC.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL) != 0 or os.getppid() != test:
        os._exit(127)


class TempFolder(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="relvo-helper-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.socket = os.path.join(self.dir, "relvo.sock")
        self.setup_socket = os.path.join(self.dir, "relvo-setup.sock")
        self.log = os.path.join(self.dir, "helper.log")
        # The stand-in `op` keeps its data under $XDG_CONFIG_HOME/op, which
        # the helper passes on to it.
        self.op_data = os.path.join(self.dir, "config", "op")
        os.makedirs(self.op_data)
        self.write_op_data({"accounts": [], "knobs": {}})
        self.env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.dir, "config"))

    def write_op_data(self, data):
        with open(os.path.join(self.op_data, "fake-op.json"), "w") as f:
            json.dump(data, f)

    def log_text(self):
        with open(self.log) as f:
            return f.read()

    def start_serving(self, args, log_mode="w"):
        """Starts the helper with its output into the log, ended by its pid
        at the end, and waits until it serves."""
        with open(self.log, log_mode) as log:
            helper = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=self.env,
                                      preexec_fn=ends_with_the_test)
        self.addCleanup(helper.wait)
        self.addCleanup(helper.kill)  # by its pid; runs before the wait
        self.wait_serving(helper.pid)
        return helper

    def wait_serving(self, pid):
        for _ in range(1000):
            if "relvo-helper: serving\n" in self.log_text():
                return
            finished, status = os.waitpid(pid, os.WNOHANG)
            if finished:
                self.fail("the helper ended (status %d): %r" % (status, self.log_text()))
            time.sleep(0.01)
        self.fail("the helper never said it was serving: %r" % self.log_text())


class CommandLine(TempFolder):
    def test_arguments(self):
        uid = str(os.getuid())
        cases = [
            ([], USAGE, 2),
            (["frobnicate"], USAGE, 2),
            (["serve", "--allow-uid"], "--allow-uid needs a value\n" + USAGE, 2),
            (["frobnicate", "--bogus"], "--bogus needs a value\n" + USAGE, 2),
            (["serve", "--bogus", "1"], "unknown flag --bogus\n" + USAGE, 2),
            (["serve", "--launchd", "--bogus"], "--bogus needs a value\n" + USAGE, 2),
            (["serve", "--allow-uid", "4294967296"], "bad --allow-uid\n" + USAGE, 2),
            (["serve", "--allow-uid", "-1"], "bad --allow-uid\n" + USAGE, 2),
            (["serve", "--allow-uid", "+"], "bad --allow-uid\n" + USAGE, 2),
            (["serve", "--allow-uid", ""], "bad --allow-uid\n" + USAGE, 2),
            (["install", "--owner-uid", "5x"], "bad --owner-uid\n" + USAGE, 2),
            # What a command would not use is refused, never dropped.
            (["install", "--owner-uid", uid, "--state", "/tmp/s"], "--state isn't taken by install\n" + USAGE, 2),
            (["install", "--launchd", "--owner-uid", uid], "--launchd isn't taken by install\n" + USAGE, 2),
            (["install", "--owner-uid", uid, "--relay", "wss://r", "--op", "/x"],
             "--op isn't taken by install\n" + USAGE, 2),
            (["serve", "--launchd", "--allow-uid", uid, "--socket", "/tmp/s"],
             "--socket isn't taken with --launchd\n" + USAGE, 2),
            (["serve", "--reader-socket", "/tmp/r", "--allow-uid", uid, "--launchd"],
             "--reader-socket isn't taken with --launchd\n" + USAGE, 2),
            (["serve"], "relvo-helper: serve needs --allow-uid\n", 1),
            (["install"], "relvo-helper: install needs --owner-uid\n", 1),
        ]
        for args, stderr, status in cases:
            with self.subTest(args=args):
                done = subprocess.run([HELPER] + args, capture_output=True, timeout=10)
                self.assertEqual(done.stderr.decode(), stderr)
                self.assertEqual(done.stdout, b"")
                self.assertEqual(done.returncode, status)

    def test_install_without_root_touches_nothing(self):
        def as_nobody():
            if is_root():
                os.setgroups([])
                os.setgid(NOBODY)
                os.setuid(NOBODY)
        # The other user runs a copy in a folder it can reach: the build
        # folder may lie in one only root can enter, such as root's home.
        copies = tempfile.mkdtemp(prefix="relvo-copy-")
        self.addCleanup(shutil.rmtree, copies, True)
        os.chmod(copies, 0o755)
        helper = os.path.join(copies, "relvo-helper")
        shutil.copy(HELPER, helper)
        for flag in ("--owner-uid", "--allow-uid"):
            with self.subTest(flag=flag):
                done = subprocess.run([helper, "install", flag, "+42"], capture_output=True, timeout=10,
                                      preexec_fn=as_nobody)
                self.assertEqual((done.stdout, done.stderr.decode(), done.returncode),
                                 (b"", "brevant-reason: other\n"
                                       "relvo-helper: install needs administrator authorization\n", 1))

    def test_install_without_op(self):
        if not is_root():
            self.skipTest(NEEDS_ROOT)
        # With an `op` on this machine the installer would go on and install
        # for real.
        if any(os.path.lexists(p) for p in ("/usr/local/bin/op", "/usr/bin/op")):
            self.skipTest("1Password's op is installed on this machine")
        done = subprocess.run([HELPER, "install", "--owner-uid", "501"], capture_output=True, timeout=10)
        self.assertEqual((done.stdout, done.stderr.decode(), done.returncode),
                         (b"", "brevant-reason: no-op\nrelvo-helper: Install 1Password's command line tool first: "
                               "1Password's CLI for Linux, from 1Password (its Debian package or its download)\n", 1))

    def test_flags_that_start_up_accepts(self):
        if not is_root():
            self.skipTest(NEEDS_ROOT)
        installed = Installed(HELPER, FAKE_OP)
        self.addCleanup(installed.remove)
        uid = str(os.getuid())
        missing = os.path.join(self.dir, "no-such-folder", "relvo.sock")
        not_there = "relvo-helper: No such file or directory\n"
        # The state folder is locked before the sockets are bound: it must
        # be there.
        checked = ["--op", installed.op, "--signatures", installed.signatures, "--state", self.dir,
                   "--app-group", "nogroup", "--app-group", own_group()]
        # Accepted up to start-up, which stops at the first socket's folder.
        cases = [
            ["serve", "--owner-uid", "4294967295", "--panel-socket", missing] + checked,
            ["serve", "--allow-uid", "5", "--panel-socket", os.path.join(self.dir, "p.sock"),
             "--reader-socket", os.path.join(self.dir, "r.sock"), "--socket", missing] + checked,
            ["serve", "--allow-uid", uid, "--socket", missing, "--setup-socket", missing,
             "--state", "a", "--state", "b", "--relay-ca", "ca.pem", "--panel-socket", missing,
             "--reader-socket", "r", "--relay", "wss://relay.example", "--op", "/bin/false",
             "--signatures", "/nowhere"] + checked,
        ]
        for args in cases:
            with self.subTest(args=args):
                done = subprocess.run([installed.helper] + args, capture_output=True, timeout=10, env=self.env)
                self.assertEqual((done.stdout, done.stderr.decode(), done.returncode), (b"", not_there, 1))


class StartUp(TempFolder):
    """The helper trusts itself and the op it runs only when nobody but root
    can have changed them, and the op only when the signatures file lists
    it as 1Password's."""

    def setUp(self):
        super().setUp()
        if not is_root():
            self.skipTest(NEEDS_ROOT)
        self.installed = Installed(HELPER, FAKE_OP, OP)
        self.addCleanup(self.installed.remove)

    def start(self, helper=None, *flags):
        args = self.installed.serve(os.getuid(), "--state", self.dir, "--socket", self.socket,
                                    "--setup-socket", self.setup_socket,
                                    "--panel-socket", os.path.join(self.dir, "panel.sock"),
                                    "--reader-socket", os.path.join(self.dir, "reader.sock"), *flags)
        if helper is not None:
            args[0] = helper
        return subprocess.run(args, capture_output=True, timeout=10, env=self.env)

    def assert_stops(self, text):
        done = self.start()
        self.assertEqual((done.stdout, done.stderr.decode(), done.returncode), (b"", "relvo-helper: %s\n" % text, 1))

    def test_what_stops_it(self):
        i = self.installed
        with open(i.signatures) as f:
            good = f.read()

        def change_op():
            with open(i.op, "ab") as f:
                f.write(b"\0")
        cases = [
            ("group-writable signatures file", lambda: os.chmod(i.signatures, 0o664),
             i.signatures + NOT_ROOT_ONLY),
            ("malformed line", lambda: i.write_signatures(good + "op 1234\n"), "bad signatures file"),
            ("op listed only as the helper",
             lambda: i.write_signatures(good.replace("op ", "helper ", 1)), i.op + " isn't 1Password's signed op"),
            ("op changed since it was listed", change_op,
             i.op + " isn't 1Password's signed op"),
            ("group-writable op", lambda: os.chmod(i.op, 0o775), i.op + NOT_ROOT_ONLY),
            ("group-writable install folder", lambda: os.chmod(i.dir, 0o775), i.dir + NOT_ROOT_ONLY),
        ]
        for name, spoil, text in cases:
            with self.subTest(name):
                shutil.copyfile(OP, i.op)
                os.chmod(i.op, 0o755)
                os.chmod(i.dir, 0o755)
                i.write_signatures(good)
                spoil()
                self.assert_stops(text)
        # The folder is checked for the helper itself, before its op.
        os.chmod(i.dir, 0o775)
        i.write_signatures("")
        self.assert_stops(i.dir + NOT_ROOT_ONLY)

    def test_without_the_apps_group_it_stops(self):
        done = self.start(None, "--app-group", "_relvo-no-such-group")
        self.assertEqual((done.stdout, done.stderr.decode(), done.returncode),
                         (b"", "relvo-helper: the group _relvo-no-such-group that Brevant's app runs in is missing; "
                               "install Brevant again\n", 1))

    def test_a_copy_in_a_folder_others_can_change_stops(self):
        copies = tempfile.mkdtemp(prefix="relvo-copy-", dir="/var/lib")
        self.addCleanup(shutil.rmtree, copies, True)
        os.chmod(copies, 0o775)
        copy = os.path.join(copies, "relvo-helper")
        shutil.copy(self.installed.helper, copy)
        done = self.start(copy)
        self.assertEqual((done.stdout, done.stderr.decode(), done.returncode),
                         (b"", "relvo-helper: %s%s\n" % (copies, NOT_ROOT_ONLY), 1))


    def test_a_socket_folder_others_can_write_stops(self):
        # A link or a socket of someone else's could be swapped in there
        # between binding and setting the mode.
        for mode in (0o770, 0o1777):
            with self.subTest(mode=oct(mode)):
                os.chmod(self.dir, mode)
                self.assert_stops("the socket folder %s is writable by others" % self.dir)
        # Another user's folder is theirs to open up at any time, even one
        # that nobody may write now.
        os.chown(self.dir, NOBODY, -1)
        os.chmod(self.dir, 0o555)
        self.assert_stops("the socket folder %s belongs to another user" % self.dir)
        os.chown(self.dir, 0, -1)
        os.chmod(self.dir, 0o700)

    def test_a_socket_path_another_program_answers_on_stops(self):
        # Whatever listens there isn't taken for a helper, nor is its
        # socket taken from it.
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as other:
            other.bind(self.socket)
            other.listen()
            inode = os.stat(self.socket).st_ino
            self.assert_stops("a socket at %s already answers connections" % self.socket)
            self.assertEqual(os.stat(self.socket).st_ino, inode)
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.connect(self.socket)


class BindMode(TempFolder):
    def setUp(self):
        super().setUp()
        if not is_root():
            self.skipTest(NEEDS_ROOT)
        installed = self.installed = Installed(HELPER, FAKE_OP, OP)
        self.addCleanup(installed.remove)
        self.panel_socket = os.path.join(self.dir, "panel.sock")
        self.reader_socket = os.path.join(self.dir, "reader.sock")
        # Whatever was at the socket path before goes.
        with open(self.socket, "w") as f:
            f.write("stale")
        # "+" and the last of a repeated flag: the helper must bind this
        # socket and answer this user as its owner.
        args = installed.serve("+%d" % os.getuid(), "--state", self.dir,
                               "--socket", os.path.join(self.dir, "elsewhere.sock"), "--socket", self.socket,
                               "--setup-socket", self.setup_socket, "--panel-socket", self.panel_socket,
                               "--reader-socket", self.reader_socket)
        self.helper = self.start_serving(args)

    def test_serves_the_not_set_up_refusal_on_its_own_sockets(self):
        self.assertEqual(ask(self.socket, "status"), refusal(NOT_SET_UP))
        for path in (self.socket, self.setup_socket, self.panel_socket, self.reader_socket):
            mode = os.stat(path).st_mode
            self.assertTrue(stat.S_ISSOCK(mode), path)
            self.assertEqual(stat.S_IMODE(mode), 0o600, path)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "elsewhere.sock")))
        with open("/proc/%d/limits" % self.helper.pid) as f:
            core = [line.split() for line in f if line.startswith("Max core file size")]
        self.assertEqual(core, [["Max", "core", "file", "size", "0", "0", "bytes"]])
        # Refusals of the accept loop are not logged.
        self.assertEqual(self.log_text(), "relvo-helper: serving\n")

    def test_through_op(self):
        env = dict(os.environ, RELVO_SOCKET=self.socket)
        done = subprocess.run([OP, "status"], env=env, capture_output=True, timeout=10)
        self.assertEqual((done.stdout, done.stderr.decode(), done.returncode), (b"", NOT_SET_UP + "\n", 1))
        done = subprocess.run([OP, "read", "op://Private/item/password"], env=env, capture_output=True,
                              timeout=10)
        self.assertEqual((done.stdout, done.stderr.decode(), done.returncode), (b"", NOT_SET_UP + "\n", 1))

        env["RELVO_SOCKET"] = os.path.join(self.dir, "nobody-listens.sock")
        done = subprocess.run([OP, "status"], env=env, capture_output=True, timeout=10)
        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stdout, b"")

    def test_peers_that_hang_up_leave_it_serving(self):
        for _ in range(20):
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.connect(self.socket)
        self.assertEqual(ask(self.socket, "status"), refusal(NOT_SET_UP))
        self.assertIsNone(self.helper.poll())

    def test_out_of_descriptors_it_waits_instead_of_spinning(self):
        pid = self.helper.pid
        # The helper's descriptor limit below what it holds: every accept
        # fails, for as long as the connection waits.
        old = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (3, old[1]))
        waiting = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(waiting.close)
        waiting.settimeout(10)
        waiting.connect(self.socket)
        waiting.sendall(request("status"))

        def cpu_ticks():
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return int(fields[11]) + int(fields[12])  # utime and stime of all its threads

        time.sleep(0.2)  # past the first failures
        before, start = cpu_ticks(), time.monotonic()
        time.sleep(2)
        used = (cpu_ticks() - before) / os.sysconf("SC_CLK_TCK") / (time.monotonic() - start)
        self.assertLess(used, 0.05)
        # One line for the failures (their count follows when the minute ends).
        self.assertEqual(self.log_text(), "relvo-helper: serving\nrelvo-helper: accept failed: Too many open files\n")

        # With descriptors to spare again, the waiting agent is answered.
        resource.prlimit(pid, resource.RLIMIT_NOFILE, old)
        self.assertEqual(reply(waiting), refusal(NOT_SET_UP))

    def test_a_second_helper_leaves_the_first_alone(self):
        socket_inode = os.stat(self.socket).st_ino
        args = self.installed.serve(os.getuid(), "--state", self.dir, "--socket", self.socket,
                                    "--setup-socket", self.setup_socket, "--panel-socket", self.panel_socket,
                                    "--reader-socket", self.reader_socket)
        other_state = tempfile.mkdtemp(prefix="relvo-helper-state-")
        self.addCleanup(shutil.rmtree, other_state, True)
        elsewhere = [os.path.join(other_state, n) for n in ("a.sock", "b.sock", "c.sock", "d.sock")]
        # A second helper is one that takes the same state folder; a
        # socket path it finds answered is named for what it is.
        taken = "relvo-helper: a socket at %s already answers connections\n" % self.socket
        cases = [
            ("the same state folder", args, ALREADY_RUNNING),
            # Its own state and other sockets but for the agents'.
            ("the same agents' socket",
             self.installed.serve(os.getuid(), "--state", other_state, "--socket", self.socket,
                                  "--setup-socket", elsewhere[0], "--panel-socket", elsewhere[1],
                                  "--reader-socket", elsewhere[2]), taken),
            # The service manager's sockets, or none: the state folder's lock.
            ("under the service manager", self.installed.serve(os.getuid(), "--state", self.dir, "--launchd"),
             ALREADY_RUNNING),
        ]
        for name, second, text in cases:
            with self.subTest(name):
                done = subprocess.run(second, capture_output=True, timeout=10, env=self.env)
                self.assertEqual((done.stdout, done.stderr.decode(), done.returncode), (b"", text, 1))
                self.assertEqual(os.stat(self.socket).st_ino, socket_inode)
                self.assertEqual(ask(self.socket, "status"), refusal(NOT_SET_UP))
        self.assertIsNone(self.helper.poll())
        # Once the first has ended, its sockets are stale and taken over.
        self.helper.kill()
        self.helper.wait()
        self.start_serving(args)
        self.assertEqual(ask(self.socket, "status"), refusal(NOT_SET_UP))

    def test_serves_readers_of_reads_at_the_mac(self):
        def claim(path):
            """What the reader service says to a claim while no read waits."""
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(10)
                s.connect(path)
                body = bytes([0x20]) + struct.pack(">I", 32) + bytes(32)
                send_tolerating_close(s, struct.pack(">I", len(body)) + body)
                try:
                    return s.recv(1)
                except ConnectionResetError:  # closed before the claim was read
                    return b""

        # Nothing to claim: the service cuts even the owner's reader, without
        # a word; a program outside the app's group is cut before it is
        # heard, as on the panel.
        self.assertEqual(claim(self.reader_socket), b"")
        with outside_the_group():
            self.assertEqual(claim(self.reader_socket), b"")
        self.assertIsNone(self.helper.poll())
        with open(self.log) as f:
            self.assertIn("refused a peer that isn't the app (pid %d, uid %d, gid 65534)" % (os.getpid(), os.getuid()),
                          f.read())

    def test_serves_the_app_its_view(self):
        def message(s):
            try:
                head = s.recv(4, socket.MSG_WAITALL)
            except ConnectionResetError:  # closed before the hello was read
                return None
            if len(head) < 4:
                return None
            (n,) = struct.unpack(">I", head)
            return s.recv(n, socket.MSG_WAITALL)

        def hello(path):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(10)
            s.connect(path)
            send_tolerating_close(s, struct.pack(">I", 1) + bytes([0x10]))
            return s

        # The app says hello and is sent the group view at once: a view
        # frame of one field, the document as compact JSON.
        with hello(self.panel_socket) as app:
            body = message(app)
            self.assertEqual(body[0], 0x91)
            (n,) = struct.unpack(">I", body[1:5])
            self.assertEqual(len(body), 5 + n)
            text = body[5:].decode()
            view = json.loads(text)
            self.assertEqual(json.dumps(view, sort_keys=True, separators=(",", ":"), ensure_ascii=False), text)
            self.assertEqual(sorted(view), ["approvalKey", "arming", "asks", "confirm", "local", "notice",
                                            "progress", "screen", "stage"])
            self.assertEqual((view["screen"], view["stage"], view["asks"], view["local"]), (None, None, [], None))
            self.assertFalse(view["approvalKey"])

            # A second app takes over; the first one's connection ends (a
            # view the group loop published meanwhile may come before).
            with hello(self.panel_socket) as second:
                self.assertEqual(message(second)[0], 0x91)
                while (late := message(app)) is not None:
                    self.assertEqual(late[0], 0x91)
        # A program of the owner's outside the app's group is cut before it
        # is heard.
        with outside_the_group():
            stranger = hello(self.panel_socket)
        with stranger:
            self.assertIsNone(message(stranger))
        self.assertIsNone(self.helper.poll())


def connect_as(uid, path, *then):
    """Connects to the socket as `uid` (with its own group and no other) in a
    child process: the errno name the connect failed with, else the reply
    to the request `then`, if any, else "connected"."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(10)
                try:
                    s.connect(path)
                except OSError as e:
                    os.write(write_end, errno.errorcode[e.errno].encode())
                    os._exit(0)
                if then:
                    send_tolerating_close(s, request(*then))
                    os.write(write_end, reply(s))
                else:
                    os.write(write_end, b"connected")
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as r:
        got = r.read()
    stop(pid)
    return got


class OnlyTheOwnerConnects(TempFolder):
    """Other users' programs are kept off every socket of the helper by the
    kernel, and never wait in the owner's line; the helper still checks
    each peer behind that."""

    def setUp(self):
        super().setUp()
        if not is_root():
            self.skipTest(NEEDS_ROOT)
        self.installed = Installed(HELPER, FAKE_OP, OP)
        self.addCleanup(self.installed.remove)
        os.chmod(self.dir, 0o755)  # so that other users could reach the sockets
        self.owner = unused_uid()
        self.paths = [self.socket, self.setup_socket, os.path.join(self.dir, "panel.sock"),
                      os.path.join(self.dir, "reader.sock")]
        self.helper = self.start_serving(self.installed.serve(
            self.owner, "--state", self.dir, "--socket", self.paths[0], "--setup-socket", self.paths[1],
            "--panel-socket", self.paths[2], "--reader-socket", self.paths[3]))

    def test_another_users_connection_is_refused_by_the_kernel(self):
        for path in self.paths:
            with self.subTest(path=path):
                self.assertEqual(connect_as(NOBODY, path), b"EACCES")
                # The node is the owner's and no one else's, by its owner
                # and mode alone: nothing the file system may not keep.
                st = os.lstat(path)
                self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (self.owner, 0o600))
                self.assertNotIn("system.posix_acl_access", os.listxattr(path, follow_symlinks=False))
        # The owner's programs reach every one, and are answered.
        self.assertEqual(connect_as(self.owner, self.socket, "status"), refusal(NOT_SET_UP))
        for path in self.paths[1:]:
            self.assertEqual(connect_as(self.owner, path), b"connected", path)
        # Root passes the kernel's check, not the helper's.
        self.assertEqual(ask(self.socket, "status"), refusal(ONLY_OWNER))
        # The helper never heard of the other user.
        self.assertNotIn("uid %d" % NOBODY, self.log_text())
        self.assertIsNone(self.helper.poll())


def unused_uid():
    """A user id no account has, for the helper's own user."""
    uid = 61000 + os.getpid() % 3000
    while True:
        try:
            pwd.getpwuid(uid)
        except KeyError:
            return uid
        uid += 1


def capabilities(text):
    """The capability sets of a /proc/<pid>/status text, as numbers."""
    return {k: int(v, 16) for k, v in (line.split(":\t") for line in text.splitlines() if line.startswith("Cap"))}


CAP_DAC_READ_SEARCH = 1 << 2
CAP_SYS_PTRACE = 1 << 19
NO_CAPABILITIES = {"CapInh": 0, "CapPrm": 0, "CapEff": 0, "CapBnd": 0, "CapAmb": 0}
SETPRIV = "/usr/bin/setpriv"


class AsItsUnitStartsIt(TempFolder):
    """The helper as its unit starts it: as a user of its own, with
    CAP_SYS_PTRACE, CAP_DAC_READ_SEARCH and CAP_SETPCAP ambient and nothing
    else in its bounding set. It keeps CAP_SYS_PTRACE for its own reads of
    /proc and CAP_DAC_READ_SEARCH, not effective, for looking up the path a
    caller runs from; it gives no capability to the `op` it runs, and no
    process of its user may read its memory."""

    def setUp(self):
        super().setUp()
        if not is_root():
            self.skipTest(NEEDS_ROOT)
        if not os.path.exists(SETPRIV):
            self.skipTest("needs setpriv (util-linux) to start the helper as its unit does")
        self.installed = Installed(HELPER, FAKE_OP, OP)
        self.addCleanup(self.installed.remove)
        self.uid = unused_uid()
        open(self.log, "w").close()
        for folder, _, files in os.walk(self.dir):
            for name in [folder] + [os.path.join(folder, f) for f in files]:
                os.chown(name, self.uid, self.uid)
        granted = "-all,+sys_ptrace,+dac_read_search,+setpcap"
        args = [SETPRIV, "--reuid", str(self.uid), "--regid", str(self.uid), "--clear-groups",
                "--inh-caps", granted, "--ambient-caps", granted, "--bounding-set", granted, "--"]
        args += self.installed.serve(os.getuid(), "--state", self.dir, "--socket", self.socket,
                                     "--setup-socket", self.setup_socket,
                                     "--panel-socket", os.path.join(self.dir, "panel.sock"),
                                     "--reader-socket", os.path.join(self.dir, "reader.sock"))
        self.helper = self.start_serving(args, "a")

    def test_keeps_ptrace_for_itself_and_gives_its_op_nothing(self):
        with open("/proc/%d/status" % self.helper.pid) as f:
            status = f.read()
        self.assertIn("\nUid:\t%d\t%d\t%d\t%d\n" % ((self.uid,) * 4), status)
        self.assertEqual(capabilities(status),
                         dict(NO_CAPABILITIES, CapPrm=CAP_SYS_PTRACE | CAP_DAC_READ_SEARCH, CapEff=CAP_SYS_PTRACE))
        # The account list at start-up ran `op`, which wrote down what it had.
        with open(os.path.join(self.op_data, "runs.jsonl")) as f:
            runs = [json.loads(line) for line in f]
        self.assertEqual([r["args"][:2] for r in runs], [["account", "list"]])
        self.assertEqual(runs[0]["uid"], self.uid)
        self.assertEqual({k: int(v, 16) for k, v in runs[0]["caps"].items()}, NO_CAPABILITIES)
        # It answers as ever.
        self.assertEqual(ask(self.socket, "status"), refusal(NOT_SET_UP))

    def test_its_own_user_cannot_read_its_memory(self):
        pid = self.helper.pid
        # Not dumpable: the kernel gives the files of its /proc entry to root.
        self.assertEqual(os.stat("/proc/%d/environ" % pid).st_uid, 0)
        read_end, write_end = os.pipe()
        child = os.fork()
        if child == 0:
            try:
                os.close(read_end)
                os.setgroups([])
                os.setgid(self.uid)
                os.setuid(self.uid)
                for name in ("environ", "mem"):
                    try:
                        with open("/proc/%d/%s" % (pid, name), "rb") as f:
                            f.read(1)
                        os.write(write_end, b"read %s\n" % name.encode())
                    except PermissionError:
                        os.write(write_end, b"refused %s\n" % name.encode())
            finally:
                os._exit(0)
        self.addCleanup(stop, child)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as r:
            got = r.read()
        self.assertEqual(got, b"refused environ\nrefused mem\n")


class LaunchdMode(TempFolder):
    SOCKETS = ["Panel", "Reader", "Listener", "Setup"]

    def setUp(self):
        super().setUp()
        if not is_root():
            self.skipTest(NEEDS_ROOT)
        self.installed = Installed(HELPER, FAKE_OP, OP)
        self.addCleanup(self.installed.remove)

    def launch(self, names, for_this_child=True):
        """Binds a socket per name, forks, and execs the helper with the
        sockets from descriptor 3 on, as the service manager hands them."""
        paths = [os.path.join(self.dir, "%d-%s.sock" % (i, n)) for i, n in enumerate(names)]
        listeners = []
        for p in paths:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.bind(p)
            s.listen()
            listeners.append(s)
        high = [os.dup(s.fileno()) for s in listeners]
        log = os.open(self.log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        pid = os.fork()
        if pid == 0:
            try:
                os.dup2(log, 2)
                for i, fd in enumerate(high):
                    os.dup2(fd, 3 + i)
                env = dict(self.env, LISTEN_FDS=str(len(names)), LISTEN_FDNAMES=":".join(names),
                           LISTEN_PID=str(os.getpid() if for_this_child else os.getppid()))
                args = self.installed.serve(os.getuid(), "--launchd", "--state", self.dir)
                os.execve(args[0], args, env)
            finally:
                os._exit(127)
        os.close(log)
        for fd in high:
            os.close(fd)
        for s in listeners:
            s.close()
        self.addCleanup(stop, pid)
        return pid, dict(zip(reversed(names), reversed(paths)))

    def test_serves_on_the_sockets_it_was_given(self):
        pid, paths = self.launch(self.SOCKETS)
        self.wait_serving(pid)
        self.assertEqual(ask(paths["Listener"], "status"), refusal(NOT_SET_UP))
        for name in ("Setup", "Panel", "Reader"):
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.connect(paths[name])  # listening, though nothing serves it yet

    def test_without_exactly_one_socket_of_each_name_it_stops(self):
        cases = [
            (["Panel", "Reader", "Listener"], True),
            (["Listener", "Setup", "Panel", "Reader", "Setup"], True),
            (["Panel", "Listener", "Setup"], True),
            (self.SOCKETS, False),  # handed to another process
        ]
        for names, for_this_child in cases:
            with self.subTest(names=names, for_this_child=for_this_child):
                for f in os.listdir(self.dir):
                    if f.endswith(".sock"):
                        os.unlink(os.path.join(self.dir, f))
                pid, _ = self.launch(names, for_this_child)
                _, status = os.waitpid(pid, 0)
                self.assertTrue(os.WIFEXITED(status))
                self.assertEqual(os.WEXITSTATUS(status), 1)
                self.assertEqual(self.log_text(), "relvo-helper: launchd gave the helper no single socket\n")


# The setup socket's messages.
HELLO, ACCOUNT, KEY = 0x01, 0x02, 0x05
WELCOME, ADDED, ERROR, FILED = 0x81, 0x82, 0x86, 0x87
# P-256's generator, compressed: a valid approval key.
APPROVAL_KEY = bytes.fromhex("036b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296")


def frame(kind, *fields):
    body = bytes([kind]) + b"".join(struct.pack(">I", len(f)) + f for f in fields)
    return struct.pack(">I", len(body)) + body


def read_exact(sock, n):
    got = b""
    while len(got) < n:
        try:
            chunk = sock.recv(n - len(got))
        except ConnectionResetError:
            # The helper closed with bytes of ours unread.
            return None
        if not chunk:
            return None
        got += chunk
    return got


def message(sock):
    """The next message as (kind, [fields]), or None at the end."""
    word = read_exact(sock, 4)
    if word is None:
        return None
    body = read_exact(sock, struct.unpack(">I", word)[0])
    fields, at = [], 1
    while at < len(body):
        n = struct.unpack(">I", body[at:at + 4])[0]
        fields.append(body[at + 4:at + 4 + n])
        at += 4 + n
    return body[0], fields


class SetupSocket(TempFolder):
    ACCEPTED = {"url": "my.1password.com", "email": "pat@example.com",
                "secret_key": "A3-QW7RT2-ZZK9PX-LM4NB-8HG5D-CV3XJ-66TRE", "password": "correct horse battery",
                "account_uuid": "NEWACCT", "user_uuid": "NEWUSER"}

    def setUp(self):
        super().setUp()
        if not is_root():
            self.skipTest(NEEDS_ROOT)
        self.installed = Installed(HELPER, FAKE_OP, OP)
        self.addCleanup(self.installed.remove)
        self.write_op_data({"accounts": [], "accepted": self.ACCEPTED, "knobs": {}})

    def start(self):
        args = self.installed.serve(os.getuid(), "--state", self.dir, "--socket", self.socket,
                                    "--setup-socket", self.setup_socket,
                                    "--panel-socket", os.path.join(self.dir, "panel.sock"),
                                    "--reader-socket", os.path.join(self.dir, "reader.sock"))
        return self.start_serving(args)

    def mint(self):
        """A token file as the installer makes it: 32 random bytes and the
        time, big-endian."""
        token = os.urandom(32)
        path = os.path.join(self.dir, "setup-token")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.write(fd, token + struct.pack(">Q", int(time.time())))
        os.close(fd)
        return token

    def connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(20)
        s.connect(self.setup_socket)
        return s

    def test_adds_the_account_files_the_key_and_restarts(self):
        helper = self.start()
        a = self.ACCEPTED
        with self.connect() as s:
            s.sendall(struct.pack(">I", 33) + bytes([HELLO]) + self.mint())
            self.assertEqual(message(s), (WELCOME, [b"\x01"]))
            s.sendall(frame(ACCOUNT, *(a[k].encode() for k in ("url", "email", "secret_key", "password"))))
            self.assertEqual(message(s), (ADDED, []))
            s.sendall(frame(KEY, APPROVAL_KEY))
            self.assertEqual(message(s), (FILED, []))
            self.assertIsNone(message(s))
        self.assertEqual(helper.wait(timeout=10), 0)
        self.assertEqual(self.log_text(),
                         "relvo-helper: serving\nrelvo-helper: the account was added; restarting\n")
        key = os.path.join(self.dir, "approval-key")
        with open(key, "rb") as f:
            self.assertEqual(f.read(), APPROVAL_KEY)
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "setup-token")))

        # The fake's dialogue: four questions answered, and no answer in any
        # log.
        with open(os.path.join(self.op_data, "dialogues.jsonl")) as f:
            dialogues = [json.loads(line) for line in f]
        self.assertEqual([d["answered"] for d in dialogues], [4])
        logs = ""
        for name in ("dialogues.jsonl", "runs.jsonl"):
            with open(os.path.join(self.op_data, name)) as f:
                logs += f.read()
        logs += self.log_text()
        for secret in (a["secret_key"], a["password"]):
            self.assertNotIn(secret, logs)

        # Started again, it has the account; the app only files its key, or
        # goes without.
        helper = self.start()
        with self.connect() as s:
            s.sendall(struct.pack(">I", 33) + bytes([HELLO]) + self.mint())
            self.assertEqual(message(s), (WELCOME, [b"\x00"]))
        with self.connect() as s:
            s.sendall(struct.pack(">I", 33) + bytes([HELLO]) + self.mint())
            self.assertEqual(message(s), (WELCOME, [b"\x00"]))
            s.sendall(frame(KEY, APPROVAL_KEY))
            self.assertEqual(message(s), (FILED, []))
        self.assertIsNone(helper.poll())
        self.assertEqual(self.log_text(), "relvo-helper: serving\n")

    def test_the_fifth_refusal_of_the_details_ends_the_process(self):
        helper = self.start()
        with self.connect() as s:
            s.sendall(struct.pack(">I", 33) + bytes([HELLO]) + self.mint())
            self.assertEqual(message(s), (WELCOME, [b"\x01"]))
            wrong = frame(ACCOUNT, b"my.1password.com", b"pat@example.com", b"A3-KEY", b"wrong")
            for _ in range(4):
                s.sendall(wrong)
                self.assertEqual(message(s), (0x88, []))
            s.sendall(wrong)
            self.assertEqual(message(s), (ERROR, [b"1Password didn't accept these details", b"account-not-accepted"]))
            self.assertIsNone(message(s))
        self.assertEqual(helper.wait(timeout=10), 0)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "approval-key")))

    def test_bad_frames_end_only_their_connection(self):
        helper = self.start()
        expired = (ERROR, [b"This setup has expired. Open setup in Brevant again."])
        for sent in (b"\0\0\0\0", struct.pack(">I", 65) + bytes(65), frame(KEY, APPROVAL_KEY)):
            with self.subTest(sent=sent[:8]):
                with self.connect() as s:
                    s.sendall(sent)
                    self.assertEqual(message(s), expired)
                    self.assertIsNone(message(s))
        with self.connect() as s:
            s.sendall(struct.pack(">I", 33) + bytes([HELLO]) + self.mint())
            self.assertEqual(message(s), (WELCOME, [b"\x01"]))
            s.sendall(frame(KEY, APPROVAL_KEY))
            self.assertEqual(message(s), (ERROR, [b"expected the account"]))
            self.assertIsNone(message(s))
        self.assertIsNone(helper.poll())

    def test_two_accounts_stop_the_start(self):
        self.write_op_data({"accounts": [self.ACCEPTED, dict(self.ACCEPTED, account_uuid="SECOND")]})
        done = subprocess.run(self.installed.serve(os.getuid(), "--state", self.dir, "--socket", self.socket,
                                                   "--setup-socket", self.setup_socket),
                              capture_output=True, timeout=10, env=self.env)
        self.assertEqual((done.stdout, done.stderr.decode(), done.returncode),
                         (b"", "relvo-helper: more than one 1Password account\n", 1))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--helper", required=True)
    parser.add_argument("--op", required=True)
    parser.add_argument("--fake-op", required=True)
    known, rest = parser.parse_known_args()
    HELPER, OP, FAKE_OP = (os.path.abspath(p) for p in (known.helper, known.op, known.fake_op))
    unittest.main(argv=[sys.argv[0]] + rest)
