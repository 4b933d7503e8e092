"""Shared helpers for the end-to-end suites: run the built olvek binary as a
user would, in a clean environment with a temporary HOME."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BIN = os.environ.get("OLVEK_BIN", "")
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
    """Run the suite; exit 0 on success, 1 on failure, 125 if all skipped."""
    prog = unittest.main(exit=False, verbosity=2)
    r = prog.result
    if not r.wasSuccessful():
        sys.exit(1)
    if r.testsRun > 0 and len(r.skipped) == r.testsRun:
        sys.exit(125)
    sys.exit(0)
