"""olvek init end to end: whole conversations against the sandbox plane, typed
on a pseudo-terminal and piped, the files they leave behind, and the ways
they fail.

A conversation is written once, as the screen of a terminal shows it, with
every answer marked «answer» (echoed as typed) or «!answer» (typed with echo
off).  On a terminal the answers are typed when their question appears; from
a pipe they are all written up front, and the expected output is the same
text without the answers and the line ends that their echo would have made.
"""

import io
import os
import pwd
import re
import resource
import signal
import socket
import subprocess
import uuid

from olvektest import BIN, Case, fingerprint, keygen, main, need, skip_or_fail, with_vars

import sandboxctl

try:
    import pexpect
except ImportError:  # the piped conversations still run
    pexpect = None

ANSWER = re.compile(r"«(!?)([^»]*)»\n")
DONE = "\nDone. `olvek ssh <vm>` from here \u2014 no environment needed.\n"
GATE = "gate.sbx:2222"
TOKEN_PROMPT = (
    "  A personal access token, minted in the console under Settings \u2192\n"
    "  Personal access tokens. It is used once, to ask the plane who you\n"
    "  are, and is not stored.\n"
    "  token: ")


def key_id():
    return pwd.getpwuid(os.getuid()).pw_name + "@" + socket.gethostname()


def config_bytes(**fields):
    """The file that the configuration writer makes, for plain values."""
    members = ['  "%s": "%s"' % (k, v) for k, v in fields.items() if v]
    if not members:
        return "{}\n"
    return "{\n" + ",\n".join(members) + "\n}\n"


def read(path):
    with open(path, "rb") as f:
        return f.read().decode()


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


