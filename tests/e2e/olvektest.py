"""Shared helpers for the end-to-end suites: run the built olvek binary as a
user would, in a clean environment with a temporary HOME; make keys with
ssh-keygen; skip a test whose peer tool is missing, or fail it under CI."""

import hashlib
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import unittest

BIN = os.environ.get("OLVEK_BIN", "")
PYTHON = "/usr/bin/python3"  # Debian's interpreter: the one that sees the python3-* packages
SOURCE_DIR = os.environ.get("OLVEK_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "sandbox"))


def clean_env(home, **extra):
    """The process environment without any OLVEK_* variable, HOME set."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("OLVEK_") and k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
    env["HOME"] = home
    return with_vars(env, **extra)


def with_vars(env, **changes):
    """`env` with each variable set, or removed where the value is None."""
    for k, v in changes.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


def run(args, env, stdin=subprocess.DEVNULL, timeout=60, cwd=None):
    """Run olvek; return (status, stdout, stderr) as text."""
    p = subprocess.run([BIN] + list(args), env=env, stdin=stdin, capture_output=True,
                       timeout=timeout, cwd=cwd)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def under_ci():
    """True under CI (CI=true), where every peer tool and package must be there."""
    return os.environ.get("CI") == "true"


def have(need):
    """Whether `need` is here: an absolute path that exists, a Debian package
    python3-<module> whose module Debian's interpreter imports, or else a
    program on PATH."""
    if os.path.isabs(need):
        return os.path.exists(need)
    if need.startswith("python3-"):
        module = need[len("python3-"):]
        return subprocess.run([PYTHON, "-W", "ignore", "-c", "import " + module],
                              capture_output=True, timeout=60).returncode == 0
    return shutil.which(need) is not None


def missing(*needs):
    """Those of `needs` that are not here, in order (see `have`)."""
    return [n for n in needs if not have(n)]


def skip_or_fail(why):
    """Leave the test, or from setUpClass the whole class, because `why`:
    skipped, or failed under CI."""
    if under_ci():
        raise AssertionError("%s (under CI=true this is a failure: run scripts/setup.sh)" % why)
    raise unittest.SkipTest(why)


def need(*needs):
    """Skip (under CI: fail) unless every one of `needs` is here (see `have`)."""
    gone = missing(*needs)
    if gone:
        skip_or_fail("missing: " + ", ".join(gone))


def keygen(path, kind="ed25519", comment=""):
    """Make a key pair without a passphrase at `path` and `path`.pub with
    ssh-keygen (its directory too); return the public key's line."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    args = ["ssh-keygen", "-q", "-t", kind, "-N", "", "-C", comment, "-f", path]
    if kind == "rsa":
        args += ["-b", "2048"]
    p = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       errors="replace", timeout=60)
    if p.returncode != 0:
        raise AssertionError("ssh-keygen -f %s: %s" % (path, p.stderr.strip()))
    with open(path + ".pub") as f:
        return f.read()


def closed_port():
    """A loopback port that nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def file_digests(directory):
    """Each file in `directory`: its mode and the SHA-256 of its bytes."""
    out = {}
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        with open(path, "rb") as f:
            out[name] = (oct(stat.S_IMODE(os.stat(path).st_mode)), hashlib.sha256(f.read()).hexdigest())
    return out


def fingerprint(pub_path):
    """The SHA256 fingerprint of the public key at `pub_path`, as ssh-keygen
    prints it ("SHA256:...")."""
    out = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", pub_path], capture_output=True,
                         text=True, check=True, timeout=60).stdout
    return out.split()[1]


class Listener:
    """A plain TCP server on every address of this machine that records the
    bytes of each connection and answers nothing."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("0.0.0.0", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.received = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            conn.settimeout(1)
            try:
                self.received.append(conn.recv(65536))
            except OSError:
                self.received.append(b"")
            conn.close()

    def close(self):
        self.stopping.set()
        self.thread.join()
        self.sock.close()


class Case(unittest.TestCase):
    """A test case with a temporary HOME."""

    def setUp(self):
        if not BIN or not os.access(BIN, os.X_OK):
            self.skipTest("OLVEK_BIN not set")
        self.bin = BIN
        self.tmp = tempfile.mkdtemp(prefix="olvek-e2e-")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def env(self, **extra):
        return clean_env(self.home, **extra)

    def olvek(self, *args, env=None, **kw):
        return run(args, env if env is not None else self.env(), **kw)


def main():
    """Run the suite; exit 0 on success, 1 on failure, 125 (CTest's skip)
    when it skipped something and ran nothing else.  A class skipped in
    setUpClass counts one skip and no test run; a skipped subtest is part of
    a test that ran."""
    prog = unittest.main(exit=False, verbosity=2)
    r = prog.result
    if not r.wasSuccessful():
        sys.exit(1)
    skipped_tests = [t for t, _ in r.skipped
                     if isinstance(t, unittest.TestCase) and not hasattr(t, "test_case")]
    if r.skipped and r.testsRun == len(skipped_tests):
        sys.exit(125)
    sys.exit(0)
