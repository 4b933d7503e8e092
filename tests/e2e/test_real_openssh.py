"""olvek ssh with the real OpenSSH client through a real OpenSSH gate to a real
OpenSSH guest (tests/e2e/realssh.py); the sandbox plane answers the API side
and its host CA signs both servers' host keys."""

import concurrent.futures
import os
import shutil
import subprocess
import time

import olvektest
from olvektest import Case, clean_env, fingerprint, keygen, run, with_vars

import realssh

PARALLEL = 16
REAL_GATE_TOKEN = "sbx_real_openssh_gate"


class RealOpenSsh(Case):
    @classmethod
    def setUpClass(cls):
        # The sandbox's host CA signs both servers' host keys; without
        # asyncssh it has none.
        realssh.require("ssh", "ssh-agent", "ssh-add", "python3-asyncssh")
        realssh.start_with_plane(cls, "olvek-realssh-ca-")
        # An identity whose answer from the plane names the real gate.
        cls.sb.add_token(REAL_GATE_TOKEN, tenant="acme", ssh_gate=cls.real.gate)

    def make_home(self, name):
        """A HOME under the test's directory, with the user CA in ~/.ssh."""
        home = os.path.join(self.tmp, name)
        ssh_dir = os.path.join(home, ".ssh")
        os.makedirs(ssh_dir, mode=0o700)
        for suffix in ("", ".pub"):
            shutil.copy(self.user_ca + suffix, os.path.join(ssh_dir, "olvek_user_ca" + suffix))
        return home

    def env_for(self, home, **extra):
        """olvek's environment: the plane names tenant "acme" and the real
        gate; no agent unless asked."""
        env = with_vars(self.sb.env(base=clean_env(home), token=False),
                        OLVEK_TOKEN=REAL_GATE_TOKEN, SSH_AUTH_SOCK=None)
        return with_vars(env, **extra)

    def whoami(self, env):
        return run(["ssh", "web1", "whoami"], env, timeout=60)

    def assertLoggedIn(self, result):
        status, out, err = result
        self.assertEqual((status, out), (0, "ubuntu\n"), err + self.real.logs())

    def assertAllLoggedIn(self, results):
        failed = [r for r in results if r[:2] != (0, "ubuntu\n")]
        self.assertFalse(failed, "%d of %d runs failed: %r%s"
                         % (len(failed), len(results), failed, self.real.logs()))

    def assertLoginsWith(self, home, before):
        """Every guest login since `before` used the key in `home`."""
        key = fingerprint(os.path.join(home, ".ssh", "id_ed25519.pub"))
        logins = self.real.logins()[before:]
        self.assertTrue(logins)
        self.assertEqual(set(logins), {key})

    def test_smoke(self):
        home = self.make_home("home-smoke")
        cases = [
            ("the plane names tenant and gate", self.env_for(home)),
            ("settings name them", with_vars(self.env_for(home), OLVEK_TOKEN=self.sb.token,
                                              OLVEK_GATE=self.real.gate, OLVEK_TENANT="acme")),
        ]
        for name, env in cases:
            with self.subTest(name):
                before = len(self.real.logins())
                self.assertLoggedIn(self.whoami(env))
                self.assertLoginsWith(home, before)

    def test_home_with_odd_characters(self):
        # Each character means something to one layer between olvek and
        # the key: the proxy command's shell, ssh's option splitting, ssh's
        # own %-tokens.
        for name in ("o'neil", "with space", "100%d"):
            with self.subTest(home=name):
                home = self.make_home(name)
                self.assertLoggedIn(self.whoami(self.env_for(home)))

    def start_agent(self, count):
        """An ssh-agent holding `count` keys of its own; its socket."""
        sock = os.path.join(self.tmp, "agent.sock")
        agent = subprocess.Popen(["timeout", "300", "ssh-agent", "-D", "-a", sock],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(agent.wait, 10)
        self.addCleanup(agent.terminate)
        keys = [os.path.join(self.tmp, "other-%d" % n) for n in range(count)]
        for key in keys:
            keygen(key, comment=os.path.basename(key))
        deadline = time.monotonic() + 20
        while not os.path.exists(sock):
            self.assertIsNone(agent.poll(), "ssh-agent exited")
            self.assertLess(time.monotonic(), deadline, "ssh-agent made no socket")
            time.sleep(0.05)
        subprocess.run(["ssh-add", "-q"] + keys, env=with_vars(dict(os.environ), SSH_AUTH_SOCK=sock),
                       check=True, timeout=30, stdin=subprocess.DEVNULL, capture_output=True)
        return sock

    def test_agent_full_of_other_keys(self):
        # With the default MaxAuthTries (6), a client that offers the
        # agent's keys before its own is cut off before it gets there.
        sock = self.start_agent(8)
        home = self.make_home("home-agent")
        self.assertLoggedIn(self.whoami(self.env_for(home, SSH_AUTH_SOCK=sock)))

    def parallel_whoami(self, home):
        """PARALLEL runs of `olvek ssh web1 whoami` at once; their results."""
        env = self.env_for(home)
        with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
            return list(pool.map(lambda _: self.whoami(env), range(PARALLEL)))

    def test_parallel_runs(self):
        home = self.make_home("home-parallel")
        self.assertLoggedIn(self.whoami(self.env_for(home)))  # the key pair exists from now on
        for round_ in range(3):
            with self.subTest(round=round_):
                before = len(self.real.logins())
                self.assertAllLoggedIn(self.parallel_whoami(home))
                self.assertLoginsWith(home, before)
        # First runs at once: one of them makes the key pair, all use it.
        home = self.make_home("home-parallel-first")
        before = len(self.real.logins())
        self.assertAllLoggedIn(self.parallel_whoami(home))
        ssh_dir = os.path.join(home, ".ssh")
        self.assertEqual(sorted(os.listdir(ssh_dir)),
                         ["id_ed25519", "id_ed25519-cert.pub", "id_ed25519.pub",
                          "olvek_known_hosts", "olvek_user_ca", "olvek_user_ca.pub"])
        derived = subprocess.run(["ssh-keygen", "-y", "-f", os.path.join(ssh_dir, "id_ed25519")],
                                 capture_output=True, text=True, check=True, timeout=30).stdout
        with open(os.path.join(ssh_dir, "id_ed25519.pub")) as f:
            self.assertEqual(derived.split()[:2], f.read().split()[:2])
        self.assertLoginsWith(home, before)


if __name__ == "__main__":
    olvektest.main()
