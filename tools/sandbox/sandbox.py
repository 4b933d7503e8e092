#!/usr/bin/python3
"""A local stand-in for the plane, its SSH gate and the guest VMs.

    /usr/bin/python3 tools/sandbox/sandbox.py --state-dir DIR [--port 0] [--gate-port 0]

Prints the settings to use (OLVEK_URL=..., OLVEK_TOKEN=..., SSL_CERT_FILE=...,
OLVEK_GATE=...), writes them to DIR/env and DIR/sandbox.json, prints "ready"
and serves on 127.0.0.1 until SIGTERM or SIGINT.  See README.md.
"""

import argparse
import asyncio
import json
import os
import secrets
import shlex
import signal
import ssl
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import plane  # noqa: E402
import tlsca  # noqa: E402

try:
    import sshpeers  # noqa: E402
except ImportError as exc:  # asyncssh missing: the plane still runs
    sshpeers = None
    SSH_IMPORT_ERROR = str(exc)


def parse_args(argv):
    p = argparse.ArgumentParser(description="olvek sandbox: plane, gate and guests on loopback")
    p.add_argument("--state-dir", required=True, help="where keys, certificates and settings go")
    p.add_argument("--port", type=int, default=0, help="HTTPS port of the plane (0: any free)")
    p.add_argument("--gate-port", type=int, default=0, help="SSH gate port (0: any free)")
    p.add_argument("--alt-port", type=int, default=0, help="HTTPS port of the 'other host'")
    p.add_argument("--http-port", type=int, default=0, help="plain HTTP port")
    p.add_argument("--no-gate", action="store_true", help="run no gate; /api/v1/ssh-ca answers 404")
    p.add_argument("--first-vm-id", type=int, default=1, help="number of the first VM id (vm-N)")
    p.add_argument("--token", default=None, help="token of the default identity (default: random)")
    p.add_argument("--tenant", default="acme")
    p.add_argument("--email", default="dev@example.com")
    return p.parse_args(argv)


def server_context(tls):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(tls["cert_file"], tls["key_file"])
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


def start_listener(state, name, port, ctx):
    srv = plane.Listener(state, name, port, ctx)
    threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.1},
                     name="listener-" + name, daemon=True).start()
    return srv


def write_settings(state_dir, settings, env_lines):
    env_path = os.path.join(state_dir, "env")
    with open(env_path + ".tmp", "w") as f:
        f.write("".join("export %s\n" % line for line in env_lines))
    os.replace(env_path + ".tmp", env_path)
    json_path = os.path.join(state_dir, "sandbox.json")
    with open(json_path + ".tmp", "w") as f:
        json.dump(settings, f, indent=2)
        f.write("\n")
    os.replace(json_path + ".tmp", json_path)


async def run(args):
    state_dir = os.path.abspath(args.state_dir)
    os.makedirs(state_dir, mode=0o700, exist_ok=True)
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)

    state = plane.State(first_vm_id=args.first_vm_id)
    token = args.token or "sbx_" + secrets.token_hex(16)
    state.add_identity(token, args.tenant, args.email)
    state.default_tenant = args.tenant

    peers, gate_port, host_ca_key = None, None, ""
    if not args.no_gate and sshpeers is None:
        print("sandbox: no gate, asyncssh is missing: %s" % SSH_IMPORT_ERROR, file=sys.stderr)
    if not args.no_gate and sshpeers is not None:
        peers = sshpeers.Peers(state, state_dir)
        gate_port = await peers.start_gate(args.gate_port)
        state.gate_addr = "127.0.0.1:%d" % gate_port
        state.host_ca_line = peers.host_ca_line()
        with open(os.path.join(state_dir, "host-ca.pub"), "w") as f:
            f.write(state.host_ca_line + "\n")
        # The private half too, so that a test can sign host keys of other
        # SSH servers (a real sshd) that the plane's pin then vouches for.
        host_ca_key = os.path.join(state_dir, "host-ca")
        fd = os.open(host_ca_key, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(peers.host_ca.export_private_key("openssh"))

        def guest_control(vm, mode):
            fut = asyncio.run_coroutine_threadsafe(peers.start_guest(vm, mode), loop)
            return fut.result(timeout=30)

        state.guest_control = guest_control
    else:
        state.gate_enabled = False

    tls = tlsca.make_tls(state_dir)
    ctx = server_context(tls)
    main = start_listener(state, "https", args.port, ctx)
    alt = start_listener(state, "alt", args.alt_port, ctx)
    plain = start_listener(state, "http", args.http_port, None)
    port = main.server_address[1]

    env = [
        ("OLVEK_URL", "https://127.0.0.1:%d" % port),
        ("OLVEK_TOKEN", token),
        ("SSL_CERT_FILE", tls["ca_file"]),
    ]
    if tls["ca_dir"]:
        env.append(("SSL_CERT_DIR", tls["ca_dir"]))
    if gate_port:
        env.append(("OLVEK_GATE", state.gate_addr))
    env_lines = ["%s=%s" % (k, shlex.quote(v)) for k, v in env]
    settings = {
        "pid": os.getpid(),
        "state_dir": state_dir,
        "url": "https://127.0.0.1:%d" % port,
        "port": port,
        "token": token,
        "tenant": args.tenant,
        "email": args.email,
        "gate": state.gate_addr,
        "gate_port": gate_port,
        "host_ca": state.host_ca_line,
        "host_ca_key": host_ca_key,
        "ssl_cert_file": tls["ca_file"],
        "ssl_cert_dir": tls["ca_dir"],
        "alt_url": "https://localhost:%d" % alt.server_address[1],
        "alt_port": alt.server_address[1],
        "http_url": "http://127.0.0.1:%d" % plain.server_address[1],
        "http_port": plain.server_address[1],
        "env": dict(env),
    }
    write_settings(state_dir, settings, env_lines)
    print("\n".join(env_lines), flush=True)
    print("ready", flush=True)

    await stop.wait()
    state.stopping.set()
    for srv in (main, alt, plain):
        await loop.run_in_executor(None, srv.shutdown)
        srv.server_close()
    if peers is not None:
        await peers.close()


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    asyncio.run(run(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
