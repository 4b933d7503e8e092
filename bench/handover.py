#!/usr/bin/python3
"""Measure the hand-over of `olvek ssh`: from start to the exec of a stand-in
ssh that exits at once, against the sandbox over HTTPS, with an existing key
pair and the tenant unset (so the identity request is made).  Compared in one
hyperfine run with
  - the pipeline a user would script: ssh-keygen -s, then curl of /api/v1/me
    and /api/v1/ssh-ca with the same trust store;
  - handover_min: only the two requests through libcurl over one connection;
  - with the user CA in ssh-agent (its private file removed): olvek-agent,
    and pipeline-agent, which signs with `ssh-keygen -s ca.pub -U`.
Reports CPU time (user + system) and wall time per command, their ratios, and
olvek's peak memory.  With OLVEK_BENCH_BASELINE naming another olvek binary
(an earlier build), its hand-over is paired in the same run.

Usage: bench/handover.py <release-build-dir> [runs]
"""

import json
import os
import resource
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(here), "tools", "sandbox"))
import sandboxctl  # noqa: E402


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
    runs = sys.argv[2] if len(sys.argv) > 2 else "50"
    tmp = tempfile.mkdtemp(prefix="olvek-bench-")
    home = os.path.join(tmp, "home")
    ssh_dir = os.path.join(home, ".ssh")
    os.makedirs(ssh_dir)
    ca = os.path.join(ssh_dir, "olvek_user_ca")
    key = os.path.join(ssh_dir, "id_ed25519")
    agent_ca = os.path.join(ssh_dir, "agent_ca")
    for path in (ca, key, agent_ca):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", path], check=True)
    sock = os.path.join(tmp, "agent.sock")
    agent = subprocess.Popen(["ssh-agent", "-D", "-a", sock], stdout=subprocess.DEVNULL)
    while not os.path.exists(sock):
        time.sleep(0.05)
    subprocess.run(["ssh-add", "-q", agent_ca], env=dict(os.environ, SSH_AUTH_SOCK=sock), check=True)
    os.remove(agent_ca)  # only agent_ca.pub is left: the agent signs
    try:
        run_bench(build, runs, tmp, home, ca, key, agent_ca, sock)
    finally:
        agent.terminate()


def run_bench(build, runs, tmp, home, ca, key, agent_ca, sock):
    olvek = os.path.join(build, "olvek")
    baseline = os.environ.get("OLVEK_BENCH_BASELINE")
    floor = os.path.join(build, "handover_min")
    # A stand-in ssh that costs nothing: /bin/true itself.
    bindir = os.path.join(tmp, "bin")
    os.makedirs(bindir)
    os.symlink("/bin/true", os.path.join(bindir, "ssh"))

    with sandboxctl.Sandbox() as sb:
        sb.create_vm("web1")
        env = {k: v for k, v in os.environ.items() if not k.startswith("OLVEK_")}
        env.update(HOME=home, PATH=bindir + ":/usr/bin:/bin", OLVEK_URL=sb.url,
                   OLVEK_TOKEN=sb.token, SSL_CERT_FILE=sb.ssl_cert_file)
        env.pop("SSL_CERT_DIR", None)
        env.pop("SSH_AUTH_SOCK", None)
        os.environ.clear()
        os.environ.update(env)
        pipeline = (
            "ssh-keygen -q -s {ca} -I id -n ubuntu -V -1m:+30m {key}.pub && "
            "curl -sf --cacert {cafile} -H 'Authorization: Bearer {tok}' {url}/api/v1/me >/dev/null && "
            "curl -sf --cacert {cafile} {url}/api/v1/ssh-ca >/dev/null"
        )
        fill = dict(key=key, cafile=sb.ssl_cert_file, tok=sb.token, url=sb.url)
        in_agent = "SSH_AUTH_SOCK=%s " % sock
        cmds = {
            "olvek": "%s ssh web1" % olvek,
            "pipeline": pipeline.format(ca=ca, **fill),
            "handover_min": "%s %s %s" % (floor, sb.url, sb.token),
            "olvek-agent": in_agent + "OLVEK_CA=%s %s ssh web1" % (agent_ca, olvek),
            "pipeline-agent": in_agent + pipeline.format(ca=agent_ca + ".pub -U", **fill),
        }
        if baseline:
            cmds["baseline"] = "%s ssh web1" % os.path.abspath(baseline)
        for name, cmd in cmds.items():
            if subprocess.run(cmd, shell=True).returncode != 0:
                sys.exit("bench: %s fails: %s" % (name, cmd))
        out = os.path.join(tmp, "hyperfine.json")
        subprocess.run(["hyperfine", "--warmup", "5", "--runs", runs,
                        "--export-json", out] +
                       sum([["--command-name", n, c] for n, c in cmds.items()], []), check=True)
        with open(out) as f:
            results = {r["command"]: r for r in json.load(f)["results"]}
        # Peak memory of olvek over a few runs.
        peak = 0
        for _ in range(5):
            pid = os.fork()
            if pid == 0:
                os.execv(olvek, [olvek, "ssh", "web1"])
            _, _, ru = os.wait4(pid, 0)
            peak = max(peak, ru.ru_maxrss)

    def cpu(n):
        return (results[n]["user"] + results[n]["system"]) * 1000

    def wall(n):
        return results[n]["mean"] * 1000

    print()
    for n in cmds:
        print("%-14s cpu %7.2f ms   wall %7.2f ms" % (n, cpu(n), wall(n)))
    print("olvek / pipeline      cpu %.2fx  wall %.2fx" % (cpu("olvek") / cpu("pipeline"), wall("olvek") / wall("pipeline")))
    print("olvek / handover_min  cpu %.2fx  wall %.2fx" % (cpu("olvek") / cpu("handover_min"), wall("olvek") / wall("handover_min")))
    print("olvek-agent / pipeline-agent  cpu %.2fx  wall %.2fx" % (cpu("olvek-agent") / cpu("pipeline-agent"), wall("olvek-agent") / wall("pipeline-agent")))
    print("olvek-agent / olvek           cpu %.2fx  wall %.2fx" % (cpu("olvek-agent") / cpu("olvek"), wall("olvek-agent") / wall("olvek")))
    if "baseline" in cmds:
        print("olvek / baseline      cpu %.2fx  wall %.2fx" % (cpu("olvek") / cpu("baseline"), wall("olvek") / wall("baseline")))
    print("olvek peak RSS %.1f MiB" % (peak / 1024))


if __name__ == "__main__":
    main()
