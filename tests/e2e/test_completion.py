"""Tab completion as a user meets it: bash (with bash-completion) and zsh
complete olvek's commands, every option of vm create, file names where a
command takes a file, and, after `olvek ssh <vm>`, whatever ssh's own
completion offers for the same words.  The command words and the options
are taken from the built binary's usage texts, so that the completions
cannot drift from them."""

import os
import re
import subprocess
import tempfile

from olvektest import SOURCE_DIR, Case, clean_env, main, need, run, skip_or_fail

BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"
COMPLETION_DIR = os.path.join(SOURCE_DIR, "packaging", "completion")


def usage_commands():
    """The first word of every command in the main usage text."""
    status, _, err = run([], clean_env(tempfile.gettempdir()))
    assert status == 2, err
    return {line.split()[1] for line in err.splitlines() if line.startswith("  olvek ")}


def vm_create_options():
    """Every option that `olvek vm create --help` names."""
    status, out, _ = run(["vm", "create", "--help"], clean_env(tempfile.gettempdir()))
    assert status == 0
    return set(re.findall(r"(--[a-z0-9-]+) <", out))


# A directory to complete file names in.
FILES = ("ca.pub", "cloud.yaml", "cloudy.txt")

# (line up to the cursor, what is offered).  "OPTIONS" stands for every
# option of vm create, "COMMANDS" for every command word of the usage text;
# "-X" removes X.
CASES = [
    ("olvek ", {"COMMANDS"}),
    ("olvek --", {"--version"}),
    ("olvek v", {"vm"}),
    ("olvek vm ", {"create", "--help"}),
    ("olvek vm create ", {"OPTIONS", "--help"}),
    ("olvek vm create --", {"OPTIONS", "--help"}),
    ("olvek vm create --host h1 --", {"OPTIONS", "---host"}),
    ("olvek vm create --volume-claim a --", {"OPTIONS"}),
    ("olvek vm create --host ", set()),
    ("olvek vm create --name --c", set()),  # the value of --name, not an option
    ("olvek vm create --host h1 --cloud-init clo", {"cloud.yaml", "cloudy.txt"}),
    ("olvek vm create --cloud-init cloud.yaml --image-", {"--image-url", "--image-sha256"}),
    ("olvek init --", {"--token", "--help"}),
    ("olvek init --token ", set()),
    ("olvek init --token t --", {"--help"}),
    ("olvek ca ", {"upload"}),
    ("olvek ca upload ca", {"ca.pub"}),
    ("olvek ca upload acme ca", {"ca.pub"}),
    ("olvek ca upload acme ca.pub ", set()),
    ("olvek s", {"ssh", "ssh-config", "status"}),
    ("olvek status --", {"--json", "--offline", "--help"}),
    ("olvek status --json --", {"--offline", "--help"}),
    ("olvek ssh ", set()),
    ("olvek ssh --", {"--help"}),
    ("olvek ssh-", {"ssh-config"}),
    ("olvek ssh-config ", {"--help", "--install", "--uninstall", "--multiplex"}),
    ("olvek ssh-config --", {"--help", "--install", "--uninstall", "--multiplex"}),
    ("olvek ssh-config --help ", set()),
    ("olvek ssh-config --install --", {"--multiplex"}),
    ("olvek ssh-config --multiplex=5m --", {"--install"}),
    ("olvek ssh-config --uninstall --", set()),
    ("olvek ssh-config --install --multiplex ", set()),
]

# Words after `olvek ssh web1` are completed as ssh completes the same words
# after `ssh web1`; the first must offer something.
SSH_WORDS = ["-o StrictHostK", "-", "-L 8080:localhost:80 -o PasswordAuth"]


def expand(want):
    got = set()
    for w in want:
        if w == "OPTIONS":
            got |= vm_create_options()
        elif w == "COMMANDS":
            got |= usage_commands()
        elif not w.startswith("---"):
            got.add(w)
    for w in want:
        if w.startswith("---"):
            got.discard(w[1:])
    return got


class Completion:
    """The cases, for one shell; `complete(line)` gives the set offered."""

    def setUp(self):
        super().setUp()
        self.cwd = os.path.join(self.tmp, "files")
        os.makedirs(self.cwd)
        for name in FILES:
            open(os.path.join(self.cwd, name), "w").close()

    def test_commands_and_options(self):
        self.assertEqual(usage_commands(), {"init", "vm", "ssh", "ssh-config", "status", "ca",
                                            "--version"})
        self.assertIn("--volume-claim", vm_create_options())
        for line, want in CASES:
            with self.subTest(line=line):
                self.assertEqual(self.complete(line), expand(want))

    def test_ssh_hands_over_after_the_vm(self):
        for words in SSH_WORDS:
            with self.subTest(words=words):
                theirs = self.complete("ssh web1 " + words)
                self.assertEqual(self.complete("olvek ssh web1 " + words), theirs)
        self.assertTrue(any(w.startswith("StrictHostKeyChecking") for w in
                            self.complete("olvek ssh web1 " + SSH_WORDS[0])))


class Bash(Completion, Case):
    SCRIPT = r'''
source "$1"
source "$2"
COMP_LINE=$3
COMP_POINT=${#COMP_LINE}
read -ra COMP_WORDS <<<"$COMP_LINE"
[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
_command_offset 0
printf '%s\n' "${COMPREPLY[@]}"
'''

    def setUp(self):
        need("bash", BASH_COMPLETION)
        super().setUp()

    def complete(self, line):
        p = subprocess.run(["bash", "--norc", "--noprofile", "-c", self.SCRIPT, "bash", BASH_COMPLETION,
                            os.path.join(COMPLETION_DIR, "olvek.bash"), line],
                           cwd=self.cwd, env=self.env(), capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        return {w.rstrip() for w in p.stdout.splitlines() if w.strip()}


class Zsh(Completion, Case):
    """An interactive zsh on a pseudo-terminal, in which compadd also prints
    every match it is given."""

    SETUP = r'''fpath=(%s $fpath); autoload -Uz compinit; compinit -u -D
compadd() {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi
  local -a hits; builtin compadd -A hits "$@"
  local h; for h in $hits; do print -r -- "<<match>>$h"; done
  builtin compadd "$@"
}
PS1="RE""ADY> "
'''

    def setUp(self):
        need("zsh")
        try:
            import pexpect
        except ImportError:
            skip_or_fail("missing: python3-pexpect")
        super().setUp()
        self.zsh = pexpect.spawn("zsh", ["-f", "-i"], cwd=self.cwd, env=self.env(TERM="xterm"),
                                 encoding="utf-8", timeout=30, dimensions=(50, 300))
        self.addCleanup(self.zsh.close, True)
        for line in (self.SETUP % COMPLETION_DIR).strip().split("\n"):
            self.zsh.sendline(line)
        self.zsh.expect("READY> ")
        self.n = 0

    def complete(self, line):
        # Tab, then wipe the line (^U) and print a mark that only the
        # output holds: everything before it is what the Tab did.
        self.n += 1
        self.zsh.send(line + "\t")
        self.zsh.send("\x15print -r -- DONE''%d\r" % self.n)
        self.zsh.expect("DONE%d\r" % self.n)
        return set(re.findall(r"<<match>>([^\r\n\x1b]*)", self.zsh.before))


if __name__ == "__main__":
    main()
