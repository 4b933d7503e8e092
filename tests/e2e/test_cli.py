"""The entry point as a user meets it: usage, version, exit statuses, and the
one-line error form."""

import os
import resource
import shutil
import subprocess

from olvektest import Case, main

USAGE_FIRST = "usage:\n  olvek init [--token <pat>]\n"
USAGE_LAST = "     default under ~/.ssh; OLVEK_CONFIG moves the config file.\n"


class EntryPoint(Case):
    def test_main_usage_on_stderr_status_2(self):
        for args in ([], ["-h"], ["help"], ["VM"], ["--Version"], ["--help"], ["version"], ["-v"], ["Init"]):
            with self.subTest(args=args):
                status, out, err = self.olvek(*args)
                self.assertEqual(status, 2)
                self.assertEqual(out, "")
                self.assertTrue(err.startswith(USAGE_FIRST), err)
                self.assertTrue(err.endswith(USAGE_LAST), err)
                self.assertEqual(err.count("\n"), 19)
                self.assertIn("\n  olvek ssh <vm> [ssh args / remote command...]\n  olvek ssh-config [--multiplex[=<duration>]] [--install | --uninstall]\n"
                              "  olvek status [--json] [--offline]\n  olvek ca upload", err)
                self.assertIn("env: all optional \u2014 each OLVEK_*", err)
                self.assertIn("     overrides the hosted defaults at olvek.cloud. init, vm create, and ca need\n", err)

    def test_version(self):
        for args in (["--version"], ["--version", "extra", "words"], ["--version", "ssh"]):
            with self.subTest(args=args):
                self.assertEqual(self.olvek(*args), (0, "v0.0.9-pre.1\n", ""))

    def test_closed_output_is_ignored(self):
        # A reader that has gone away is no reason to die of SIGPIPE.
        import subprocess
        for args, status in ((["--version"], 0), (["ssh", "--help"], 0), ([], 2)):
            with self.subTest(args=args):
                r, w = os.pipe()
                os.close(r)
                p = subprocess.run([self.bin] + args, env=self.env(), stdout=w, stderr=w)
                os.close(w)
                self.assertEqual(p.returncode, status)

    def test_errors_are_one_prefixed_line_status_1(self):
        cfg = os.path.join(self.tmp, "config.json")
        with open(cfg, "w") as f:
            f.write('{"tenant": 5}')
        status, out, err = self.olvek("ssh", "web1", env=self.env(OLVEK_CONFIG=cfg))
        self.assertEqual(status, 1)
        self.assertEqual(out, "")
        self.assertTrue(err.startswith("olvek: " + cfg + ": not readable as an olvek config "
                                       "(delete it and run 'olvek init'): "), err)
        self.assertEqual(err.count("\n"), 1)

    def test_home_missing(self):
        status, out, err = self.olvek("ssh", "web1", env=self.env(HOME=None))
        self.assertEqual((status, out, err), (1, "", "olvek: $HOME is not defined\n"))

    def test_command_usage_errors(self):
        cases = [
            (["ssh"], "olvek: usage: olvek ssh <vm> [ssh args / remote command...]\n"),
            (["ca", "-h"], "olvek: usage: olvek ca upload [<tenant>] <ca-public-key-file>\n"),
            (["init", "extra"], "olvek: usage: olvek init [--token <pat>]\n"),
            (["ssh-config", "web1"], "olvek: usage: olvek ssh-config [--multiplex[=<duration>]] [--install | --uninstall]\n"),
            (["status", "web1"], "olvek: usage: olvek status [--json] [--offline]\n"),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                self.assertEqual(self.olvek(*args), (1, "", want))

    def test_command_help_on_stdout(self):
        cases = [
            (["ssh", "--help"], "usage: olvek ssh <vm> [ssh args / remote command...]\n"),
            (["init", "-h"], "usage: olvek init [--token <pat>]\n"),
            (["ssh-config", "-h"], "usage: olvek ssh-config [--multiplex[=<duration>]] [--install | --uninstall]\n"),
            (["status", "--help"], "usage: olvek status [--json] [--offline]\n"),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                self.assertEqual(self.olvek(*args), (0, want, ""))

    def test_vm_version_is_a_vm_usage_error(self):
        status, out, err = self.olvek("vm", "--version")
        self.assertEqual(status, 1)
        self.assertEqual(out, "")
        self.assertTrue(err.startswith("olvek: usage: olvek vm create --host <host-id> [options]\n"), err)


class MemoryStaysPrivate(Case):
    """A token in memory is out of reach of the user's other processes: no
    same-user reader of /proc, no debugger, no core file."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("needs root to run the processes as another user")
        import pwd
        self.nobody = pwd.getpwnam("nobody")
        os.chmod(self.tmp, 0o755)
        os.chown(self.home, self.nobody.pw_uid, self.nobody.pw_gid)

    def as_nobody(self):
        os.setgid(self.nobody.pw_gid)
        os.setgroups([])
        os.setuid(self.nobody.pw_uid)

    def readable_by_nobody(self, pid):
        """Whether user nobody may read /proc/<pid>/environ."""
        child = os.fork()
        if child == 0:
            try:
                self.as_nobody()
                with open("/proc/%d/environ" % pid, "rb") as f:
                    f.read()
                os._exit(0)
            except PermissionError:
                os._exit(1)
            except BaseException:
                os._exit(2)
        _, status = os.waitpid(child, 0)
        self.assertIn(os.waitstatus_to_exitcode(status), (0, 1))
        return os.waitstatus_to_exitcode(status) == 0

    def paused(self, argv):
        """`argv` run as nobody with standard input held open."""
        import subprocess
        p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=self.env(OLVEK_URL="https://127.0.0.1:9"),
                             preexec_fn=self.as_nobody)
        self.addCleanup(p.wait, 10)
        self.addCleanup(p.kill)
        return p

    def test_init_waiting_for_an_answer(self):
        import time
        # The same kind of process without olvek's protection is readable:
        # the check below would catch the protection going missing.
        plain = self.paused(["/bin/cat"])
        time.sleep(0.2)
        self.assertTrue(self.readable_by_nobody(plain.pid))
        init = self.paused([self.bin, "init"])
        init.stdout.read1(1)  # the first line of the conversation is out
        self.assertFalse(self.readable_by_nobody(init.pid))
        init.stdin.close()
        self.assertEqual(init.wait(30), 1)


OUT_OF_MEMORY = ("olvek: out of memory: free some memory or raise the limit (ulimit -v) and try "
                 "again\n")


def too_large(path, limit, what):
    return ("olvek: read %s: over the %s limit for %s: check that this is the right file\n"
            % (path, limit, what))


class LocalReads(Case):
    """A file that never ends, or one far bigger than its kind, named where a
    small local file belongs: one line and status 1, never a signal."""

    def cases(self):
        """Where /dev/zero is named: the command line, the environment and
        what olvek says.  No plane is needed: each read comes before any
        request."""
        return [
            ("config file", ["ssh", "web1"], {"OLVEK_CONFIG": "/dev/zero"},
             too_large("/dev/zero", "1 MiB", "a configuration file")),
            ("config file for init", ["init"], {"OLVEK_CONFIG": "/dev/zero"},
             too_large("/dev/zero", "1 MiB", "a configuration file")),
            ("user CA", ["ssh", "web1"],
             {"OLVEK_CA": "/dev/zero", "OLVEK_TENANT": "acme", "OLVEK_GATE": "gate.test:22"},
             "olvek: generated SSH key at %s/.ssh/id_ed25519\n" % self.home +
             too_large("/dev/zero", "1 MiB", "a key file")),
            ("cloud-init", ["vm", "create", "--host", "h1", "--cloud-init", "/dev/zero"], {},
             too_large("/dev/zero", "16 MiB", "a cloud-init file")),
            ("CA to upload", ["ca", "upload", "/dev/zero"],
             {"OLVEK_TOKEN": "pat_x", "OLVEK_URL": "https://127.0.0.1:9"},
             too_large("/dev/zero", "1 MiB", "a key file")),
        ]

    def run_limited(self, args, env, limit=None):
        def apply_limit():
            if limit is not None:
                resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        p = subprocess.run([self.bin, *args], env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60, preexec_fn=apply_limit)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def smallest_limit(self):
        """The least address space, to 1 MiB, in which olvek starts at all;
        None when it starts in none up to 1 GiB (a sanitizer build)."""
        lo, hi = 1, 1024
        if self.run_limited(["--version"], self.env(), hi << 20)[0] != 0:
            return None
        while lo < hi:
            mid = (lo + hi) // 2
            if self.run_limited(["--version"], self.env(), mid << 20)[0] == 0:
                hi = mid
            else:
                lo = mid + 1
        return hi << 20

    def test_dev_zero(self):
        for name, args, extra, err in self.cases():
            with self.subTest(name):
                shutil.rmtree(os.path.join(self.home, ".ssh"), ignore_errors=True)
                self.assertEqual(self.run_limited(args, self.env(**extra)), (1, "", err))

    def test_file_with_a_huge_size(self):
        # A sparse file says how big it is before a byte is read.
        big = os.path.join(self.tmp, "big.yaml")
        with open(big, "wb") as f:
            f.truncate(1 << 40)
        status, out, err = self.run_limited(
            ["vm", "create", "--host", "h1", "--cloud-init", big], self.env())
        self.assertEqual((status, out, err), (1, "", too_large(big, "16 MiB", "a cloud-init file")))

    def test_under_a_memory_limit(self):
        least = self.smallest_limit()
        if least is None:
            self.skipTest("olvek does not start under any address-space limit up to 1 GiB")
        # Room for the bounded reads of 1 MiB, or not quite: either way one
        # line, status 1.
        for name, args, extra, err in self.cases():
            with self.subTest(name):
                status, out, got = self.run_limited(args, self.env(**extra), least + (8 << 20))
                self.assertEqual(status, 1, got)
                self.assertIn(got.split("\n")[-2] + "\n", (err.split("\n")[-2] + "\n", OUT_OF_MEMORY))
        # No room for 16 MiB: the allocation fails, and that is reported.
        with self.subTest("out of memory"):
            status, out, got = self.run_limited(
                ["vm", "create", "--host", "h1", "--cloud-init", "/dev/zero"], self.env(),
                least + (4 << 20))
            self.assertEqual((status, out, got), (1, "", OUT_OF_MEMORY))


if __name__ == "__main__":
    main()
