"""vm create and ca upload (and the requests of init), run as a user would
against the sandbox plane over HTTPS: what goes on the wire, what the user
sees, and how hostile or broken answers end (one "olvek:" line, status 1,
never a crash, never a wait for bytes that are not needed)."""

import base64
import json
import os
import resource
import shutil
import socket
import subprocess
import tempfile
import threading
import time

from olvektest import BIN, Case, Listener, fingerprint, keygen, main, need, skip_or_fail  # also puts tools/sandbox on sys.path

import sandboxctl


def compact(doc):
    return json.dumps(doc, separators=(",", ":"), ensure_ascii=False)


def header(req, name):
    """The values of header `name` in a recorded request."""
    return [v for k, v in req["headers"] if k.lower() == name.lower()]


def body_bytes(req):
    return base64.b64decode(req["body_b64"])


class Proxy:
    """An HTTP proxy on 127.0.0.1 that records the request line of every
    connection made to it.  It tunnels CONNECT to where it asks, and answers
    any other request 502 without passing it on."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.url = "http://127.0.0.1:%d" % self.sock.getsockname()[1]
        self.seen = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._one, args=(conn,), daemon=True).start()

    def _one(self, conn):
        with conn:
            head = b""
            while b"\r\n\r\n" not in head:
                piece = conn.recv(4096)
                if not piece:
                    return
                head += piece
            line = head.split(b"\r\n", 1)[0].decode("latin-1")
            self.seen.append(line)
            words = line.split()
            if len(words) < 2 or words[0] != "CONNECT":
                conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                return
            host, port = words[1].rsplit(":", 1)
            with socket.create_connection((host.strip("[]"), int(port))) as up:
                conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                threading.Thread(target=self._pipe, args=(up, conn), daemon=True).start()
                self._pipe(conn, up)

    @staticmethod
    def _pipe(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        self.sock.close()


def names_of_this_machine():
    """Host texts that reach this machine without being a loopback name or
    address: the host name, and an address of a network interface."""
    names = []
    host = socket.gethostname()
    try:
        socket.gethostbyname(host)
        names.append(host)
    except OSError:
        pass
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.connect(("192.0.2.1", 9))  # no packet is sent
            addr = s.getsockname()[0]
        if not addr.startswith("127."):
            names.append(addr)
    except OSError:
        pass
    return [n for n in names if n != "localhost" and not n.startswith("127.")]


def measured_run(args, env, stdin=b"", limit_as=None, timeout=120):
    """Run olvek under /usr/bin/time: ((status, stdout, stderr), peak KiB,
    seconds).  `limit_as` caps its address space (ulimit -v)."""
    def limit():
        if limit_as:
            resource.setrlimit(resource.RLIMIT_AS, (limit_as, limit_as))
    start = time.monotonic()
    p = subprocess.run(["/usr/bin/time", "-f", "%M", BIN] + list(args), env=env, input=stdin,
                       capture_output=True, timeout=timeout, preexec_fn=limit)
    took = time.monotonic() - start
    lines = p.stderr.decode("utf-8", "replace").split("\n")
    peak = int(lines[-2])
    err = [line for line in lines[:-2]
           if not line.startswith(("Command exited with", "Command terminated by"))]
    err = "\n".join(err) + ("\n" if err else "")
    return (p.returncode, p.stdout.decode("utf-8", "replace"), err), peak, took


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
            # The plane's text stays on the one line, and the reader's words
            # are plain.
            (dict(status=500, body="oops\n\nolvek: generated SSH key at /x\n"),
             prefix + "500: oops\\n\\nolvek: generated SSH key at /x\n", True),
            (dict(status=400, body="bad\r\nolvek: fake"), prefix + "400: bad\\r\\nolvek: fake\n", True),
            (dict(status=201, body='{"x":tru}'), prefix + "decoding response: invalid character "
             "'}' in the literal true at line 1, column 9\n", True),
            (dict(status=201, body='{"id":"vm-1","name":1e999}'), prefix + "decoding response: "
             'cannot read a JSON number into the string member "name"\n', True),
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
            ('{"id":"vm-1","name":"w\\r\\nfake line"}', "created VM w\\r\\nfake line (vm-1)\n"),
            # Members that the record does not have, whatever they hold.
            ('{"id":"vm-1","name":"w","cost":1e999}', "created VM w (vm-1)\n"),
            ('{"id":"vm-1","x":"\\ud800","name":"w"}', "created VM w (vm-1)\n"),
            ('{"id":"vm-1","x":' + "[" * 100000 + "]" * 100000 + ',"name":"w"}',
             "created VM w (vm-1)\n"),
            ('{"id":"vm-1","name":"w\\udc00"}', "created VM w\ufffd (vm-1)\n"),
        ]
        for body, want in cases:
            with self.subTest(body=body[:60]):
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

        for status in (300, 304, 305, 306):
            with self.subTest(status=status, location="not followed"):
                self.sb.reset_requests()
                body = "" if status == 304 else "pick one"
                self.sb.fault(path, redirect=self.sb.url + "/moved" + path, status=status, body=body)
                self.assert_failed(self.vm("--host", "h1"),
                                   "olvek: client: POST /api/v1/vms: %d: %s\n" % (status, body))
                self.assertEqual([r["path"] for r in self.api_requests()], [path])

        with self.subTest(to="the same host"):
            self.sb.reset_requests()
            self.sb.fault(path, redirect=self.sb.url + "/moved" + path, status=308)
            self.assertEqual(self.vm("--host", "h1", "--name", "moved")[0], 0)
            reqs = self.api_requests()
            self.assertEqual([r["path"] for r in reqs], [path, "/moved" + path])
            self.assertEqual(header(reqs[1], "Authorization"), ["Bearer " + self.sb.token])
            self.assertEqual(body_bytes(reqs[1]), body_bytes(reqs[0]))

    def test_redirects_that_change_the_method(self):
        # As browsers and libcurl do: 303 turns any request into a GET, and
        # so do 301 and 302 a POST; 307 and 308 repeat it as it was.
        path = "/api/v1/vms"
        for status, method in ((301, "GET"), (302, "GET"), (303, "GET"), (307, "POST"),
                               (308, "POST")):
            with self.subTest(status=status):
                self.sb.reset_requests()
                self.sb.fault(path, redirect=self.sb.url + "/moved" + path, status=status, count=1)
                self.vm("--host", "h1", "--name", "m%d" % status)
                first, second = self.api_requests()
                self.assertEqual((second["method"], second["path"]), (method, "/moved" + path))
                self.assertEqual(header(second, "Authorization"), ["Bearer " + self.sb.token])
                if method == "GET":
                    self.assertEqual(body_bytes(second), b"")
                    for name in ("Content-Type", "Content-Length"):
                        self.assertEqual(header(second, name), [], name)
                else:
                    self.assertEqual(body_bytes(second), body_bytes(first))

    def test_at_most_ten_redirects(self):
        path = "/api/v1/vms"
        for hops, ok in ((10, True), (11, False)):
            with self.subTest(hops=hops):
                self.sb.clear_faults()
                self.sb.reset_requests()
                self.sb.fault(path, redirect=self.sb.url + path, status=307, count=hops)
                got = self.vm("--host", "h1", "--name", "hops%d" % hops)
                if ok:
                    self.assertEqual(got[0], 0, got[2])
                else:
                    self.assert_failed(
                        got, "olvek: client: POST /api/v1/vms: maximum (10) redirects followed\n")
                self.assertEqual(len(self.api_requests()), 11)

    def test_config_file_members_olvek_does_not_have(self):
        cfg = os.path.join(self.tmp, "config.json")
        url = json.dumps(self.sb.url)
        cases = [
            '{"url":%s,"extra":1e999}' % url,
            '{"x":"\\ud800","url":%s,"y":-1E+400}' % url,
            '{"x":%s,"url":%s}' % ("[" * 50000 + "]" * 50000, url),
            '{"x":{"url":5,"deep":[{"y":[null,true,"\\udfff"]}]},"URL":%s}' % url,
        ]
        for n, text in enumerate(cases):
            with self.subTest(text=text[:60]):
                self.sb.reset_requests()
                with open(cfg, "w") as f:
                    f.write(text)
                got = self.vm("--host", "h1", "--name", "cfg%d" % n, OLVEK_URL=None,
                              OLVEK_CONFIG=cfg)
                self.assertEqual((got[0], got[2]), (0, ""))
                self.assertTrue(got[1].startswith("created VM cfg%d (vm-" % n), got[1])
                self.assertEqual(len(self.api_requests()), 1)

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

    def test_first_valid_key_counts_and_only_it_goes(self):
        pub1 = keygen(os.path.join(self.tmp, "k1"), comment="first  CA")
        pub2 = keygen(os.path.join(self.tmp, "k2"))
        fp1 = fingerprint(os.path.join(self.tmp, "k1.pub"))
        # Lines that are not the key may be anything, a private key's
        # unarmoured base64 too: none of them is sent.
        cases = [
            "# my CA\n" + pub1 + pub2,
            "not a key line\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ==\n" + pub1,
            'cert-authority,principals="a b" ' + pub1 + pub2,
            "\n\r\n  " + pub1.strip() + "\r\n",
            pub1.replace("\n", "\r") + "secret\r",
        ]
        for n, text in enumerate(cases):
            with self.subTest(text=text[:30]):
                self.sb.reset_requests()
                path = self.key_file("multi%d.pub" % n, text)
                self.assertEqual(self.upload(path), (0, "registered user CA %s\n" % fp1, ""))
                sent = json.loads(body_bytes(self.api_requests()[0]))
                self.assertEqual(sent["public_key"], pub1)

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

    def test_a_private_key_is_never_sent(self):
        ca = os.path.join(self.tmp, "combined_ca")
        pub = keygen(ca)
        with open(ca) as f:
            private = f.read()
        rsa = os.path.join(self.tmp, "rsa_pem")
        subprocess.run(["ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "",
                        "-f", rsa], check=True, capture_output=True, timeout=60)
        pkcs8 = subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519"], check=True,
                               capture_output=True, text=True, timeout=60).stdout
        encrypted = subprocess.run(
            ["openssl", "pkcs8", "-topk8", "-passout", "pass:x"], input=pkcs8, check=True,
            capture_output=True, text=True, timeout=60).stdout
        with open(rsa) as f:
            rsa_pem = f.read()
        protected = os.path.join(self.tmp, "protected")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "pass", "-f", protected],
                       check=True, capture_output=True, timeout=60)
        with open(protected) as f:
            encrypted_openssh = f.read()
        cases = [  # (name, file text)
            ("public then private", pub + private),
            ("private then public", private + pub),
            ("PKCS #1 RSA", pub + rsa_pem),
            ("PKCS #8", pub + pkcs8),
            ("encrypted PKCS #8", pub + "\n" + encrypted),
            ("indented, CRLF", pub + "  " + private.replace("\n", "\r\n")),
            ("CR only", (pub + private).replace("\n", "\r")),
            ("byte order mark", "\ufeff" + private + pub),
            ("on the public line after a CR", pub.rstrip("\n") + "\r" + private),
            ("encrypted OpenSSH", pub + encrypted_openssh),
            ("PuTTY", pub + "PuTTY-User-Key-File-3: ssh-ed25519\r\nEncryption: none\r\n"),
            ("SSH2", pub + "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nP2/56wAAAA==\n"),
        ]
        for name, text in cases:
            with self.subTest(name):
                self.sb.reset_requests()
                path = self.key_file("upload.pub", text)
                want = ("olvek: %s: holds a private key, which never leaves this machine "
                        "\u2014 give the public half (the .pub file)\n" % path)
                self.assert_failed(self.upload(path), want)
                self.assertEqual(self.api_requests(), [])

        # init reads a .pub it is pointed to the same way.
        path = self.key_file("init_ca.pub", pub + private)
        self.key_file("init_ca", private)
        p = subprocess.run([BIN, "init"], input=b"y\ny\n\nn\n", capture_output=True, timeout=60,
                           env=self.env(OLVEK_CA=path,
                                        OLVEK_CONFIG=os.path.join(self.tmp, "cfg.json")))
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stderr.decode(), "olvek: %s: holds a private key, which never leaves "
                         "this machine \u2014 give the public half (the .pub file)\n" % path)
        self.assertEqual([r["method"] for r in self.api_requests()], ["GET", "GET"])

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


class Hostile(Plane):
    """A plane that misbehaves on purpose, and what the client does on the
    wire: every check reads the plane's own request log (or, for a host that
    must not be reached, a listener's), never a string built by olvek."""

    def init_run(self, answers, **env):
        """olvek init with `answers` piped; a fresh CA key that the plane does
        not know yet, so that step 2 offers to register it."""
        ca = os.path.join(self.tmp, "ca%d" % len(os.listdir(self.tmp)))
        keygen(ca)
        env = self.env(OLVEK_CA=ca, OLVEK_CONFIG=os.path.join(self.tmp, "config.json"), **env)
        p = subprocess.run([BIN, "init"], input=answers.encode(), env=env, capture_output=True,
                           timeout=60)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")

    def test_a_post_goes_out_at_most_once(self):
        # Yes to the identity question, yes to the registration, the default
        # label, no to writing the file.
        answers = "y\ny\n\nn\n"
        cases = [  # (name, fault or None, status, stderr)
            ("no fault", None, 0, ""),
            # A server that closes a kept connection as the next request
            # arrives: a GET may be sent again, the POST never comes on one.
            ("the second request's connection dropped",
             dict(path_prefix="/api/v1/user-cas", method="GET", drop=True), 0, ""),
            ("every kept connection dropped", dict(reused=True, drop=True, count=None), 0, ""),
            ("the upload's connection dropped", dict(path_prefix="/api/v1/user-cas", method="POST",
                                                     drop=True),
             1, "olvek: client: POST /api/v1/user-cas: empty reply from server\n"),
        ]
        for name, fault, status, err in cases:
            with self.subTest(name):
                self.sb.clear_faults()
                self.sb.reset_requests()
                if fault:
                    self.sb.fault(**fault)
                rc, out, got_err = self.init_run(answers)
                self.assertEqual((rc, got_err), (status, err), out)
                reqs = self.api_requests()
                posts = [r for r in reqs if r["method"] == "POST"]
                self.assertEqual(len(posts), 1, [(r["method"], r["connection"]) for r in reqs])
                self.assertEqual(posts[0]["on_connection"], 1, "the POST has a connection of its own")
                if fault is None:
                    # The GETs of one run share one connection (one handshake).
                    gets = [r for r in reqs if r["method"] == "GET"]
                    self.assertEqual([r["path"] for r in gets], ["/api/v1/me", "/api/v1/user-cas"])
                    self.assertEqual(gets[0]["connection"], gets[1]["connection"])

    def test_the_path_goes_out_as_written(self):
        pub = os.path.join(self.keys, "ca.pub")
        cases = [  # (words, OLVEK_URL (None: the plane's), the request line's path)
            (["ca", "upload", ".", pub], None, "/api/v1/tenants/./user-cas"),
            (["ca", "upload", "..", pub], None, "/api/v1/tenants/../user-cas"),
            (["ca", "upload", "a/b", pub], None, "/api/v1/tenants/a%2Fb/user-cas"),
            (["ca", "upload", "x y", pub], None, "/api/v1/tenants/x%20y/user-cas"),
            (["ca", "upload", "%2e%2e", pub], None, "/api/v1/tenants/%252e%252e/user-cas"),
            (["ca", "upload", pub], "/a/../b", "/a/../b/api/v1/user-cas"),
            (["vm", "create", "--host", "h1"], "/a/../b", "/a/../b/api/v1/vms"),
            (["vm", "create", "--host", "h1"], "/./x/..//", "/./x/../api/v1/vms"),
        ]
        for words, prefix, path in cases:
            with self.subTest(words=words, prefix=prefix):
                self.sb.reset_requests()
                env = self.env(OLVEK_TOKEN=self.any_token)
                if prefix:
                    env["OLVEK_URL"] = self.sb.url + prefix
                rc, out, err = self.olvek(*words, env=env)
                self.assertEqual((rc, err), (0, ""))
                if words[0] == "ca" and len(words) == 4:
                    self.assertTrue(out.endswith(" for tenant %s\n" % words[2]), out)
                self.assertEqual([r["path"] for r in self.api_requests()], [path])

    def test_reading_ends_when_the_answer_has_given_enough(self):
        value = '{"id":"vm-1","name":"w"}'
        created = (0, "created VM w (vm-1)\n", "")
        too_long = ("olvek: client: POST /api/v1/vms: decoding response: the answer's first JSON "
                    "value does not end within its first 1048576 bytes \u2014 check that the URL "
                    "is the plane's\n")
        vm = ["vm", "create", "--host", "h1"]
        upload = ["ca", "upload", os.path.join(self.keys, "ca.pub")]
        cases = [  # (name, words, stdin, path, fault, (status, stdout, stderr))
            ("256 MiB of blanks after the value", vm, b"", "/api/v1/vms",
             dict(status=201, body=value, tail=" ", tail_bytes=256 << 20), created),
            ("bytes without end after the value", vm, b"", "/api/v1/vms",
             dict(status=201, body=value, tail="x", tail_bytes=None), created),
            ("a declared length that never comes", vm, b"", "/api/v1/vms",
             dict(status=201, body=value, content_length=len(value) + 100, stall=True), created),
            ("an upload answer whose body never comes", upload, b"", "/api/v1/user-cas",
             dict(status=201, body="", content_length=100, stall=True), None),
            ("a value without end", vm, b"", "/api/v1/vms",
             dict(status=201, body='{"id":"', tail="a", tail_bytes=None), (1, "", too_long)),
            ("blanks without end", vm, b"", "/api/v1/vms",
             dict(status=201, body="", tail=" ", tail_bytes=None), (1, "", too_long)),
            ("a list without end for init", ["init"], b"y\n", "/api/v1/user-cas",
             dict(status=200, body="[", tail='{"fingerprint":"SHA256:x","label":"l"},',
                  tail_bytes=None),
             (1, None, "olvek: listing the CAs registered for acme: client: GET "
              "/api/v1/user-cas: decoding response: the answer's first JSON value does not end "
              "within its first 1048576 bytes \u2014 check that the URL is the plane's\n")),
        ]
        for name, words, stdin, path, fault, want in cases:
            with self.subTest(name):
                self.sb.clear_faults()
                self.sb.fault(path, **fault)
                env = self.env(OLVEK_CONFIG=os.path.join(self.tmp, "none.json"))
                got, peak, took = measured_run(words, env, stdin, limit_as=1 << 30)
                if want is None:
                    self.assertEqual((got[0], got[2]), (0, ""))
                elif want[1] is None:
                    self.assertEqual((got[0], got[2]), (want[0], want[2]))
                else:
                    self.assertEqual(got, want)
                self.assertLess(peak, 48 * 1024, "peak memory in KiB")
                # A wait for bytes that are not needed is the fault here: a
                # bound far above the normal run, far below the time limit.
                self.assertLess(took, 15)

    def test_urls_refused_before_anything_is_sent(self):
        listener = Listener()
        self.addCleanup(listener.close)
        cfg = os.path.join(self.tmp, "config.json")
        with open(cfg, "w") as f:
            json.dump({"url": self.sb.url + "\u0000/evil"}, f)
        plain = (": the token and the plane's answers would cross the network unencrypted "
                 "\u2014 use an https URL (http is only for localhost, 127.0.0.0/8 and [::1])\n")
        cases = [  # (environment, stderr)
            (dict(OLVEK_URL=None, OLVEK_CONFIG=cfg),
             'olvek: client: POST /api/v1/vms: invalid URL "%s\\x00/evil/api/v1/vms": it holds a '
             "NUL byte \u2014 correct the plane's URL\n" % self.sb.url),
        ]
        for name in names_of_this_machine():
            url = "http://%s:%d" % (name, listener.port)
            cases.append((dict(OLVEK_URL=url),
                          "olvek: client: POST /api/v1/vms: refusing plain http to " + url + plain))
        for env, err in cases:
            with self.subTest(env=env):
                self.sb.reset_requests()
                self.assert_failed(self.olvek("vm", "create", "--host", "h1", env=self.env(**env)),
                                   err)
                self.assertEqual(self.api_requests(), [])
        time.sleep(0.3)
        self.assertEqual(listener.received, [])

        # Plain http to this machine, by loopback name or address, works.
        port = self.sb.http_url.rsplit(":", 1)[1]
        for url in (self.sb.http_url, "http://localhost:" + port):
            with self.subTest(url=url):
                self.sb.reset_requests()
                rc, out, err = self.olvek("vm", "create", "--host", "h1", env=self.env(OLVEK_URL=url))
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual([r["listener"] for r in self.api_requests()], ["http"])

    def test_plane_text_in_the_init_conversation_stays_on_its_line(self):
        fake = "olvek: generated SSH key at /x"
        self.sb.fault("/api/v1/me", status=200, body=json.dumps({
            "email": "a@b\n" + fake, "ssh_gate": "g:22\r\n" + fake, "tenant": "acme"}))
        self.sb.fault("/api/v1/user-cas", status=200, body=json.dumps([
            {"fingerprint": "SHA256:x\n" + fake, "label": "l\r\n" + fake}]))
        rc, out, err = self.init_run("y\nn\nn\n")
        self.assertEqual((rc, err), (0, ""), out)
        self.assertEqual([line for line in out.split("\n") if line.startswith("olvek:")], [])
        for shown in ("a@b\\n%s, tenant acme." % fake, "SSH gate is g:22\\r\\n%s." % fake,
                      "    SHA256:x\\n%s  l\\r\\n%s\n" % (fake, fake),
                      "    gate    g:22\\r\\n%s\n" % fake):
            self.assertIn(shown, out)


