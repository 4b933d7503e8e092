"""olvek status end to end: settings from each source, the user CA, key,
certificate and pin as ssh-keygen made them, and the sandbox plane answering,
refusing or gone.  Every run is checked to write nothing."""

import json
import os
import subprocess

from olvektest import (Case, Listener, closed_port, fingerprint, keygen, main, need, skip_or_fail,
                       with_vars)

import sandboxctl

HOSTED_URL = "https://plane.olvek.cloud"
HOSTED_GATE = "gate.olvek.cloud:2222"


def snapshot(root):
    """Every entry under `root`: path -> (inode, mtime in ns, size)."""
    seen = {}
    for d, dirs, files in os.walk(root):
        for name in dirs + files:
            p = os.path.join(d, name)
            st = os.lstat(p)
            seen[p] = (st.st_ino, st.st_mtime_ns, st.st_size)
    return seen


def sign(ca, pub, principals="ubuntu", validity="-1m:+30m"):
    """Sign `pub` with the CA key `ca` as ssh-keygen does; the certificate
    lands beside the key.  "-1m:+30m" with "ubuntu" is the shape olvek mints."""
    subprocess.run(["ssh-keygen", "-q", "-s", ca, "-I", "test", "-n", principals, "-V", validity,
                    pub], check=True, capture_output=True, timeout=60)


class StatusCase(Case):
    def setUp(self):
        super().setUp()
        need("ssh-keygen")
        self.ssh_dir = os.path.join(self.home, ".ssh")
        self.ca = os.path.join(self.ssh_dir, "olvek_user_ca")
        self.key = os.path.join(self.ssh_dir, "id_ed25519")
        self.cert = self.key + "-cert.pub"
        self.pin = os.path.join(self.ssh_dir, "olvek_known_hosts")
        self.config = os.path.join(self.home, ".olvek", "config.json")

    def status(self, *words, env=None):
        """Run olvek status; check that nothing under the temporary tree
        changed; return (status, stdout, stderr)."""
        before = snapshot(self.tmp)
        got = self.olvek("status", *words, env=env)
        self.assertEqual(snapshot(self.tmp), before, "olvek status wrote something")
        return got

    def report(self, *words, env=None):
        """olvek status --json: (exit status, the report, stderr)."""
        rc, out, err = self.status("--json", *words, env=env)
        self.assertEqual(out.count("\n"), 1, out)
        return rc, json.loads(out), err

    def write_config(self, doc):
        os.makedirs(os.path.dirname(self.config), exist_ok=True)
        with open(self.config, "w") as f:
            json.dump(doc, f)


class Words(StatusCase):
    def test_usage(self):
        for words in (["--jsn"], ["--json", "extra"], ["-j"]):
            with self.subTest(words=words):
                self.assertEqual(self.olvek("status", *words),
                                 (1, "", "olvek: usage: olvek status [--json] [--offline]\n"))

    def test_unreadable_config_is_the_settings_error(self):
        os.makedirs(os.path.dirname(self.config))
        with open(self.config, "w") as f:
            f.write('{"tenant": 5}')
        rc, out, err = self.status("--offline")
        self.assertEqual((rc, out), (1, ""))
        self.assertTrue(err.startswith("olvek: %s: not readable as an olvek config" % self.config),
                        err)


