"""olvek ssh-config with the real OpenSSH tools: the printed configuration in
~/.ssh/config, then plain ssh, scp, sftp, rsync and git through a real sshd
gate to a real sshd guest (tests/e2e/realssh.py), the sandbox plane on the
API side.

ssh finds ~/.ssh/config through the user database, not through HOME, so
every tool runs in a mount namespace of its own where a copy of /etc/passwd
names the test's HOME as the user's home directory."""

import calendar
import json
import os
import re
import shutil
import stat
import subprocess
import time
import unittest

import olvektest
from olvektest import Case, clean_env, closed_port, file_digests, keygen, with_vars

import realssh
import sandboxctl

try:
    import pexpect
except ImportError:
    pexpect = None

CA_PASS = "correct horse"
PIN_PATH = "/api/v1/ssh-ca"


def identity(path):
    """What tells a file's version apart: inode, modification time, bytes."""
    st = os.stat(path)
    with open(path, "rb") as f:
        return st.st_ino, st.st_mtime_ns, f.read()


def cert_window(path):
    """A certificate's validity as ssh-keygen -L shows it: (from, to) in
    seconds since the epoch."""
    out = subprocess.run(["ssh-keygen", "-L", "-f", path], capture_output=True, text=True,
                         check=True, timeout=30, env=dict(os.environ, TZ="UTC")).stdout
    line = next(l.split() for l in out.splitlines() if l.strip().startswith("Valid:"))
    return tuple(calendar.timegm(time.strptime(line[i], "%Y-%m-%dT%H:%M:%S")) for i in (2, 4))


def write_json(path, doc):
    with open(path, "w") as f:
        json.dump(doc, f)


class Home:
    """A user's HOME holding only olvek's configuration file; tools run as
    if it were the home directory in the user database."""

    def __init__(self, path, settings, env):
        self.path = path
        self.ssh_dir = os.path.join(path, ".ssh")
        self.key = os.path.join(self.ssh_dir, "id_ed25519")
        self.cert = self.key + "-cert.pub"
        self.pin = os.path.join(self.ssh_dir, "olvek_known_hosts")
        os.makedirs(os.path.join(path, ".olvek"))
        write_json(os.path.join(path, ".olvek", "config.json"), settings)
        self.env = env
        self.passwd = path.rstrip("/") + ".passwd"
        uid = str(os.getuid())
        with open("/etc/passwd") as f:
            lines = [l.split(":") for l in f.read().splitlines()]
        with open(self.passwd, "w") as f:
            for fields in lines:
                if len(fields) == 7 and fields[2] == uid:
                    fields[5] = path
                f.write(":".join(fields) + "\n")

    def run(self, argv, cwd=None, timeout=60, env=None):
        """Run `argv` in this home; (status, stdout, stderr)."""
        p = subprocess.run(self.wrap(argv), env=env or self.env, cwd=cwd or self.path,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")

    def wrap(self, argv):
        return ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                'mount --bind "$0" /etc/passwd && exec "$@"', self.passwd] + list(argv)

    def write_ssh_config(self):
        """`olvek ssh-config > ~/.ssh/config`; the text."""
        status, out, err = olvektest.run(["ssh-config"], self.env)
        assert status == 0, err
        os.makedirs(self.ssh_dir, mode=0o700, exist_ok=True)
        with open(os.path.join(self.ssh_dir, "config"), "w") as f:
            f.write(out)
        return out


