"""olvek ssh end to end: the sandbox plane, gate and guests, the real OpenSSH
client, and the process replaced by ssh."""

import json
import os
import resource
import shlex
import shutil
import stat
import subprocess
import textwrap

import olvektest
from olvektest import (Case, file_digests, fingerprint, keygen, main, need, skip_or_fail,
                       with_vars)

try:
    import pexpect
except ImportError:
    pexpect = None

import sandboxctl


def show_cert(path):
    return subprocess.run(["ssh-keygen", "-L", "-f", path], capture_output=True, text=True,
                          check=True, timeout=30).stdout


def signing_ca(path):
    """The fingerprint of the CA that signed the certificate at `path`."""
    line = next(l for l in show_cert(path).splitlines() if "Signing CA:" in l)
    return line.split()[3]


class SSHCase(Case):
    @classmethod
    def setUpClass(cls):
        need("ssh", "ssh-keygen", "python3-asyncssh")
        cls.sb = sandboxctl.Sandbox(first_vm_id=7)
        cls.sb.start()
        cls.sb.create_vm("web1")

    @classmethod
    def tearDownClass(cls):
        cls.sb.stop()

    def setUp(self):
        super().setUp()
        self.ssh_dir = os.path.join(self.home, ".ssh")
        self.ca = os.path.join(self.ssh_dir, "olvek_user_ca")
        ca_pub = keygen(self.ca)
        self.sb.register_user_ca(ca_pub, label="e2e")
        self.key = os.path.join(self.ssh_dir, "id_ed25519")
        self.pin = os.path.join(self.ssh_dir, "olvek_known_hosts")

    def ssh_env(self, **extra):
        # Tenant unset: the token's identity names tenant and gate.
        return with_vars(self.sb.env(base=self.env()), **extra)

    def olvek_ssh(self, *words, env=None):
        return self.olvek("ssh", *words, env=env or self.ssh_env(), timeout=60)


class Connect(SSHCase):
    def test_remote_command_output_and_status(self):
        status, out, err = self.olvek_ssh("web1", "whoami")
        self.assertEqual((status, out), (0, "ubuntu\n"), err)
        self.assertEqual(err, "olvek: generated SSH key at %s\n" % self.key)
        # Extra words reach the remote command in order; its status is ours.
        status, out, err = self.olvek_ssh("web1", "echo", "a", "b;", "echo", "c")
        self.assertEqual((status, out), (0, "a b\nc\n"), err)
        status, out, err = self.olvek_ssh("web1", "exit 42")
        self.assertEqual(status, 42, err)
        self.assertEqual(out, "")

    def test_files_left_behind(self):
        status, _, err = self.olvek_ssh("web1", "true")
        self.assertEqual(status, 0, err)
        with open(self.pin) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines, ["@cert-authority * " + self.sb.host_ca.strip()])
        self.assertEqual(stat.S_IMODE(os.stat(self.pin).st_mode), 0o644)
        self.assertEqual(stat.S_IMODE(os.stat(self.key).st_mode), 0o600)
        cert = subprocess.run(["ssh-keygen", "-L", "-f", self.key + "-cert.pub"],
                              capture_output=True, text=True, check=True).stdout
        self.assertIn("Principals: \n                ubuntu\n", cert)

    def test_unregistered_ca_is_refused_by_the_gate(self):
        other = os.path.join(self.tmp, "other_ca")
        keygen(other)
        status, out, err = self.olvek_ssh("web1", "whoami", env=self.ssh_env(OLVEK_CA=other))
        self.assertEqual(status, 255, err)
        self.assertEqual(out, "")

    def test_guest_without_pinned_host_certificate_is_refused(self):
        self.sb.create_vm("rogue1")
        self.sb.make_rogue("rogue1")
        root_kh = os.path.expanduser("~root/.ssh/known_hosts")
        before = os.path.exists(root_kh) and open(root_kh, "rb").read()
        status, out, err = self.olvek_ssh("rogue1", "whoami")
        self.assertEqual(status, 255)
        self.assertEqual(out, "")
        self.assertIn("Host key verification failed", err)
        with open(self.pin) as f:
            self.assertEqual(len(f.read().splitlines()), 1)
        after = os.path.exists(root_kh) and open(root_kh, "rb").read()
        self.assertEqual(before, after)
        self.assertEqual(sorted(os.listdir(self.ssh_dir)),
                         ["id_ed25519", "id_ed25519-cert.pub", "id_ed25519.pub",
                          "olvek_known_hosts", "olvek_user_ca", "olvek_user_ca.pub"])


