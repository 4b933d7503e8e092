"""The layering of src/: each folder includes only the folders and libraries
its rule allows, and its README.md states that rule in a line
"May use: `x/`, `y/` ...".  The rules are those of ARCHITECTURE.md.

    /usr/bin/python3 tests/layering_test.py [SOURCE_DIR]
"""

import os
import re
import shutil
import sys
import tempfile
import unittest

# folder -> (the folders under src/ it may include, the libraries it may
# include).  fmt comes with base/ (its headers use it), so every folder that
# may use base/ may use fmt.
RULES = {
    "version": ((), ()),
    "base": ((), ("openssl", "fmt", "nlohmann")),
    "sshkey": (("base",), ("openssl",)),
    "api": (("base", "sshkey"), ("curl",)),
    "names": (("base",), ()),
    "settings": (("base", "api", "version"), ()),
    "connect": (("base", "sshkey", "api", "names", "settings", "version"), ()),
    "cli": (("base", "sshkey", "api", "names", "settings", "connect", "version"), ()),
}

# The libraries, by the first part of their header names.  Every other
# <...> header is the C or C++ library, or the system's.
LIBRARIES = {"openssl": "OpenSSL", "fmt": "fmt", "nlohmann": "nlohmann/json", "curl": "libcurl"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
RULE_LINE = re.compile(r"^May use:(.*?)(?:\.(?:\s|$)|$)", re.M)


def allowed(folder):
    folders, libraries = RULES[folder]
    libraries = set(libraries)
    if "base" in folders:
        libraries.add("fmt")
    return set(folders) | {folder}, libraries


def includes(path):
    """(line number, kind "<" or '"', header) of each #include in `path`."""
    with open(path, errors="replace") as f:
        for n, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield n, m.group(1), m.group(2)


def violations(src):
    """One line for each include under `src` that breaks its folder's rule,
    and for each folder that has no rule."""
    out = []
    for folder in sorted(os.listdir(src)):
        top = os.path.join(src, folder)
        if not os.path.isdir(top):
            continue
        if folder not in RULES:
            out.append("src/%s: a folder without a rule: add it to ARCHITECTURE.md and %s"
                       % (folder, os.path.basename(__file__)))
            continue
        folders, libraries = allowed(folder)
        for d, _, files in os.walk(top):
            for name in sorted(files):
                if name == "README.md":
                    continue
                path = os.path.join(d, name)
                rel = os.path.relpath(path, os.path.dirname(src))
                for n, kind, header in includes(path):
                    first = header.split("/")[0] if "/" in header else None
                    if kind == '"':
                        ok = first is None or first in folders  # no folder: beside the file
                    else:
                        ok = first not in LIBRARIES or first in libraries
                    if not ok:
                        out.append("%s:%d: %s/ may not include %s%s%s" % (
                            rel, n, folder, kind, header, ">" if kind == "<" else '"'))
    return out


def readme_rule(text):
    """The folders that the "May use:" line of a README names (its first
    sentence), or None when it has no such line."""
    m = RULE_LINE.search(text)
    if not m:
        return None
    return set(re.findall(r"`([a-z_]+)/`", m.group(1)))


def readme_problems(src):
    """One line for each folder whose README.md is missing, has no rule
    line, or names other folders than its rule."""
    out = []
    for folder, (folders, _) in sorted(RULES.items()):
        try:
            with open(os.path.join(src, folder, "README.md")) as f:
                named = readme_rule(f.read())
        except FileNotFoundError:
            out.append("src/%s/README.md: missing" % folder)
            continue
        if named is None:
            out.append("src/%s/README.md: no line \"May use: ...\"" % folder)
        elif named != set(folders):
            out.append("src/%s/README.md: \"May use:\" names %s, the rule %s"
                       % (folder, sorted(named), sorted(folders)))
    return out


SOURCE_DIR = os.environ.get("OLVEK_SOURCE_DIR",
                            os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class Layering(unittest.TestCase):
    def test_every_include_keeps_its_folders_rule(self):
        found = violations(os.path.join(SOURCE_DIR, "src"))
        self.assertEqual(found, [], "\n" + "\n".join(found))

    def test_every_readme_states_its_folders_rule(self):
        found = readme_problems(os.path.join(SOURCE_DIR, "src"))
        self.assertEqual(found, [], "\n" + "\n".join(found))


class Checker(unittest.TestCase):
    """The checks themselves, on a small tree of their own."""

    def setUp(self):
        self.src = os.path.join(tempfile.mkdtemp(prefix="olvek-layering-"), "src")
        self.addCleanup(shutil.rmtree, os.path.dirname(self.src), True)

    def write(self, rel, text):
        path = os.path.join(self.src, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def test_forbidden_edges_are_reported_and_allowed_ones_are_not(self):
        self.write("base/files.cpp", '#include "base/files.h"\n#include <fmt/format.h>\n'
                   '#include <nlohmann/json.hpp>\n#include <vector>\n'
                   '// #include "cli/command.h" in a comment\n'
                   '  #  include "cli/command.h"\n')
        self.write("sshkey/keys.cpp", '#include "sshkey/keys.h"\n#include "base/error.h"\n'
                   '#include <openssl/evp.h>\n#include <fmt/format.h>\n#include "ossl.h"\n'
                   '#include <curl/curl.h>\n#include "api/client/client.h"\n')
        self.write("api/client/client.cpp", '#include "api/types/types.h"\n#include <curl/curl.h>\n'
                   '#include "settings/env.h"\n#include <nlohmann/json.hpp>\n')
        self.write("names/names.cpp", '#include "names/names.h"\n#include <fmt/format.h>\n')
        self.write("version/hosted.h.in", '#include "base/error.h"\n')
        self.write("cli/ssh.cpp", '#include "connect/connect.h"\n#include "version/version.h"\n'
                   '#include <openssl/crypto.h>\n#include <curl/curl.h>\n')
        self.write("extra/x.cpp", "")
        self.assertEqual(violations(self.src), [
            'src/api/client/client.cpp:3: api/ may not include "settings/env.h"',
            "src/api/client/client.cpp:4: api/ may not include <nlohmann/json.hpp>",
            "src/base/files.cpp:6: base/ may not include \"cli/command.h\"",
            "src/cli/ssh.cpp:3: cli/ may not include <openssl/crypto.h>",
            "src/cli/ssh.cpp:4: cli/ may not include <curl/curl.h>",
            "src/extra: a folder without a rule: add it to ARCHITECTURE.md and layering_test.py",
            "src/sshkey/keys.cpp:6: sshkey/ may not include <curl/curl.h>",
            'src/sshkey/keys.cpp:7: sshkey/ may not include "api/client/client.h"',
            'src/version/hosted.h.in:1: version/ may not include "base/error.h"',
        ])

    def test_readme_rule_lines(self):
        cases = [  # (README text, what is reported for api/, whose rule is base/ and sshkey/)
            ("# api\n\nMay use: `base/`, `sshkey/` and libcurl.  Not `cli/`.\n", None),
            ("# api\n\nMay use: `base/` and `sshkey/`\n", None),
            ("# api\n\nMay use: `base/` and libcurl.\n", "names ['base'], the rule ['base', 'sshkey']"),
            ("# api\n\nMay use: `base/`, `sshkey/`, `cli/`.\n", "names ['base', 'cli', 'sshkey']"),
            ("# api\n\nUses `base/` and `sshkey/`.\n", 'no line "May use: ..."'),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                for folder in RULES:
                    self.write(folder + "/README.md", "May use: " + ", ".join(
                        "`%s/`" % f for f in RULES[folder][0]) + ".\n")
                self.write("api/README.md", text)
                got = readme_problems(self.src)
                if want is None:
                    self.assertEqual(got, [])
                else:
                    self.assertEqual(len(got), 1, got)
                    self.assertTrue(got[0].startswith("src/api/README.md: "), got)
                    self.assertIn(want, got[0])


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        SOURCE_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