class InitCase(Case):
    @classmethod
    def setUpClass(cls):
        need("ssh-keygen")
        cls.sb = sandboxctl.Sandbox(gate=False).start()

    @classmethod
    def tearDownClass(cls):
        cls.sb.stop()

    def setUp(self):
        super().setUp()
        self.sb.clear_faults()
        # A tenant and a token of this test's own, so that the CAs it
        # registers are its own.
        self.tenant = "t" + uuid.uuid4().hex[:10]
        self.token = "pat_" + uuid.uuid4().hex
        self.email = self.tenant + "@example.com"
        self.sb.add_token(self.token, tenant=self.tenant, email=self.email, ssh_gate=GATE)
        self.url = self.sb.url
        self.ssh = os.path.join(self.home, ".ssh")
        self.ca = os.path.join(self.ssh, "olvek_user_ca")
        self.key = os.path.join(self.ssh, "id_ed25519")
        self.cfg = os.path.join(self.home, ".olvek", "config.json")

    def init_env(self, token=False, **extra):
        env = self.sb.env(base=self.env(), token=False)
        if token:
            env["OLVEK_TOKEN"] = self.token
        return with_vars(env, **extra)

    # --- the two ways of answering ---------------------------------------
    def on_terminal(self, transcript, env, args=("init",)):
        """Type the answers of `transcript` on a pseudo-terminal, each when
        its question is on screen; return (status, screen)."""
        if pexpect is None:
            skip_or_fail("missing: python3-pexpect")
        child = pexpect.spawn(BIN, list(args), env=env, encoding="utf-8", timeout=30)
        screen = io.StringIO()
        child.logfile_read = screen
        pos = 0
        for m in ANSWER.finditer(transcript):
            child.expect_exact(transcript[pos:m.start()].rsplit("\n", 1)[-1])
            if m.group(1):
                self.assertTrue(child.waitnoecho(timeout=10), "echo stayed on for " + m.group(2))
            child.sendline(m.group(2))
            pos = m.end()
        child.expect(pexpect.EOF)
        child.close()
        return child.exitstatus, screen.getvalue().replace("\r\n", "\n")

    def piped(self, transcript, env, args=("init",)):
        """Write every answer of `transcript` to a pipe up front; return
        (status, stdout, stderr)."""
        answers = "".join(m.group(2) + "\n" for m in ANSWER.finditer(transcript))
        p = subprocess.run([BIN, *args], input=answers.encode(), env=env, capture_output=True,
                           timeout=60)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def converse(self, mode, transcript, env, status=0, err=""):
        """Hold the conversation in `mode` and compare what the user sees
        with `transcript`, line by line; `err` is the error line, if any."""
        if mode == "terminal":
            got, screen = self.on_terminal(transcript, env)
            want = ANSWER.sub(lambda m: ("" if m.group(1) else m.group(2)) + "\n", transcript)
            self.assertEqual(screen.split("\n"), (want + err).split("\n"))
            out = screen
        else:
            got, out, stderr = self.piped(transcript, env)
            self.assertEqual(out.split("\n"), ANSWER.sub("", transcript).split("\n"))
            self.assertEqual(stderr, err)
        self.assertEqual(got, status, out)
        self.assertNotIn(self.token, out)
        return out

    def assert_no_token_in_files(self):
        for root, _, files in os.walk(self.tmp):
            for name in files:
                with open(os.path.join(root, name), "rb") as f:
                    self.assertNotIn(self.token.encode(), f.read(), name)

    # --- pieces of the conversation --------------------------------------
    def step1_typed(self):
        return ("Step 1/3: prove your identity against %s\n" % self.url + TOKEN_PROMPT +
                "«!%s»\n" % self.token + self.identified())

    def step1_env(self, answer="y"):
        return ("Step 1/3: prove your identity against %s\n"
                "  Using the token from OLVEK_TOKEN to call GET %s/api/v1/me.\n"
                "  Ask the plane who this token is? [y/N] «%s»\n" % (self.url, self.url, answer) +
                self.identified())

    def identified(self):
        return ("  %s, tenant %s.\n"
                "  This plane's SSH gate is %s.\n" % (self.email, self.tenant, GATE))

    def step2_heading(self):
        return "\nStep 2/3: the SSH CA for tenant %s\n" % self.tenant

    def none_registered(self):
        return ("  %s has none registered. Until it does, a VM created for it would\n"
                "  trust no certificate at all \u2014 which is why create refuses one.\n"
                % self.tenant)

    def step3(self, rows, tail):
        lines = "".join("    %-7s %s\n" % row for row in rows)
        return "\nStep 3/3: write %s\n" % self.cfg + lines + tail

    def rows(self, ca=None, gate=GATE):
        return [("url", self.url), ("gate", gate), ("tenant", self.tenant),
                ("ca", ca or self.ca), ("key", self.key)]

    def first_run(self):
        return (self.step1_typed() + self.step2_heading() + self.none_registered() +
                "  There is no signing key at %s.\n" % self.ca +
                "  Do you already have a CA key, elsewhere on this machine? [y/N] «n»\n"
                "  A new ed25519 CA would be written, and nothing else touched:\n"
                "    %s      private, mode 0600 \u2014 olvek never sees this half\n"
                "    %s.pub  public, mode 0644 \u2014 this is the half that gets registered\n"
                "  Generate it? [y/N] «  Y  »\n"
                "  Wrote %s and %s.pub.\n" % (self.ca, self.ca, self.ca, self.ca) +
                "  Register this key's public half with %s? [y/N] «yes»\n" % self.tenant +
                "  label for it: [%s] « laptop ca »\n" % key_id() +
                "  Registered <FP> as \"laptop ca\". olvek holds the public half only.\n" +
                self.step3(self.rows(), "  Write it? [y/N] «y»\n  Written.\n") + DONE)


MODES = ("terminal", "pipe")