class Proxies(Plane):
    """Plain http reaches only this machine, and never through a proxy: the
    token would cross it in the clear.  https keeps the proxy variables."""

    def test_proxy_variables(self):
        proxy = Proxy()
        self.addCleanup(proxy.close)
        http = self.sb.http_url
        https = self.sb.url
        port = https.rsplit(":", 1)[1]
        cases = [
            (http, "http_proxy", []),
            (http, "all_proxy", []),
            (http, "ALL_PROXY", []),
            (http.replace("127.0.0.1", "localhost"), "http_proxy", []),
            (https, "https_proxy", ["CONNECT 127.0.0.1:%s HTTP/1.1" % port]),
            (https, "all_proxy", ["CONNECT 127.0.0.1:%s HTTP/1.1" % port]),
        ]
        unset = {v: None for v in ("http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY",
                                   "ALL_PROXY", "no_proxy", "NO_PROXY")}
        for n, (url, var, through) in enumerate(cases):
            with self.subTest(url=url, var=var):
                proxy.seen.clear()
                self.sb.reset_requests()
                env = self.env(**dict(unset, OLVEK_URL=url, **{var: proxy.url}))
                rc, out, err = self.olvek("vm", "create", "--host", "h1", "--name", "p%d" % n,
                                          env=env)
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(proxy.seen, through)
                self.assertEqual(len(self.api_requests()), 1)


if __name__ == "__main__":
    main()
