"""The SSH gate and the guests, on asyncssh.

The gate accepts login "ubuntu" with a user certificate signed by any
registered user CA and forwards direct-tcpip streams for "<tenant>.<vm>:22"
to that VM's guest when the certificate's CA is registered for the tenant.
Each guest is an SSH server on its own loopback port whose host key is
certified by the host CA for its connect name; it accepts certificates of
its tenant's user CAs (as registered at the moment of login), runs
commands with /bin/sh and serves the sftp subsystem (which scp uses too)
from the guest's home.
"""

import asyncio
import errno
import fcntl
import logging
import os
import posixpath
import signal
import struct
import termios
import time
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import asyncssh
    from asyncssh.connection import SSHServerConnection

LOGIN = "ubuntu"
_orig_validate_cert = SSHServerConnection._validate_openssh_certificate


async def _validate_cert_strictly(self, username, cert):
    """Like sshd: the certificate must name the login among its principals.

    asyncssh alone treats an empty principal list as "any user"; sshd with
    trusted user CAs refuses such a certificate.  The CA that vouched for a
    successful login is kept on the server object for routing decisions.
    """
    if username not in cert.principals:
        return None
    key = await _orig_validate_cert(self, username, cert)
    if key is not None:
        owner = getattr(self, "_owner", None)
        if owner is not None:
            owner.user_ca_fp = cert.signing_key.get_fingerprint("sha256")
    return key


SSHServerConnection._validate_openssh_certificate = _validate_cert_strictly


class _CertServer(asyncssh.SSHServer):
    """Public-key login for "ubuntu" by certificate only."""

    def __init__(self):
        self.user_ca_fp = None

    def begin_auth(self, username):
        return True

    def password_auth_supported(self):
        return False

    def kbdint_auth_supported(self):
        return False

    def public_key_auth_supported(self):
        return True

    def validate_public_key(self, username, key):
        return False  # plain keys are never enough

    def ca_trusted(self, fp):
        raise NotImplementedError

    def validate_ca_key(self, username, key):
        return username == LOGIN and self.ca_trusted(key.get_fingerprint("sha256"))


class _GateServer(_CertServer):
    def __init__(self, peers):
        super().__init__()
        self.peers = peers

    def ca_trusted(self, fp):
        return self.peers.state.ca_registered_anywhere(fp)

    def connection_requested(self, dest_host, dest_port, orig_host, orig_port):
        vm = self.peers.state.vm(dest_host)
        if vm is None or vm.get("port") is None or dest_port != 22:
            raise asyncssh.ChannelOpenError(
                asyncssh.OPEN_CONNECT_FAILED, "no VM named %s:%d" % (dest_host, dest_port))
        if not self.peers.state.ca_registered(vm["tenant"], self.user_ca_fp):
            raise asyncssh.ChannelOpenError(
                asyncssh.OPEN_ADMINISTRATIVELY_PROHIBITED,
                "your certificate's CA is not registered for tenant %s" % vm["tenant"])
        port = vm["port"]

        async def forward(reader, writer):
            await _pipe_to(port, reader, writer)

        return forward


async def _pipe_to(port, ssh_reader, ssh_writer):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
    except OSError:
        ssh_writer.close()
        return

    async def upstream():
        try:
            while True:
                data = await ssh_reader.read(65536)
                if not data:
                    break
                writer.write(data)
                await writer.drain()
            writer.write_eof()
        except (OSError, asyncssh.Error):
            pass

    async def downstream():
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                ssh_writer.write(data)
                await ssh_writer.drain()
            ssh_writer.write_eof()
        except (OSError, asyncssh.Error):
            pass

    try:
        await asyncio.gather(upstream(), downstream())
    finally:
        writer.close()
        ssh_writer.close()


class _GuestServer(_CertServer):
    def __init__(self, peers, vm):
        super().__init__()
        self.peers = peers
        self.vm = vm

    def ca_trusted(self, fp):
        return self.peers.state.ca_registered(self.vm["tenant"], fp)


