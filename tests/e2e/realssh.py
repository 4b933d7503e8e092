"""A real OpenSSH gate and guest on loopback, for end-to-end tests of
`olvek ssh` with the real OpenSSH client.

    why = realssh.missing()
    if why:
        olvektest.skip_or_fail(why)             # skipped, or failed under CI=true
    with realssh.RealSsh(user_ca_pub, sb.host_ca_key, names=["acme.web1"]) as real:
        env["OLVEK_GATE"] = real.gate           # "127.0.0.1:<port>"
        ...                                     # olvek ssh web1 whoami -> "ubuntu"
        real.logins()                           # key fingerprints the guest accepted

The gate is `sshd` on 127.0.0.1 at a free port; the guest is `sshd` on port 22
of the first loopback address from 127.0.0.2 up where that port is free.  Each
has its own configuration file, an Ed25519 host key with a host certificate
signed by the given host CA (the sandbox keeps its CA's private key in its
state dir, `Sandbox.host_ca_key`), so the pin `olvek ssh` writes from the
plane's answer vouches for both: the gate's names 127.0.0.1 and localhost, the
guest's every connect name.  Both accept the login "ubuntu" only by public key
with a user certificate from the given user CA (TrustedUserCAKeys, no
authorized_keys, no password, the default MaxAuthTries of 6).  The gate allows
`ssh -W` to the connect names on port 22 and nothing else; the guest runs
commands and has the sftp subsystem, so that scp, sftp, rsync and git work
through it.  MaxStartups is raised on both so that many clients at once are
not dropped at random before they log in.

Nothing on the machine changes.  Both servers run in their own mount and PID
namespaces (`unshare -m -p -f`), where
- a hosts file (the machine's, plus each connect name -> the guest's address)
  is bind-mounted over /etc/hosts, so the gate resolves "acme.web1";
- when the machine has no user "ubuntu" (or no privilege separation user
  "sshd"), copies of /etc/passwd, /etc/group and /etc/shadow that add it are
  bind-mounted over the real ones; its home is a directory of the fixture;
- a tmpfs covers /run (sshd's privilege separation directory /run/sshd, and
  utmp) and another /var/log (wtmp, lastlog), so logins leave no trace.
The servers log to files of the fixture (`log("gate")`, `log("guest")`).

Clean-up: `stop()` (also at exit, and on a failed start) kills `unshare`; its
--kill-child takes the namespace's first process, and with it every process
in the namespace (the servers and their sessions); the mounts vanish with the
namespace; the fixture's directory is removed.  If the test process itself is
killed, `unshare` gets SIGKILL from the kernel (parent-death signal), and the
namespace's first process is `timeout`, so nothing outlives `lifetime`.
"""

import atexit
import ctypes
import glob
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import olvektest

SSHD = "/usr/sbin/sshd"
TOOLS = ("unshare", "mount", "timeout", "ssh-keygen")
_PR_SET_PDEATHSIG = 1
_READY = "Server listening on "


def missing():
    """Why a real gate and guest cannot run here, or "" when they can."""
    if os.geteuid() != 0:
        return "not root: sshd binds port 22 and switches to the login user"
    if not os.access(SSHD, os.X_OK):
        return "missing: %s (openssh-server)" % SSHD
    gone = olvektest.missing(*TOOLS)
    return "missing: " + ", ".join(gone) if gone else ""


def require(*tools):
    """For a test class's set-up: skip (or fail under CI=true) unless olvek
    is built, a real gate and guest can run here, and `tools` are there."""
    if not olvektest.BIN:
        raise unittest.SkipTest("OLVEK_BIN not set")
    why = missing()
    if why:
        olvektest.skip_or_fail(why)
    olvektest.need(*tools)


def start_with_plane(cls, prefix):
    """For a test class: a user CA in a temporary directory (cls.ca_dir,
    cls.user_ca), the sandbox plane (cls.sb), and a real gate and guest for
    acme.web1 that trust that CA (cls.real); the class's clean-ups stop them."""
    import sandboxctl  # olvektest puts tools/sandbox on the path
    cls.ca_dir = tempfile.mkdtemp(prefix=prefix)
    cls.addClassCleanup(shutil.rmtree, cls.ca_dir, True)
    cls.user_ca = os.path.join(cls.ca_dir, "olvek_user_ca")
    olvektest.keygen(cls.user_ca)
    cls.sb = sandboxctl.Sandbox()
    cls.addClassCleanup(cls.sb.stop)
    cls.sb.start()
    cls.real = RealSsh(_read(cls.user_ca + ".pub"), cls.sb.host_ca_key, names=["acme.web1"])
    cls.addClassCleanup(cls.real.stop)
    cls.real.start()