class Conversations(InitCase):
    def test_first_run_then_second_run(self):
        for mode in MODES:
            with self.subTest(mode=mode):
                if mode != MODES[0]:
                    self.setUp()
                # The fingerprint is known only once the key exists: compare
                # the screen up to it, then the whole of it.
                transcript = self.first_run()
                env = self.init_env()
                if mode == "terminal":
                    status, screen = self.on_terminal(transcript, env)
                    want = ANSWER.sub(lambda m: ("" if m.group(1) else m.group(2)) + "\n",
                                      transcript)
                else:
                    status, screen, err = self.piped(transcript, env)
                    self.assertEqual(err, "")
                    want = ANSWER.sub("", transcript)
                fp = fingerprint(self.ca + ".pub")
                self.assertEqual(status, 0, screen)
                self.assertEqual(screen.split("\n"), want.replace("<FP>", fp).split("\n"))
                self.assertNotIn(self.token, screen)

                # The files: the CA pair, the configuration, no token anywhere.
                self.assertEqual(os.stat(self.ca).st_mode & 0o7777, 0o600)
                self.assertEqual(os.stat(self.ca + ".pub").st_mode & 0o7777, 0o644)
                self.assertEqual(os.stat(self.cfg).st_mode & 0o7777, 0o600)
                self.assertEqual(read(self.cfg), config_bytes(
                    url=self.url, gate=GATE, tenant=self.tenant, ca=self.ca, key=self.key))
                self.assert_no_token_in_files()
                cas = self.sb.user_cas(self.tenant)
                self.assertEqual([(c["fingerprint"], c["label"]) for c in cas],
                                 [(fp, "laptop ca")])
                self.assertEqual(cas[0]["pubkey"].split()[:2], read(self.ca + ".pub").split())

                # The second run finds everything done and writes nothing.
                before = os.stat(self.cfg)
                second = (self.step1_env() + self.step2_heading() +
                          "  %s has 1 registered:\n    %s  laptop ca\n" % (self.tenant, fp) +
                          "  Already done: %s is registered as laptop ca.\n" % fp +
                          self.step3(self.rows(),
                                     "  Already done: the file says exactly this.\n") + DONE)
                self.converse(mode, second, self.init_env(token=True))
                after = os.stat(self.cfg)
                self.assertEqual((after.st_ino, after.st_mtime_ns),
                                 (before.st_ino, before.st_mtime_ns))
                self.assertEqual(len(self.sb.user_cas(self.tenant)), 1)

    def test_existing_key_named_by_its_pub_path(self):
        for mode in MODES:
            with self.subTest(mode=mode):
                if mode != MODES[0]:
                    self.setUp()
                mine = os.path.join(self.home, "keys", "myca")
                keygen(mine)
                fp = fingerprint(mine + ".pub")
                nowhere = os.path.join(self.home, "nowhere")
                transcript = (
                    self.step1_typed() + self.step2_heading() + self.none_registered() +
                    "  There is no signing key at %s.\n" % self.ca +
                    "  Do you already have a CA key, elsewhere on this machine? [y/N] «y»\n"
                    "  path to it (the private key, or its .pub): «~/nowhere»\n"
                    "  open %s: no such file or directory\n" % nowhere +
                    "  Name a different path? [y/N] «y»\n"
                    "  path to it (the private key, or its .pub): « ~/keys/myca.pub »\n"
                    "  Register this key's public half with %s? [y/N] «y»\n" % self.tenant +
                    "  label for it: [%s] «»\n" % key_id() +
                    "  Registered %s as \"%s\". olvek holds the public half only.\n"
                    % (fp, key_id()) +
                    self.step3(self.rows(ca=mine), "  Write it? [y/N] «y»\n  Written.\n") + DONE)
                self.converse(mode, transcript, self.init_env())
                self.assertEqual(read(self.cfg), config_bytes(
                    url=self.url, gate=GATE, tenant=self.tenant, ca=mine, key=self.key))
                self.assertFalse(os.path.exists(self.ca))
                self.assertEqual([(c["fingerprint"], c["label"])
                                  for c in self.sb.user_cas(self.tenant)], [(fp, key_id())])

    def test_move_to_another_plane(self):
        for mode in MODES:
            with self.subTest(mode=mode):
                if mode != MODES[0]:
                    self.setUp()
                keygen(self.ca)
                fp = fingerprint(self.ca + ".pub")
                self.sb.register_user_ca(read(self.ca + ".pub"), label="", tenant=self.tenant)
                old = config_bytes(url="https://old.example", gate="old.example:22",
                                   tenant="oldco", ca=self.ca, key=self.key)
                write(self.cfg, old)
                transcript = (
                    "Step 1/3: prove your identity against %s\n" % self.url + TOKEN_PROMPT +
                    "«!%s»\n" % self.token +
                    "  %s, tenant %s.\n" % (self.email, self.tenant) +
                    "  the config file pins old.example:22; this plane names %s \u2014 keeping "
                    "your pin.\n" % GATE + self.step2_heading() +
                    "  %s has 1 registered:\n    %s  (no label)\n" % (self.tenant, fp) +
                    "  Already done: %s is registered as (no label).\n" % fp +
                    "\nStep 3/3: write %s\n" % self.cfg +
                    "    url     %s  (was https://old.example)\n" % self.url +
                    "    gate    old.example:22\n"
                    "    tenant  %s  (was oldco)\n" % self.tenant +
                    "    ca      %s\n    key     %s\n" % (self.ca, self.key) +
                    "  This moves the laptop to a different plane: https://old.example \u2192 "
                    "%s.\n" % self.url +
                    "  The tenant and CA above belong to the new one.\n"
                    "  Write it? [y/N] «y»\n  Written.\n" + DONE)
                self.converse(mode, transcript, self.init_env())
                self.assertEqual(read(self.cfg), config_bytes(
                    url=self.url, gate="old.example:22", tenant=self.tenant, ca=self.ca,
                    key=self.key))
                self.assertEqual(os.stat(self.cfg).st_mode & 0o7777, 0o600)

    def test_declining_each_question(self):
        for mode in MODES:
            with self.subTest(mode=mode, step=1):
                if mode != MODES[0]:
                    self.setUp()
                self.sb.reset_requests()
                transcript = (
                    "Step 1/3: prove your identity against %s\n"
                    "  Using the token from OLVEK_TOKEN to call GET %s/api/v1/me.\n"
                    "  Ask the plane who this token is? [y/N] «n»\n" % (self.url, self.url))
                self.converse(mode, transcript, self.init_env(token=True), status=1,
                              err="olvek: declined \u2014 init has nothing to go on without an "
                                  "identity\n")
                self.assertEqual(self.sb.requests(), [])

            with self.subTest(mode=mode, step="2 and 3, no key"):
                transcript = (
                    self.step1_typed() + self.step2_heading() + self.none_registered() +
                    "  There is no signing key at %s.\n" % self.ca +
                    "  Do you already have a CA key, elsewhere on this machine? [y/N] «»\n"
                    "  A new ed25519 CA would be written, and nothing else touched:\n"
                    "    %s      private, mode 0600 \u2014 olvek never sees this half\n"
                    "    %s.pub  public, mode 0644 \u2014 this is the half that gets registered\n"
                    "  Generate it? [y/N] «no»\n" % (self.ca, self.ca) +
                    "  Skipped \u2014 no signing key settled. `olvek ssh` cannot mint a cert "
                    "until there is one.\n" +
                    self.step3(self.rows(), "  Write it? [y/N] «nope»\n"
                               "  Skipped \u2014 the file is unchanged.\n") + DONE)
                self.converse(mode, transcript, self.init_env())
                self.assertFalse(os.path.exists(self.cfg))
                self.assertFalse(os.path.exists(self.ssh))

            with self.subTest(mode=mode, step="2, unregistered key"):
                other = keygen(os.path.join(self.tmp, "other", "ca"))
                self.sb.register_user_ca(other, label="ops", tenant=self.tenant)
                other_fp = fingerprint(os.path.join(self.tmp, "other", "ca.pub"))
                keygen(self.ca)
                fp = fingerprint(self.ca + ".pub")
                transcript = (
                    self.step1_typed() + self.step2_heading() +
                    "  %s has 1 registered:\n    %s  ops\n" % (self.tenant, other_fp) +
                    "  The key at %s is %s \u2014 not one of the above.\n" % (self.ca, fp) +
                    "  Certs it signs would be refused by every guest of this tenant.\n"
                    "  Register this key's public half with %s? [y/N] «n»\n" % self.tenant +
                    "  Skipped \u2014 nothing registered.\n" +
                    self.step3(self.rows(), "  Write it? [y/N] «y»\n  Written.\n") + DONE)
                self.converse(mode, transcript, self.init_env())
                self.assertEqual(len(self.sb.user_cas(self.tenant)), 1)
                self.assertIn('"ca": "%s"' % self.ca, read(self.cfg))