class Offline(StatusCase):
    """--offline: the files alone."""

    def setUp(self):
        super().setUp()
        self.ca_pub = keygen(self.ca)

    def test_settings_from_each_source(self):
        env_all = {"OLVEK_URL": "https://env.example", "OLVEK_TENANT": "envt",
                   "OLVEK_GATE": "envgate:22"}
        conf_all = {"url": "https://conf.example", "tenant": "conft", "gate": "confgate:22"}
        cases = [
            # (name, environment, config file, url, tenant, gate) as (value, source)
            ("defaults", {}, None,
             (HOSTED_URL, "default"), (None, None), (None, None)),
            ("environment", env_all, None,
             ("https://env.example", "env"), ("envt", "env"), ("envgate:22", "env")),
            ("config file", {}, conf_all,
             ("https://conf.example", "config"), ("conft", "config"), ("confgate:22", "config")),
            ("environment over config", env_all, conf_all,
             ("https://env.example", "env"), ("envt", "env"), ("envgate:22", "env")),
            ("empty variable counts as unset", {"OLVEK_TENANT": "", "OLVEK_URL": ""}, conf_all,
             ("https://conf.example", "config"), ("conft", "config"), ("confgate:22", "config")),
            ("mixed", {"OLVEK_TENANT": "envt"}, {"gate": "confgate:22"},
             (HOSTED_URL, "default"), ("envt", "env"), ("confgate:22", "config")),
            ("hosted gate for a tenant", {"OLVEK_TENANT": "envt"}, None,
             (HOSTED_URL, "default"), ("envt", "env"), (HOSTED_GATE, "default")),
        ]
        for name, env, conf, url, tenant, gate in cases:
            with self.subTest(name):
                if conf is None:
                    if os.path.exists(self.config):
                        os.remove(self.config)
                else:
                    self.write_config(conf)
                _, r, _ = self.report("--offline", env=self.env(**env))
                got = tuple((r[k]["value"], r[k]["source"]) for k in ("url", "tenant", "gate"))
                self.assertEqual(got, (url, tenant, gate))

    def test_paths_and_fingerprints(self):
        keygen(self.key)
        env = self.env(OLVEK_TENANT="acme", OLVEK_GATE="gate.example:22")
        rc, r, err = self.report("--offline", env=env)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(r["ca"], {"path": self.ca, "fingerprint": fingerprint(self.ca + ".pub"),
                                   "kind": "file"})
        self.assertEqual(r["key"], {"path": self.key,
                                    "fingerprint": fingerprint(self.key + ".pub")})
        self.assertEqual(r["pin"], {"path": self.pin, "present": False, "fingerprint": None})
        self.assertEqual(r["certificate"]["path"], self.cert)
        self.assertEqual(r["plane"], {"reachable": None, "identity": None,
                                      "ca_registered": None, "pin_current": None})
        self.assertEqual(r["problems"], [])

    def test_ca_kinds(self):
        env = self.env(OLVEK_TENANT="acme", OLVEK_GATE="gate.example:22")
        protected = os.path.join(self.ssh_dir, "protected_ca")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "secret", "-C", "",
                        "-f", protected], check=True, timeout=60)
        garbage = os.path.join(self.ssh_dir, "garbage_ca")
        with open(garbage, "w") as f:
            f.write("not a key\n")
        missing = os.path.join(self.ssh_dir, "nothing_here")
        cases = [
            # (CA path, kind, fingerprint known, problem starts with)
            (self.ca, "file", True, None),
            (protected, "protected", True, None),
            (missing, "missing", False,
             "no user CA at %s \u2014 run 'olvek init', which offers to make one and register it"
             % missing),
            (garbage, "file", False, "parse user CA %s: " % garbage),
        ]
        for path, kind, known, problem in cases:
            with self.subTest(kind=kind, path=path):
                rc, r, err = self.report("--offline", env=with_vars(env, OLVEK_CA=path))
                self.assertEqual(r["ca"]["kind"], kind)
                self.assertEqual(r["ca"]["fingerprint"] is not None, known)
                if problem is None:
                    self.assertEqual((rc, r["problems"]), (0, []))
                else:
                    self.assertEqual(rc, 1)
                    self.assertEqual(len(r["problems"]), 1, r["problems"])
                    self.assertTrue(r["problems"][0].startswith(problem), r["problems"])
                    self.assertEqual(err, "olvek: 1 problem found\n")

    def test_certificates(self):
        keygen(self.key)
        company = os.path.join(self.tmp, "company_ca")
        keygen(company)
        other = os.path.join(self.tmp, "other_ca")
        keygen(other)
        ours = fingerprint(self.ca + ".pub")
        cases = [
            # (name, signer, principals, validity, signed_by, by_this_ca, foreign, problem)
            ("olvek's, current", self.ca, "ubuntu", "-1m:+30m", ours, True, False, False),
            ("olvek's, expired", self.ca, "ubuntu", "-61m:-30m", ours, True, False, False),
            ("olvek's shape, another CA", other, "ubuntu", "-1m:+30m",
             fingerprint(other + ".pub"), False, False, False),
            ("foreign, valid", company, "alice", "-5m:+1d",
             fingerprint(company + ".pub"), False, True, True),
            ("foreign, expired", company, "alice", "-2d:-1d",
             fingerprint(company + ".pub"), False, True, False),
        ]
        env = self.env(OLVEK_TENANT="acme", OLVEK_GATE="gate.example:22", TZ="UTC")
        for name, signer, principals, validity, signed_by, by_this, foreign, problem in cases:
            with self.subTest(name):
                sign(signer, self.key + ".pub", principals, validity)
                rc, r, _ = self.report("--offline", env=env)
                c = r["certificate"]
                self.assertEqual((c["present"], c["principals"], c["signed_by"], c["by_this_ca"],
                                  c["foreign"]),
                                 (True, principals.split(","), signed_by, by_this, foreign))
                for when in ("valid_after", "valid_before"):
                    self.assertRegex(c[when], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
                if problem:
                    self.assertEqual(rc, 1)
                    self.assertEqual(len(r["problems"]), 1)
                    self.assertTrue(r["problems"][0].startswith(
                        "refusing to replace %s: it holds a certificate from another CA (%s)"
                        % (self.cert, signed_by)), r["problems"])
                else:
                    self.assertEqual((rc, r["problems"]), (0, []))
                rc, out, _ = self.status("--offline", env=env)
                self.assertIn("  principals:    %s\n" % principals, out)
                self.assertRegex(out, r"valid until:   \S+ \S+ UTC \((expired )?\S+ \S+ (left|ago)\)")

        os.remove(self.cert)
        rc, r, _ = self.report("--offline", env=env)
        self.assertEqual(r["certificate"], {
            "path": self.cert, "present": False, "valid_after": None, "valid_before": None,
            "principals": None, "signed_by": None, "by_this_ca": None, "foreign": None})
        self.assertEqual(rc, 0)

    def test_a_public_half_without_its_key(self):
        # olvek ssh would refuse it rather than make a key over it.
        env = self.env(OLVEK_TENANT="acme", OLVEK_GATE="gate.example:22")
        keygen(self.key)
        os.remove(self.key)
        rc, r, err = self.report("--offline", env=env)
        self.assertEqual((rc, err), (1, "olvek: 1 problem found\n"))
        self.assertEqual(r["problems"], [
            "%s.pub is there without its private key %s \u2014 set OLVEK_KEY to the private key's "
            "path, or to a path with no key for olvek to make one" % (self.key, self.key)])

    def test_pin(self):
        env = self.env(OLVEK_TENANT="acme", OLVEK_GATE="gate.example:22")
        host_ca = os.path.join(self.tmp, "host_ca")
        line = keygen(host_ca, comment="host ca")
        os.makedirs(self.ssh_dir, exist_ok=True)
        with open(self.pin, "w") as f:
            f.write("@cert-authority * " + line)
        _, r, _ = self.report("--offline", env=env)
        self.assertEqual(r["pin"], {"path": self.pin, "present": True,
                                    "fingerprint": fingerprint(host_ca + ".pub")})
        os.remove(self.pin)
        _, r, _ = self.report("--offline", env=env)
        self.assertEqual(r["pin"], {"path": self.pin, "present": False, "fingerprint": None})

    def test_offline_asks_nothing(self):
        listener = Listener()
        self.addCleanup(listener.close)
        # With a token and no tenant, olvek ssh would ask the plane.
        env = self.env(OLVEK_URL="https://127.0.0.1:%d" % listener.port, OLVEK_TOKEN="pat-x")
        rc, out, err = self.status("--offline", env=env)
        self.assertEqual((rc, err), (0, ""))
        self.assertIn("  tenant:        from the plane, not asked\n", out)
        self.assertIn("  reachable:     not asked (--offline)\n", out)
        rc, r, _ = self.report("--offline", env=env)
        self.assertEqual(r["tenant"], {"value": None, "source": None})
        self.assertEqual(listener.received, [])

    def test_no_token_no_tenant(self):
        rc, r, err = self.report("--offline")
        self.assertEqual(rc, 1)
        self.assertEqual(r["problems"], [
            "run 'olvek init', or set OLVEK_TOKEN (a personal access token) or OLVEK_TENANT "
            "\u2014 the connect name needs your tenant"])

    def test_human_output_is_grouped_and_aligned(self):
        rc, out, _ = self.status("--offline", env=self.env(OLVEK_TENANT="acme"))
        self.assertEqual(rc, 0, out)
        headings = [l for l in out.splitlines() if l and not l.startswith(" ")]
        self.assertEqual(headings, ["settings", "user CA", "key", "certificate", "pin", "plane"])
        # every value starts in the same column
        for line in (l for l in out.splitlines() if l.startswith("  ")):
            self.assertTrue(line[:17].rstrip().endswith(":") and line[17] != " ", line)
        self.assertIn("  key:           %s\n" % self.key, out)
        self.assertIn("  fingerprint:   none yet: olvek ssh makes one\n", out)


class Plane(StatusCase):
    """Against the sandbox plane with its gate."""

    @classmethod
    def setUpClass(cls):
        need("ssh-keygen", "python3-asyncssh")
        try:
            cls.sb = sandboxctl.Sandbox().start()
        except sandboxctl.SandboxError as exc:
            skip_or_fail("the sandbox did not start: %s" % exc)

    @classmethod
    def tearDownClass(cls):
        cls.sb.stop()

    def setUp(self):
        super().setUp()
        self.sb.clear_faults()
        self.sb.reset_requests()
        self.ca_pub = keygen(self.ca)
        keygen(self.key)
        os.makedirs(self.ssh_dir, exist_ok=True)
        self.sb.write_known_hosts(self.pin)

    def plane_env(self, **extra):
        """Token, URL and trust store; tenant and gate left to the plane."""
        return with_vars(self.sb.env(base=self.env()), **extra)

    def test_all_well(self):
        self.sb.register_user_ca(self.ca_pub)
        rc, r, err = self.report(env=self.plane_env())
        self.assertEqual((rc, err, r["problems"]), (0, "", []))
        self.assertEqual(r["plane"], {
            "reachable": True, "identity": {"email": self.sb.email, "tenant": self.sb.tenant},
            "ca_registered": True, "pin_current": True})
        self.assertEqual(r["tenant"], {"value": self.sb.tenant, "source": "plane"})
        self.assertEqual(r["gate"], {"value": self.sb.gate, "source": "plane"})
        reqs = self.sb.requests()
        self.assertEqual([(q["method"], q["path"]) for q in reqs], [
            ("GET", "/api/v1/ssh-ca"), ("GET", "/api/v1/me"), ("GET", "/api/v1/user-cas")])
        self.assertEqual(len({q["connection"] for q in reqs}), 1, "one connection")
        auth = [[v for k, v in q["headers"] if k.lower() == "authorization"] for q in reqs]
        self.assertEqual(auth, [[], ["Bearer " + self.sb.token], ["Bearer " + self.sb.token]])

        rc, out, _ = self.status(env=self.plane_env())
        self.assertEqual(rc, 0)
        self.assertIn("  identity:      %s (tenant %s)\n" % (self.sb.email, self.sb.tenant), out)
        self.assertNotIn(self.sb.token, out)

    def test_settled_without_asking_for_identity(self):
        # With tenant and gate set and no token, only the host CA is asked.
        self.sb.register_user_ca(self.ca_pub)
        env = self.plane_env(OLVEK_TOKEN=None, OLVEK_TENANT="acme", OLVEK_GATE="127.0.0.1:22")
        rc, r, _ = self.report(env=env)
        self.assertEqual((rc, r["problems"]), (0, []))
        self.assertEqual(r["plane"], {"reachable": True, "identity": None,
                                      "ca_registered": None, "pin_current": True})
        self.assertEqual([q["path"] for q in self.sb.requests()], ["/api/v1/ssh-ca"])

    def test_problems_with_the_plane(self):
        other_line = keygen(os.path.join(self.tmp, "other_host_ca"))
        cases = [
            # (name, set-up, environment changes, plane member checks, problem starts with)
            ("CA not registered", None, {},
             {"ca_registered": False, "pin_current": True},
             "the user CA %s is not registered for tenant %s"),
            ("pin of another host CA", "stale pin", {},
             {"pin_current": False},
             "the plane's host CA changed since the pin was written: the next olvek ssh writes "
             "it again"),
            ("refused token, needed", None, {"OLVEK_TOKEN": "pat-wrong"},
             {"reachable": True, "identity": None, "ca_registered": None},
             "resolving your tenant and gate from the token: client: GET /api/v1/me: 401: "),
        ]
        for name, setup, changes, plane, problem in cases:
            with self.subTest(name):
                self.sb.write_known_hosts(self.pin)
                if setup == "stale pin":
                    self.sb.register_user_ca(self.ca_pub)
                    with open(self.pin, "w") as f:
                        f.write("@cert-authority * " + other_line)
                rc, r, err = self.report(env=self.plane_env(**changes))
                self.assertEqual(rc, 1, r)
                self.assertEqual({k: r["plane"][k] for k in plane}, plane)
                want = problem % (fingerprint(self.ca + ".pub"), self.sb.tenant) \
                    if "%s" in problem else problem
                self.assertTrue(any(p.startswith(want) for p in r["problems"]), r["problems"])

    def test_refused_token_not_needed_is_no_problem(self):
        self.sb.register_user_ca(self.ca_pub)
        env = self.plane_env(OLVEK_TOKEN="pat-wrong", OLVEK_TENANT="acme",
                             OLVEK_GATE="127.0.0.1:22")
        rc, r, _ = self.report(env=env)
        self.assertEqual((rc, r["problems"], r["plane"]["identity"]), (0, [], None))
        rc, out, _ = self.status(env=env)
        self.assertIn("  identity:      refused: client: GET /api/v1/me: 401: ", out)

    def test_plane_down(self):
        env = self.plane_env(OLVEK_URL="https://127.0.0.1:%d" % closed_port())
        rc, r, err = self.report(env=env)
        self.assertEqual((rc, err), (1, "olvek: 1 problem found\n"))
        self.assertEqual(r["plane"], {"reachable": False, "identity": None,
                                      "ca_registered": None, "pin_current": None})
        # the tenant would come from the plane, which does not answer
        self.assertEqual(r["tenant"], {"value": None, "source": None})
        self.assertTrue(r["problems"][0].startswith("the plane at https://127.0.0.1:"),
                        r["problems"])

    def test_plane_refusing(self):
        self.sb.fault("/api/v1/", count=None, status=500, body="boom \x1b[31mred")
        env = self.plane_env(OLVEK_TENANT="acme", OLVEK_GATE="127.0.0.1:22")
        rc, r, _ = self.report(env=env)
        self.assertEqual(rc, 1)
        self.assertEqual(r["plane"]["reachable"], True)
        self.assertEqual(r["plane"]["pin_current"], None)
        self.assertEqual(r["problems"],
                         ["client: GET /api/v1/ssh-ca: 500: boom \\x1b[31mred"])
        rc, out, _ = self.status(env=env)
        self.assertNotIn("\x1b", out)

    def test_gate_off(self):
        self.sb.set_gate(False)
        self.addCleanup(self.sb.set_gate, True)
        env = self.plane_env(OLVEK_TENANT="acme", OLVEK_GATE="127.0.0.1:22")
        self.sb.register_user_ca(self.ca_pub, tenant="acme")
        rc, r, _ = self.report(env=env)
        self.assertEqual(rc, 1)
        self.assertEqual(r["problems"], ["ssh-ca gate is not enabled on this olvek server"])
        self.assertEqual(r["plane"]["reachable"], True)


if __name__ == "__main__":
    main()
