"""Start and steer the sandbox from a test.

    sys.path.insert(0, os.environ["OLVEK_SOURCE_DIR"] + "/tools/sandbox")
    import sandboxctl

    if not sandboxctl.have_asyncssh():
        sys.exit(sandboxctl.SKIP)
    with sandboxctl.Sandbox() as sb:
        env = sb.env()                      # OLVEK_URL, OLVEK_TOKEN, SSL_CERT_FILE ...
        sb.fault("/api/v1/me", status=500, body="boom")
        ...                                 # run the olvek binary with env
        assert sb.requests()[0]["path"] == "/api/v1/me"

Only the standard library; every call goes to the sandbox's control API
(/_sandbox/...) over TLS trusted through the sandbox's own test CA.
"""

import atexit
import base64
import http.client
import json
import os
import selectors
import shutil
import signal
import ssl
import subprocess
import tempfile
import time
import urllib.parse

PYTHON = "/usr/bin/python3"
SANDBOX = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sandbox.py")
SKIP = 125  # the CTest exit status for a skipped suite
_DEFAULT = object()


def have_asyncssh():
    """True when Debian's interpreter can run the gate and the guests."""
    res = subprocess.run([PYTHON, "-W", "ignore", "-c", "import asyncssh"],
                         capture_output=True, check=False)
    return res.returncode == 0


class SandboxError(Exception):
    pass


