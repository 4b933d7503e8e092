"""vm create and ca upload, run as a user would against the sandbox plane over
HTTPS: what goes on the wire, what the user sees, and how hostile or broken
answers end (one "olvek:" line, status 1, never a crash)."""

import base64
import json
import os
import shutil
import tempfile
import time

# olvektest also puts tools/sandbox on sys.path.
from olvektest import Case, fingerprint, keygen, main, need, skip_or_fail

import sandboxctl


def compact(doc):
    return json.dumps(doc, separators=(",", ":"), ensure_ascii=False)


def header(req, name):
    """The values of header `name` in a recorded request."""
    return [v for k, v in req["headers"] if k.lower() == name.lower()]


def body_bytes(req):
    return base64.b64decode(req["body_b64"])


class Plane(Case):
    """One sandbox (no gate: these commands never use it) for the class."""

    @classmethod
    def setUpClass(cls):
        need("ssh-keygen")
        try:
            cls.sb = sandboxctl.Sandbox(gate=False).start()
        except sandboxctl.SandboxError as exc:
            skip_or_fail("the sandbox did not start: %s" % exc)
        cls.keys = tempfile.mkdtemp(prefix="olvek-e2e-keys-")
        cls.ca_pub = keygen(os.path.join(cls.keys, "ca"), comment="ca")
        # VM creation needs a registered user CA.
        cls.sb.register_user_ca(cls.ca_pub)
        # A token that may act for any tenant.
        cls.any_token = "pat-any-tenant"
        cls.sb.add_token(cls.any_token, tenant=cls.sb.tenant, tenants=["*"])

    @classmethod
    def tearDownClass(cls):
        cls.sb.stop()
        shutil.rmtree(cls.keys, True)

    def setUp(self):
        super().setUp()
        self.sb.clear_faults()
        self.sb.reset_requests()

    def env(self, **extra):
        return super().env(**dict(self.sb.env(base={}), **extra))

    def api_requests(self, listener=None):
        return self.sb.requests(listener=listener)

    def assert_failed(self, got, want_err, exact=True):
        rc, out, err = got
        self.assertEqual((rc, out), (1, ""), err)
        if exact:
            self.assertEqual(err, want_err)
        else:
            self.assertTrue(err.startswith(want_err), err)
        self.assertEqual(err.count("\n"), 1, "one line")


