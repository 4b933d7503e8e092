"""The sandbox's shared state: identities, user CAs, VMs, the request log and
the armed faults. The HTTP threads and the SSH event loop both read it, so
every access goes through the one lock."""

import base64
import itertools
import threading


class Identity:
    def __init__(self, token, tenant, email, ssh_gate=None):
        self.token = token
        self.tenant = tenant
        self.email = email
        self.ssh_gate = ssh_gate  # None: the sandbox's own gate

    def as_dict(self):
        return {"token": self.token, "tenant": self.tenant, "email": self.email,
                "ssh_gate": self.ssh_gate}


class Fault:
    """A misbehaviour for requests whose raw path starts with prefix."""

    FIELDS = {"prefix", "method", "listener", "count", "delay", "status", "body",
              "body_b64", "content_type", "headers", "redirect", "hang",
              "stall_after", "drop", "gate_off"}

    def __init__(self, fault_id, spec):
        unknown = set(spec) - self.FIELDS
        if unknown:
            raise ValueError(f"unknown fault fields: {', '.join(sorted(unknown))}")
        self.id = fault_id
        self.spec = dict(spec)
        self.prefix = spec.get("prefix", "/")
        self.method = spec.get("method")
        self.listener = spec.get("listener", "plane")
        self.remaining = spec.get("count")
        self.delay = float(spec.get("delay", 0))
        self.status = spec.get("status")
        self.content_type = spec.get("content_type", "application/json")
        self.headers = dict(spec.get("headers", {}))
        self.redirect = spec.get("redirect")
        self.hang = bool(spec.get("hang"))
        self.stall_after = spec.get("stall_after")
        self.drop = bool(spec.get("drop"))
        self.gate_off = bool(spec.get("gate_off"))
        if "body_b64" in spec:
            self.body = base64.b64decode(spec["body_b64"], validate=True)
        else:
            self.body = spec.get("body", "").encode("utf-8")
        if not isinstance(self.prefix, str):
            raise ValueError("prefix must be a string")
        if self.remaining is not None and (not isinstance(self.remaining, int) or self.remaining < 1):
            raise ValueError("count must be a positive integer")
        if self.redirect is not None and self.status is None:
            self.status = 302
        if self.stall_after is not None and self.status is None:
            self.status = 200
        if not (self.hang or self.drop or self.gate_off or self.status is not None
                or self.delay > 0):
            raise ValueError("a fault needs status, redirect, hang, stall_after, drop, gate_off or delay")

    def matches(self, listener, method, raw_path):
        if self.listener != "*" and self.listener != listener:
            return False
        if self.method is not None and self.method != method:
            return False
        return raw_path.startswith(self.prefix)

    def as_dict(self):
        return dict(self.spec, id=self.id, remaining=self.remaining)


class VM:
    def __init__(self, vm_id, tenant, name, host_id, rogue=None):
        self.id = vm_id
        self.tenant = tenant
        self.name = name
        self.host_id = host_id
        self.rogue = rogue
        self.port = 0

    @property
    def connect_name(self):
        return f"{self.tenant}.{self.name}"

    def as_dict(self):
        return {"id": self.id, "name": self.name, "tenant": self.tenant,
                "host_id": self.host_id, "connect_name": self.connect_name,
                "port": self.port, "rogue": self.rogue}


class State:
    def __init__(self, first_vm_id=1, gate_enabled=True):
        self.lock = threading.Lock()
        self.identities = {}
        self.user_cas = {}  # tenant -> list of {"fingerprint", "label", "pubkey"}
        self.vms = {}  # connect name -> VM
        self.vm_ids = itertools.count(first_vm_id)
        self.requests = []
        self.faults = []
        self.fault_ids = itertools.count(1)
        self.gate_enabled = gate_enabled
        self.gate_address = ""  # "127.0.0.1:<port>" once the gate listens

    # identities
    def add_identity(self, identity):
        with self.lock:
            self.identities[identity.token] = identity

    def identity(self, token):
        with self.lock:
            return self.identities.get(token)

    def gate_for(self, identity):
        with self.lock:
            return self.gate_address if identity.ssh_gate is None else identity.ssh_gate

    # user CAs
    def add_user_ca(self, tenant, record):
        with self.lock:
            self.user_cas.setdefault(tenant, []).append(dict(record))

    def user_cas_of(self, tenant):
        with self.lock:
            return [dict(r) for r in self.user_cas.get(tenant, [])]

    def ca_fingerprints(self, tenant=None):
        """Fingerprints registered for tenant, or for any tenant when None."""
        with self.lock:
            groups = self.user_cas.values() if tenant is None else [self.user_cas.get(tenant, [])]
            return {r["fingerprint"] for group in groups for r in group}

    # VMs
    def new_vm(self, tenant, name, host_id, rogue=None):
        """Reserve a VM record; name "" takes the id as name. Returns None
        when the connect name is taken."""
        with self.lock:
            if name and f"{tenant}.{name}" in self.vms:
                return None
            vm_id = f"vm-{next(self.vm_ids)}"
            vm = VM(vm_id, tenant, name or vm_id, host_id, rogue)
            if vm.connect_name in self.vms:
                return None
            self.vms[vm.connect_name] = vm
            return vm

    def drop_vm(self, vm):
        with self.lock:
            if self.vms.get(vm.connect_name) is vm:
                del self.vms[vm.connect_name]

    def vm_by_connect_name(self, connect_name):
        with self.lock:
            return self.vms.get(connect_name)

    # request log
    def log_request(self, entry):
        with self.lock:
            entry["seq"] = len(self.requests) + 1
            self.requests.append(entry)
            return entry

    def logged_requests(self):
        with self.lock:
            return [dict(e) for e in self.requests]

    def reset_requests(self):
        with self.lock:
            self.requests.clear()

    # faults
    def add_fault(self, spec):
        with self.lock:
            fault = Fault(next(self.fault_ids), spec)
            self.faults.append(fault)
            return fault

    def clear_faults(self):
        with self.lock:
            self.faults.clear()

    def take_fault(self, listener, method, raw_path):
        """The first armed fault for this request, counted down by one."""
        with self.lock:
            for fault in self.faults:
                if fault.matches(listener, method, raw_path):
                    if fault.remaining is not None:
                        fault.remaining -= 1
                        if fault.remaining == 0:
                            self.faults.remove(fault)
                    return fault
            return None

    def snapshot(self):
        with self.lock:
            return {
                "identities": [i.as_dict() for i in self.identities.values()],
                "user_cas": {t: [dict(r) for r in rs] for t, rs in self.user_cas.items()},
                "vms": [vm.as_dict() for vm in self.vms.values()],
                "faults": [f.as_dict() for f in self.faults],
                "gate_enabled": self.gate_enabled,
                "gate": self.gate_address,
            }
