#!/usr/bin/env python3
"""relvo-helper and relvo-op as built, over real sockets.

Every process a test starts is ended by its pid. The helper starts only
when installed in a folder owned by root (installed.py), and the test of
another user's client switches that client to uid 65534: those tests need
root and are skipped, with that reason, otherwise.
"""
import argparse
import os
import shutil
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from installed import NEEDS_ROOT, Installed, is_root  # noqa: E402

HELPER = None
OP = None

USAGE = (
    "usage: relvo-helper install --owner-uid UID\n"
    "       relvo-helper serve --allow-uid UID [--launchd] [--relay URL] [--relay-ca FILE] "
    "[--state DIR] [--socket PATH] [--setup-socket PATH] [--panel-socket PATH] "
    "[--reader-socket PATH] [--op PATH] [--signatures FILE]\n"
)
NOT_SET_UP = "Brevant isn't set up on this Mac yet. Open Brevant to finish."
ONLY_OWNER = "This helper answers only its owner's programs."
NOBODY = 65534
NOT_ROOT_ONLY = " must be owned by root, writable only by root, not a link, and without ACLs"


def refusal(text):
    payload = text.encode()
    return struct.pack(">I", len(payload) + 1) + b"\x01" + payload


def request(*args):
    text = b"\0".join(a.encode() for a in args)
    return struct.pack(">I", len(text)) + text


def ask(path, *args):
    """Sends one request and returns every byte the helper wrote back."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(path)
        try:
            s.sendall(request(*args))
        except BrokenPipeError:
            pass  # refused and closed before the request was read; the reply waits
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


class TempFolder(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="relvo-helper-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.socket = os.path.join(self.dir, "relvo.sock")
        self.setup_socket = os.path.join(self.dir, "relvo-setup.sock")
        self.log = os.path.join(self.dir, "helper.log")

    def log_text(self):
        with open(self.log) as f:
            return f.read()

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
        no_installer = "brevant-reason: other\nrelvo-helper: this helper was built without its installer\n"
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
            (["serve"], "relvo-helper: serve needs --allow-uid\n", 1),
            (["install"], "relvo-helper: install needs --owner-uid\n", 1),
            (["install", "--allow-uid", "5"], no_installer, 1),
            (["install", "--owner-uid", "+42"], no_installer, 1),
        ]
        for args, stderr, status in cases:
            with self.subTest(args=args):
                done = subprocess.run([HELPER] + args, capture_output=True, timeout=10)
                self.assertEqual(done.stderr.decode(), stderr)
                self.assertEqual(done.stdout, b"")
                self.assertEqual(done.returncode, status)

    def test_flags_that_start_up_accepts(self):
        if not is_root():
            self.skipTest(NEEDS_ROOT)
        installed = Installed(HELPER, OP)
        self.addCleanup(installed.remove)
        uid = str(os.getuid())
        missing = os.path.join(self.dir, "no-such-folder", "relvo.sock")
        not_there = "relvo-helper: No such file or directory\n"
        checked = ["--op", installed.op, "--signatures", installed.signatures]
        # Accepted up to start-up, which stops at the first socket's folder.
        cases = [
            ["serve", "--owner-uid", "5", "--panel-socket", missing] + checked,
            ["serve", "--allow-uid", "4294967295", "--panel-socket", os.path.join(self.dir, "p.sock"),
             "--reader-socket", os.path.join(self.dir, "r.sock"), "--socket", missing] + checked,
            ["serve", "--allow-uid", uid, "--socket", missing, "--setup-socket", missing,
             "--state", "a", "--state", "b", "--relay-ca", "ca.pem", "--panel-socket", missing,
             "--reader-socket", "r", "--relay", "wss://relay.example", "--op", "/bin/false",
             "--signatures", "/nowhere"] + checked,
        ]
        for args in cases:
            with self.subTest(args=args):
                done = subprocess.run([installed.helper] + args, capture_output=True, timeout=10)
                self.assertEqual((done.stdout, done.stderr.decode(), done.returncode), (b"", not_there, 1))


class StartUp(TempFolder):
    """The helper trusts itself and the op it runs only when nobody but root
    can have changed them, and the op only when the signatures file lists
    it as 1Password's."""

    def setUp(self):
        super().setUp()
        if not is_root():
            self.skipTest(NEEDS_ROOT)
        self.installed = Installed(HELPER, OP, OP)
        self.addCleanup(self.installed.remove)

    def start(self, helper=None):
        args = self.installed.serve(os.getuid(), "--state", self.dir, "--socket", self.socket,
                                    "--setup-socket", self.setup_socket,
                                    "--panel-socket", os.path.join(self.dir, "panel.sock"),
                                    "--reader-socket", os.path.join(self.dir, "reader.sock"))
        if helper is not None:
            args[0] = helper
        return subprocess.run(args, capture_output=True, timeout=10)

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

    def test_a_copy_in_a_folder_others_can_change_stops(self):
        copies = tempfile.mkdtemp(prefix="relvo-copy-", dir="/var/lib")
        self.addCleanup(shutil.rmtree, copies, True)
        os.chmod(copies, 0o775)
        copy = os.path.join(copies, "relvo-helper")
        shutil.copy(self.installed.helper, copy)
        done = self.start(copy)
        self.assertEqual((done.stdout, done.stderr.decode(), done.returncode),
                         (b"", "relvo-helper: %s%s\n" % (copies, NOT_ROOT_ONLY), 1))


