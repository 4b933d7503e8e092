"""olvek as installed: `cmake --install` into a temporary prefix puts there
exactly the program, its manual page, the shell completions and the
documentation, and the installed program runs.  The manual page renders
without warnings, and names the same commands, vm create options and OLVEK_*
variables as the built program: its usage texts, and the variables it reads."""

import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from olvektest import BIN, SOURCE_DIR, Case, clean_env, main, need, run

BUILD_DIR = os.environ.get("OLVEK_BUILD_DIR", "")

INSTALLED = {
    "bin/olvek",
    "share/man/man1/olvek.1.gz",
    "share/bash-completion/completions/olvek",
    "share/zsh/vendor-completions/_olvek",
    "share/doc/olvek/README.md",
    "share/doc/olvek/copyright",
}


def files_under(root):
    return {os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs}


class Installed(Case):
    @classmethod
    def setUpClass(cls):
        if not BIN or not BUILD_DIR:
            raise unittest.SkipTest("OLVEK_BIN or OLVEK_BUILD_DIR not set")
        need("cmake")
        cls.prefix = tempfile.mkdtemp(prefix="olvek-install-")
        p = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", cls.prefix],
                           capture_output=True, text=True, timeout=120)
        if p.returncode != 0:
            shutil.rmtree(cls.prefix, True)
            raise AssertionError("cmake --install failed:\n" + p.stdout + p.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, True)

    def test_exactly_the_listed_files(self):
        self.assertEqual(files_under(self.prefix), INSTALLED)
        for rel in INSTALLED:
            mode = os.stat(os.path.join(self.prefix, rel)).st_mode & 0o777
            self.assertEqual(mode, 0o755 if rel.startswith("bin/") else 0o644, rel)

    def test_installed_program_runs(self):
        # Found on PATH as a user would find it, with the build's version.
        env = clean_env(self.home, PATH=os.path.join(self.prefix, "bin") + ":/usr/bin:/bin")
        built = subprocess.run([BIN, "--version"], capture_output=True, text=True)
        self.assertRegex(built.stdout, r"^v\d+\.\d+\.\d+(-[0-9A-Za-z.]+)?\n$")
        p = subprocess.run(["olvek", "--version"], capture_output=True, text=True, env=env)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, built.stdout, ""))
        p = subprocess.run(["olvek"], capture_output=True, text=True, env=env)
        self.assertEqual(p.returncode, 2)
        self.assertTrue(p.stderr.startswith("usage:\n  olvek "), p.stderr)

    def test_installed_texts_are_the_sources(self):
        for rel, src in (("share/doc/olvek/README.md", "README.md"),
                         ("share/doc/olvek/copyright", "packaging/copyright"),
                         ("share/bash-completion/completions/olvek", "packaging/completion/olvek.bash"),
                         ("share/zsh/vendor-completions/_olvek", "packaging/completion/_olvek")):
            with self.subTest(file=rel):
                with open(os.path.join(self.prefix, rel), "rb") as a, open(os.path.join(SOURCE_DIR, src), "rb") as b:
                    self.assertEqual(a.read(), b.read())
        with gzip.open(os.path.join(self.prefix, "share/man/man1/olvek.1.gz")) as a, \
                open(os.path.join(BUILD_DIR, "man", "olvek.1"), "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_man_finds_the_page_under_the_prefix(self):
        need("man")
        p = subprocess.run(["man", "-w", "olvek"], capture_output=True, text=True,
                           env=clean_env(self.home, MANPATH=os.path.join(self.prefix, "share", "man")))
        self.assertEqual((p.returncode, p.stdout), (0, os.path.join(self.prefix, "share/man/man1/olvek.1.gz\n")))


def render(page, width=200):
    """The page as man shows it, without formatting, in lines of `width`
    columns (wide ones by default, for reading); and the warnings of man and
    groff."""
    env = clean_env(tempfile.gettempdir(), MANWIDTH=str(width), LANG="C.UTF-8")
    p = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True, env=env)
    if p.returncode != 0:
        raise AssertionError("man -l %s: %s" % (page, p.stderr))
    return p.stdout, p.stderr


def sections(text):
    """{section heading: [lines]} of a rendered page."""
    out, name = {}, None
    for line in text.splitlines():
        if re.match(r"^[A-Z][A-Z ]+$", line):
            name = line
            out[name] = []
        elif name:
            out[name].append(line)
    return out


class ManPage(Case):
    def setUp(self):
        super().setUp()
        if not BUILD_DIR:
            self.skipTest("OLVEK_BUILD_DIR not set")
        need("man", "groff")
        self.page = os.path.join(BUILD_DIR, "man", "olvek.1")
        self.text, self.warnings = render(self.page)
        self.sections = sections(self.text)

    def usage(self):
        status, out, err = run([], self.env())
        self.assertEqual((status, out), (2, ""))
        return err

    def test_renders_without_warnings(self):
        self.assertEqual(self.warnings, "")
        p = subprocess.run(["groff", "-ww", "-z", "-man", self.page], capture_output=True, text=True)
        self.assertEqual((p.returncode, p.stderr), (0, ""))
        self.assertEqual(render(self.page, width=80)[1], "")
        compressed = os.path.join(BUILD_DIR, "man", "olvek.1.gz")
        self.assertEqual(render(compressed), (self.text, ""))
        for name in ("NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "ENVIRONMENT", "FILES",
                     "EXIT STATUS", "SECURITY", "EXAMPLES", "SEE ALSO"):
            self.assertIn(name, self.sections)

    def test_synopsis_is_the_usage(self):
        usage = [l.strip() for l in self.usage().split("\n\n")[0].splitlines()[1:]]
        synopsis = [l.strip() for l in self.sections["SYNOPSIS"] if l.strip()]
        self.assertEqual(synopsis, usage)

    def test_every_variable_the_program_reads_and_names(self):
        documented = {m.group(1) for l in self.sections["ENVIRONMENT"]
                      for m in [re.match(r"^\s+(OLVEK_[A-Z_]+)$", l)] if m}
        with open(BIN, "rb") as f:
            # The names that the program looks up: whole C strings.
            read = {n.decode() for n in re.findall(rb"(?<=\x00)OLVEK_[A-Z_]+(?=\x00)", f.read())}
        named = set(re.findall(r"OLVEK_[A-Z_]+", self.usage()))
        self.assertIn("OLVEK_TOKEN", read)
        self.assertEqual(documented, read)
        self.assertLessEqual(named, documented)

    def test_every_vm_create_option(self):
        status, out, _ = run(["vm", "create", "--help"], self.env())
        self.assertEqual(status, 0)
        options = set(re.findall(r"(--[a-z0-9-]+ <[^>]+>)", out))
        self.assertIn("--host <host-id>", options)
        documented = {l.strip() for l in self.sections["COMMANDS"] if re.match(r"^\s+--[a-z0-9-]+ <[^>]+>$", l)}
        self.assertEqual(documented, options)

    def test_exit_statuses(self):
        statuses = {l.strip() for l in self.sections["EXIT STATUS"] if re.match(r"^\s+\d+$", l)}
        self.assertEqual(statuses, {"0", "1", "2"})


if __name__ == "__main__":
    main()