class Certificates(SSHCase):
    """The certificate beside the user key: another CA's stays, olvek's own
    is minted anew on every run."""

    def company_cert(self, key, validity):
        """A certificate for `key` from a CA that is not olvek's."""
        company = os.path.join(self.tmp, "company_ca")
        if not os.path.exists(company):
            keygen(company)
        subprocess.run(["ssh-keygen", "-q", "-s", company, "-I", "alice@corp", "-n", "alice",
                        "-V", validity, key + ".pub"], check=True, timeout=30)
        with open(key + "-cert.pub", "rb") as f:
            return f.read(), fingerprint(company + ".pub")

    def test_foreign_certificate_is_left_alone(self):
        keygen(self.key)
        cert, company_fp = self.company_cert(self.key, "20250101000000Z:20991231235959Z")
        status, out, err = self.olvek_ssh("web1", "whoami")
        self.assertEqual((status, out), (1, ""), err)
        self.assertEqual(err, "olvek: refusing to replace %s-cert.pub: it holds a certificate from another CA "
                              "(%s) valid until 2099-12-31T23:59:59Z; set OLVEK_KEY (or \"key\" in the config "
                              "file) to a key of olvek's own, such as %s/olvek_id_ed25519\n"
                         % (self.key, company_fp, self.ssh_dir))
        with open(self.key + "-cert.pub", "rb") as f:
            self.assertEqual(f.read(), cert, "byte for byte")
        self.assertFalse(os.path.exists(self.pin), "nothing is written before the refusal")

        # What the message says to do works, and the company's certificate stays.
        own = os.path.join(self.ssh_dir, "olvek_id_ed25519")
        status, out, err = self.olvek_ssh("web1", "whoami", env=self.ssh_env(OLVEK_KEY=own))
        self.assertEqual((status, out), (0, "ubuntu\n"), err)
        with open(self.key + "-cert.pub", "rb") as f:
            self.assertEqual(f.read(), cert)

    def test_expired_foreign_certificate_is_replaced(self):
        keygen(self.key)
        self.company_cert(self.key, "20000101:20010101")
        status, out, err = self.olvek_ssh("web1", "whoami")
        self.assertEqual((status, out), (0, "ubuntu\n"), err)
        self.assertEqual(signing_ca(self.key + "-cert.pub"), fingerprint(self.ca + ".pub"))

    def test_own_certificate_is_minted_on_every_run(self):
        serials = set()
        for _ in range(3):
            status, out, err = self.olvek_ssh("web1", "whoami")
            self.assertEqual((status, out), (0, "ubuntu\n"), err)
            shown = show_cert(self.key + "-cert.pub")
            self.assertIn(fingerprint(self.ca + ".pub"), shown)
            serials.add(next(l for l in shown.splitlines() if "Serial:" in l))
        self.assertEqual(len(serials), 3)
        # One from another olvek CA (the user ran init again) goes too.
        other = os.path.join(self.tmp, "earlier_ca")
        keygen(other)
        status, _, err = self.olvek_ssh("web1", "true", env=self.ssh_env(OLVEK_CA=other,
                                                                          PATH="/nonexistent"))
        self.assertIn("ssh not found on PATH", err)
        self.assertEqual(signing_ca(self.key + "-cert.pub"), fingerprint(other + ".pub"))
        status, out, err = self.olvek_ssh("web1", "whoami")
        self.assertEqual((status, out), (0, "ubuntu\n"), err)
        self.assertEqual(signing_ca(self.key + "-cert.pub"), fingerprint(self.ca + ".pub"))


