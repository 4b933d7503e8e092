#!/usr/bin/python3
"""Log in to a throw-away asyncssh server that trusts one user CA.

usage: cert_login.py CLIENT TRUSTED_CA_PUB KEY
  CLIENT is "asyncssh" or "ssh" (the OpenSSH client); the certificate is the
  file beside KEY named KEY-cert.pub, as ssh finds it.  The server trusts
  TRUSTED_CA_PUB for the principal "ubuntu" only.
exit status: 0 login accepted, 1 refused, 2 anything else.
"""
import asyncio
import sys
import warnings

warnings.filterwarnings("ignore")
import asyncssh  # noqa: E402


class Server(asyncssh.SSHServer):
    def begin_auth(self, username):
        return True


def handle(process):
    process.stdout.write("hello\n")
    process.exit(0)


async def login_asyncssh(port, key):
    try:
        async with asyncssh.connect(
            "127.0.0.1", port, username="ubuntu", known_hosts=None, agent_path=None,
            client_keys=[(key, key + "-cert.pub")], password=None,
            preferred_auth="publickey",
        ) as conn:
            result = await conn.run("true")
            return 0 if result.stdout == "hello\n" else 2
    except asyncssh.PermissionDenied:
        return 1


async def login_ssh(port, key):
    proc = await asyncio.create_subprocess_exec(
        "ssh", "-F", "/dev/null", "-i", key, "-p", str(port),
        "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none",
        "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
        "-o", "LogLevel=ERROR", "-o", "PreferredAuthentications=publickey",
        "ubuntu@127.0.0.1", "true",
        stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE,
        stderr=asyncio.subprocess.PIPE)
    out, err = await proc.communicate()
    if proc.returncode == 0 and out == b"hello\n":
        return 0
    sys.stderr.write(err.decode(errors="replace"))
    return 1 if b"Permission denied" in err else 2


async def main(client, ca_pub, key):
    with open(ca_pub) as f:
        ca_line = f.read().splitlines()[0].strip()
    trusted = asyncssh.import_authorized_keys(f'cert-authority,principals="ubuntu" {ca_line}\n')
    server = await asyncssh.create_server(
        Server, "127.0.0.1", 0,
        server_host_keys=[asyncssh.generate_private_key("ssh-ed25519")],
        authorized_client_keys=trusted, process_factory=handle)
    port = server.sockets[0].getsockname()[1]
    try:
        login = login_asyncssh if client == "asyncssh" else login_ssh
        return await asyncio.wait_for(login(port, key), 60)
    finally:
        server.close()


if __name__ == "__main__":
    try:
        sys.exit(asyncio.run(main(*sys.argv[1:4])))
    except Exception as e:  # noqa: BLE001
        print(f"cert_login: {type(e).__name__}: {e}", file=sys.stderr)
        sys.exit(2)
