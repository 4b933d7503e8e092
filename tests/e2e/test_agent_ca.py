"""The user CA in ssh-agent: real ssh-agent and ssh-add holding Ed25519, RSA
and ECDSA CAs whose private files are gone, and a CA on a PKCS#11 token
(SoftHSM2) loaded with `ssh-add -s`; `olvek ssh` and plain ssh through
`olvek ssh-config` reach a real sshd guest through a real sshd gate
(tests/e2e/realssh.py).  Then agents that cannot serve, real or scripted:
one line each, status 1, no certificate written, never a hang."""

import base64
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time

import olvektest
from olvektest import Case, clean_env, fingerprint, need, run, with_vars

import realssh
from test_ssh_config import Home

SOFTHSM = "/usr/lib/softhsm/libsofthsm2.so"
TOKEN_PIN = "4711"
CA_PASS = "correct horse"


def write_script(path, text):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + text + "\n")
    os.chmod(path, 0o700)


def ssh_keygen(*args, env=None):
    subprocess.run(["ssh-keygen", "-q", *args], check=True, timeout=60, env=env,
                   stdin=subprocess.DEVNULL, capture_output=True)


def signing_ca(cert):
    """ssh-keygen -L's "Signing CA:" line of the certificate at `cert`."""
    out = subprocess.run(["ssh-keygen", "-L", "-f", cert], capture_output=True, text=True,
                         check=True, timeout=30).stdout
    return next(l.strip() for l in out.splitlines() if l.strip().startswith("Signing CA:"))


