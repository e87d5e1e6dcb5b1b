"""relvo-helper installed for a test, the way the installer lays it out.

The helper starts only from a folder that nobody but root can change, with
an `op` that the signatures file of the install folder lists. Installed
makes such a folder under /var/lib (root's and 0755 on Debian, all the way
up, while the world-writable temporary folders fail every such check), and
puts in it copies of the built helper, of a stand-in for 1Password's `op`,
of the agents' `op` look-alike in "bin", and a "signatures" file listing
their SHA-256 digests. Creating files owned by root needs root: tests that
use it skip with NEEDS_ROOT otherwise.
"""
import grp
import hashlib
import os
import shutil
import tempfile

NEEDS_ROOT = "needs root: the helper starts only from a folder under /var/lib owned by root"


def is_root():
    return os.geteuid() == 0


def own_group():
    """The name of this process's effective group."""
    return grp.getgrgid(os.getegid()).gr_name


def outside_the_group(gid=65534):
    """Runs the block with `gid` as this process's effective group: a program
    of the owner's that isn't the app's."""
    class Outside:
        def __enter__(self):
            self.was = os.getegid()
            os.setegid(gid)

        def __exit__(self, *_):
            os.setegid(self.was)
    return Outside()


_digests = {}


def digest(path):
    """The file's SHA-256, worked out once for each version of it: a
    sanitizer build's helper is some 800 MB, and every case installs it."""
    st = os.stat(path)
    key = (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)
    if key not in _digests:
        with open(path, "rb") as f:
            _digests[key] = hashlib.file_digest(f, "sha256").hexdigest()
    return _digests[key]


class Installed:
    def __init__(self, helper, op, look_alike=None):
        self.dir = tempfile.mkdtemp(prefix="relvo-installed-", dir="/var/lib")
        os.chmod(self.dir, 0o755)
        self.helper = self._copy(helper, "relvo-helper")
        self.op = self._copy(op, "op")
        self.signatures = os.path.join(self.dir, "signatures")
        # The copies are the built programs byte for byte: their digests are
        # the built ones'.
        listed = [("helper", helper), ("op", op)]
        if look_alike is not None:
            os.mkdir(os.path.join(self.dir, "bin"), 0o755)
            self.look_alike = self._copy(look_alike, os.path.join("bin", "op"))
            listed.append(("look-alike", look_alike))
        self.write_signatures("".join("%s %s\n" % (word, digest(path)) for word, path in listed))

    def _copy(self, source, name):
        path = os.path.join(self.dir, name)
        shutil.copyfile(source, path)
        os.chmod(path, 0o755)
        return path

    def write_signatures(self, text, mode=0o644):
        with open(self.signatures, "w") as f:
            f.write(text)
        os.chmod(self.signatures, mode)

    def list(self, word, path):
        """Adds a digest for a signer, such as a peer program as "app"."""
        with open(self.signatures, "a") as f:
            f.write("%s %s\n" % (word, digest(path)))

    def serve(self, uid, *flags):
        """The command line of the installed helper's serve command. The app's
        group is the test's own, so that the test's programs pass as the app;
        a later --app-group wins."""
        return [self.helper, "serve", "--allow-uid", str(uid), "--op", self.op,
                "--signatures", self.signatures, "--app-group", own_group()] + list(flags)

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)
