/*
 * Tests the builder of the ssh argument list that reaches a tenant's VM through a gate, the
 * quoting helpers it uses, the check that refuses gate, tenant and VM names a shell would act on,
 * and the search for ssh on PATH. Some tests compare SSHArgv output with fixed vectors. Others run
 * the real ssh with -G and the real /bin/sh through Spawn to confirm what each process actually
 * parses. ExpandProxy mimics ssh's token expansion before ShellWords splits the result. These
 * tests pass a Settings to SSHArgv and a shell only after CheckShellSafe has accepted it.
 * PlantHostileFiles fills the working directory so that any unquoted glob would visibly change the
 * words.
 */
#include "connect/ssh_argv.h"
#include "connect/checks.h"
#include "connect/exec.h"
#include "connect/quote.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <random>
#include <utility>

#include <gtest/gtest.h>

#include "settings/base_env.h"
#include "testutil.h"
#include "version/version.h"

namespace olvek::connect {

using settings::Settings;
using settings::Source;
namespace {

using olvek::testing::BaseEnv;
using olvek::testing::ScopedEnv;
using olvek::testing::TempDir;

// The ProxyCommand string quotes the pin and key paths for the proxy's shell. The outer ssh gets
// the same values bare, as separate argv elements. The destination joins the tenant and the VM
// name with a dot.
TEST(SSHArgv, WorkedExample) {
  EXPECT_EQ(SSHArgv(BaseEnv(), "/usr/bin/ssh", "web1", {"uptime"}),
            (std::vector<std::string>{
                "ssh", "-o",
                "ProxyCommand='/usr/bin/ssh' -W %n:%p -o StrictHostKeyChecking=yes -o "
                "UserKnownHostsFile='/home/u/.ssh/olvek_known_hosts' -o IdentitiesOnly=yes -i "
                "'/home/u/.ssh/id_ed25519' -p 2222 ubuntu@gate.example",
                "-o", "StrictHostKeyChecking=yes", "-o",
                "UserKnownHostsFile=/home/u/.ssh/olvek_known_hosts", "-o", "IdentitiesOnly=yes",
                "-i", "/home/u/.ssh/id_ed25519", "ubuntu@acme.web1", "uptime"}));
  // With no remote command there are 12 elements: "ssh", ten option words and the destination.
  // That puts the destination at index 11.
  EXPECT_EQ(SSHArgv(BaseEnv(), "/usr/bin/ssh", "web1", {}).size(), 12u);
  // A VM name starting with a dash cannot act as an option, because it only appears after
  // "ubuntu@acme.". Arguments after the destination pass through unchanged.
  auto v = SSHArgv(BaseEnv(), "/usr/bin/ssh", "-v", {"-L", "8080:localhost:80"});
  EXPECT_EQ(std::vector<std::string>(v.begin() + 11, v.end()),
            (std::vector<std::string>{"ubuntu@acme.-v", "-L", "8080:localhost:80"}));
}

// Index 2 is the ProxyCommand value, and each tail is its gate part. A missing port becomes 22,
// and brackets are stripped only when a port follows. An unbracketed address with several colons
// is kept whole. The malformed bracket forms stay whole with port 22 and are single-quoted when
// they hold glob characters.
TEST(SSHArgv, GateForms) {
  static const struct {
    const char* gate;
    const char* tail;
  } kCases[] = {
      {"gate.example", "-p 22 ubuntu@gate.example"},
      {"gate.example:2222", "-p 2222 ubuntu@gate.example"},
      {"[2001:db8::1]:2222", "-p 2222 ubuntu@2001:db8::1"},
      {"2001:db8::1", "-p 22 ubuntu@2001:db8::1"},
      {"[2001:db8::1]", "-p 22 'ubuntu@[2001:db8::1]'"},
      {"[a]x:22", "-p 22 'ubuntu@[a]x:22'"},
      {"a]:22", "-p 22 ubuntu@a]:22"},
  };
  for (const auto& tc : kCases) {
    Settings e = BaseEnv();
    e.gate.value = tc.gate;
    std::string proxy = SSHArgv(e, "/usr/bin/ssh", "web1", {})[2];
    EXPECT_TRUE(proxy.ends_with(tc.tail)) << tc.gate << " -> " << proxy;
  }
}

TEST(SSHArgv, QuotingHelpers) {
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("'"), "''\\'''");
  EXPECT_EQ(PercentEscape("100%d%%"), "100%%d%%%%");
  static const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"/home/u/k", "/home/u/k"},
      {"/home/with space/k", "\"/home/with space/k\""},
      {"/home/o'neil/k", "\"/home/o'neil/k\""},
      {"/a\"b\\c", "\"/a\\\"b\\\\c\""},
      {"#x", "\"#x\""},
      {"", "\"\""},
  };
  for (const auto& c : kCases) EXPECT_EQ(ConfigQuote(c.in), c.want) << c.in;
}