class Agent:
    """A real ssh-agent on a socket in `tmp`, with `env` (SSH_ASKPASS for
    confirmations, SOFTHSM2_CONF for the token); stopped by the test's
    clean-ups."""

    def __init__(self, case, tmp, name, env=None):
        self.sock = os.path.join(tmp, name + ".sock")
        self.env = with_vars(dict(env or os.environ), SSH_AUTH_SOCK=self.sock)
        proc = subprocess.Popen(["timeout", "600", "ssh-agent", "-D", "-a", self.sock],
                                env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        case.addCleanup(proc.wait, 10)
        case.addCleanup(proc.terminate)
        deadline = time.monotonic() + 20
        while not os.path.exists(self.sock):
            if proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("ssh-agent made no socket")
            time.sleep(0.05)

    def add(self, *args, askpass=None):
        env = self.env
        if askpass:
            env = with_vars(dict(env), SSH_ASKPASS=askpass, SSH_ASKPASS_REQUIRE="force",
                            DISPLAY=":0")
        subprocess.run(["ssh-add", "-q", *args], env=env, check=True, timeout=60,
                       stdin=subprocess.DEVNULL, capture_output=True)


def make_token(tmp):
    """A SoftHSM2 token in `tmp` with an ECDSA P-256 key made by pkcs11-tool;
    (SOFTHSM2_CONF, the key's public line)."""
    tokens = os.path.join(tmp, "tokens")
    os.makedirs(tokens)
    conf = os.path.join(tmp, "softhsm2.conf")
    with open(conf, "w") as f:
        f.write("directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n"
                % tokens)
    env = with_vars(dict(os.environ), SOFTHSM2_CONF=conf)
    for argv in (["softhsm2-util", "--init-token", "--free", "--label", "olvek-ca",
                  "--pin", TOKEN_PIN, "--so-pin", "0" + TOKEN_PIN],
                 ["pkcs11-tool", "--module", SOFTHSM, "--login", "--pin", TOKEN_PIN,
                  "--keypairgen", "--key-type", "EC:prime256v1", "--id", "01", "--label", "ca"]):
        subprocess.run(argv, env=env, check=True, timeout=60, stdin=subprocess.DEVNULL,
                       capture_output=True)
    out = subprocess.run(["ssh-keygen", "-D", SOFTHSM], env=env, check=True, timeout=60,
                         capture_output=True, text=True).stdout
    line = next(l for l in out.splitlines() if l.startswith("ecdsa-"))
    return conf, " ".join(line.split()[:2])


class AgentCA(Case):
    """CAs held by real agents, against a real gate and guest that trust
    every one of them."""

    KINDS = (("ed25519", ["-t", "ed25519"], "ssh-ed25519"),
             ("rsa", ["-t", "rsa", "-b", "3072"], "rsa-sha2-512"),
             ("ecdsa", ["-t", "ecdsa", "-b", "384"], "ecdsa-sha2-nistp384"))

    @classmethod
    def setUpClass(cls):
        realssh.require("ssh", "ssh-agent", "ssh-add", "python3-asyncssh", SOFTHSM, "softhsm2-util",
                        "pkcs11-tool")
        import sandboxctl
        cls.ca_dir = tempfile.mkdtemp(prefix="olvek-agent-ca-")
        cls.addClassCleanup(shutil.rmtree, cls.ca_dir, True)
        lines = []
        for kind, args, _ in cls.KINDS:
            path = os.path.join(cls.ca_dir, kind)
            ssh_keygen(*args, "-N", "", "-C", "", "-f", path)
            with open(path + ".pub") as f:
                lines.append(f.read().strip())
        cls.locked_ca = os.path.join(cls.ca_dir, "locked")
        ssh_keygen("-t", "ed25519", "-N", CA_PASS, "-C", "", "-f", cls.locked_ca)
        with open(cls.locked_ca + ".pub") as f:
            lines.append(f.read().strip())
        cls.token_conf, cls.token_line = make_token(cls.ca_dir)
        lines.append(cls.token_line)
        cls.sb = sandboxctl.Sandbox()
        cls.addClassCleanup(cls.sb.stop)
        cls.sb.start()
        cls.real = realssh.RealSsh("\n".join(lines), cls.sb.host_ca_key, names=["acme.web1"])
        cls.addClassCleanup(cls.real.stop)
        cls.real.start()

    def public_only(self, name, source=None, line=None):
        """A CA of which only "<path>.pub" is here; its path."""
        path = os.path.join(self.tmp, name)
        if line is None:
            with open((source or os.path.join(self.ca_dir, name)) + ".pub") as f:
                line = f.read()
        with open(path + ".pub", "w") as f:
            f.write(line.strip() + "\n")
        return path

    def env_for(self, home, ca, sock):
        env = with_vars(self.sb.env(base=clean_env(home), token=False), OLVEK_CA=ca,
                        OLVEK_TENANT="acme", OLVEK_GATE=self.real.gate, SSH_AUTH_SOCK=sock)
        env.pop("OLVEK_TOKEN", None)
        return env

    def assertLoggedInWith(self, home, ca, sock, alg):
        status, out, err = run(["ssh", "web1", "whoami"], self.env_for(home, ca, sock), timeout=90)
        self.assertEqual((status, out), (0, "ubuntu\n"), err + self.real.logs())
        self.assertNotIn("passphrase", err)
        cert = os.path.join(home, ".ssh", "id_ed25519-cert.pub")
        line = signing_ca(cert)
        self.assertIn(fingerprint(ca + ".pub"), line)
        self.assertIn("(using %s)" % alg, line)

    def test_cas_whose_files_are_gone(self):
        agent = Agent(self, self.tmp, "agent")
        for kind, _, alg in self.KINDS:
            with self.subTest(kind):
                agent.add(os.path.join(self.ca_dir, kind))
                ca = self.public_only(kind)
                home = os.path.join(self.tmp, "home-" + kind)
                self.assertLoggedInWith(home, ca, agent.sock, alg)

    def test_protected_ca_added_once_asks_nothing(self):
        agent = Agent(self, self.tmp, "agent")
        askpass = os.path.join(self.tmp, "askpass")
        write_script(askpass, "echo '%s'" % CA_PASS)
        agent.add(self.locked_ca, askpass=askpass)
        ca = os.path.join(self.tmp, "locked")
        for suffix in ("", ".pub"):
            shutil.copy(self.locked_ca + suffix, ca + suffix)
        # Standard input is no terminal: a file CA would be refused.
        self.assertLoggedInWith(os.path.join(self.tmp, "home"), ca, agent.sock, "ssh-ed25519")

    def test_ca_on_a_token(self):
        askpass = os.path.join(self.tmp, "pin")
        write_script(askpass, "echo '%s'" % TOKEN_PIN)
        agent = Agent(self, self.tmp, "agent",
                      env=with_vars(dict(os.environ), SOFTHSM2_CONF=self.token_conf))
        agent.add("-s", SOFTHSM, askpass=askpass)
        ca = self.public_only("token", line=self.token_line)
        self.assertLoggedInWith(os.path.join(self.tmp, "home"), ca, agent.sock,
                                "ecdsa-sha2-nistp256")

    def test_plain_ssh_through_ssh_config(self):
        agent = Agent(self, self.tmp, "agent")
        agent.add(os.path.join(self.ca_dir, "rsa"))
        ca = self.public_only("rsa")
        path = os.path.join(self.tmp, "home-config")
        env = with_vars(clean_env(path), SSL_CERT_FILE=self.sb.ssl_cert_file,
                        SSH_AUTH_SOCK=agent.sock)
        home = Home(path, {"url": self.sb.url, "tenant": "acme", "gate": self.real.gate,
                           "ca": ca}, env)
        home.write_ssh_config()
        status, out, err = home.run(["ssh", "acme.web1", "whoami"], timeout=90)
        self.assertEqual((status, out), (0, "ubuntu\n"), err + self.real.logs())
        line = signing_ca(home.cert)
        self.assertIn(fingerprint(ca + ".pub"), line)
        self.assertIn("(using rsa-sha2-512)", line)


class ScriptedAgent:
    """An agent on a unix socket that answers every request with the bytes
    `answer(request_type)` returns (None: say nothing and keep the line
    open); stopped by the test's clean-ups."""

    def __init__(self, case, path, answer):
        self.answer = answer
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(8)
        self.stop = threading.Event()
        self.conns = []
        threading.Thread(target=self.serve, daemon=True).start()
        case.addCleanup(self.close)

    def serve(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=self.talk, args=(conn,), daemon=True).start()

    def talk(self, conn):
        try:
            while True:
                head = conn.recv(4, socket.MSG_WAITALL)
                if len(head) < 4:
                    return
                body = conn.recv(struct.unpack(">I", head)[0], socket.MSG_WAITALL)
                out = self.answer(body[0])
                if out is None:
                    self.stop.wait(120)
                    return
                conn.sendall(out)
                if len(out) < 4 or struct.unpack(">I", out[:4])[0] != len(out) - 4:
                    conn.close()  # an answer cut short ends with the line
                    return
        except OSError:
            return

    def close(self):
        self.stop.set()
        self.sock.close()
        for c in self.conns:
            c.close()


def frame(body):
    return struct.pack(">I", len(body)) + body


def sshstr(b):
    return struct.pack(">I", len(b)) + b


class AgentsThatCannotServe(Case):
    """The CA's private file is gone and the agent cannot sign: one line,
    status 1, the earlier certificate untouched, in bounded time."""

    def setUp(self):
        super().setUp()
        need("ssh-keygen")
        self.ca = os.path.join(self.tmp, "ca")
        olvektest.keygen(self.ca)
        with open(self.ca + ".pub") as f:
            self.blob = base64.b64decode(f.read().split()[1])
        self.ca_fp = fingerprint(self.ca + ".pub")
        self.key = os.path.join(self.home, ".ssh", "id_ed25519")
        olvektest.keygen(self.key)
        self.cert = self.key + "-cert.pub"
        with open(self.cert, "w") as f:
            f.write("earlier\n")

    def mint(self, sock):
        env = self.env(OLVEK_CA=self.ca, OLVEK_TENANT="acme", OLVEK_GATE="127.0.0.1:9",
                       OLVEK_URL="https://127.0.0.1:9", SSH_AUTH_SOCK=sock)
        if sock is None:
            env.pop("SSH_AUTH_SOCK", None)
        start = time.monotonic()
        status, out, err = run(["ssh", "web1"], env, timeout=60)
        return status, out, err, time.monotonic() - start

    def holding(self):
        return frame(b"\x0c" + struct.pack(">I", 1) + sshstr(self.blob) + sshstr(b"ca"))

    def test_each_is_one_line(self):
        os.remove(self.ca)  # only ca.pub is left
        gone = os.path.join(self.tmp, "gone.sock")
        no_private = "olvek: user CA %s has no private half here and " % self.ca
        hint = " — add the key to ssh-agent with 'ssh-add %s'\n" % self.ca
        lists_then = lambda sign: (lambda t: self.holding() if t == 11 else sign)
        cases = [
            ("no agent", None, None,
             no_private + "SSH_AUTH_SOCK is not set, so no agent was asked" + hint),
            ("nobody at the socket", gone, None,
             no_private + "the agent at SSH_AUTH_SOCK (%s) is not reachable: connect: no such "
             "file or directory" % gone + hint),
            ("an agent without the key", "script",
             lambda t: frame(b"\x0c" + struct.pack(">I", 0)),
             no_private + "the agent at SSH_AUTH_SOCK does not hold it (%s)" % self.ca_fp + hint),
            ("an agent that refuses", "script", lists_then(frame(b"\x05")),
             "olvek: user CA %s: the agent at SSH_AUTH_SOCK refused to sign — accept its "
             "confirmation prompt, or add the key again with 'ssh-add %s'\n" % (self.ca, self.ca)),
            ("a socket that never answers", "script", lambda t: None,
             no_private + "the agent at SSH_AUTH_SOCK did not answer within 5 s" + hint),
            ("a truncated answer", "script", lambda t: struct.pack(">I", 100) + b"\x0c\x00",
             no_private + "the agent at SSH_AUTH_SOCK sent a malformed answer: cut short" + hint),
            ("an oversized answer", "script", lambda t: struct.pack(">I", 1 << 30) + b"\x0c" * 64,
             no_private + "the agent at SSH_AUTH_SOCK sent a malformed answer: a message of "
             "1073741824 bytes, more than the 262144 allowed" + hint),
            ("a signature answered with garbage", "script",
             lists_then(frame(b"\x0e" + sshstr(sshstr(b"ssh-ed25519") + sshstr(b"\x00" * 64)))),
             "olvek: user CA %s: the agent at SSH_AUTH_SOCK sent a malformed answer: a signature "
             "that does not verify\n" % self.ca),
        ]
        for n, (what, sock, answer, line) in enumerate(cases):
            with self.subTest(what):
                if sock == "script":
                    sock = os.path.join(self.tmp, "agent-%d.sock" % n)
                    ScriptedAgent(self, sock, answer)
                status, out, err, took = self.mint(sock)
                self.assertEqual((status, out, err), (1, "", line))
                self.assertLess(took, 30, "bounded")
                with open(self.cert) as f:
                    self.assertEqual(f.read(), "earlier\n")

    def test_a_declined_confirmation_is_a_refusal(self):
        need("ssh-agent", "ssh-add")
        # ssh-agent asks SSH_ASKPASS to confirm each use of a key added with
        # -c; this one says no.
        agent = Agent(self, self.tmp, "agent",
                      env=with_vars(dict(os.environ), SSH_ASKPASS="/bin/false",
                                    SSH_ASKPASS_REQUIRE="force", DISPLAY=":0"))
        agent.add("-c", self.ca)
        os.remove(self.ca)
        status, out, err, _ = self.mint(agent.sock)
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, "olvek: user CA %s: the agent at SSH_AUTH_SOCK refused to sign — "
                         "accept its confirmation prompt, or add the key again with 'ssh-add %s'\n"
                         % (self.ca, self.ca))
        with open(self.cert) as f:
            self.assertEqual(f.read(), "earlier\n")


if __name__ == "__main__":
    olvektest.main()
