"""The sandbox plane: the JSON API under /api/v1/ and the test control API.

One State object holds everything (identities, user CAs, VMs, the request
log, faults); every HTTP listener (HTTPS, a second HTTPS "other host", plain
HTTP) serves the same handler and records into the same log.
"""

import base64
import http.server
import json
import select
import threading
import time
import urllib.parse

import authkeys

GATE_OFF_BODY = b'{"error":"ssh-ca gate is not enabled on this server"}'
STRING_MEMBERS = (
    "host_id", "name", "image_url", "image_sha256", "cloud_init",
    "ssh_authorized_key", "power_state", "network",
)
NUMBER_MEMBERS = ("vcpus", "mem_mb", "disk_gb")
DEFAULT_GATE = object()  # an identity whose ssh_gate is the running gate


class ApiError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


class State:
    """Everything the plane knows; guarded by one lock."""

    def __init__(self, first_vm_id=1):
        self.lock = threading.RLock()
        self.stopping = threading.Event()
        self.identities = {}  # token -> dict(tenant, email, ssh_gate, tenants)
        self.user_cas = {}  # tenant -> [record]
        self.vms = {}  # connect name -> vm dict
        self.next_vm_id = first_vm_id
        self.requests = []
        self.faults = []
        self.next_fault_id = 1
        self.next_connection = 1
        self.gate_enabled = True
        self.gate_addr = ""  # "127.0.0.1:port" once the gate listens
        self.host_ca_line = ""
        self.default_tenant = ""
        self.guest_control = None  # callable(vm, mode) -> port

    # --- identities -------------------------------------------------------
    def add_identity(self, token, tenant, email, ssh_gate=DEFAULT_GATE, tenants=()):
        with self.lock:
            self.identities[token] = {
                "tenant": tenant, "email": email, "ssh_gate": ssh_gate,
                "tenants": list(tenants),
            }

    def identity(self, token):
        with self.lock:
            ident = self.identities.get(token)
            return dict(ident) if ident else None

    def gate_for(self, ident):
        if ident["ssh_gate"] is DEFAULT_GATE:
            return self.gate_addr if self.gate_enabled else ""
        return ident["ssh_gate"]

    @staticmethod
    def may_use_tenant(ident, tenant):
        return tenant == ident["tenant"] or tenant in ident["tenants"] or "*" in ident["tenants"]

    # --- user CAs ---------------------------------------------------------
    def add_user_ca(self, tenant, public_key, label):
        key = authkeys.first_key(public_key)
        if key is None:
            raise ApiError(400, "public_key holds no SSH public key")
        record = {"fingerprint": key.fingerprint(), "label": label, "pubkey": key.line()}
        with self.lock:
            self.user_cas.setdefault(tenant, []).append(record)
        return record

    def list_user_cas(self, tenant):
        with self.lock:
            return [dict(r) for r in self.user_cas.get(tenant, [])]

    def ca_registered(self, tenant, fp):
        with self.lock:
            return any(r["fingerprint"] == fp for r in self.user_cas.get(tenant, []))

    def ca_registered_anywhere(self, fp):
        with self.lock:
            return any(r["fingerprint"] == fp for recs in self.user_cas.values() for r in recs)

    # --- VMs --------------------------------------------------------------
    def create_vm(self, tenant, request, require_ca=True, host_key_mode="trusted"):
        with self.lock:
            if require_ca and not self.user_cas.get(tenant):
                raise ApiError(
                    409,
                    "tenant %s has no user CA registered: a VM created now would "
                    "trust no certificate; register one first" % tenant,
                )
            vm_id = "vm-%d" % self.next_vm_id
            name = request.get("name") or vm_id
            connect = tenant + "." + name
            if connect in self.vms:
                raise ApiError(409, "a VM named %s already exists in tenant %s" % (name, tenant))
            self.next_vm_id += 1
            vm = {"id": vm_id, "name": name, "tenant": tenant, "connect_name": connect,
                  "request": request, "port": None, "host_key": host_key_mode}
            self.vms[connect] = vm
        if self.guest_control is not None:
            try:
                port = self.guest_control(vm, host_key_mode)
            except Exception as exc:  # noqa: BLE001 - report it, keep the plane up
                with self.lock:
                    del self.vms[connect]
                raise ApiError(500, "starting the guest failed: %s" % exc) from exc
            with self.lock:
                vm["port"] = port
        return dict(vm)

    def set_host_key(self, connect, mode):
        with self.lock:
            vm = self.vms.get(connect)
        if vm is None:
            raise ApiError(404, "no VM %s" % connect)
        if self.guest_control is None:
            raise ApiError(409, "no guests run in this sandbox (no gate)")
        try:
            port = self.guest_control(vm, mode)
        except ValueError as exc:
            raise ApiError(400, str(exc)) from exc
        with self.lock:
            vm["port"], vm["host_key"] = port, mode
            return dict(vm)

    def vm(self, connect):
        with self.lock:
            vm = self.vms.get(connect)
            return dict(vm) if vm else None

    # --- request log and faults ------------------------------------------
    def record(self, entry):
        with self.lock:
            entry["seq"] = len(self.requests) + 1
            self.requests.append(entry)

    def add_fault(self, spec):
        if "body_b64" in spec:
            body = base64.b64decode(spec["body_b64"])
        else:
            body = spec.get("body", "").encode("utf-8")
        fault = dict(spec)
        fault["_body"] = body
        if "tail_b64" in spec:
            fault["_tail"] = base64.b64decode(spec["tail_b64"])
        elif "tail" in spec:
            fault["_tail"] = spec["tail"].encode("utf-8")
        count = spec.get("count", 1)
        fault["remaining"] = None if count in (None, 0, "all") else int(count)
        with self.lock:
            fault["id"] = self.next_fault_id
            self.next_fault_id += 1
            self.faults.append(fault)
        return fault["id"]

    def new_connection(self):
        with self.lock:
            number = self.next_connection
            self.next_connection += 1
            return number

    def take_fault(self, method, raw_path, listener, on_connection=1):
        with self.lock:
            for fault in self.faults:
                if not raw_path.startswith(fault.get("path_prefix", "/")):
                    continue
                if fault.get("method") not in (None, method):
                    continue
                if fault.get("listener") not in (None, listener):
                    continue
                if fault.get("reused") and on_connection < 2:
                    continue
                if fault["remaining"] is not None:
                    fault["remaining"] -= 1
                    if fault["remaining"] <= 0:
                        self.faults.remove(fault)
                return fault
        return None

    def public_faults(self):
        with self.lock:
            return [{k: v for k, v in f.items() if not k.startswith("_")} for f in self.faults]