class _GuestSFTP(asyncssh.SFTPServer):
    """sftp as a guest's sftp-server serves it: relative paths start in
    the login's home, absolute ones are the machine's own."""

    def __init__(self, chan, home):
        super().__init__(chan)
        self._home = os.fsencode(home)

    def map_path(self, path):
        return posixpath.join(self._home, path)

    def exit(self):
        # sshd reports sftp-server's exit status; scp fails without one.
        super().exit()
        self.channel.exit(0)


class Peers:
    """The host CA, the gate and one guest listener per VM."""

    def __init__(self, state, workdir):
        self.state = state
        self.workdir = workdir
        self.host_ca = asyncssh.generate_private_key("ssh-ed25519", comment="olvek sandbox host CA")
        self.rogue_ca = asyncssh.generate_private_key("ssh-ed25519", comment="rogue CA")
        self.gate = None
        self.guests = {}  # connect name -> listener
        logging.getLogger("asyncssh").setLevel(logging.CRITICAL)

    def host_ca_line(self):
        return self.host_ca.export_public_key("openssh").decode("ascii").strip()

    def _host_keys(self, principals, mode="trusted"):
        """Host key (and certificate) for the given mode."""
        key = asyncssh.generate_private_key("ssh-ed25519")
        now = int(time.time())
        if mode == "plain":
            return [key]
        signer, valid = self.host_ca, (0, 0xFFFFFFFFFFFFFFFF)
        if mode == "other-ca":
            signer = self.rogue_ca
        elif mode == "wrong-principal":
            principals = ["not." + principals[0]]
        elif mode == "expired":
            valid = (now - 7200, now - 3600)
        elif mode != "trusted":
            raise ValueError("unknown host key mode %r" % mode)
        cert = signer.generate_host_certificate(
            key, "sandbox " + principals[0], principals=principals,
            valid_after=valid[0], valid_before=valid[1])
        return [(key, cert)]

    async def start_gate(self, port):
        self.gate = await asyncssh.listen(
            "127.0.0.1", port,
            server_factory=lambda: _GateServer(self),
            server_host_keys=self._host_keys(["127.0.0.1", "localhost"]),
            allow_pty=False, agent_forwarding=False, x11_forwarding=False,
        )
        return self.gate.sockets[0].getsockname()[1]

    async def start_guest(self, vm, mode="trusted"):
        """Start (or restart) the guest of a VM; return its port."""
        connect = vm["connect_name"]
        old = self.guests.pop(connect, None)
        if old is not None:
            old.close()
            await old.wait_closed()
        home = os.path.join(self.workdir, "guests", connect.replace("/", "_"), "home")
        _make_home(home, connect)
        # ssh checks a host certificate against the host name in lower
        # case, as a real plane's guests must name it too.
        principals = list(dict.fromkeys([connect, connect.lower()]))
        listener = await asyncssh.listen(
            "127.0.0.1", 0,
            server_factory=lambda: _GuestServer(self, vm),
            server_host_keys=self._host_keys(principals, mode),
            process_factory=lambda proc: _run_process(proc, home, connect),
            sftp_factory=lambda chan: _GuestSFTP(chan, home),
            encoding=None, line_editor=False,
            agent_forwarding=False, x11_forwarding=False,
        )
        self.guests[connect] = listener
        return listener.sockets[0].getsockname()[1]

    async def close(self):
        listeners = list(self.guests.values()) + ([self.gate] if self.gate else [])
        for listener in listeners:
            listener.close()
        for listener in listeners:
            await listener.wait_closed()


def _make_home(home, connect):
    shims = os.path.join(home, ".bin")
    os.makedirs(shims, exist_ok=True)
    whoami = os.path.join(shims, "whoami")
    with open(whoami, "w") as f:
        f.write("#!/bin/sh\necho %s\n" % LOGIN)
    os.chmod(whoami, 0o755)
    with open(os.path.join(home, ".profile"), "w") as f:
        f.write('PATH="$HOME/.bin:$PATH"; export PATH\nPS1=\'%s@%s$ \'\n' % (LOGIN, connect))