class VMCreate(Plane):
    def vm(self, *words, **env):
        return self.olvek("vm", "create", *words, env=self.env(**env))

    def test_only_host_sends_every_member(self):
        self.sb.set_next_vm_id(7)
        self.assertEqual(self.vm("--host", "h1", "--name", "web1"),
                         (0, "created VM web1 (vm-7)\n", ""))
        self.assertEqual(self.vm("--host", "h1")[1], "created VM vm-8 (vm-8)\n")

        reqs = self.api_requests()
        self.assertEqual(len(reqs), 2)
        req = reqs[1]
        self.assertEqual((req["method"], req["path"], req["chunked"]),
                         ("POST", "/api/v1/vms", False))
        want = (b'{"host_id":"h1","name":"","image_url":"","image_sha256":"","cloud_init":"",'
                b'"ssh_authorized_key":"","power_state":"","vcpus":0,"mem_mb":0,"disk_gb":0,'
                b'"network":"","volume_claims":null}')
        self.assertEqual(body_bytes(req), want)
        self.assertEqual(header(req, "Content-Length"), [str(len(want))])
        self.assertEqual(header(req, "Content-Type"), ["application/json"])
        self.assertEqual(header(req, "Authorization"), ["Bearer " + self.sb.token])
        self.assertEqual(header(req, "Transfer-Encoding"), [])
        self.assertEqual(header(req, "Expect"), [])

    def test_every_option(self):
        init = os.path.join(self.tmp, "init.yaml")
        cloud = "#cloud-config\nruncmd: [echo '<b>&</b>' ü]\n"
        with open(init, "w", encoding="utf-8") as f:
            f.write(cloud)
        rc, out, err = self.vm(
            "--host", "h0", "--name", "full", "--vcpus", "-2", "--mem-mb", "+512",
            "--disk-gb", "0", "--image-url", "https://img.example/a?b=c&d",
            "--image-sha256", "ab" * 32, "--cloud-init", init, "--network", "net 1",
            "--volume-claim", "a", "--volume-claim", "b", "--volume-claim", "a",
            "--host", "h2")
        self.assertEqual(rc, 0, err)
        raw = body_bytes(self.api_requests()[0])
        self.assertEqual(json.loads(raw), {
            "host_id": "h2", "name": "full", "image_url": "https://img.example/a?b=c&d",
            "image_sha256": "ab" * 32, "cloud_init": cloud, "ssh_authorized_key": "",
            "power_state": "", "vcpus": -2, "mem_mb": 512, "disk_gb": 0, "network": "net 1",
            "volume_claims": ["a", "b", "a"]})
        # Byte for byte: declared order, no blanks, HTML-unsafe characters escaped,
        # non-ASCII text as UTF-8.
        self.assertEqual(raw, (
            '{"host_id":"h2","name":"full","image_url":"https://img.example/a?b=c\\u0026d",'
            '"image_sha256":"' + "ab" * 32 + '","cloud_init":"#cloud-config\\nruncmd: '
            "[echo '\\u003cb\\u003e\\u0026\\u003c/b\\u003e' ü]\\n\",\"ssh_authorized_key\":\"\","
            '"power_state":"","vcpus":-2,"mem_mb":512,"disk_gb":0,"network":"net 1",'
            '"volume_claims":["a","b","a"]}').encode("utf-8"))

    def test_hostile_answers(self):
        prefix = "olvek: client: POST /api/v1/vms: "
        cases = [  # (fault, want on stderr, whole line or its start)
            (dict(status=300, body=""), prefix + "300: \n", True),
            (dict(status=404, body=" \r\n\t\u00a0 "), prefix + "404: \n", True),
            (dict(status=500, body="y" * 10000), prefix + "500: " + "y" * 4096 + "\n", True),
            (dict(status=502, body="\x1b[2J\x1b]0;owned\x07 bad\r\n"),
             prefix + "502: \\x1b[2J\\x1b]0;owned\\x07 bad\n", True),
            (dict(status=503, body=b"\xff\xfe\x9b31m"), prefix + "503: \\xff\\xfe\\x9b31m\n",
             True),
            (dict(status=201, body=""), prefix + "decoding response: EOF\n", True),
            (dict(status=201, body=" \n "), prefix + "decoding response: EOF\n", True),
            (dict(status=201, body='{"id":7,"name":"w"}'), prefix + "decoding response: ",
             False),
            (dict(status=201, body='[{"id":"vm-1"}]'), prefix + "decoding response: ", False),
            (dict(status=201, body='{"id":"vm-1"'), prefix + "decoding response: unexpected EOF\n",
             True),
            (dict(status=200, body='{"id":"x","name":"y"', content_length=100),
             prefix + "decoding response: ", False),
            (dict(drop=True), prefix, False),
        ]
        for fault, want_err, exact in cases:
            with self.subTest(fault={k: (v[:40] if isinstance(v, (str, bytes)) else v)
                                     for k, v in fault.items()}):
                self.sb.fault("/api/v1/vms", **fault)
                got = self.vm("--host", "h1", "--name", "n")
                self.assert_failed(got, want_err, exact)
                if fault.get("drop"):
                    self.assertNotIn("decoding", got[2])

    def test_answers_that_succeed(self):
        cases = [
            ('{"id":"vm-9","name":"w9"}garbage{', "created VM w9 (vm-9)\n"),
            ('{"ID":"vm-9","Name":"w9","extra":[1,{"id":2}]} {"id":"no"}',
             "created VM w9 (vm-9)\n"),
            ('{"name":"\\u001b[31mred\\u0007","id":"\\u009b1m\\r"}',
             "created VM \\x1b[31mred\\x07 (\\u009b1m\\r)\n"),
        ]
        for body, want in cases:
            with self.subTest(body=body):
                self.sb.fault("/api/v1/vms", status=201, body=body)
                self.assertEqual(self.vm("--host", "h1"), (0, want, ""))

    def test_a_plane_that_never_answers(self):
        self.sb.fault("/api/v1/vms", hang=True)
        start = time.monotonic()
        got = self.vm("--host", "h1", "--name", "slow")
        took = time.monotonic() - start
        self.assert_failed(got, "olvek: client: POST /api/v1/vms: operation timed out after 3",
                           exact=False)
        self.assertGreaterEqual(took, 29.5)
        self.assertLess(took, 45)

    def test_trust_store(self):
        no_trust = dict(SSL_CERT_FILE=None, SSL_CERT_DIR=None)
        cases = [  # (environment, succeeds)
            (no_trust, False),
            (dict(no_trust, SSL_CERT_FILE="/etc/ssl/certs/ca-certificates.crt"), False),
            (dict(no_trust, SSL_CERT_DIR="/etc/ssl/certs"), False),
            (dict(no_trust, SSL_CERT_DIR=self.sb.ssl_cert_dir), True),
            (dict(no_trust, SSL_CERT_FILE=self.sb.ssl_cert_file), True),
            (dict(SSL_CERT_FILE=self.sb.ssl_cert_file, SSL_CERT_DIR="/nonexistent"), True),
        ]
        for n, (env, ok) in enumerate(cases):
            with self.subTest(env=env):
                self.sb.reset_requests()
                got = self.vm("--host", "h1", "--name", "trust%d" % n, **env)
                if ok:
                    self.assertEqual(got[0], 0, got[2])
                    continue
                self.assert_failed(
                    got, "olvek: client: POST /api/v1/vms: SSL certificate problem: ", False)
                self.assertEqual(self.api_requests(), [])

    def test_redirects(self):
        path = "/api/v1/vms"
        for status in (302, 307):
            with self.subTest(to="http", status=status):
                self.sb.reset_requests()
                self.sb.fault(path, redirect=self.sb.http_url + path, status=status)
                got = self.vm("--host", "h1")
                self.assert_failed(got, "olvek: client: POST /api/v1/vms: protocol \"http\"", False)
                self.assertEqual(self.api_requests(listener="http"), [])

        with self.subTest(to="another host"):
            self.sb.reset_requests()
            self.sb.fault(path, redirect=self.sb.alt_url + path, status=307)
            got = self.vm("--host", "h1")
            self.assert_failed(got, 'olvek: client: POST /api/v1/vms: 401: '
                               '{"error":"missing bearer token"}\n')
            alt = self.api_requests(listener="alt")
            self.assertEqual(len(alt), 1)
            self.assertEqual(header(alt[0], "Authorization"), [])

        with self.subTest(to="the same host"):
            self.sb.reset_requests()
            self.sb.fault(path, redirect=self.sb.url + "/moved" + path, status=308)
            self.assertEqual(self.vm("--host", "h1", "--name", "moved")[0], 0)
            reqs = self.api_requests()
            self.assertEqual([r["path"] for r in reqs], [path, "/moved" + path])
            self.assertEqual(header(reqs[1], "Authorization"), ["Bearer " + self.sb.token])
            self.assertEqual(body_bytes(reqs[1]), body_bytes(reqs[0]))

    def test_base_url_with_prefix_and_slashes(self):
        rc, out, err = self.vm("--host", "h1", "--name", "pfx",
                               OLVEK_URL=self.sb.url + "/plane/v2//")
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.api_requests()[0]["path"], "/plane/v2/api/v1/vms")