class BindMode(TempFolder):
    def setUp(self):
        super().setUp()
        if not is_root():
            self.skipTest(NEEDS_ROOT)
        installed = self.installed = Installed(HELPER, OP, OP)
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
        with open(self.log, "w") as log:
            self.helper = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        self.addCleanup(self.helper.wait)
        self.addCleanup(self.helper.kill)  # by its pid; runs before the wait
        self.wait_serving(self.helper.pid)

    def test_serves_the_not_set_up_refusal_on_its_own_sockets(self):
        self.assertEqual(ask(self.socket, "status"), refusal(NOT_SET_UP))
        for path in (self.socket, self.setup_socket, self.panel_socket, self.reader_socket):
            mode = os.stat(path).st_mode
            self.assertTrue(stat.S_ISSOCK(mode), path)
            self.assertEqual(stat.S_IMODE(mode), 0o666, path)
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

    def test_only_the_owners_programs_are_told_anything(self):
        os.chmod(self.dir, 0o755)  # so that the other user can reach the socket
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(read_end)
                os.setgroups([])
                os.setgid(NOBODY)
                os.setuid(NOBODY)
                os.write(write_end, ask(self.socket, "status"))
            finally:
                os._exit(0)
        self.addCleanup(stop, pid)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as r:
            got = r.read()
        self.assertEqual(got, refusal(ONLY_OWNER))
        self.assertEqual(ask(self.socket, "status"), refusal(NOT_SET_UP))
        self.assertEqual(self.log_text(), "relvo-helper: serving\nrelvo-helper: refused: %s\n" % ONLY_OWNER)


    def test_serves_readers_of_reads_at_the_mac(self):
        def claim(path):
            """What the reader service says to a claim while no read waits."""
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(10)
                s.connect(path)
                body = bytes([0x20]) + struct.pack(">I", 32) + bytes(32)
                s.sendall(struct.pack(">I", len(body)) + body)
                try:
                    return s.recv(1)
                except ConnectionResetError:  # closed before the claim was read
                    return b""

        # Nothing to claim: the service cuts even a listed reader, without a
        # word; a program it does not list is cut before it is heard.
        self.installed.list("reader", os.path.realpath(sys.executable))
        self.assertEqual(claim(self.reader_socket), b"")
        self.installed.write_signatures("")
        self.assertEqual(claim(self.reader_socket), b"")
        self.assertIsNone(self.helper.poll())


class LaunchdMode(TempFolder):
    SOCKETS = ["Panel", "Reader", "Listener", "Setup"]

    def setUp(self):
        super().setUp()
        if not is_root():
            self.skipTest(NEEDS_ROOT)
        self.installed = Installed(HELPER, OP, OP)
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
                env = dict(os.environ, LISTEN_FDS=str(len(names)), LISTEN_FDNAMES=":".join(names),
                           LISTEN_PID=str(os.getpid() if for_this_child else os.getppid()))
                args = self.installed.serve(os.getuid(), "--launchd")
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


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--helper", required=True)
    parser.add_argument("--op", required=True)
    known, rest = parser.parse_known_args()
    HELPER, OP = os.path.abspath(known.helper), os.path.abspath(known.op)
    unittest.main(argv=[sys.argv[0]] + rest)