class TypedAhead(InitCase):
    """Every answer in one write on the terminal: pasted with the token once
    the token prompt is up, or typed before olvek has written anything.
    None of it may be lost when echo goes off for the token or comes back."""

    def paste(self, transcript, when):
        if pexpect is None:
            self.skipTest("python3-pexpect missing")
        answers = "".join(m.group(2) + "\n" for m in ANSWER.finditer(transcript))
        child = pexpect.spawn(BIN, ["init"], env=self.init_env(), encoding="utf-8", timeout=30)
        self.addCleanup(child.close, force=True)
        screen = io.StringIO()
        child.logfile_read = screen
        if when == "with the token":
            child.expect_exact("  token: ")
            self.assertTrue(child.waitnoecho(timeout=10))
        child.send(answers)
        # A lost answer leaves init waiting for it: the timeout is the failure.
        child.expect(pexpect.EOF)
        child.close()
        return child.exitstatus, screen.getvalue().replace("\r\n", "\n")

    def test_all_answers_in_one_write(self):
        for when in ("with the token", "before the first prompt"):
            with self.subTest(when=when):
                if when != "with the token":
                    self.setUp()
                transcript = self.first_run()
                status, screen = self.paste(transcript, when)
                fp = fingerprint(self.ca + ".pub")
                self.assertEqual(status, 0, screen)
                if when == "with the token":
                    # Echo was off when the answers arrived: the screen is
                    # the questions alone, and the line end after the token.
                    want = ANSWER.sub(lambda m: "\n" if m.group(1) else "", transcript)
                    self.assertEqual(screen.split("\n"), want.replace("<FP>", fp).split("\n"))
                    self.assertNotIn(self.token, screen)
                else:
                    # The terminal echoed them as they were typed; only the
                    # end of the screen is certain.
                    self.assertTrue(screen.endswith(DONE), screen)
                self.assertEqual(read(self.cfg), config_bytes(
                    url=self.url, gate=GATE, tenant=self.tenant, ca=self.ca, key=self.key))
                self.assertEqual([(c["fingerprint"], c["label"])
                                  for c in self.sb.user_cas(self.tenant)], [(fp, "laptop ca")])