class CAUpload(Plane):
    def upload(self, *words, **env):
        return self.olvek("ca", "upload", *words, env=self.env(**env))

    def key_file(self, name, text):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_key_types_and_the_whole_file(self):
        for kind in ("ed25519", "ecdsa", "rsa"):
            with self.subTest(kind=kind):
                self.sb.reset_requests()
                path = os.path.join(self.tmp, "ca_" + kind)
                text = keygen(path, kind, comment="my <CA> & co")
                got = self.upload(path + ".pub")
                self.assertEqual(got, (0, "registered user CA %s\n"
                                       % fingerprint(path + ".pub"), ""))
                req = self.api_requests()[0]
                self.assertEqual((req["method"], req["path"]), ("POST", "/api/v1/user-cas"))
                raw = body_bytes(req)
                self.assertEqual(json.loads(raw), {"public_key": text, "label": ""})
                self.assertIn(b"my \\u003cCA\\u003e \\u0026 co\\n", raw)
                self.assertEqual(header(req, "Content-Length"), [str(len(raw))])
                self.assertEqual(header(req, "Content-Type"), ["application/json"])
                self.assertEqual(header(req, "Authorization"), ["Bearer " + self.sb.token])

    def test_tenant_choice_and_escaping(self):
        pub = os.path.join(self.keys, "ca.pub")
        cfg = os.path.join(self.tmp, "config.json")
        with open(cfg, "w") as f:
            json.dump({"tenant": "from-config"}, f)
        cases = [  # (words before the file, OLVEK_TENANT, path, printed suffix)
            ([], None, "/api/v1/user-cas", ""),
            ([], "acme", "/api/v1/tenants/acme/user-cas", " for tenant acme"),
            (["other"], "acme", "/api/v1/tenants/other/user-cas", " for tenant other"),
            ([""], "acme", "/api/v1/user-cas", ""),
            (["a/b c"], None, "/api/v1/tenants/a%2Fb%20c/user-cas", " for tenant a/b c"),
            (["é%?;,"], None, "/api/v1/tenants/%C3%A9%25%3F%3B%2C/user-cas", " for tenant é%?;,"),
            (["a@b:c+$=&~"], None, "/api/v1/tenants/a@b:c+$=&~/user-cas",
             " for tenant a@b:c+$=&~"),
        ]
        fp = fingerprint(pub)
        for words, tenant, path, suffix in cases:
            with self.subTest(words=words, tenant=tenant):
                self.sb.reset_requests()
                got = self.upload(*words, pub, OLVEK_TENANT=tenant, OLVEK_CONFIG=cfg,
                                  OLVEK_TOKEN=self.any_token)
                self.assertEqual(got, (0, "registered user CA %s%s\n" % (fp, suffix), ""))
                self.assertEqual([r["path"] for r in self.api_requests()], [path])

    def test_first_valid_key_counts_and_everything_goes(self):
        pub1 = keygen(os.path.join(self.tmp, "k1"))
        pub2 = keygen(os.path.join(self.tmp, "k2"))
        fp1 = fingerprint(os.path.join(self.tmp, "k1.pub"))
        cases = [
            "# my CA\n" + pub1 + pub2,
            "not a key line\n" + pub1,
            'cert-authority,principals="a b" ' + pub1 + pub2,
            "\n\r\n  " + pub1.strip() + "\r\n",
        ]
        for n, text in enumerate(cases):
            with self.subTest(text=text[:30]):
                self.sb.reset_requests()
                path = self.key_file("multi%d.pub" % n, text)
                self.assertEqual(self.upload(path), (0, "registered user CA %s\n" % fp1, ""))
                sent = json.loads(body_bytes(self.api_requests()[0]))
                self.assertEqual(sent["public_key"], text)

    def test_refusals(self):
        priv = os.path.join(self.keys, "ca")
        cases = [  # (fault or None, file, want on stderr)
            (None, priv, "olvek: %s: not an SSH public key: no key found\n" % priv),
            (dict(status=403, body='{"error":"no"}'), os.path.join(self.keys, "ca.pub"),
             'olvek: client: POST /api/v1/user-cas: 403: {"error":"no"}\n'),
            (dict(status=400, body=""), os.path.join(self.keys, "ca.pub"),
             "olvek: client: POST /api/v1/user-cas: 400: \n"),
        ]
        for fault, path, want in cases:
            with self.subTest(want=want):
                self.sb.reset_requests()
                if fault:
                    self.sb.fault("/api/v1/user-cas", **fault)
                self.assert_failed(self.upload(path), want)
                self.assertEqual(len(self.api_requests()), 1 if fault else 0)

    def test_any_2xx_answer_is_done(self):
        pub = os.path.join(self.keys, "ca.pub")
        for status, body in ((201, "not json"), (204, ""), (200, "[1,2"), (299, "")):
            with self.subTest(status=status):
                self.sb.fault("/api/v1/user-cas", status=status, body=body)
                got = self.upload(pub)
                self.assertEqual(got[0], 0, got[2])

    def test_no_token_is_reported_before_the_file(self):
        got = self.upload(os.path.join(self.tmp, "missing.pub"), OLVEK_TOKEN=None)
        self.assert_failed(got, "olvek: set OLVEK_TOKEN (a personal access token)\n")
        self.assertEqual(self.api_requests(), [])


if __name__ == "__main__":
    main()
