"""What a run maps before it does its work.  A run that makes no request
(`--version`, printing the ssh settings, a preparation whose certificate is
still fresh) maps only the C library, libcrypto and the C++ runtime; libcurl
is opened when the first request is made, and a request still works."""

import json
import os
import subprocess

from olvektest import BIN, Case, keygen, main, need, skip_or_fail

import sandboxctl

# What a run without a request may map, besides the dynamic loader itself.
ALLOWED = {"libc.so.6", "libcrypto.so.3", "libstdc++.so.6", "libgcc_s.so.1", "libm.so.6"}


def loaded(stderr):
    """The libraries the dynamic loader opened, as LD_DEBUG=files reports
    them: soname -> how ("needed" or "dynamically loaded")."""
    out = {}
    for line in stderr.splitlines():
        _, _, rest = line.partition("file=")
        if not rest or "[" not in rest:
            continue
        name = rest.split()[0]
        if ";  needed by " in rest:
            out.setdefault(name, "needed")
        elif ";  dynamically loaded by " in rest:
            out.setdefault(name, "dynamically loaded")
    return out


class Libraries(Case):
    def setUp(self):
        super().setUp()
        need("ssh-keygen")
        self.ssh = os.path.join(self.home, ".ssh")
        self.ca = os.path.join(self.ssh, "olvek_user_ca")
        self.key = os.path.join(self.ssh, "id_ed25519")
        self.pin = os.path.join(self.ssh, "olvek_known_hosts")
        keygen(self.ca)
        keygen(self.key)

    def prepare(self, url):
        return ["ssh-config", "--prepare", "--url", url, "--ca", self.ca, "--key", self.key,
                "--known-hosts", self.pin, "acme.web1"]

    def traced(self, args, **env):
        """Run olvek with LD_DEBUG=files: (status, stdout, libraries)."""
        p = subprocess.run([BIN] + args, env=self.env(LD_DEBUG="files", **env),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        return p.returncode, p.stdout.decode(), loaded(p.stderr.decode("utf-8", "replace"))

    def test_runs_without_a_request_map_no_network_library(self):
        subprocess.run(["ssh-keygen", "-q", "-s", self.ca, "-I", "t", "-n", "ubuntu",
                        "-V", "-1m:+1h", self.key + ".pub"], check=True, timeout=30)
        with open(self.ca + ".pub") as f:
            ca_line = f.read()
        with open(self.pin, "w") as f:
            f.write("@cert-authority * " + ca_line)
        # A closed port: a preparation that asked the plane anything fails.
        plane = dict(OLVEK_URL="https://127.0.0.1:9", OLVEK_TENANT="acme",
                     OLVEK_GATE="gate.example:2222")
        cases = [
            ["--version"],
            ["ssh-config"],
            self.prepare("https://127.0.0.1:9"),
        ]
        for args in cases:
            with self.subTest(args=args[:2]):
                rc, _, libs = self.traced(args, **plane)
                self.assertEqual(rc, 0)
                self.assertIn("libc.so.6", libs)
                self.assertEqual(set(libs) - ALLOWED, set(), libs)

    def test_a_request_opens_libcurl_and_succeeds(self):
        try:
            sb = sandboxctl.Sandbox().start()
        except sandboxctl.SandboxError as exc:
            skip_or_fail("the sandbox did not start: %s" % exc)
        self.addCleanup(sb.stop)
        # No certificate yet: the preparation signs one and fetches the pin.
        rc, _, libs = self.traced(self.prepare(sb.url), SSL_CERT_FILE=sb.ssl_cert_file)
        self.assertEqual(rc, 0)
        self.assertEqual(libs.get("libcurl.so.4"), "dynamically loaded", libs)
        with open(self.pin) as f:
            self.assertTrue(f.read().startswith("@cert-authority "))

    def test_a_libcurl_without_its_functions_is_one_line(self):
        need("cc")
        lib_dir = os.path.join(self.tmp, "lib")
        os.makedirs(lib_dir)
        # A library by libcurl's name that holds none of its functions.
        subprocess.run(["cc", "-shared", "-o", os.path.join(lib_dir, "libcurl.so.4"), "-x", "c",
                        "/dev/null"], check=True, timeout=60)
        rc, out, err = self.olvek(*self.prepare("https://127.0.0.1:9"),
                                  env=self.env(LD_LIBRARY_PATH=lib_dir))
        self.assertEqual((rc, out), (1, ""))
        self.assertRegex(err, r"^olvek: .*libcurl\.so\.4 lacks curl_easy_init: .* "
                              r"install the libcurl4 package\n$")
        self.assertFalse(os.path.exists(self.pin))

    def test_the_binary_declares_what_it_opens(self):
        # As systemd's .note.dlopen: packaging tools learn of libcurl from it.
        need("objcopy")
        note = os.path.join(self.tmp, "note")
        subprocess.run(["objcopy", "-O", "binary", "--only-section=.note.dlopen", BIN, note],
                       check=True, timeout=60)
        with open(note, "rb") as f:
            raw = f.read()
        self.assertGreater(len(raw), 16, "no .note.dlopen section")
        namesz, descsz, kind = (int.from_bytes(raw[i:i + 4], "little") for i in (0, 4, 8))
        self.assertEqual((raw[12:12 + namesz], kind), (b"FDO\0", 0x407c0c0a))
        desc = raw[12 + (namesz + 3) // 4 * 4:][:descsz]
        doc = json.loads(desc.rstrip(b"\0"))
        self.assertEqual([(d["soname"], d["priority"]) for d in doc],
                         [(["libcurl.so.4"], "required")])


if __name__ == "__main__":
    main()