class EndOfInput(InitCase):
    """Answers from a pipe that ends early."""

    def test_end_of_input_in_each_step(self):
        keygen(os.path.join(self.home, "keys", "ca"))
        cases = [
            ("the confirmation of step 1", self.init_env(token=True), "",
             "Step 1/3: prove your identity against %s\n"
             "  Using the token from OLVEK_TOKEN to call GET %s/api/v1/me.\n"
             "  Ask the plane who this token is? [y/N] \n" % (self.url, self.url),
             "olvek: declined \u2014 init has nothing to go on without an identity\n"),
            ("the token prompt", self.init_env(), "",
             "Step 1/3: prove your identity against %s\n" % self.url + TOKEN_PROMPT,
             "olvek: EOF\n"),
            ("the path question", self.init_env(), self.token + "\ny\n",
             ANSWER.sub("", self.step1_typed()) + self.step2_heading() + self.none_registered() +
             "  There is no signing key at %s.\n" % self.ca +
             "  Do you already have a CA key, elsewhere on this machine? [y/N] "
             "  path to it (the private key, or its .pub): ",
             "olvek: no path given\n"),
            ("the questions of steps 2 and 3", self.init_env(), self.token + "\n",
             ANSWER.sub("", self.step1_typed()) + self.step2_heading() + self.none_registered() +
             "  There is no signing key at %s.\n" % self.ca +
             "  Do you already have a CA key, elsewhere on this machine? [y/N] \n"
             "  A new ed25519 CA would be written, and nothing else touched:\n"
             "    %s      private, mode 0600 \u2014 olvek never sees this half\n"
             "    %s.pub  public, mode 0644 \u2014 this is the half that gets registered\n"
             "  Generate it? [y/N] \n" % (self.ca, self.ca) +
             "  Skipped \u2014 no signing key settled. `olvek ssh` cannot mint a cert "
             "until there is one.\n" +
             self.step3(self.rows(), "  Write it? [y/N] \n"
                        "  Skipped \u2014 the file is unchanged.\n") + DONE,
             ""),
        ]
        for name, env, answers, out, err in cases:
            with self.subTest(name):
                p = subprocess.run([BIN, "init"], input=answers.encode(), env=env,
                                   capture_output=True, timeout=60)
                self.assertEqual(p.stdout.decode().split("\n"), out.split("\n"))
                self.assertEqual(p.stderr.decode(), err)
                self.assertEqual(p.returncode, 1 if err else 0)
                self.assertFalse(os.path.exists(self.cfg))

    def test_token_from_the_command_line(self):
        # An empty --token counts as none: OLVEK_TOKEN is asked about.
        for words, source in ((["--token", self.token], "--token"),
                              (["--token", "", "--token", ""], "OLVEK_TOKEN")):
            with self.subTest(words=words):
                env = self.init_env(token=source == "OLVEK_TOKEN")
                p = subprocess.run([BIN, "init", *words], input=b"", env=env,
                                   capture_output=True, timeout=60)
                self.assertEqual(p.stdout.decode(), (
                    "Step 1/3: prove your identity against %s\n"
                    "  Using the token from %s to call GET %s/api/v1/me.\n"
                    "  Ask the plane who this token is? [y/N] \n" % (self.url, source, self.url)))
                self.assertEqual(p.returncode, 1)

    def test_token_argument_leaves_the_process_arguments(self):
        # While init waits for its first answer, other users can read its
        # arguments in /proc; by then the token is no longer among them.
        p = subprocess.Popen([BIN, "init", "--token", self.token], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=self.init_env())
        try:
            shown = b""
            while b"[y/N] " not in shown:
                piece = os.read(p.stdout.fileno(), 4096)
                self.assertTrue(piece, "init ended before its first question")
                shown += piece
            with open("/proc/%d/cmdline" % p.pid, "rb") as f:
                args = f.read().split(b"\0")
            self.assertEqual(args[1:], [b"init", b"--token", b"x" * len(self.token), b""])
            p.stdin.write(b"n\n")
            p.stdin.close()
            self.assertEqual(p.wait(timeout=60), 1)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stdout.close()
            p.stderr.close()