def _loads_object(body):
    try:
        doc = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as exc:
        raise ApiError(400, "invalid JSON body: %s" % exc) from exc
    if not isinstance(doc, dict):
        raise ApiError(400, "the body must be a JSON object")
    return doc


def _check_vm_request(doc):
    for key in STRING_MEMBERS:
        if not isinstance(doc.get(key, ""), str):
            raise ApiError(400, "%s must be a string" % key)
    for key in NUMBER_MEMBERS:
        value = doc.get(key, 0)
        if isinstance(value, bool) or not isinstance(value, int):
            raise ApiError(400, "%s must be an integer" % key)
    claims = doc.get("volume_claims")
    if claims is not None and not (
        isinstance(claims, list) and all(isinstance(c, str) for c in claims)
    ):
        raise ApiError(400, "volume_claims must be a list of strings or null")
    if not doc.get("host_id"):
        raise ApiError(400, "host_id is required")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "olvek-sandbox"
    sys_version = ""
    # Answers go out in several writes; without this, delayed ACKs add
    # tens of milliseconds to every request.
    disable_nagle_algorithm = True

    # every method goes through one dispatcher
    def do_GET(self):
        self._dispatch()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = do_GET

    def log_message(self, format, *args):  # quiet: the request log is the record
        pass

    def setup(self):
        super().setup()
        self.connection_number = self.state.new_connection()
        self.served = 0  # requests read on this connection so far

    @property
    def state(self):
        return self.server.sandbox_state

    # --- plumbing ---------------------------------------------------------
    def _raw_target(self):
        # self.path may have been tidied ("//x" -> "/x"); the log wants the wire
        words = self.requestline.split()
        return words[1] if len(words) >= 2 else self.path

    def _read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks), True
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return (self.rfile.read(length) if length > 0 else b""), False

    def _send(self, status, body=b"", content_type="application/json", headers=(),
              content_length=None, tail=b"", tail_bytes=0, stall=False):
        """Answer; after `body` come `tail_bytes` bytes of `tail` repeated
        (None: without end, the body then ends when the connection closes),
        and with `stall` nothing more until the client hangs up."""
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        sent = None if tail_bytes is None else len(body) + tail_bytes
        declared = sent if content_length is None else int(content_length)
        if declared is not None:
            self.send_header("Content-Length", str(declared))
        if declared is None or declared != sent:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if self.command == "HEAD":
            return
        try:
            self.wfile.write(body)
            if tail and tail_bytes != 0:
                self._stream(tail, tail_bytes)
        except (OSError, ValueError):  # the client stopped reading and hung up
            self.close_connection = True
            return
        if stall:
            self._hang()

    def _stream(self, tail, total):
        """Write `total` bytes (None: without end) of `tail` repeated."""
        block = tail * max(1, (1 << 16) // len(tail))
        left = total
        while not self.state.stopping.is_set() and (left is None or left > 0):
            chunk = block if left is None or left >= len(block) else block[:left]
            self.wfile.write(chunk)
            if left is not None:
                left -= len(chunk)

    def _json(self, status, doc):
        self._send(status, json.dumps(doc, separators=(",", ":")).encode("utf-8"))

    def _hang(self):
        """Answer nothing until the client gives up or the sandbox stops."""
        sock = self.connection
        while not self.state.stopping.is_set():
            readable, _, _ = select.select([sock], [], [], 0.2)
            if readable:
                try:
                    if not sock.recv(4096):
                        break
                except (OSError, ValueError):
                    break
        self.close_connection = True

    def _dispatch(self):
        raw = self._raw_target()
        try:
            body, chunked = self._read_body()
        except (ValueError, OSError):
            self.close_connection = True
            return
        path = raw.split("?", 1)[0]
        if path.startswith("/_sandbox/"):
            self._control(path, raw, body)
            return
        self.served += 1
        self.state.record({
            "listener": self.server.listener_name,
            "connection": self.connection_number,
            "on_connection": self.served,
            "method": self.command,
            "path": raw,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
            "body_b64": base64.b64encode(body).decode("ascii"),
            "chunked": chunked,
            "time": time.time(),
        })
        fault = self.state.take_fault(self.command, raw, self.server.listener_name, self.served)
        if fault is not None and self._apply_fault(fault):
            return
        try:
            self._api(path, body)
        except ApiError as exc:
            self._json(exc.status, {"error": exc.message})

    def _apply_fault(self, fault):
        """Misbehave as the fault says; False lets the request through."""
        if fault.get("delay"):
            time.sleep(float(fault["delay"]))
        if fault.get("hang"):
            self._hang()
            return True
        if fault.get("drop"):
            self.close_connection = True
            return True
        headers = [tuple(h) for h in fault.get("headers", [])]
        content_type = fault.get("content_type", "application/json")
        if fault.get("redirect"):
            headers.insert(0, ("Location", fault["redirect"]))
            self._send(int(fault.get("status", 302)), fault["_body"], content_type, headers)
            return True
        if fault.get("gate_off"):
            self._send(404, GATE_OFF_BODY)
            return True
        if "status" in fault:
            self._send(int(fault["status"]), fault["_body"], content_type, headers,
                       fault.get("content_length"), fault.get("_tail", b""),
                       fault.get("tail_bytes", 0), bool(fault.get("stall")))
            return True
        return False

    # --- the plane's API --------------------------------------------------
    def _identity(self):
        auth = self.headers.get("Authorization")
        if auth is None or not auth.startswith("Bearer "):
            raise ApiError(401, "missing bearer token")
        # header text arrives as ISO-8859-1; tokens are compared as UTF-8
        token = auth[len("Bearer "):].encode("latin-1").decode("utf-8", "replace")
        ident = self.state.identity(token)
        if ident is None:
            raise ApiError(401, "invalid token")
        return ident

    def _api(self, path, body):
        # anything in front of /api/v1/ is a base-URL prefix: serve it too
        marker = path.find("/api/v1/")
        if marker < 0:
            raise ApiError(404, "no such endpoint")
        route = path[marker + len("/api/v1"):]
        method = self.command
        parts = route.split("/")
        if route == "/ssh-ca" and method == "GET":
            if not self.state.gate_enabled:
                self._send(404, GATE_OFF_BODY)
                return
            self._json(200, {"ca": self.state.host_ca_line})
        elif route == "/me" and method == "GET":
            ident = self._identity()
            self._json(200, {"email": ident["email"], "ssh_gate": self.state.gate_for(ident),
                             "tenant": ident["tenant"]})
        elif route == "/user-cas" or (len(parts) == 4 and parts[1] == "tenants"
                                      and parts[3] == "user-cas"):
            self._user_cas(parts, body)
        elif route == "/vms" and method == "POST":
            ident = self._identity()
            if not ident["tenant"]:
                raise ApiError(403, "this token belongs to no tenant")
            doc = _loads_object(body)
            _check_vm_request(doc)
            vm = self.state.create_vm(ident["tenant"], doc)
            self._json(201, {"id": vm["id"], "name": vm["name"]})
        elif route in ("/ssh-ca", "/me", "/vms"):
            raise ApiError(405, "method not allowed")
        else:
            raise ApiError(404, "no such endpoint")

    def _user_cas(self, parts, body):
        ident = self._identity()
        if len(parts) == 2:
            tenant = ident["tenant"]
            if not tenant:
                raise ApiError(403, "this token belongs to no tenant")
        else:
            tenant = urllib.parse.unquote(parts[2], errors="replace")
            if not State.may_use_tenant(ident, tenant):
                raise ApiError(403, "this token may not act for tenant %s" % tenant)
        if self.command == "GET":
            self._json(200, self.state.list_user_cas(tenant))
        elif self.command == "POST":
            doc = _loads_object(body)
            public_key, label = doc.get("public_key"), doc.get("label")
            if not isinstance(public_key, str) or not isinstance(label or "", str):
                raise ApiError(400, "public_key and label must be strings")
            self._json(201, self.state.add_user_ca(tenant, public_key, label or ""))
        else:
            raise ApiError(405, "method not allowed")

    # --- the control API for tests ----------------------------------------
    def _control(self, path, raw, body):
        try:
            doc = _loads_object(body) if body else {}
            result = self._control_route(path, raw, doc)
        except ApiError as exc:
            self._json(exc.status, {"error": exc.message})
            return
        except (KeyError, TypeError, ValueError) as exc:
            self._json(400, {"error": "bad control request: %r" % (exc,)})
            return
        self._json(200, result)

    def _control_route(self, path, raw, doc):
        st, method = self.state, self.command
        parts = path.split("/")[2:]  # after "/_sandbox/"
        query = urllib.parse.parse_qs(raw.partition("?")[2])
        if parts == ["requests"] and method == "GET":
            with st.lock:
                reqs = list(st.requests)
            if "listener" in query:
                reqs = [r for r in reqs if r["listener"] == query["listener"][0]]
            return {"requests": reqs}
        if parts == ["reset-requests"] and method == "POST":
            with st.lock:
                st.requests.clear()
            return {}
        if parts == ["tokens"] and method == "POST":
            gate = doc["ssh_gate"] if "ssh_gate" in doc else DEFAULT_GATE
            st.add_identity(doc["token"], doc.get("tenant", ""), doc.get("email", ""),
                            gate, doc.get("tenants", []))
            return {}
        if parts == ["faults"] and method in ("GET", "POST", "DELETE"):
            if method == "POST":
                return {"id": st.add_fault(doc)}
            if method == "DELETE":
                with st.lock:
                    st.faults.clear()
                return {}
            return {"faults": st.public_faults()}
        if parts == ["settings"] and method in ("GET", "POST"):
            with st.lock:
                if "gate_enabled" in doc:
                    st.gate_enabled = bool(doc["gate_enabled"]) and bool(st.gate_addr)
                if "next_vm_id" in doc:
                    st.next_vm_id = int(doc["next_vm_id"])
                return {"gate_enabled": st.gate_enabled, "next_vm_id": st.next_vm_id,
                        "gate": st.gate_addr}
        if parts == ["state"] and method == "GET":
            with st.lock:
                return {
                    "user_cas": {t: list(r) for t, r in st.user_cas.items()},
                    "vms": [dict(vm) for vm in st.vms.values()],
                    "identities": {tok: dict(i, ssh_gate=st.gate_for(i))
                                   for tok, i in st.identities.items()},
                }
        if parts == ["user-cas"] and method == "POST":
            return st.add_user_ca(doc.get("tenant", st.default_tenant), doc["public_key"],
                                  doc.get("label", ""))
        if parts == ["vms"] and method == "POST":
            return st.create_vm(doc.get("tenant", st.default_tenant), {"name": doc["name"]},
                                require_ca=False, host_key_mode=doc.get("host_key", "trusted"))
        if len(parts) == 3 and parts[0] == "vms" and parts[2] in ("rogue", "host-key") \
                and method == "POST":
            name = urllib.parse.unquote(parts[1])
            connect = doc.get("tenant", st.default_tenant) + "." + name
            mode = doc.get("mode", "plain" if parts[2] == "rogue" else "trusted")
            return st.set_host_key(connect, mode)
        raise ApiError(404, "no such control endpoint")


class Listener(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, state, name, port, ssl_context=None):
        self.sandbox_state = state
        self.listener_name = name
        self.ssl_context = ssl_context
        super().__init__(("127.0.0.1", port), Handler)

    def get_request(self):
        sock, addr = super().get_request()
        if self.ssl_context is not None:
            # the handshake runs on first use, in the request's own thread
            sock = self.ssl_context.wrap_socket(
                sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):  # clients hang up: no noise
        pass
