#!/usr/bin/python3
"""Wall time of one `ssh acme.web1 true` through a real sshd gate to a real
sshd guest (tests/e2e/realssh.py), in one hyperfine run:
  - static:    a static configuration with the same key, certificate, pin
               and proxy command, nothing run before the connection;
  - ssh-config: olvek ssh-config's settings, the certificate fresh (the
               preparation runs, asks the plane nothing, writes nothing);
  - multiplex: olvek ssh-config --multiplex's settings, a shared connection
               already up (second and later connections).
Reports the mean wall time of each and the ratios to the static one.  Needs
root (the guest is on port 22 of a loopback address), sshd and asyncssh.

Usage: bench/ssh_config_connect.py [<release-build-dir>] [runs]
"""

import json
import os
import string
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(here)
sys.path.insert(0, os.path.join(root, "tools", "sandbox"))
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
import realssh  # noqa: E402
import sandboxctl  # noqa: E402


def run(argv, env):
    p = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=120,
                       stdin=subprocess.DEVNULL)
    if p.returncode != 0:
        sys.exit("%s: %s" % (" ".join(argv), p.stderr.strip()))
    return p.stdout


def static_config(text):
    """The settings of the block that applies after a preparation, as a
    plain Host block: the same key, certificate, pin and proxy."""
    blocks = text.split("\nMatch originalhost ")
    last = blocks[-1].split("\n", 1)
    # Match takes one quoted list with commas, Host takes words; the
    # negations of names with shell characters have no plain word, and the
    # measured name needs none of them.
    plain = set(string.ascii_letters + string.digits + ".-_*!")
    words = [p for p in last[0].strip('"').split(",") if set(p) <= plain]
    return "Host %s\n%s" % (" ".join(words), last[1])


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build/release"))
    runs = sys.argv[2] if len(sys.argv) > 2 else "30"
    olvek = os.path.join(build, "olvek")
    why = realssh.missing()
    if why:
        sys.exit(why)
    tmp = tempfile.mkdtemp(prefix="olvek-bench-")
    home = os.path.join(tmp, "h")
    ssh_dir = os.path.join(home, ".ssh")
    os.makedirs(ssh_dir, mode=0o700)
    ca = os.path.join(tmp, "ca")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", ca], check=True)

    with sandboxctl.Sandbox() as sb, \
            realssh.RealSsh(open(ca + ".pub").read(), sb.host_ca_key, names=["acme.web1"]) as real:
        os.makedirs(os.path.join(home, ".olvek"))
        with open(os.path.join(home, ".olvek", "config.json"), "w") as f:
            json.dump({"url": sb.url, "tenant": "acme", "gate": real.gate, "ca": ca}, f)
        env = {k: v for k, v in os.environ.items() if not k.startswith("OLVEK_")}
        env.update(HOME=home, SSL_CERT_FILE=sb.ssl_cert_file)
        env.pop("SSL_CERT_DIR", None)

        configs = {
            "ssh-config": run([olvek, "ssh-config"], env),
            "multiplex": run([olvek, "ssh-config", "--multiplex"], env),
        }
        configs["static"] = static_config(configs["ssh-config"])
        paths = {}
        for name, text in configs.items():
            paths[name] = os.path.join(tmp, name + ".conf")
            with open(paths[name], "w") as f:
                f.write(text)

        def ssh(name):
            return "ssh -n -F %s acme.web1 true" % paths[name]

        # The first connection mints and pins; the one through the shared
        # settings leaves a master behind for the timed ones.
        for name in ("ssh-config", "multiplex"):
            run(["sh", "-c", ssh(name)], env)
        run(["ssh", "-F", paths["multiplex"], "-O", "check", "acme.web1"], env)
        out = os.path.join(tmp, "hyperfine.json")
        try:
            order = ("static", "ssh-config", "multiplex")
            subprocess.run(["hyperfine", "-N", "--warmup", "3", "--runs", runs, "--export-json", out]
                           + [ssh(n) for n in order],
                           env=env, check=True)
        finally:
            subprocess.run(["ssh", "-F", paths["multiplex"], "-O", "exit", "acme.web1"], env=env,
                           capture_output=True, timeout=60)
        with open(out) as f:
            results = json.load(f)["results"]
        wall = {n: r["mean"] for n, r in zip(order, results)}
        print()
        for n in order:
            print("%-11s wall %8.2f ms" % (n, wall[n] * 1000))
        print("ssh-config / static  wall %.3fx" % (wall["ssh-config"] / wall["static"]))
        print("multiplex  / static  wall %.3fx" % (wall["multiplex"] / wall["static"]))


if __name__ == "__main__":
    main()