class Failures(InitCase):
    """Each failure ends init with its message and status 1, and leaves the
    configuration file as it was."""

    BEFORE = '{"tenant": "before", "extra": true}\n'

    def setUp(self):
        super().setUp()
        write(self.cfg, self.BEFORE)

    def fail_with(self, answers, want_err):
        p = subprocess.run([BIN, "init"], input=answers.encode(), env=self.init_env(),
                           capture_output=True, timeout=60)
        self.assertEqual(p.stderr.decode(), want_err, p.stdout.decode())
        self.assertEqual(p.returncode, 1)
        self.assertEqual(read(self.cfg), self.BEFORE)
        self.assert_no_token_in_files()
        return p.stdout.decode()

    def registered_key(self):
        keygen(self.ca)
        self.sb.register_user_ca(read(self.ca + ".pub"), label="", tenant=self.tenant)

    def test_token_refused(self):
        self.token = "pat_unknown_" + uuid.uuid4().hex
        self.fail_with(self.token + "\n",
                       "olvek: the token from the prompt did not authenticate against %s \u2014 a "
                       "token belongs to the plane that minted it, so check this is the right one "
                       "for this server: client: GET /api/v1/me: 401: "
                       "{\"error\":\"invalid token\"}\n" % self.url)

    def test_plane_names_no_tenant(self):
        self.sb.add_token(self.token, tenant="", email="x@example.com", ssh_gate="")
        self.fail_with(self.token + "\n", "olvek: that token resolves to no tenant\n")

    def test_listing_refused(self):
        self.sb.fault("/api/v1/user-cas", method="GET", status=403, body='{"error":"not yours"}')
        out = self.fail_with(self.token + "\n",
                             "olvek: listing the CAs registered for %s: client: GET "
                             "/api/v1/user-cas: 403: {\"error\":\"not yours\"}\n" % self.tenant)
        self.assertTrue(out.endswith(self.step2_heading()), out)

    def test_upload_refused(self):
        keygen(self.ca)
        self.sb.fault("/api/v1/user-cas", method="POST", status=400, body="no such key type")
        self.fail_with(self.token + "\ny\nmine\n",
                       "olvek: client: POST /api/v1/user-cas: 400: no such key type\n")
        self.assertEqual(self.sb.user_cas(self.tenant), [])

    def test_configuration_unreadable(self):
        for name, setup, err in (
                ("a directory", lambda p: os.makedirs(p),
                 lambda p: "olvek: read %s: is a directory\n" % p),
                ("not an object of strings", lambda p: write(p, '{"url": 5}'),
                 lambda p: "olvek: %s: not readable as an olvek config (delete it and run "
                           "'olvek init'): " % p)):
            with self.subTest(name):
                path = os.path.join(self.tmp, uuid.uuid4().hex, "config.json")
                setup(path)
                self.sb.reset_requests()
                p = subprocess.run([BIN, "init"], input=(self.token + "\n").encode(),
                                   env=self.init_env(OLVEK_CONFIG=path), capture_output=True,
                                   timeout=60)
                self.assertEqual(p.returncode, 1)
                self.assertEqual(p.stdout, b"")
                self.assertTrue(p.stderr.decode().startswith(err(path)), p.stderr)
                self.assertEqual(self.sb.requests(), [])

    def test_protected_key_without_its_pub(self):
        # A passphrase-protected PEM key shows no public half; init says so
        # and how to make its .pub, and offers no new key over it.
        os.makedirs(self.ssh)
        subprocess.run(["ssh-keygen", "-q", "-t", "ecdsa", "-m", "PEM", "-N", "correct horse",
                        "-C", "", "-f", self.ca], check=True)
        os.remove(self.ca + ".pub")
        key = read(self.ca)
        out = self.fail_with(
            self.token + "\nn\ny\n",
            "olvek: %s is a passphrase-protected key whose public half cannot be read without "
            "%s.pub: create that file with `ssh-keygen -y -f %s > %s.pub` (it asks for the "
            "passphrase) and try again\n" % (self.ca, self.ca, self.ca, self.ca))
        self.assertTrue(out.endswith(self.step2_heading() + self.none_registered()), out)
        self.assertEqual(read(self.ca), key)
        self.assertFalse(os.path.exists(self.ca + ".pub"))

    def test_save_fails(self):
        self.registered_key()

        def small_files():
            # Room for nothing bigger than the file that is there.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (len(self.BEFORE), len(self.BEFORE)))

        p = subprocess.run([BIN, "init"], input=(self.token + "\ny\n").encode(),
                           env=self.init_env(), capture_output=True, timeout=60,
                           preexec_fn=small_files)
        err = p.stderr.decode()
        self.assertEqual(p.returncode, 1)
        self.assertRegex(err, r"^olvek: write %s/\.config-\d+\.json: file too large\n$"
                         % re.escape(os.path.dirname(self.cfg)))
        self.assertTrue(p.stdout.decode().endswith("  Write it? [y/N] "), p.stdout)
        self.assertEqual(read(self.cfg), self.BEFORE)
        self.assertEqual(os.listdir(os.path.dirname(self.cfg)), ["config.json"])


if __name__ == "__main__":
    main()