def _guest_env(home, term=None):
    env = {
        "HOME": home, "USER": LOGIN, "LOGNAME": LOGIN, "SHELL": "/bin/sh",
        "PATH": os.path.join(home, ".bin") + ":/usr/local/bin:/usr/bin:/bin",
        "LANG": "C.UTF-8",
    }
    if term:
        env["TERM"] = term
    return env


def _finish(process, returncode):
    if returncode is not None and returncode < 0:
        try:
            name = signal.Signals(-returncode).name[3:]
        except ValueError:
            name = "KILL"
        process.exit_with_signal(name)
    else:
        process.exit(returncode or 0)


async def _run_process(process, home, connect):
    try:
        if process.term_type:
            await _run_with_pty(process, home)
        else:
            await _run_with_pipes(process, home)
    except (OSError, asyncssh.Error):
        try:
            process.exit(255)
        except (OSError, asyncssh.Error):
            pass  # the client is gone already


async def _run_with_pipes(process, home):
    argv = ["/bin/sh", "-c", process.command] if process.command is not None else ["/bin/sh", "-l"]
    proc = await asyncio.create_subprocess_exec(
        *argv, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
        stderr=asyncio.subprocess.PIPE, env=_guest_env(home), cwd=home, start_new_session=True)

    async def feed():
        try:
            while True:
                try:
                    data = await process.stdin.read(65536)
                except asyncssh.TerminalSizeChanged:
                    continue
                if not data:
                    break
                proc.stdin.write(data)
                await proc.stdin.drain()
        except (OSError, asyncssh.Error):
            pass
        finally:
            proc.stdin.close()

    async def copy(src, dst):
        while True:
            data = await src.read(65536)
            if not data:
                break
            dst.write(data)

    feeder = asyncio.ensure_future(feed())
    try:
        await asyncio.gather(copy(proc.stdout, process.stdout), copy(proc.stderr, process.stderr))
        returncode = await proc.wait()
    finally:
        feeder.cancel()
        _kill(proc)
    _finish(process, returncode)


def _set_winsize(fd, size):
    width, height, pixw, pixh = size
    if width and height:
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", height, width, pixw, pixh))


async def _run_with_pty(process, home):
    master, slave = os.openpty()
    _set_winsize(slave, process.term_size)
    argv = ["/bin/sh", "-c", process.command] if process.command is not None else ["/bin/sh", "-l"]

    def make_controlling_tty():
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    try:
        proc = await asyncio.create_subprocess_exec(
            *argv, stdin=slave, stdout=slave, stderr=slave, env=_guest_env(home, process.term_type),
            cwd=home, start_new_session=True, preexec_fn=make_controlling_tty)
    finally:
        os.close(slave)
    loop = asyncio.get_running_loop()
    output = asyncio.Queue()

    def readable():
        try:
            data = os.read(master, 65536)
        except OSError as exc:  # EIO once the last holder of the slave is gone
            data = b"" if exc.errno == errno.EIO else b""
        if not data:
            loop.remove_reader(master)
        output.put_nowait(data)

    loop.add_reader(master, readable)

    async def feed():
        try:
            while True:
                try:
                    data = await process.stdin.read(65536)
                except asyncssh.TerminalSizeChanged as change:
                    _set_winsize(master, (change.width, change.height,
                                          change.pixwidth, change.pixheight))
                    continue
                if not data:
                    break
                os.write(master, data)
        except (OSError, asyncssh.Error):
            pass

    feeder = asyncio.ensure_future(feed())
    try:
        while True:
            data = await output.get()
            if not data:
                break
            process.stdout.write(data)
        returncode = await proc.wait()
    finally:
        feeder.cancel()
        loop.remove_reader(master)
        os.close(master)
        _kill(proc)
    _finish(process, returncode)


def _kill(proc):
    if proc.returncode is None:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except OSError:
            pass