// Each refusal names the value and where it came from. For a gate it also says whether the host or
// the port failed. For a name it says which part came from the plane.
TEST(ShellSafety, RefusesWhatAShellWouldActOn) {
  static const struct {
    const char* gate;
    const char* tenant;
    const char* vm;
    const char* want;  // prefix of the error, or "" for accepted
  } kCases[] = {
      {"gate.example:2222", "acme", "web1", ""},
      {"gate.example", "acme", "-v", ""},
      {"[2001:db8::1]:2222", "acme", "web1", ""},
      {"2001:db8::1", "acme", "web1", ""},
      {"[2001:db8::1]", "acme", "web1", ""},
      {"gate.x;touch /tmp/pwned", "acme", "web1",
       "refusing gate \"gate.x;touch /tmp/pwned\" from the plane"},
      {"$(id):22", "acme", "web1", "refusing gate \"$(id):22\" from the plane: its host"},
      {"-oProxyCommand=x:22", "acme", "web1", "refusing gate"},
      {"gate:22;id", "acme", "web1", "refusing gate \"gate:22;id\" from the plane: its port"},
      {"gate:0", "acme", "web1", "refusing gate"},
      {"gate:65536", "acme", "web1", "refusing gate"},
      {"gate:+22", "acme", "web1", "refusing gate"},
      {"gate:", "acme", "web1", "refusing gate"},
      {"gate:22", "$(id)", "web1", "refusing connect name \"$(id).web1\" (tenant from the plane"},
      {"gate:22", "-acme", "web1", "refusing connect name"},
      {"gate:22", "acme", "a b", "refusing connect name"},
      {"gate:22", "acme", "w`id`", "refusing connect name"},
      {"gate:22", "acme", "web\n1", "refusing connect name \"acme.web\\n1\""},
      // Only plain characters reach the proxy command's shell: glob and
      // comment characters are refused too.
      {"gate:22", "*", "web1", "refusing connect name \"*.web1\" (tenant from the plane"},
      {"gate:22", "#x", "web1", "refusing connect name"},
      {"gate:22", "acme", "w?b[1]", "refusing connect name"},
      {"gate:22", "acme", "~root", "refusing connect name"},
      {"gate:22", "acme", "web!%1", "refusing connect name"},
      {"gate*:22", "acme", "web1", "refusing gate \"gate*:22\" from the plane: its host"},
      {"[a]x:22", "acme", "web1", "refusing gate"},
      {"gate#x:22", "acme", "web1", "refusing gate"},
      {"gate:22", "Acme", "Web_2", ""},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(std::string(tc.gate) + " " + tc.tenant + " " + tc.vm);
    Settings e = BaseEnv();
    // Both came from the plane.
    e.gate = {tc.gate, Source::kPlane}, e.tenant = {tc.tenant, Source::kPlane};
    auto st = CheckShellSafe(e, tc.vm);
    // An empty expected prefix means the check must accept.
    if (*tc.want == 0) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      // ASSERT stops the case here, so error() is never read from a value that holds no error.
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().text().starts_with(tc.want)) << st.error().text();
    }
  }
  // Where a value came from is named.
  static const struct {
    Source from;
    const char* want;
  } kFrom[] = {
      {Source::kEnv, "refusing gate \"g;x:22\" from OLVEK_GATE"},
      {Source::kConfig, "refusing gate \"g;x:22\" from the config file"},
  };
  // The same bad gate is refused from every source, and the message names the environment variable
  // or the config file accordingly.
  for (const auto& c : kFrom) {
    Settings e = BaseEnv();
    e.gate = {"g;x:22", c.from};
    auto st = CheckShellSafe(e, "web1");
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().text().starts_with(c.want)) << st.error().text();
  }
}