class Sandbox:
    """One sandbox process: plane, gate and guests on loopback.

    Keyword arguments: state_dir (default: a fresh temporary directory,
    removed on stop), gate (False: no gate, /api/v1/ssh-ca answers 404),
    first_vm_id, token, tenant, email, port, gate_port, extra_args.
    """

    def __init__(self, state_dir=None, gate=True, first_vm_id=None, token=None,
                 tenant=None, email=None, port=None, gate_port=None, extra_args=(),
                 start_timeout=20):
        self._own_dir = state_dir is None
        self.state_dir = state_dir or tempfile.mkdtemp(prefix="olvek-sandbox-")
        args = [PYTHON, SANDBOX, "--state-dir", self.state_dir]
        for flag, value in (("--first-vm-id", first_vm_id), ("--token", token),
                            ("--tenant", tenant), ("--email", email), ("--port", port),
                            ("--gate-port", gate_port)):
            if value is not None:
                args += [flag, str(value)]
        if not gate:
            args.append("--no-gate")
        self._args = args + list(extra_args)
        self._timeout = start_timeout
        self.proc = None
        self.settings = {}

    # --- life cycle -------------------------------------------------------
    def start(self):
        log = open(os.path.join(self.state_dir, "sandbox.log"), "wb")
        self.proc = subprocess.Popen(self._args, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=log)
        log.close()
        atexit.register(self.stop)
        self._wait_ready()
        with open(os.path.join(self.state_dir, "sandbox.json")) as f:
            self.settings = json.load(f)
        self._ctx = ssl.create_default_context(cafile=self.settings["ssl_cert_file"])
        return self

    def _wait_ready(self):
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        deadline = time.monotonic() + self._timeout
        seen = b""
        while b"ready\n" not in seen:
            left = deadline - time.monotonic()
            if left <= 0 or not sel.select(left):
                self.stop()
                raise SandboxError("sandbox did not get ready: " + self.log())
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                self.stop()
                raise SandboxError("sandbox exited before ready: " + self.log())
            seen += chunk
        sel.close()

    def log(self):
        """What the sandbox wrote on standard error."""
        try:
            with open(os.path.join(self.state_dir, "sandbox.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc is not None and self.proc.stdout:
            self.proc.stdout.close()
        if self._own_dir and os.path.isdir(self.state_dir):
            shutil.rmtree(self.state_dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # --- settings ---------------------------------------------------------
    url = property(lambda self: self.settings["url"])
    token = property(lambda self: self.settings["token"])
    tenant = property(lambda self: self.settings["tenant"])
    email = property(lambda self: self.settings["email"])
    gate = property(lambda self: self.settings["gate"])  # "127.0.0.1:port" or ""
    gate_port = property(lambda self: self.settings["gate_port"])
    host_ca = property(lambda self: self.settings["host_ca"])  # authorized_keys line
    host_ca_key = property(lambda self: self.settings["host_ca_key"])  # its private key file, or ""
    ssl_cert_file = property(lambda self: self.settings["ssl_cert_file"])
    ssl_cert_dir = property(lambda self: self.settings["ssl_cert_dir"])
    alt_url = property(lambda self: self.settings["alt_url"])  # https://localhost:<other port>
    http_url = property(lambda self: self.settings["http_url"])  # plain http://127.0.0.1:<port>

    def env(self, base=None, token=True, gate=False, tenant=False, cert_dir=False):
        """An environment for the olvek binary: base (default os.environ)
        plus OLVEK_URL and SSL_CERT_FILE, OLVEK_TOKEN unless token=False,
        OLVEK_GATE / OLVEK_TENANT when asked, SSL_CERT_DIR instead of
        SSL_CERT_FILE with cert_dir=True."""
        env = dict(os.environ if base is None else base)
        env["OLVEK_URL"] = self.url
        if cert_dir:
            env.pop("SSL_CERT_FILE", None)
            env["SSL_CERT_DIR"] = self.ssl_cert_dir
        else:
            env["SSL_CERT_FILE"] = self.ssl_cert_file
        if token:
            env["OLVEK_TOKEN"] = self.token
        if gate:
            env["OLVEK_GATE"] = self.gate
        if tenant:
            env["OLVEK_TENANT"] = self.tenant
        return env

    def write_known_hosts(self, path):
        """Write "@cert-authority * <host CA>" to path, as a pin would."""
        with open(path, "w") as f:
            f.write("@cert-authority * %s\n" % self.host_ca)

    # --- HTTP -------------------------------------------------------------
    def call(self, method, path, body=None, token=_DEFAULT, headers=None, base=None):
        """One request to the plane; returns (status, headers, body bytes).

        body: bytes, str, or anything else (sent as JSON).  token: the
        default identity's unless given (None: no Authorization header).
        base: another listener's URL (alt_url, http_url)."""
        parts = urllib.parse.urlsplit(base or self.url)
        if parts.scheme == "https":
            conn = http.client.HTTPSConnection(parts.hostname, parts.port, context=self._ctx,
                                               timeout=60)
        else:
            conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=60)
        hdrs = dict(headers or {})
        if token is _DEFAULT:
            token = self.token
        if token is not None:
            hdrs["Authorization"] = "Bearer " + token
        if body is not None and not isinstance(body, (bytes, str)):
            body = json.dumps(body)
            hdrs.setdefault("Content-Type", "application/json")
        if isinstance(body, str):
            body = body.encode("utf-8")
        try:
            conn.request(method, path, body=body, headers=hdrs)
            resp = conn.getresponse()
            return resp.status, resp.getheaders(), resp.read()
        finally:
            conn.close()

    def control(self, method, path, doc=None):
        """Call /_sandbox/<path>; return the decoded answer or raise."""
        status, _, body = self.call(method, "/_sandbox/" + path, doc, token=None)
        if status != 200:
            raise SandboxError("%s /_sandbox/%s: %d %s" % (method, path, status, body))
        return json.loads(body)

    # --- the control API --------------------------------------------------
    def requests(self, listener=None, path_prefix=None):
        """Requests received so far (control calls excluded), in order: dicts
        with seq, listener ("https", "alt", "http"), connection (a number
        per connection), on_connection (1 for its first request), method,
        path (raw, as on the wire), version, headers ([name, value] as
        sent), body (text), body_b64 (exact bytes), chunked, time."""
        reqs = self.control("GET", "requests")["requests"]
        return [r for r in reqs
                if (listener is None or r["listener"] == listener)
                and (path_prefix is None or r["path"].startswith(path_prefix))]

    def reset_requests(self):
        self.control("POST", "reset-requests")

    def add_token(self, token, tenant="", email="", ssh_gate=_DEFAULT, tenants=()):
        """Add an identity.  ssh_gate: omitted = the sandbox's gate, "" = none.
        tenants: further tenants the token may act for ("*" = all)."""
        doc = {"token": token, "tenant": tenant, "email": email, "tenants": list(tenants)}
        if ssh_gate is not _DEFAULT:
            doc["ssh_gate"] = ssh_gate
        self.control("POST", "tokens", doc)

    def fault(self, path_prefix="/", count=1, **spec):
        """Make matching requests misbehave; returns the fault's id.

        count: how many requests (None: all until clear_faults).  spec:
        method, listener, reused (only requests after the first on their
        connection), status, body (str or bytes), content_type (None: no
        header), headers ([[name, value]]), content_length (declared
        length, then the connection closes), tail (str or bytes) and
        tail_bytes (that many bytes of tail repeated after the body; None:
        without end), stall (after the body, send nothing more and keep the
        connection open), delay (seconds, then the rest of the fault or the
        normal answer), hang (answer never), drop (close without an
        answer), redirect (a Location URL; with any status, default 302),
        gate_off (the 404 of a plane without gate)."""
        doc = dict(spec, path_prefix=path_prefix, count=count)
        for name in ("body", "tail"):
            value = doc.pop(name, None)
            if isinstance(value, bytes):
                doc[name + "_b64"] = base64.b64encode(value).decode("ascii")
            elif value is not None:
                doc[name] = value
        return self.control("POST", "faults", doc)["id"]

    def clear_faults(self):
        self.control("DELETE", "faults")

    def set_gate(self, enabled):
        """Turn the plane's SSH gate on or off (ssh-ca 404, /me names none)."""
        return self.control("POST", "settings", {"gate_enabled": bool(enabled)})

    def set_next_vm_id(self, number):
        return self.control("POST", "settings", {"next_vm_id": int(number)})

    def state(self):
        """{"user_cas": {tenant: [...]}, "vms": [...], "identities": {...}}"""
        return self.control("GET", "state")

    def register_user_ca(self, public_key, label="", tenant=None):
        """Register a user CA directly (no token needed); returns the record."""
        doc = {"public_key": public_key, "label": label}
        if tenant is not None:
            doc["tenant"] = tenant
        return self.control("POST", "user-cas", doc)

    def user_cas(self, tenant=None):
        return self.state()["user_cas"].get(tenant if tenant is not None else self.tenant, [])

    def create_vm(self, name, tenant=None, host_key="trusted"):
        """Create a VM and start its guest without the API's checks."""
        doc = {"name": name, "host_key": host_key}
        if tenant is not None:
            doc["tenant"] = tenant
        return self.control("POST", "vms", doc)

    def vms(self):
        return self.state()["vms"]

    def set_host_key(self, name, mode, tenant=None):
        """Restart a guest with a host key of the given mode: "trusted",
        "plain" (no certificate), "other-ca", "wrong-principal", "expired"."""
        doc = {"mode": mode}
        if tenant is not None:
            doc["tenant"] = tenant
        return self.control("POST", "vms/%s/host-key" % urllib.parse.quote(name, safe=""), doc)

    def make_rogue(self, name, tenant=None, mode="plain"):
        return self.set_host_key(name, mode, tenant)
