"""The entry point as a user meets it: usage, version, exit statuses, and the
one-line error form."""

import os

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
                self.assertEqual(err.count("\n"), 18)
                self.assertIn("\n  olvek ssh <vm> [ssh args / remote command...]\n  olvek ssh-config\n"
                              "  olvek ca upload", err)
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
            (["ssh-config", "web1"], "olvek: usage: olvek ssh-config\n"),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                self.assertEqual(self.olvek(*args), (1, "", want))

    def test_command_help_on_stdout(self):
        cases = [
            (["ssh", "--help"], "usage: olvek ssh <vm> [ssh args / remote command...]\n"),
            (["init", "-h"], "usage: olvek init [--token <pat>]\n"),
            (["ssh-config", "-h"], "usage: olvek ssh-config\n"),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                self.assertEqual(self.olvek(*args), (0, want, ""))

    def test_vm_version_is_a_vm_usage_error(self):
        status, out, err = self.olvek("vm", "--version")
        self.assertEqual(status, 1)
        self.assertEqual(out, "")
        self.assertTrue(err.startswith("olvek: usage: olvek vm create --host <host-id> [options]\n"), err)


if __name__ == "__main__":
    main()