// What ssh does to a proxy command before its shell sees it: "%%" becomes
// "%", %n is the name as given, %h the same in lower case, %p the port and
// %r the user; any other token is an error ("" here).
std::string ExpandProxy(std::string_view cmd, std::string_view name) {
  // The port and user are fixed because every proxy command in these tests targets port 22 as user
  // ubuntu.
  std::string out;
  for (size_t i = 0; i < cmd.size(); ++i) {
    if (cmd[i] != '%') {
      out += cmd[i];
      continue;
    }
    // A lone % at the end is an ssh error, reported as "", which callers assert against.
    if (++i == cmd.size()) return "";
    switch (cmd[i]) {
      case '%':
        out += '%';
        break;
      case 'n':
        out += name;
        break;
      case 'h':
        // SSHArgv uses %n, not %h, so the name keeps its case. The odd-homes test checks this
        // through "Acme.Web2".
        for (char c : name) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        break;
      case 'p':
        out += "22";
        break;
      case 'r':
        out += "ubuntu";
        break;
      default:
        return "";
    }
  }
  return out;
}

// Run `argv` in `dir` with standard error joined to standard output; the
// exit status and the output.
std::pair<int, std::string> Spawn(const std::vector<std::string>& argv, const std::string& dir) {
  int p[2];
  // A failed pipe gives status -1 and no output.
  if (::pipe(p) != 0) return {-1, ""};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    ::dup2(p[1], 2);
    ::close(p[0]);
    // Exit codes 126 and 127 follow the shell's convention for "could not run" and "not found".
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A child killed by a signal reports -1.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// The words /bin/sh makes of `line` in `dir`.
std::vector<std::string> ShellWords(const std::string& line, const std::string& dir) {
  // The line becomes the word list of a for loop, so the shell applies its full splitting,
  // expansion and globbing in dir. Each word is printed NUL-terminated, so words holding spaces or
  // newlines survive.
  auto [status, out] =
      Spawn({"/bin/sh", "-c", "for w in " + line + "; do printf '%s\\0' \"$w\"; done"}, dir);
  EXPECT_EQ(status, 0) << line;
  std::vector<std::string> words;
  // For "a\0b\0" this yields "a" (at 0, end 1) and "b" (at 2, end 3), then stops at 4. A trailing
  // NUL adds no empty word.
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\0', at);
    if (end == std::string::npos) end = out.size();
    words.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// The value of `key` in the output of `ssh -G` ("" when absent).
std::string ConfigValue(const std::string& dump, const std::string& key) {
  for (size_t at = 0; at < dump.size();) {
    size_t end = dump.find('\n', at);
    if (end == std::string::npos) end = dump.size();
    std::string_view line(dump.data() + at, end - at);
    // Requiring a space after the key keeps "user" from matching the "userknownhostsfile" line.
    if (line.starts_with(key + " ")) return std::string(line.substr(key.size() + 1));
    at = end + 1;
  }
  return "";
}

// A working directory whose file names a careless shell would glob into the
// command line.
void PlantHostileFiles(const std::string& dir) {
  // The names look like ssh options, destinations or proxy commands. A glob expanded by mistake
  // would therefore change the parsed words, or create PWNED, which the odd-homes test checks for.
  for (const char* name : {"-oProxyCommand=touch PWNED .web1:22", "ubuntu@2",
                           "ubuntu@:", "x.web1:22", "IdentitiesOnly=yes", "a"})
    olvek::testing::WriteText(dir + "/" + name, "");
}

// execvp searches PATH, so status 0 means an ssh that runs was found.
bool HaveSsh() { return Spawn({"ssh", "-V"}, "/").first == 0; }

// Both ssh processes read exactly the pin and the key whatever the home
// path holds, and the proxy command reaches the gate as intended: checked
// with the real ssh (-G prints what it parsed) and the real sh.
TEST(SSHArgv, OddHomesReachBothSshProcessesIntact) {
  if (!HaveSsh()) GTEST_SKIP() << "ssh missing";
  TempDir cwd;
  PlantHostileFiles(cwd.path());
  // The home paths carry quotes, spaces, percent signs, backslashes, #, $, a tab, glob characters
  // and shell operators, all of which must reach both ssh processes unchanged.
  static const char* const kHomes[] = {
      "/home/u",        "/home/o'neil",      "/home/with space", "/home/100%d",
      "/home/a\"b",     "/home/back\\slash", "/home/x'\\y z%%",  "/home/#hash",
      "/home/dollar$x", "/home/tab\there",   "/home/[g]*?",      "/home/semi;colon&",
  };
  static const char* const kGates[] = {"gate.example:2222", "[2001:db8::1]:2200", "[2001:db8::1]",
                                       "127.0.0.1"};
  for (const char* home : kHomes) {
    for (const char* gate : kGates) {
      SCOPED_TRACE(std::string(home) + " | " + gate);
      Settings e = BaseEnv();
      e.gate.value = gate;
      e.tenant.value = "Acme";
      e.known_hosts.value = std::string(home) + "/.ssh/olvek_known_hosts";
      e.key.value = std::string(home) + "/.ssh/id_ed25519";
      // The check covers only the gate, tenant and VM name. The home paths rely on quoting alone.
      ASSERT_TRUE(CheckShellSafe(e, "Web2"));
      // The proxy's ssh is olvek's own, wherever it lies.
      const std::string ssh = std::string(home) + "/bin/ssh";
      auto argv = SSHArgv(e, ssh, "Web2", {});

      // The outer ssh.
      std::vector<std::string> outer = {"ssh", "-G", "-F", "/dev/null"};
      // argv[0] is dropped. -F /dev/null keeps any user config out, and -G prints the parsed
      // settings without connecting.
      outer.insert(outer.end(), argv.begin() + 1, argv.end());
      auto [status, dump] = Spawn(outer, cwd.path());
      ASSERT_EQ(status, 0) << dump;
      EXPECT_EQ(ConfigValue(dump, "userknownhostsfile"), e.known_hosts.value);
      EXPECT_EQ(ConfigValue(dump, "identitiesonly"), "yes");
      // ssh -G reports StrictHostKeyChecking=yes as "true".
      EXPECT_EQ(ConfigValue(dump, "stricthostkeychecking"), "true");
      EXPECT_EQ(ConfigValue(dump, "user"), "ubuntu");
      const std::string proxy = argv[2].substr(std::string("ProxyCommand=").size());
      // The outer ssh must store the proxy command exactly as built.
      EXPECT_EQ(ConfigValue(dump, "proxycommand"), proxy);

      // The proxy command, as ssh expands it and the shell splits it.
      const std::string expanded = ExpandProxy(proxy, "Acme.Web2");
      ASSERT_FALSE(expanded.empty()) << proxy;
      auto words = ShellWords(expanded, cwd.path());
      ASSERT_GE(words.size(), 3u);
      EXPECT_EQ(words[0], ssh);
      EXPECT_EQ(words[1], "-W");
      EXPECT_EQ(words[2], "Acme.Web2:22") << "the name as given, case kept";
      std::vector<std::string> inner = {"ssh", "-G", "-F", "/dev/null"};
      // The words after "-W name:22" are the inner ssh's options and destination.
      inner.insert(inner.end(), words.begin() + 3, words.end());
      auto [istatus, idump] = Spawn(inner, cwd.path());
      ASSERT_EQ(istatus, 0) << idump;
      EXPECT_EQ(ConfigValue(idump, "userknownhostsfile"), e.known_hosts.value);
      EXPECT_EQ(ConfigValue(idump, "identitiesonly"), "yes");
      EXPECT_EQ(ConfigValue(idump, "stricthostkeychecking"), "true");
      EXPECT_EQ(ConfigValue(idump, "user"), "ubuntu");
      // A bracketed address without a port stays as it is, brackets and all.
      const std::string g = gate;
      // Only a bracketed gate without a port keeps its brackets as the host. The other gates
      // resolve to their bare host.
      const std::string want_host = g == "[2001:db8::1]"   ? g
                                    : g.starts_with("[")   ? "2001:db8::1"
                                    : g.starts_with("127") ? "127.0.0.1"
                                                           : "gate.example";
      EXPECT_EQ(ConfigValue(idump, "hostname"), want_host);
      // PWNED would exist only if a planted file name had run as a proxy command.
      EXPECT_FALSE(std::filesystem::exists(cwd.path() + "/PWNED"));
    }
  }
}

// For any gate, tenant and VM name that the check lets through, the proxy
// command's shell sees exactly the intended words, whatever files lie in
// the working directory.
TEST(SSHArgv, AcceptedNamesAreOneWordToTheShell) {
  TempDir cwd;
  PlantHostileFiles(cwd.path());
  // Mostly characters that may pass, some that must not.
  const std::string plain = "aZ09.-_:";
  const std::string hostile = "[]*?#~!%$'\"\\ ;&|()<>{}`@=,/\t\n";
  std::mt19937 rng(20261216);
  auto pick = [&](const std::string& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
  };
  auto random_text = [&](size_t max) {
    std::string s;
    const size_t n = std::uniform_int_distribution<size_t>(1, max)(rng);
    for (size_t i = 0; i < n; ++i)
      s += std::uniform_int_distribution<int>(0, 9)(rng) < 9 ? pick(plain) : pick(hostile);
    return s;
  };
  // The count is compared with 20 after the loop, so a draw that lets almost nothing through fails
  // instead of passing vacuously.
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    Settings e = BaseEnv();
    e.tenant.value = random_text(4);
    const std::string vm = random_text(4);
    // Every third round tries the bracketed [host]:22 form.
    e.gate.value = round % 3 == 0 ? "[" + random_text(6) + "]:22" : random_text(6);
    // Only combinations the check accepts are examined.
    if (!CheckShellSafe(e, vm)) continue;
    ++accepted;
    SCOPED_TRACE(e.gate.value + " | " + e.tenant.value + " | " + vm);
    const std::string name = e.tenant.value + "." + vm;
    auto argv = SSHArgv(e, "/usr/bin/ssh", vm, {});
    EXPECT_EQ(argv[11], "ubuntu@" + name);
    const std::string proxy = argv[2].substr(std::string("ProxyCommand=").size());
    auto words = ShellWords(ExpandProxy(proxy, name), cwd.path());
    // The expected 14 words are ssh, -W, name:22, three -o pairs, -i with the key, -p with the
    // port, and user@host.
    ASSERT_EQ(words.size(), 14u);
    EXPECT_EQ(words[2], name + ":22");
    EXPECT_EQ(words[11], "-p");
    // host:port, [host]:port, or a host alone with port 22.
    std::string host = e.gate.value, port = "22";
    // This mirrors the gate parsing. "[h]:p" splits at "]:", and exactly one colon splits there,
    // so "g:2222" gives host g and port 2222. Anything else is the whole host with port 22.
    if (const size_t close = e.gate.value.find("]:");
        e.gate.value.starts_with("[") && close != std::string::npos) {
      host = e.gate.value.substr(1, close - 1);
      port = e.gate.value.substr(close + 2);
    } else if (std::count(e.gate.value.begin(), e.gate.value.end(), ':') == 1) {
      host = e.gate.value.substr(0, e.gate.value.find(':'));
      port = e.gate.value.substr(e.gate.value.find(':') + 1);
    }
    EXPECT_EQ(words[12], port);
    EXPECT_EQ(words[13], "ubuntu@" + host);
  }
  // Plain names are common enough in the draw for the property to bite.
  EXPECT_GT(accepted, 20);
}

TEST(LookSSH, SearchPath) {
  TempDir dir;
  // Each candidate is a small script given the requested mode.
  auto make = [&](const std::string& rel, unsigned mode) {
    std::string p = dir / rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    olvek::testing::WriteText(p, "#!/bin/sh\n");
    chmod(p.c_str(), mode);
  };
  make("noexec/ssh", 0644);
  make("good/ssh", 0755);
  // A directory named ssh must be skipped, not returned.
  std::filesystem::create_directories(dir / "isdir/ssh");
  {
    // The missing entry and the directory are passed over, so the executable in good is found.
    ScopedEnv path("PATH", dir / "none:" + dir / "isdir:" + dir / "good");
    EXPECT_EQ(LookSSH().value_or("?"), dir / "good/ssh");
  }
  // For root the file would still fail because it lacks every execute bit.
  if (geteuid() != 0) {  // root may execute a file without execute bits... but not this one
    ScopedEnv path("PATH", dir / "noexec");
    EXPECT_FALSE(LookSSH().has_value());
  }
  {
    ScopedEnv path("PATH", std::string(""));
    EXPECT_FALSE(LookSSH().has_value());
  }
  // Relative entries: "", "." and "rel" are refused even though the file is there.
  const std::string cwd = std::filesystem::current_path();
  // Moving into good puts a real ssh where every relative entry below would find it, so a result
  // could only come from accepting a relative entry.
  std::filesystem::current_path(dir / "good");
  for (const char* p : {":", ".", "::/nonexistent", "../good"}) {
    ScopedEnv path("PATH", p);
    EXPECT_FALSE(LookSSH().has_value()) << p;
  }
  {
    // A missing absolute entry is skipped and the search goes on.
    ScopedEnv path("PATH", "/nonexistent:" + dir / "good");
    EXPECT_EQ(LookSSH().value_or("?"), dir / "good/ssh");
  }
  // Restoring the directory keeps later tests from running inside the temporary one.
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace olvek::connect