class PlantedLinks(SSHCase):
    """A symbolic link at the certificate or the pin leads the write to its
    target only when the link is the user's own (or root's): one that another
    user planted is refused by name, and what it leads to stays as it was."""

    OTHER_UID = 4242

    def plant(self, path, owner):
        victim = os.path.join(self.tmp, "victim-" + os.path.basename(path))
        with open(victim, "w") as f:
            f.write("precious\n")
        if os.path.lexists(path):
            os.unlink(path)
        os.symlink(victim, path)
        os.lchown(path, owner, owner)
        return victim

    def test_links_of_another_uid_are_refused_and_own_links_followed(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to give a link to another uid")
        keygen(self.key)
        for name in ("id_ed25519-cert.pub", "olvek_known_hosts"):
            with self.subTest(name=name):
                link = os.path.join(self.ssh_dir, name)
                victim = self.plant(link, self.OTHER_UID)
                status, out, err = self.olvek_ssh("web1", "whoami")
                self.assertEqual((status, out), (1, ""), err)
                self.assertEqual(err, "olvek: %s: a symbolic link that uid %d owns: not written "
                                      "through (remove it if you did not make it)\n"
                                 % (link, self.OTHER_UID))
                with open(victim) as f:
                    self.assertEqual(f.read(), "precious\n")
                self.assertTrue(os.path.islink(link))

                # The user's own link (here root's, who runs olvek) is followed.
                os.lchown(link, 0, 0)
                status, out, err = self.olvek_ssh("web1", "whoami")
                self.assertEqual((status, out), (0, "ubuntu\n"), err)
                self.assertTrue(os.path.islink(link))
                with open(victim) as f:
                    self.assertNotEqual(f.read(), "precious\n")


class NothingHalfWritten(SSHCase):
    """No failure leaves an empty or partial key, certificate or pin."""

    def olvek_limited(self, limit, *words):
        """olvek ssh under a file-size limit of `limit` bytes (ulimit -f);
        SIGXFSZ at its default disposition, as a shell leaves it."""
        def limit_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
        p = subprocess.run([self.bin, "ssh", "web1"] + list(words), env=self.ssh_env(),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                           preexec_fn=limit_files)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def test_file_size_limit(self):
        ca_files = file_digests(self.ssh_dir)
        # The first run cannot write the key: nothing of it is left, and the
        # next run is not blocked by it.
        status, out, err = self.olvek_limited(0, "whoami")
        self.assertEqual((status, out), (1, ""), err)
        self.assertEqual(err, "olvek: write %s: file too large\n" % self.key)
        self.assertEqual(file_digests(self.ssh_dir), ca_files)

        status, out, err = self.olvek_ssh("web1", "whoami")
        self.assertEqual((status, out), (0, "ubuntu\n"), err)
        before = file_digests(self.ssh_dir)
        # 512 bytes: room for the pin, not for the whole certificate.
        self.assertGreater(os.path.getsize(self.key + "-cert.pub"), 512)
        for limit in (0, 512):
            with self.subTest(limit=limit):
                status, out, err = self.olvek_limited(limit, "whoami")
                self.assertEqual((status, out), (1, ""), err)
                self.assertEqual(err, "olvek: write %s-cert.pub: file too large\n" % self.key)
                self.assertEqual(file_digests(self.ssh_dir), before)

    def test_full_file_system(self):
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root and unshare: ~/.ssh on a small tmpfs of a private mount namespace")
        # Inside a private mount namespace: ~/.ssh on a 256 KiB tmpfs with the
        # CA copied in; a run with the file system full, one with room, and one
        # full again.  Prints what each run left.
        script = textwrap.dedent("""
            import hashlib, json, os, stat, subprocess, sys
            olvek, ssh_dir = sys.argv[1], sys.argv[2]
            saved = {}
            for name in os.listdir(ssh_dir):
                with open(os.path.join(ssh_dir, name), "rb") as f:
                    saved[name] = (f.read(), os.stat(os.path.join(ssh_dir, name)).st_mode)
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0700", "olvek-full", ssh_dir], check=True)
            for name, (data, mode) in saved.items():
                with open(os.path.join(ssh_dir, name), "wb") as f:
                    f.write(data)
                os.chmod(os.path.join(ssh_dir, name), mode)
            filler = os.path.join(ssh_dir, "..filler")
            def fill():
                fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
                for chunk in (b"x" * 4096, b"x"):
                    try:
                        while True:
                            os.write(fd, chunk)
                    except OSError:
                        pass
                os.close(fd)
            def files():
                out = {}
                for name in sorted(os.listdir(ssh_dir)):
                    if name == "..filler":
                        continue
                    with open(os.path.join(ssh_dir, name), "rb") as f:
                        out[name] = hashlib.sha256(f.read()).hexdigest()
                return out
            def run():
                p = subprocess.run([olvek, "ssh", "web1", "whoami"], stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=60)
                return {"status": p.returncode, "out": p.stdout.decode(), "err": p.stderr.decode(),
                        "files": files()}
            result = {"before": files()}
            fill()
            result["first"] = run()
            os.unlink(filler)
            result["room"] = run()
            fill()
            result["full"] = run()
            print(json.dumps(result))
            """)
        p = subprocess.run(["unshare", "--mount", "--propagation", "private", "/usr/bin/python3", "-c", script,
                            self.bin, self.ssh_dir], env=self.ssh_env(), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        r = json.loads(p.stdout)
        nospace = "no space left on device"
        self.assertEqual(r["first"]["status"], 1, r["first"])
        self.assertEqual(r["first"]["err"], "olvek: write %s: %s\n" % (self.key, nospace))
        self.assertEqual(r["first"]["files"], r["before"], "no key, no certificate, no pin, no temporary file")
        self.assertEqual((r["room"]["status"], r["room"]["out"]), (0, "ubuntu\n"), r["room"])
        self.assertEqual(sorted(r["room"]["files"]),
                         ["id_ed25519", "id_ed25519-cert.pub", "id_ed25519.pub", "olvek_known_hosts",
                          "olvek_user_ca", "olvek_user_ca.pub"])
        self.assertEqual(r["full"]["status"], 1, r["full"])
        self.assertEqual(r["full"]["err"], "olvek: write %s-cert.pub: %s\n" % (self.key, nospace))
        self.assertEqual(r["full"]["files"], r["room"]["files"], "every file as the last good run left it")


class Resolution(SSHCase):
    """The plane's answer settles tenant and gate; settings win over it."""

    def stand_in_ssh(self):
        """A stand-in ssh that prints its argument vector and open descriptors."""
        bindir = os.path.join(self.tmp, "bin")
        os.makedirs(bindir, exist_ok=True)
        path = os.path.join(bindir, "ssh")
        with open(path, "w") as f:
            f.write("#!/usr/bin/python3\n"
                    "import os, sys\n"
                    "for a in sys.argv: print(a)\n"
                    "fds = []\n"
                    "for fd in range(4096):\n"
                    "    try:\n"
                    "        os.fstat(fd)\n"
                    "        fds.append(str(fd))\n"
                    "    except OSError:\n"
                    "        pass\n"
                    "print('FDS', ' '.join(fds))\n")
        os.chmod(path, 0o755)
        return bindir

    def argv_with(self, **extra):
        bindir = self.stand_in_ssh()
        env = self.ssh_env(PATH=bindir + ":/usr/bin:/bin", **extra)
        status, out, err = self.olvek_ssh("web1", env=env)
        return status, out.splitlines(), err

    def test_token_names_tenant_and_gate(self):
        self.sb.reset_requests()
        status, lines, err = self.argv_with()
        self.assertEqual(status, 0, err)
        self.assertEqual(lines[11], "ubuntu@acme.web1")
        self.assertTrue(lines[2].endswith("-p %d ubuntu@127.0.0.1" % self.sb.gate_port), lines[2])
        # The proxy runs the ssh that olvek runs, not what a PATH search finds.
        self.assertTrue(lines[2].startswith("ProxyCommand='%s' -W %%n:%%p "
                                            % os.path.join(self.tmp, "bin", "ssh")), lines[2])
        paths = [r["path"] for r in self.sb.requests(listener="https")]
        self.assertEqual(paths, ["/api/v1/me", "/api/v1/ssh-ca"])
        # The host CA request carries no token even though one is at hand.
        pin_req = self.sb.requests(path_prefix="/api/v1/ssh-ca")[0]
        self.assertNotIn("authorization", [h.lower() for h, _ in pin_req["headers"]])

    def test_settings_win_and_no_identity_request(self):
        self.sb.reset_requests()
        status, lines, err = self.argv_with(OLVEK_TENANT="acme", OLVEK_GATE="127.0.0.1:%d" % self.sb.gate_port)
        self.assertEqual(status, 0, err)
        self.assertEqual([r["path"] for r in self.sb.requests(listener="https")], ["/api/v1/ssh-ca"])

    def test_no_descriptor_beyond_the_standard_streams(self):
        status, lines, err = self.argv_with()
        self.assertEqual(status, 0, err)
        self.assertEqual(lines[-1], "FDS 0 1 2")

    def test_ssh_starts_with_default_signal_dispositions(self):
        # olvek ignores SIGPIPE for itself; ssh must not inherit that.
        bindir = os.path.join(self.tmp, "sigbin")
        os.makedirs(bindir)
        with open(os.path.join(bindir, "ssh"), "w") as f:
            f.write("#!/bin/sh\nsed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status\n")
        os.chmod(os.path.join(bindir, "ssh"), 0o755)
        status, out, err = self.olvek_ssh("web1", env=self.ssh_env(PATH=bindir + ":/usr/bin:/bin"))
        self.assertEqual(status, 0, err)
        self.assertEqual(int(out.strip(), 16) & (1 << (13 - 1)), 0, out)

    def test_hostile_plane_values_never_reach_a_shell(self):
        marker = os.path.join(self.tmp, "pwned")
        cases = [
            ("gate.x;touch %s" % marker, "acme"),
            ("$(touch %s):22" % marker, "acme"),
            ("127.0.0.1:22", "$(touch %s)" % marker),
            ("127.0.0.1:22", "a;touch %s;" % marker),
        ]
        # Glob and comment characters too, with file names in the working
        # directory that a glob would turn into options of the inner ssh.
        cwd = os.path.join(self.tmp, "cwd")
        os.makedirs(cwd)
        for name in ("-oProxyCommand=touch %s .web1:22" % marker, "x.web1:22", "ubuntu@1"):
            open(os.path.join(cwd, name.replace("/", "_")), "w").close()
        open(os.path.join(cwd, "-oProxyCommand=touch PWNED .web1:22"), "w").close()
        cases += [("127.0.0.1:22", "*"), ("127.0.0.1:22", "?"), ("127.0.0.1:22", "#x"),
                  ("127.0.0.1:22", "[a-z]"), ("gate*:22", "acme"), ("gate#x:22", "acme"),
                  ("[1]:22", "*")]
        for n, (gate, tenant) in enumerate(cases):
            with self.subTest(gate=gate, tenant=tenant):
                token = "hostile-%d" % n
                self.sb.add_token(token, tenant=tenant, ssh_gate=gate, tenants=("*",))
                status, out, err = self.olvek("ssh", "web1", "whoami",
                                              env=self.ssh_env(OLVEK_TOKEN=token), cwd=cwd)
                self.assertEqual(status, 1, err)
                self.assertTrue(err.startswith("olvek: refusing "), err)
                self.assertIn("from the plane", err)
                self.assertFalse(os.path.exists(marker))
                self.assertFalse(os.path.exists(os.path.join(cwd, "PWNED")))
                self.assertFalse(os.path.exists(self.key), "nothing is prepared for a refused value")

    def test_vm_name_with_capitals(self):
        # ssh lower-cases the host name; the gate must still be asked for
        # the name as created.
        self.sb.create_vm("Web2")
        status, out, err = self.olvek_ssh("Web2", "whoami")
        self.assertEqual((status, out), (0, "ubuntu\n"), err)

    def test_no_ssh_on_path(self):
        empty = os.path.join(self.tmp, "empty")
        os.makedirs(empty)
        status, out, err = self.olvek_ssh("web1", env=self.ssh_env(PATH=empty))
        self.assertEqual((status, out), (1, ""))
        self.assertTrue(err.endswith("olvek: ssh not found on PATH \u2014 install an OpenSSH client\n"), err)
        for name in ("id_ed25519", "id_ed25519.pub", "id_ed25519-cert.pub", "olvek_known_hosts"):
            self.assertTrue(os.path.exists(os.path.join(self.ssh_dir, name)), name)

    def test_relative_path_entries_are_refused(self):
        bindir = self.stand_in_ssh()
        for path in ("", ".", ":/nonexistent", "."):
            with self.subTest(PATH=path):
                status, out, err = self.olvek("ssh", "web1", env=self.ssh_env(PATH=path), cwd=bindir)
                self.assertEqual(status, 1, out)
                self.assertIn("ssh not found on PATH", err)

    def test_plane_without_tenant_or_gate(self):
        self.sb.add_token("notenant", tenant="", ssh_gate="")
        status, _, err = self.olvek_ssh("web1", env=self.ssh_env(OLVEK_TOKEN="notenant"))
        self.assertEqual((status, err), (1, "olvek: your token resolves to no tenant\n"))
        self.sb.add_token("nogate", tenant="acme", ssh_gate="")
        status, _, err = self.olvek_ssh("web1", env=self.ssh_env(OLVEK_TOKEN="nogate"))
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith("olvek: %s names no SSH gate" % self.sb.url), err)
        status, _, err = self.olvek_ssh("web1", env=self.ssh_env(OLVEK_TOKEN="wrong"))
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith(
            "olvek: resolving your tenant and gate from the token: client: GET /api/v1/me: 401: "), err)

    def test_gate_off(self):
        self.sb.set_gate(False)
        try:
            status, _, err = self.olvek_ssh("web1", env=self.ssh_env(OLVEK_TENANT="acme", OLVEK_GATE="g:22"))
        finally:
            self.sb.set_gate(True)
        self.assertEqual(status, 1)
        self.assertTrue(err.endswith("olvek: ssh-ca gate is not enabled on this olvek server\n"), err)