def _die_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def _sign_host_key(ca_key, pub, key_id, principals):
    res = subprocess.run(["ssh-keygen", "-q", "-s", ca_key, "-h", "-I", key_id,
                          "-n", ",".join(principals), pub], timeout=30, stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, errors="replace")
    if res.returncode != 0:
        raise RealSshError("ssh-keygen -s %s %s: %s" % (ca_key, pub, res.stderr.strip()))


def _free_port(addr):
    with socket.socket() as s:
        s.bind((addr, 0))
        return s.getsockname()[1]


def _port_free(addr, port):
    with socket.socket() as s:
        try:
            s.bind((addr, port))
            return True
        except OSError:
            return False


def _read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def _write(path, text, mode=0o644):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.chmod(path, mode)


class RealSshError(Exception):
    pass


class RealSsh:
    """A real sshd gate and guest.

    user_ca_pub: the user CA's public key line, trusted by both servers.
    host_ca_key: the host CA's private key file, signs both host keys.
    names: the connect names ("<tenant>.<vm>") the guest answers for.
    lifetime: seconds after which the servers stop whatever happens.
    """

    def __init__(self, user_ca_pub, host_ca_key, names=("acme.web1",), login="ubuntu",
                 lifetime=600, start_timeout=20):
        self.user_ca_pub = user_ca_pub.strip()
        self.host_ca_key = host_ca_key
        self.names = list(names)
        self.login = login
        self.lifetime = lifetime
        self.start_timeout = start_timeout
        self.dir = None
        self.proc = None
        self.gate_port = None
        self.guest_addr = None
        self.home = None
        self._pid_ns = None

    gate = property(lambda self: "127.0.0.1:%d" % self.gate_port)

    # --- life cycle -------------------------------------------------------
    def start(self):
        self.dir = tempfile.mkdtemp(prefix="olvek-realssh-")
        os.chmod(self.dir, 0o755)  # the login user reaches its home inside
        atexit.register(self.stop)
        try:
            self.gate_port = _free_port("127.0.0.1")
            self.guest_addr = self._guest_address()
            script = self._prepare()
            self._launch(script)
            self._wait_ready()
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.kill()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
            self._wait_namespace_empty(10)
            self.proc = None
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # --- what the servers saw ---------------------------------------------
    def log(self, which):
        """What the gate or the guest ("gate", "guest") has logged so far."""
        return _read(os.path.join(self.dir, which + ".log")) if self.dir else ""

    def logins(self):
        """The fingerprints ("SHA256:...") of the certified keys the guest
        accepted, in order."""
        return re.findall(r"Accepted publickey for \S+ from .* ssh2: \S+-CERT (SHA256:\S+)",
                          self.log("guest"))

    def logs(self, lines=30):
        """The last lines of both servers' logs and the namespace's own
        errors, for a failure message."""
        return "".join("\n--- %s ---\n%s" % (w, "".join(self.log(w).splitlines(True)[-lines:]))
                       for w in ("namespace", "gate", "guest"))

    # --- set-up -----------------------------------------------------------
    def _guest_address(self):
        for last in range(2, 255):
            addr = "127.0.0.%d" % last
            if _port_free(addr, 22):
                return addr
        raise RealSshError("no loopback address with port 22 free for the guest")

    def _path(self, name):
        return os.path.join(self.dir, name)

    def _prepare(self):
        """Write keys, configurations and the files to mount; return the
        script that the namespace runs."""
        _write(self._path("user_ca.pub"), self.user_ca_pub + "\n")
        for which, principals in (("gate", ["127.0.0.1", "localhost"]), ("guest", self.names)):
            key = self._path(which + "_host_key")
            olvektest.keygen(key)
            _sign_host_key(self.host_ca_key, key + ".pub", "olvek realssh " + which, principals)
        hosts = _read("/etc/hosts")
        if hosts and not hosts.endswith("\n"):
            hosts += "\n"
        hosts += "".join("%s %s\n" % (self.guest_addr, name) for name in self.names)
        _write(self._path("hosts"), hosts)
        mounts = [(self._path("hosts"), "/etc/hosts")] + self._accounts()
        _write(self._path("gate.conf"), self._config("gate"))
        _write(self._path("guest.conf"), self._config("guest"))
        q = shlex.quote
        lines = [
            "set -e",
            "mount -t tmpfs -o mode=0755 olvek-realssh /run",
            "mkdir -m 0755 /run/sshd",
            "mount -t tmpfs -o mode=0755 olvek-realssh /var/log",
        ]
        lines += ["mount --bind %s %s" % (q(src), q(dst)) for src, dst in mounts]
        # A bad configuration stops everything now, its error in namespace.log.
        lines += ["%s -t -f %s" % (SSHD, q(self._path(which + ".conf"))) for which in ("gate", "guest")]
        for which in ("gate", "guest"):
            lines.append("%s -D -f %s -E %s &" % (SSHD, q(self._path(which + ".conf")),
                                                 q(self._path(which + ".log"))))
        lines.append("wait")
        return "\n".join(lines) + "\n"

    def _accounts(self):
        """Copies of passwd, group and shadow with the login user (and sshd's
        privilege separation user) added where missing; [(copy, target)]."""
        passwd, group = _read("/etc/passwd"), _read("/etc/group")
        shadow = _read("/etc/shadow")
        users = {line.split(":")[0]: line.split(":") for line in passwd.splitlines() if ":" in line}
        if self.login in users:
            self.home = users[self.login][5]
        add = [name for name in (self.login, "sshd") if name not in users]
        if not add:
            return []
        taken = {int(f[2]) for f in users.values() if len(f) > 3 and f[2].isdigit()}
        taken |= {int(line.split(":")[2]) for line in group.splitlines()
                  if line.count(":") >= 3 and line.split(":")[2].isdigit()}
        free = (n for n in range(2000, 60000) if n not in taken)
        for name in add:
            uid = next(free)
            if name == self.login:
                self.home = self._path("home/" + name)
                os.makedirs(self.home)
                os.chown(self.home, uid, uid)
                home, shell = self.home, "/bin/sh"
            else:
                home, shell = "/run/sshd", "/usr/sbin/nologin"
            passwd += "%s:x:%d:%d::%s:%s\n" % (name, uid, uid, home, shell)
            group += "%s:x:%d:\n" % (name, uid)
            shadow += "%s:*:19000:0:99999:7:::\n" % name
        files = [("passwd", passwd, 0o644), ("group", group, 0o644)]
        if os.path.exists("/etc/shadow"):
            files.append(("shadow", shadow, 0o640))
        mounts = []
        for name, text, mode in files:
            _write(self._path(name), text, mode)
            mounts.append((self._path(name), "/etc/" + name))
        return mounts

    def _config(self, which):
        key = self._path(which + "_host_key")
        common = [
            "HostKey " + key,
            "HostCertificate " + key + "-cert.pub",
            "TrustedUserCAKeys " + self._path("user_ca.pub"),
            "AuthorizedKeysFile none",
            "AuthenticationMethods publickey",
            "PubkeyAuthentication yes",
            "PasswordAuthentication no",
            "KbdInteractiveAuthentication no",
            "HostbasedAuthentication no",
            "UsePAM no",
            "PermitRootLogin no",
            "AllowUsers " + self.login,
            "PidFile none",
            "LogLevel VERBOSE",
            "LoginGraceTime 30",
            "MaxStartups 100",
            "PrintMotd no",
            "AllowAgentForwarding no",
            "X11Forwarding no",
        ]
        if which == "gate":
            return "\n".join(common + [
                "ListenAddress 127.0.0.1:%d" % self.gate_port,
                "AllowTcpForwarding local",
                "PermitOpen " + " ".join("%s:22" % name for name in self.names),
                "PermitTTY no",
            ]) + "\n"
        return "\n".join(common + [
            "ListenAddress %s:22" % self.guest_addr,
            "AllowTcpForwarding no",
            "Subsystem sftp internal-sftp",
        ]) + "\n"

    def _launch(self, script):
        log = open(self._path("namespace.log"), "wb")
        try:
            self.proc = subprocess.Popen(
                ["unshare", "--mount", "--propagation", "private", "--pid", "--fork",
                 "--kill-child", "timeout", "-s", "KILL", str(self.lifetime), "/bin/sh", "-c", script],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, preexec_fn=_die_with_parent)
        finally:
            log.close()

    def _wait_ready(self):
        deadline = time.monotonic() + self.start_timeout
        while True:
            if self._pid_ns is None:
                self._pid_ns = self._namespace_of(self.proc.pid)
            if all(_READY in self.log(w) for w in ("gate", "guest")):
                return
            if self.proc.poll() is not None:
                raise RealSshError("sshd gate and guest exited before ready:" + self.logs())
            if time.monotonic() > deadline:
                raise RealSshError("sshd gate and guest not ready after %ds:%s"
                                   % (self.start_timeout, self.logs()))
            time.sleep(0.05)

    @staticmethod
    def _namespace_of(pid):
        """The PID namespace of `pid`'s children once it has made its own."""
        try:
            ns = os.readlink("/proc/%d/ns/pid_for_children" % pid)
            return None if ns == os.readlink("/proc/self/ns/pid") else ns
        except OSError:
            return None

    def _wait_namespace_empty(self, seconds):
        """Wait until no process is left in the servers' PID namespace."""
        if self._pid_ns is None:
            return
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            alive = False
            for link in glob.glob("/proc/[0-9]*/ns/pid"):
                try:
                    if os.readlink(link) == self._pid_ns:
                        alive = True
                        break
                except OSError:
                    pass
            if not alive:
                return
            time.sleep(0.05)