class SshConfig(Case):
    @classmethod
    def setUpClass(cls):
        if not olvektest.BIN:
            raise unittest.SkipTest("OLVEK_BIN not set")
        realssh.start_with_plane(cls, "olvek-sshconfig-ca-")
        cls.locked_ca = os.path.join(cls.ca_dir, "locked_ca")
        shutil.copy(cls.user_ca, cls.locked_ca)
        subprocess.run(["ssh-keygen", "-q", "-p", "-N", CA_PASS, "-f", cls.locked_ca], check=True,
                       timeout=30, stdin=subprocess.DEVNULL, capture_output=True)

    def make_home(self, name="home-user", **settings):
        """A fresh HOME whose configuration file names the plane, tenant
        "acme", the real gate and the user CA; no OLVEK_* variable set."""
        doc = {"url": self.sb.url, "tenant": "acme", "gate": self.real.gate, "ca": self.user_ca}
        doc.update(settings)
        path = os.path.join(self.tmp, name)
        env = with_vars(clean_env(path), SSL_CERT_FILE=self.sb.ssl_cert_file, SSH_AUTH_SOCK=None)
        return Home(path, doc, env)

    def ready_home(self, name="home-user", **settings):
        home = self.make_home(name, **settings)
        home.write_ssh_config()
        return home

    def pin_fetches(self):
        return len(self.sb.requests(path_prefix=PIN_PATH))

    def assertRan(self, result, out=None):
        status, stdout, err = result
        self.assertEqual(status, 0, err + self.real.logs())
        if out is not None:
            self.assertEqual(stdout, out)

    def guest_path(self, name):
        """Where a path relative to the login's home lies on this machine."""
        return os.path.join(self.real.home, name)

    def test_every_tool_on_the_first_try(self):
        home = self.ready_home()
        work = os.path.join(self.tmp, "work")
        os.makedirs(work)
        tag = os.path.basename(self.tmp)  # the guest's home is shared by the tests
        self.sb.reset_requests()

        self.assertRan(home.run(["ssh", "acme.web1", "whoami"]), "ubuntu\n")

        with open(os.path.join(work, "put.txt"), "w") as f:
            f.write("scp put\n")
        self.assertRan(home.run(["scp", "-q", "put.txt", "acme.web1:%s-scp.txt" % tag], cwd=work))
        self.assertRan(home.run(["scp", "-q", "acme.web1:%s-scp.txt" % tag, "got.txt"], cwd=work))
        with open(os.path.join(work, "got.txt")) as f:
            self.assertEqual(f.read(), "scp put\n")

        with open(os.path.join(work, "batch"), "w") as f:
            f.write("put put.txt %s-sftp.txt\nls -1 %s-sftp.txt\nget %s-sftp.txt sftp-got.txt\n"
                    % (tag, tag, tag))
        status, out, err = home.run(["sftp", "-b", "batch", "acme.web1"], cwd=work)
        self.assertRan((status, out, err))
        self.assertIn("%s-sftp.txt" % tag, out)
        with open(os.path.join(work, "sftp-got.txt")) as f:
            self.assertEqual(f.read(), "scp put\n")

        tree = os.path.join(work, "tree")
        os.makedirs(os.path.join(tree, "sub"))
        for rel, text in (("a.txt", "a\n"), ("sub/b.txt", "b\n")):
            with open(os.path.join(tree, rel), "w") as f:
                f.write(text)
        self.assertRan(home.run(["rsync", "-a", "-e", "ssh", "tree/", "acme.web1:%s-tree/" % tag],
                                cwd=work))
        for rel, text in (("a.txt", "a\n"), ("sub/b.txt", "b\n")):
            with open(self.guest_path("%s-tree/%s" % (tag, rel))) as f:
                self.assertEqual(f.read(), text)

        git_env = with_vars(dict(home.env), GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.com",
                            GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.com",
                            GIT_CONFIG_NOSYSTEM="1")
        repo = "%s-repo.git" % tag
        self.assertRan(home.run(["ssh", "acme.web1", "git init -q --bare -b main " + repo]))
        src = os.path.join(work, "src")
        for argv in (["git", "init", "-q", "-b", "main", src],
                     ["git", "-C", src, "commit", "-q", "--allow-empty", "-m", "first"],
                     ["git", "-C", src, "push", "-q", "acme.web1:" + repo, "main"],
                     ["git", "clone", "-q", "acme.web1:" + repo, "clone"]):
            self.assertRan(home.run(argv, cwd=work, env=git_env))
        status, out, err = home.run(["git", "-C", "clone", "log", "--format=%s"], cwd=work, env=git_env)
        self.assertEqual((status, out), (0, "first\n"), err)

        # One certificate and one pin for all of them.
        self.assertEqual(self.pin_fetches(), 1)

    def test_stale_certificates_are_replaced_and_fresh_ones_left_alone(self):
        home = self.ready_home()
        self.assertRan(home.run(["ssh", "acme.web1", "true"]))
        # (what is beside the key, replaced by the next connection)
        cases = [
            ("olvek's own, just minted", None, False),
            ("same CA, expired", "20200101:20200102", True),
            ("same CA, 4 minutes left", "-1m:+4m", True),
            ("same CA, 10 minutes left", "-1m:+10m", False),
            ("same CA, valid from tomorrow", "+1d:+2d", True),
        ]
        for name, validity, replaced in cases:
            with self.subTest(name):
                if validity:
                    keygen_args = ["-s", self.user_ca, "-I", "test", "-n", "ubuntu", "-V", validity]
                    subprocess.run(["ssh-keygen", "-q", *keygen_args, home.key + ".pub"], check=True,
                                   timeout=30, stdin=subprocess.DEVNULL)
                before = identity(home.cert), identity(home.pin)
                self.sb.reset_requests()
                self.assertRan(home.run(["ssh", "acme.web1", "whoami"]), "ubuntu\n")
                after = identity(home.cert), identity(home.pin)
                if replaced:
                    self.assertNotEqual(after[0], before[0])
                    self.assertNotEqual(after[1][0:2], before[1][0:2])
                    self.assertEqual(self.pin_fetches(), 1)
                    valid_from, valid_to = cert_window(home.cert)
                    now = time.time()
                    self.assertLessEqual(valid_from, now)
                    self.assertGreater(valid_to, now + 25 * 60)
                else:
                    self.assertEqual(after, before)
                    self.assertEqual(self.sb.requests(), [])

    def test_other_hosts_are_untouched(self):
        home = self.ready_home()
        self.sb.reset_requests()
        for host in ("otherhost", "acme", "acmeweb1", "x.acme.web1", "web1.acme"):
            with self.subTest(host):
                status, out, err = home.run(["ssh", "-G", host])
                self.assertEqual(status, 0, err)
                settings = dict(l.split(" ", 1) for l in out.splitlines())
                for key in ("proxycommand", "certificatefile"):
                    self.assertNotIn(key, settings)
                for word in ("ubuntu", "olvek_known_hosts", olvektest.BIN):
                    self.assertNotIn(word, out)
                self.assertEqual((settings["identitiesonly"], settings["loglevel"]), ("no", "INFO"))
                self.assertEqual(settings["userknownhostsfile"],
                                 "{0}/known_hosts {0}/known_hosts2".format(home.ssh_dir))
        # Not even the preparation ran: nothing was written, nothing asked.
        self.assertEqual(os.listdir(home.ssh_dir), ["config"])
        self.assertEqual(self.sb.requests(), [])
        # While the tenant's names get every setting.
        status, out, err = home.run(["ssh", "-G", "Acme.Web1"])
        self.assertEqual(status, 0, err)
        self.assertIn("user ubuntu\n", out)
        self.assertIn("identitiesonly yes\n", out)
        self.assertIn("stricthostkeychecking true\n", out)

    def test_hostile_host_names_run_nothing(self):
        # A name from a submodule URL or a pasted scp target: whatever the
        # client, no shell gets it, and olvek is not run for it.
        home = self.ready_home()
        work = os.path.join(self.tmp, "hostile-work")
        os.makedirs(work)
        for name in ("acme.x'$(touch pwned)'", "acme.x';touch pwned;'", "acme.x'`touch pwned`'",
                     "acme.x'|touch pwned'", "ACME.x'>pwned'"):
            with self.subTest(name=name):
                status, _, _ = home.run(["ssh", "-o", "ConnectTimeout=5", name, "true"], cwd=work,
                                        timeout=60)
                self.assertNotEqual(status, 0)
                self.assertEqual(os.listdir(work), [])
                self.assertFalse(os.path.exists(home.key), "olvek ran for " + name)
        # A plain name still reaches the preparation.
        self.assertRan(home.run(["ssh", "acme.web1", "true"]))
        self.assertTrue(os.path.exists(home.key))

    def test_homes_with_odd_characters(self):
        # A blank and an apostrophe for the shells and ssh's option
        # parsing, a "%" for ssh's own tokens.
        for name in ("o'neil", "with space", "100%d", "it's 100% mine"):
            with self.subTest(home=name):
                home = self.ready_home(name)
                self.assertRan(home.run(["ssh", "acme.web1", "whoami"]), "ubuntu\n")
                self.assertTrue(os.path.exists(home.cert))

    def test_a_failure_is_one_line_and_ends_the_connection(self):
        missing_ca = os.path.join(self.tmp, "no-such-ca")
        cases = [
            ("no CA", {"ca": missing_ca}, "acme.web1",
             "olvek: no user CA at %s \u2014 run 'olvek init', which offers to make one and "
             "register it\n" % missing_ca),
            ("protected CA, no terminal", {"ca": self.locked_ca}, "acme.web1",
             "olvek: user CA %s is passphrase-protected; run interactively to enter it\n"
             % self.locked_ca),
            ("glob in the name", {}, "acme.web*",
             'olvek: refusing host name "acme.web*": it may hold only letters, digits, ".", "-" '
             'and "_", and must not begin with "-" \u2014 connect to <tenant>.<vm> by the VM\'s '
             "name\n"),
        ]
        for name, settings, host, line in cases:
            with self.subTest(name):
                home = self.ready_home("home-" + name.replace(" ", "-").replace(",", ""), **settings)
                keygen(home.key)  # not a first run: no notice of a new key
                gate_log = len(self.real.log("gate"))
                status, out, err = home.run(["ssh", host, "whoami"])
                self.assertEqual((status, out, err), (255, "", line))
                # ssh never went on to the gate, nor anywhere else.
                self.assertNotIn("Connection from", self.real.log("gate")[gate_log:])

    def test_a_public_half_without_its_key_is_left_alone(self):
        # The private half lives in an agent or a password manager; olvek
        # must neither make a key over the public half nor touch anything.
        def lone_pub(home):
            os.remove(home.key)

        def lone_pub_and_cert(home):
            self.expire(home)
            os.remove(home.key)

        def lone_cert(home):
            self.expire(home)
            os.remove(home.key)
            os.remove(home.key + ".pub")

        cases = [("a public half", lone_pub, ".pub"),
                 ("a public half and a certificate", lone_pub_and_cert, ".pub"),
                 ("a certificate alone", lone_cert, "-cert.pub")]
        for n, (name, make, left) in enumerate(cases):
            for via in ("olvek ssh", "ssh"):
                with self.subTest(name, via=via):
                    home = self.ready_home("lone-%d-%s" % (n, via.replace(" ", "-")))
                    keygen(home.key)
                    make(home)
                    before = file_digests(home.ssh_dir)
                    gate_log = len(self.real.log("gate"))
                    fetches = self.pin_fetches()
                    argv = ([olvektest.BIN, "ssh", "web1", "whoami"] if via == "olvek ssh"
                            else ["ssh", "acme.web1", "whoami"])
                    status, out, err = home.run(argv)
                    line = ("olvek: %s%s is there without its private key %s \u2014 set OLVEK_KEY "
                            "to the private key's path, or to a path with no key for olvek to make "
                            "one\n" % (home.key, left, home.key))
                    self.assertEqual((status, out, err), (1 if via == "olvek ssh" else 255, "", line))
                    self.assertEqual(file_digests(home.ssh_dir), before)
                    self.assertEqual(self.pin_fetches(), fetches)
                    self.assertNotIn("Connection from", self.real.log("gate")[gate_log:])

    def test_protected_ca_asks_on_the_terminal(self):
        if pexpect is None:
            self.skipTest("python3-pexpect missing")
        home = self.ready_home(ca=self.locked_ca)
        argv = home.wrap(["ssh", "acme.web1", "whoami"])
        child = pexpect.spawn(argv[0], argv[1:], env=home.env, encoding="utf-8", timeout=60)
        child.expect_exact("passphrase for %s: " % self.locked_ca)
        child.sendline(CA_PASS)
        child.expect_exact("ubuntu")
        child.expect(pexpect.EOF)
        child.close()
        self.assertEqual(child.exitstatus, 0)
        self.assertTrue(os.path.exists(home.cert))

    def expire(self, home):
        """Put an expired certificate from the right CA beside the key."""
        subprocess.run(["ssh-keygen", "-q", "-s", self.user_ca, "-I", "old", "-n", "ubuntu",
                        "-V", "20200101:20200102", home.key + ".pub"], check=True, timeout=30,
                       stdin=subprocess.DEVNULL, capture_output=True)

    def test_a_plane_outage_does_not_cut_access(self):
        stopped = "https://127.0.0.1:%d" % closed_port()  # no plane answers there any more
        cases = [  # (what, how the plane fails, the start of the refusal or None)
            ("the plane stopped", {"url": stopped}, None),
            ("connections dropped", {"drop": True}, None),
            ("503", {"status": 503, "body": b"{\"error\":\"down\"}"}, None),
            ("404: the gate is off", {"gate_off": True},
             "olvek: ssh-ca gate is not enabled on this olvek server\n"),
            ("an answer that does not parse", {"status": 200, "body": b"{\"ca\":\"not a key\"}"},
             "olvek: client: parsing ssh CA key: "),
        ]
        for n, (what, fault, refusal) in enumerate(cases):
            with self.subTest(what):
                home = self.ready_home("home-outage-%d" % n)
                self.assertRan(home.run(["ssh", "acme.web1", "true"]))
                pin = identity(home.pin)
                if "url" in fault:
                    # The settings now name a plane that is gone.
                    with open(os.path.join(home.path, ".olvek", "config.json")) as f:
                        doc = json.load(f)
                    doc["url"] = fault["url"]
                    write_json(os.path.join(home.path, ".olvek", "config.json"), doc)
                    home.write_ssh_config()
                else:
                    self.sb.fault(PIN_PATH, count=None, **fault)
                try:
                    self.expire(home)
                    status, out, err = home.run(["ssh", "acme.web1", "whoami"])
                finally:
                    self.sb.clear_faults()
                if refusal is None:
                    self.assertEqual((status, out), (0, "ubuntu\n"), err + self.real.logs())
                    self.assertRegex(err, r"\Aolvek: warning: cannot refresh the host CA pin "
                                          r"\(client: GET /api/v1/ssh-ca: [^\n]*\); keeping %s\n\Z"
                                     % re.escape(home.pin))
                    self.assertEqual(identity(home.pin), pin)
                    # Minted: the next connection asks nothing and warns no more.
                    self.assertGreater(cert_window(home.cert)[1], time.time() + 25 * 60)
                    self.assertRan(home.run(["ssh", "acme.web1", "true"]), "")
                else:
                    self.assertEqual((status, out), (255, ""))
                    self.assertTrue(err.startswith(refusal), err)
                    self.assertEqual(err.count("\n"), 1, err)
        # No pin at all: nothing to keep.
        home = self.make_home("home-never-pinned", url=stopped)
        home.write_ssh_config()
        status, out, err = home.run(["ssh", "acme.web1", "whoami"])
        self.assertEqual((status, out), (255, ""))
        self.assertTrue(err.startswith("olvek: generated SSH key at %s\nolvek: client: GET "
                                       "/api/v1/ssh-ca: " % home.key), err)
        self.assertFalse(os.path.exists(home.pin))

    def test_shared_connections(self):
        home = self.make_home("mux")
        status, out, err = olvektest.run(["ssh-config", "--multiplex=2m"], home.env)
        self.assertEqual(status, 0, err)
        self.assertIn("can\n# outlive its 31-minute certificate by up to 2m", out)
        os.makedirs(home.ssh_dir, mode=0o700)
        with open(os.path.join(home.ssh_dir, "config"), "w") as f:
            f.write(out)
        control = os.path.join(home.ssh_dir, "olvek_mux")
        try:
            self.assertRan(home.run(["ssh", "acme.web1", "whoami"]), "ubuntu\n")
            self.assertEqual(stat.S_IMODE(os.stat(control).st_mode), 0o700)
            status, out, err = home.run(["ssh", "-O", "check", "acme.web1"])
            self.assertEqual(status, 0, err)
            self.assertRegex(err, r"\AMaster running \(pid=\d+\)\r?\n\Z")
            sockets = os.listdir(control)
            self.assertEqual(len(sockets), 1, sockets)
            self.assertTrue(stat.S_ISSOCK(os.stat(os.path.join(control, sockets[0])).st_mode))
            # Later connections go over it: the gate sees no new one.
            gate_log = len(self.real.log("gate"))
            for _ in range(3):
                self.assertRan(home.run(["ssh", "acme.web1", "whoami"]), "ubuntu\n")
            self.assertNotIn("Accepted", self.real.log("gate")[gate_log:])
            # The gate's own hop shares nothing.
            status, out, err = home.run(["ssh", "-G", self.real.gate.rsplit(":", 1)[0]])
            self.assertNotIn("controlpath", out)
        finally:
            home.run(["ssh", "-O", "exit", "acme.web1"])

    def test_install_then_uninstall_through_real_ssh(self):
        # A catch-all block that would win, were the Include not first.
        mine = "# mine\r\nHost *\r\n    User nobody\r\n    ConnectTimeout 9\r\n"
        for where in ("ssh's home", "another home"):
            with self.subTest(where):
                home = self.make_home("home-install-" + where.split()[0].replace("'", ""))
                os.makedirs(home.ssh_dir, mode=0o700)
                config = os.path.join(home.ssh_dir, "config")
                with open(config, "w", newline="") as f:
                    f.write(mine)
                os.chmod(config, 0o640)
                # In ssh's home the line says "~"; elsewhere ssh is given the
                # file with -F and the line names the settings absolutely.
                wrap = home.wrap if where == "ssh's home" else (lambda argv: argv)
                line = ("Include ~/.ssh/olvek.conf" if where == "ssh's home" else
                        "Include %s/olvek.conf" % home.ssh_dir)
                ssh = ["ssh"] if where == "ssh's home" else ["ssh", "-F", config]
                for _ in range(2):
                    p = subprocess.run(wrap([olvektest.BIN, "ssh-config", "--install"]),
                                       env=home.env, capture_output=True, text=True, timeout=60)
                    self.assertEqual((p.returncode, p.stdout, p.stderr), (0, "", ""))
                with open(config, newline="") as f:
                    self.assertEqual(f.read(), line + "\r\n" + mine)
                p = subprocess.run(wrap(ssh + ["acme.web1", "whoami"]), env=home.env,
                                   capture_output=True, text=True, timeout=60,
                                   stdin=subprocess.DEVNULL)
                self.assertEqual((p.returncode, p.stdout), (0, "ubuntu\n"), p.stderr)
                p = subprocess.run(wrap([olvektest.BIN, "ssh-config", "--uninstall"]),
                                   env=home.env, capture_output=True, text=True, timeout=60)
                self.assertEqual((p.returncode, p.stdout, p.stderr), (0, "", ""))
                with open(config, newline="") as f:
                    self.assertEqual(f.read(), mine)
                self.assertEqual(stat.S_IMODE(os.stat(config).st_mode), 0o640)
                self.assertFalse(os.path.exists(os.path.join(home.ssh_dir, "olvek.conf")))


if __name__ == "__main__":
    why = realssh.missing()
    if not why:
        for tool in ("scp", "sftp", "rsync", "git"):
            if shutil.which(tool) is None:
                why = "%s missing: run scripts/setup.sh" % tool
    if not why and not sandboxctl.have_asyncssh():
        why = "python3-asyncssh missing: the sandbox has no host CA without it"
    if why:
        realssh.skip_or_fail(why)
    olvektest.main()