class StopAndContinue(SSHCase):
    """Ctrl-Z at the CA's passphrase prompt, under a shell with job control."""

    PASS = "stop-and-go"

    def test_the_prompt_comes_back_with_echo_off(self):
        if pexpect is None:
            skip_or_fail("missing: python3-pexpect")
        subprocess.run(["ssh-keygen", "-q", "-p", "-N", self.PASS, "-f", self.ca], check=True,
                       timeout=30, stdin=subprocess.DEVNULL, capture_output=True)
        bindir = os.path.join(self.tmp, "bin")
        os.makedirs(bindir)
        with open(os.path.join(bindir, "ssh"), "w") as f:
            f.write("#!/bin/sh\necho handed over\n")
        os.chmod(os.path.join(bindir, "ssh"), 0o755)
        env = self.ssh_env(PATH=bindir + ":/usr/bin:/bin", PS1="shell$ ", TERM="dumb")
        # Without line editing bash leaves the terminal's echo as it is.
        child = pexpect.spawn("/bin/bash", ["--norc", "--noprofile", "--noediting", "-i"], env=env,
                              encoding="utf-8", timeout=30)
        screen = []
        child.expect_exact("shell$ ")
        prompt = "passphrase for %s: " % self.ca
        for stop in ("z", None):  # Ctrl-Z, then the same run without it
            child.sendline(shlex.quote(olvektest.BIN) + " ssh web1")
            child.expect_exact(prompt)
            self.assertTrue(child.waitnoecho(timeout=10), "echo on at the prompt")
            if stop:
                child.sendcontrol(stop)
                child.expect("Stopped")
                child.expect_exact("shell$ ")
                self.assertTrue(child.getecho(), "the shell got its terminal back without echo")
                child.sendline("fg")
                child.expect_exact(prompt)
                self.assertTrue(child.waitnoecho(timeout=10), "echo on after fg")
            child.logfile_read = None
            child.sendline(self.PASS)
            child.expect_exact("handed over")
            screen.append(child.before)
            child.expect_exact("shell$ ")
            self.assertTrue(child.getecho(), "echo off after the answer")
        for text in screen:
            self.assertNotIn(self.PASS, text)
        child.sendline("exit")
        child.expect(pexpect.EOF)

if __name__ == "__main__":
    main()
