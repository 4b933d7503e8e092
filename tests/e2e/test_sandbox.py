"""The sandbox itself, checked with real peers: curl for the plane, the
OpenSSH client for the gate and the guests.  The other suites rely on it
answering as the plane would, and on its request log telling the truth."""

import base64
import json
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

import olvektest  # puts tools/sandbox on sys.path
from olvektest import fingerprint, keygen, need

import sandboxctl

TOOLS = ("ssh", "ssh-keygen", "curl")


def sh(*args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=60, **kw)


class Base(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        need(*TOOLS, "python3-asyncssh")
        cls.sb = sandboxctl.Sandbox(first_vm_id=7).start()
        cls.tmp = tempfile.mkdtemp(prefix="olvek-sbx-test-")

    @classmethod
    def tearDownClass(cls):
        cls.sb.stop()
        shutil.rmtree(cls.tmp, True)

    def curl(self, *args):
        """curl trusting the sandbox CA; returns (exit, status, body)."""
        p = subprocess.run(["curl", "-sS", "--cacert", self.sb.ssl_cert_file, "-o", "-",
                            "-w", "\n%{http_code}", *args], capture_output=True, timeout=60)
        body, _, status = p.stdout.decode("utf-8", "replace").rpartition("\n")
        return p.returncode, status, body


class Plane(Base):
    def test_settings_are_printed_written_and_sourceable(self):
        env_file = os.path.join(self.sb.state_dir, "env")
        out = sh("sh", "-c", '. "$1" && echo "$OLVEK_URL $OLVEK_TOKEN $OLVEK_GATE $SSL_CERT_FILE"',
                 "sh", env_file).stdout.split()
        self.assertEqual(out, [self.sb.url, self.sb.token, self.sb.gate, self.sb.ssl_cert_file])
        self.assertRegex(self.sb.gate, r"^127\.0\.0\.1:\d+$")

    def test_tls_trust_by_file_and_by_hashed_dir(self):
        for trust in (["--cacert", self.sb.ssl_cert_file], ["--capath", self.sb.ssl_cert_dir]):
            with self.subTest(trust=trust[0]):
                p = sh("curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", *trust,
                       "--no-progress-meter", self.sb.url + "/api/v1/ssh-ca",
                       env=dict(os.environ, CURL_CA_BUNDLE=""))
                self.assertEqual(p.stdout, "200", p.stderr)
        p = sh("curl", "-sS", "--cacert", "/etc/ssl/certs/ca-certificates.crt",
               self.sb.url + "/api/v1/ssh-ca")
        self.assertEqual(p.returncode, 60)  # the system store alone does not trust it

    def test_me_and_tokens(self):
        self.sb.add_token("t-none", tenant="", email="", ssh_gate="")
        self.sb.add_token("t-other", tenant="other", email="o@example.com", ssh_gate="gw.example:2222")
        cases = [
            ([], "401", {"error": "missing bearer token"}),
            (["-H", "Authorization: Bearer nope"], "401", {"error": "invalid token"}),
            (["-H", "Authorization: Bearer " + self.sb.token], "200",
             {"email": "dev@example.com", "ssh_gate": self.sb.gate, "tenant": "acme"}),
            (["-H", "Authorization: Bearer t-none"], "200", {"email": "", "ssh_gate": "", "tenant": ""}),
            (["-H", "Authorization: Bearer t-other"], "200",
             {"email": "o@example.com", "ssh_gate": "gw.example:2222", "tenant": "other"}),
        ]
        for args, status, doc in cases:
            with self.subTest(args=args):
                rc, got_status, body = self.curl(*args, self.sb.url + "/api/v1/me")
                self.assertEqual((rc, got_status, json.loads(body)), (0, status, doc))

    def test_ssh_ca_needs_no_token_and_follows_the_gate_switch(self):
        rc, status, body = self.curl(self.sb.url + "/api/v1/ssh-ca")
        self.assertEqual((rc, status), (0, "200"))
        ca = json.loads(body)["ca"]
        self.assertEqual(ca, self.sb.host_ca)
        self.assertEqual(ca.split()[2:], ["olvek", "sandbox", "host", "CA"])
        # The private half beside it is the same CA, kept private.
        self.assertEqual(stat.S_IMODE(os.stat(self.sb.host_ca_key).st_mode), 0o600)
        public = subprocess.run(["ssh-keygen", "-y", "-f", self.sb.host_ca_key], capture_output=True,
                                text=True, check=True).stdout
        self.assertEqual(public.split()[:2], ca.split()[:2])
        self.sb.set_gate(False)
        try:
            self.assertEqual(self.curl(self.sb.url + "/api/v1/ssh-ca")[1], "404")
            me = self.sb.call("GET", "/api/v1/me")[2]
            self.assertEqual(json.loads(me)["ssh_gate"], "")
        finally:
            self.sb.set_gate(True)

    def test_user_ca_registration_fingerprint_and_listing(self):
        pub = keygen(os.path.join(self.tmp, "uca"), comment="my ca")
        self.sb.add_token("t-multi", tenant="multi", tenants=["a/b", "x y"])
        text = "# a comment\nnot a key\nno-pty,from=\"1.2.3.4 x\" " + pub
        status, _, body = self.sb.call("POST", "/api/v1/user-cas", {"public_key": text, "label": "l<1>"},
                                       token="t-multi")
        self.assertEqual(status, 201, body)
        record = json.loads(body)
        self.assertEqual(record["fingerprint"], fingerprint(os.path.join(self.tmp, "uca.pub")))
        self.assertEqual(record["label"], "l<1>")
        self.assertEqual(record["pubkey"], pub.strip())
        cases = [  # (path, token, status, records)
            ("/api/v1/user-cas", "t-multi", 200, 1),
            ("/api/v1/tenants/multi/user-cas", "t-multi", 200, 1),
            ("/api/v1/tenants/a%2Fb/user-cas", "t-multi", 200, 0),
            ("/api/v1/tenants/x%20y/user-cas", "t-multi", 200, 0),
            ("/api/v1/tenants/acme/user-cas", "t-multi", 403, None),
            ("/api/v1/tenants/multi/user-cas", None, 401, None),
        ]
        for path, token, want, count in cases:
            with self.subTest(path=path, token=token):
                status, _, body = self.sb.call("GET", path, token=token)
                self.assertEqual(status, want, body)
                if count is not None:
                    self.assertEqual(len(json.loads(body)), count)
        status, _, _ = self.sb.call("POST", "/api/v1/tenants/a%2Fb/user-cas", {"public_key": pub},
                                    token="t-multi")
        self.assertEqual(status, 201)
        self.assertEqual(len(self.sb.user_cas("a/b")), 1)

    def test_registration_refuses_text_without_key(self):
        pub = keygen(os.path.join(self.tmp, "nk"))
        word, blob = pub.split()[:2]
        for text in ("", "# only a comment\n", "ssh-rsa " + blob + "\n", word + " AAAA\n",
                     "-----BEGIN OPENSSH PRIVATE KEY-----\n"):
            with self.subTest(text=text):
                status, _, body = self.sb.call("POST", "/api/v1/user-cas", {"public_key": text})
                self.assertEqual((status, json.loads(body)),
                                 (400, {"error": "public_key holds no SSH public key"}))

    def test_vm_creation_needs_a_registered_ca_and_counts_ids(self):
        self.sb.add_token("t-vm", tenant="vmt")
        request = {"host_id": "h1", "name": "app", "image_url": "", "image_sha256": "",
                   "cloud_init": "", "ssh_authorized_key": "", "power_state": "", "vcpus": 0,
                   "mem_mb": 0, "disk_gb": 0, "network": "", "volume_claims": None}
        status, _, body = self.sb.call("POST", "/api/v1/vms", request, token="t-vm")
        self.assertEqual(status, 409)
        self.assertIn("no user CA registered", json.loads(body)["error"])
        self.sb.register_user_ca(keygen(os.path.join(self.tmp, "vmca")), tenant="vmt")
        self.sb.set_next_vm_id(7)
        status, _, body = self.sb.call("POST", "/api/v1/vms", request, token="t-vm")
        self.assertEqual((status, json.loads(body)), (201, {"id": "vm-7", "name": "app"}))
        for bad in ({"vcpus": "2"}, {"volume_claims": {}}, {"host_id": ""}, {"name": 5}):
            with self.subTest(bad=bad):
                status, _, _ = self.sb.call("POST", "/api/v1/vms", dict(request, **bad), token="t-vm")
                self.assertEqual(status, 400)
        status, _, body = self.sb.call("POST", "/api/v1/vms", request, token="t-vm")
        self.assertEqual(status, 409, body)  # the name is taken

    def test_request_log_keeps_the_wire_form(self):
        self.sb.reset_requests()
        rc, _, _ = self.curl("-H", "Authorization: Bearer " + self.sb.token, "-H", "X-Mixed-Case: v",
                             "--path-as-is", "-d", '{"a":"<&>"}', self.sb.url + "//api/v1/me?q=%2F")
        self.assertEqual(rc, 0)
        (req,) = self.sb.requests()
        self.assertEqual((req["listener"], req["method"], req["path"]),
                         ("https", "POST", "//api/v1/me?q=%2F"))
        self.assertIn(["X-Mixed-Case", "v"], req["headers"])
        self.assertIn(["Authorization", "Bearer " + self.sb.token], req["headers"])
        self.assertEqual(req["body"], '{"a":"<&>"}')
        self.assertEqual(base64.b64decode(req["body_b64"]), b'{"a":"<&>"}')


class Faults(Base):
    def tearDown(self):
        self.sb.clear_faults()

    def test_answers_as_told(self):
        big = b"x" * 10000
        cases = [  # (fault, curl exit, status, body)
            (dict(status=500, body=b"\x01 ctl\r\n"), 0, "500", "\x01 ctl\r\n"),
            (dict(status=200, body=big), 0, "200", big.decode()),
            (dict(status=200, body=""), 0, "200", ""),
            (dict(status=299, body='{"email":"e"} trailing'), 0, "299", '{"email":"e"} trailing'),
            (dict(status=200, body="{}", content_length=50), 18, "200", "{}"),
            (dict(status=200, body="{}", tail="ab", tail_bytes=5), 0, "200", "{}ababa"),
            (dict(status=200, body="{}", tail=b"\x00", tail_bytes=3), 0, "200", "{}\x00\x00\x00"),
            (dict(gate_off=True), 0, "404", '{"error":"ssh-ca gate is not enabled on this server"}'),
        ]
        for fault, rc, status, body in cases:
            with self.subTest(fault=fault):
                self.sb.fault("/api/v1/me", **fault)
                got = self.curl(self.sb.url + "/api/v1/me")
                self.assertEqual(got, (rc, status, body))

    def test_count_prefix_and_method_select_the_requests(self):
        self.sb.fault("/api/v1/me", count=2, status=503)
        self.sb.fault("/api/v1/vms", method="POST", status=418)
        got = [self.sb.call("GET", "/api/v1/me")[0] for _ in range(3)]
        self.assertEqual(got, [503, 503, 200])
        self.assertEqual(self.sb.call("GET", "/api/v1/vms")[0], 405)
        self.assertEqual(self.sb.call("POST", "/api/v1/vms", {})[0], 418)
        self.sb.fault("/api/", count=None, status=502)
        self.assertEqual([self.sb.call("GET", "/api/v1/ssh-ca")[0] for _ in range(3)], [502] * 3)

    def test_delay_hang_and_drop(self):
        self.sb.fault("/api/v1/ssh-ca", delay=0.5)
        start = time.monotonic()
        self.assertEqual(self.curl(self.sb.url + "/api/v1/ssh-ca")[:2], (0, "200"))
        self.assertGreaterEqual(time.monotonic() - start, 0.5)
        self.sb.fault("/api/v1/ssh-ca", hang=True)
        start = time.monotonic()
        self.assertEqual(self.curl("--max-time", "1", self.sb.url + "/api/v1/ssh-ca")[0], 28)
        self.assertLess(time.monotonic() - start, 5)
        self.sb.fault("/api/v1/ssh-ca", drop=True)
        self.assertEqual(self.curl(self.sb.url + "/api/v1/ssh-ca")[0], 52)  # empty reply
        self.sb.fault("/api/v1/ssh-ca", status=200, body="{}", content_length=10, stall=True)
        start = time.monotonic()
        self.assertEqual(self.curl("--max-time", "1", self.sb.url + "/api/v1/ssh-ca"),
                         (28, "200", "{}"))
        self.assertLess(time.monotonic() - start, 5)
        # Without end: until the client gives up, and the sandbox stops when it hangs up.
        self.sb.fault("/api/v1/ssh-ca", status=200, body="{}", tail="x", tail_bytes=None)
        p = subprocess.run(["curl", "-sS", "--cacert", self.sb.ssl_cert_file, "-o", "/dev/null",
                            "--max-time", "1", "-w", "%{size_download}",
                            self.sb.url + "/api/v1/ssh-ca"], capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 28)
        self.assertGreater(int(p.stdout), 1 << 20)

    def test_connections_are_numbered_and_reused_ones_can_be_dropped(self):
        self.sb.reset_requests()
        url = self.sb.url + "/api/v1/ssh-ca"
        self.assertEqual(self.curl(url, url)[0], 0)  # one curl, one kept connection
        self.sb.fault("/", reused=True, drop=True)
        self.assertEqual(self.curl(url, url)[0], 0)  # curl sends the second GET again
        got = [(r["connection"], r["on_connection"]) for r in self.sb.requests()]
        first, second, third = got[0][0], got[2][0], got[4][0]
        self.assertEqual(got, [(first, 1), (first, 2), (second, 1), (second, 2), (third, 1)])

    def test_redirects_to_other_listeners_are_logged_with_their_headers(self):
        self.sb.reset_requests()
        for status, target in ((302, self.sb.alt_url), (307, self.sb.http_url)):
            with self.subTest(target=target):
                self.sb.reset_requests()
                self.sb.fault("/api/v1/me", status=status, redirect=target + "/api/v1/me")
                rc, got, _ = self.curl("-L", "-H", "Authorization: Bearer " + self.sb.token,
                                       self.sb.url + "/api/v1/me")
                self.assertEqual((rc, got), (0, "401"))
                first, second = self.sb.requests()
                self.assertEqual(first["listener"], "https")
                self.assertEqual(second["listener"], target.split(":")[0] == "http" and "http" or "alt")
                self.assertNotIn("Authorization", [h[0] for h in second["headers"]])


class Gate(Base):
    """Real ssh through the gate, as olvek's hand-over does it."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        t = cls.tmp
        cls.kh = os.path.join(t, "known_hosts")
        cls.sb.write_known_hosts(cls.kh)
        cls.ca = os.path.join(t, "ca")
        cls.sb.register_user_ca(keygen(cls.ca))
        keygen(os.path.join(t, "stranger_ca"))
        cls.other_ca = os.path.join(t, "other_ca")
        cls.sb.register_user_ca(keygen(cls.other_ca), tenant="other")
        cls.sb.create_vm("web1")
        cls.sb.create_vm("db", tenant="other")

    def user_key(self, name, ca, *opts):
        """A user key with a certificate signed by ca (None: no certificate)."""
        key = os.path.join(self.tmp, name)
        if not os.path.exists(key):
            keygen(key)
            if ca:
                sh("ssh-keygen", "-q", "-s", ca, "-I", "id", *opts, key + ".pub").check_returncode()
        return key

    def options(self, key):
        """The options of ssh, scp and sftp alike for a hop through the gate."""
        proxy = ("ssh -F /dev/null -W %%h:%%p -o StrictHostKeyChecking=yes -o UserKnownHostsFile=%s "
                 "-i %s -p %d ubuntu@127.0.0.1" % (self.kh, key, self.sb.gate_port))
        return ["-F", "/dev/null", "-o", "ProxyCommand=" + proxy, "-o", "StrictHostKeyChecking=yes",
                "-o", "UserKnownHostsFile=" + self.kh, "-o", "BatchMode=yes", "-i", key]

    def ssh(self, key, dest, *extra, input=None):
        return subprocess.run(["ssh", *self.options(key), dest, *extra],
                              input=input, capture_output=True, text=True, timeout=60)

    def good_key(self):
        return self.user_key("good", self.ca, "-n", "ubuntu", "-V", "-1m:+30m")

    def test_commands_run_as_ubuntu_with_their_exit_status(self):
        cases = [("whoami", 0, "ubuntu\n"), ("echo a b", 0, "a b\n"), ("exit 3", 3, ""),
                 ('echo "$USER $LOGNAME"; cat', 0, "ubuntu ubuntu\nfrom stdin\n")]
        for command, status, out in cases:
            with self.subTest(command=command):
                p = self.ssh(self.good_key(), "ubuntu@acme.web1", command, input="from stdin\n")
                self.assertEqual((p.returncode, p.stdout), (status, out), p.stderr)

    def test_scp_and_sftp_reach_the_login_home(self):
        # scp goes over sftp since OpenSSH 9.0; "-O" is the old protocol,
        # which runs "scp -t" as a command.
        local = os.path.join(self.tmp, "notes.txt")
        with open(local, "wb") as f:
            f.write(b"line one\n\x00binary\xff\n")
        key = self.good_key()
        for mode in ([], ["-O"]):
            with self.subTest(mode=mode):
                name = "scp%s.txt" % "".join(mode)
                back = local + ".back" + "".join(mode)
                for src, dst in ((local, "ubuntu@acme.web1:" + name), ("ubuntu@acme.web1:" + name, back)):
                    p = subprocess.run(["scp", "-q", *mode, *self.options(key), src, dst],
                                       capture_output=True, text=True, timeout=60)
                    self.assertEqual(p.returncode, 0, p.stderr)
                with open(back, "rb") as f:
                    self.assertEqual(f.read(), b"line one\n\x00binary\xff\n")
        batch = os.path.join(self.tmp, "batch")
        with open(batch, "w") as f:
            f.write("pwd\nmkdir sub\nput %s sub/put.txt\nls -1 sub\nrename sub/put.txt sub/moved.txt\n"
                    "get sub/moved.txt %s.sftp\nrm sub/moved.txt\nrmdir sub\n" % (local, local))
        p = subprocess.run(["sftp", "-b", batch, *self.options(key), "ubuntu@acme.web1"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("sub/put.txt", p.stdout)
        home = self.ssh(key, "ubuntu@acme.web1", 'echo "$HOME"')
        self.assertIn("Remote working directory: %s" % home.stdout.splitlines()[0], p.stdout)
        with open(local + ".sftp", "rb") as f:
            self.assertEqual(f.read(), b"line one\n\x00binary\xff\n")

    def test_interactive_login_shell_on_a_pty(self):
        p = self.ssh(self.good_key(), "ubuntu@acme.web1", "-tt",
                     input="whoami\necho $((6*7))\nexit 4\n")
        self.assertEqual(p.returncode, 4, p.stderr)
        self.assertIn("ubuntu@acme.web1$ ", p.stdout)
        # answers, not echoes of the typed lines
        self.assertIn("ubuntu\n", p.stdout)
        self.assertIn("42\n", p.stdout)

    def test_certificates_that_are_refused(self):
        cases = [
            ("plain key", self.user_key("plain", None), "ubuntu@acme.web1"),
            ("unregistered CA", self.user_key("stranger", os.path.join(self.tmp, "stranger_ca"),
                                              "-n", "ubuntu", "-V", "-1m:+30m"), "ubuntu@acme.web1"),
            ("CA of another tenant", self.user_key("other", self.other_ca, "-n", "ubuntu", "-V", "-1m:+30m"),
             "ubuntu@acme.web1"),
            ("no principals", self.user_key("noprinc", self.ca, "-V", "-1m:+30m"), "ubuntu@acme.web1"),
            ("other principal", self.user_key("root", self.ca, "-n", "root", "-V", "-1m:+30m"),
             "ubuntu@acme.web1"),
            ("expired", self.user_key("expired", self.ca, "-n", "ubuntu", "-V", "-60m:-30m"),
             "ubuntu@acme.web1"),
            ("not yet valid", self.user_key("future", self.ca, "-n", "ubuntu", "-V", "+10m:+30m"),
             "ubuntu@acme.web1"),
            ("other login", self.good_key(), "root@acme.web1"),
            ("unknown VM", self.good_key(), "ubuntu@acme.nope"),
            ("VM of another tenant", self.good_key(), "ubuntu@other.db"),
        ]
        for what, key, dest in cases:
            with self.subTest(what):
                p = self.ssh(key, dest, "whoami")
                self.assertEqual((p.returncode, p.stdout), (255, ""), p.stderr)
        p = self.ssh(self.user_key("other", self.other_ca), "ubuntu@other.db", "whoami")
        self.assertEqual((p.returncode, p.stdout), (0, "ubuntu\n"), p.stderr)

    def test_host_keys_that_ssh_refuses(self):
        self.sb.create_vm("hk")
        try:
            for mode in ("plain", "other-ca", "wrong-principal", "expired"):
                with self.subTest(mode=mode):
                    self.sb.set_host_key("hk", mode)
                    p = self.ssh(self.good_key(), "ubuntu@acme.hk", "whoami")
                    self.assertEqual(p.returncode, 255)
                    self.assertIn("Host key verification failed", p.stderr)
        finally:
            self.sb.set_host_key("hk", "trusted")
        self.assertEqual(self.ssh(self.good_key(), "ubuntu@acme.hk", "whoami").stdout, "ubuntu\n")

    def test_registration_counts_at_login_time(self):
        late = os.path.join(self.tmp, "late_ca")
        keygen(late)
        key = self.user_key("late", late, "-n", "ubuntu", "-V", "-1m:+30m")
        self.assertEqual(self.ssh(key, "ubuntu@acme.web1", "whoami").returncode, 255)
        with open(late + ".pub") as f:
            self.sb.register_user_ca(f.read())
        self.assertEqual(self.ssh(key, "ubuntu@acme.web1", "whoami").stdout, "ubuntu\n")


class Lifecycle(unittest.TestCase):
    def test_starts_fast_and_stops_cleanly_on_sigterm(self):
        start = time.monotonic()
        sb = sandboxctl.Sandbox().start()
        try:
            self.assertLess(time.monotonic() - start, 5)
            sb.proc.send_signal(signal.SIGTERM)
            self.assertEqual(sb.proc.wait(timeout=10), 0, sb.log())
        finally:
            sb.stop()

    def test_without_gate(self):
        with sandboxctl.Sandbox(gate=False) as sb:
            self.assertEqual(sb.gate, "")
            self.assertEqual(sb.call("GET", "/api/v1/ssh-ca")[0], 404)
            self.assertEqual(json.loads(sb.call("GET", "/api/v1/me")[2])["ssh_gate"], "")


if __name__ == "__main__":
    olvektest.main()
