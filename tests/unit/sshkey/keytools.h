// Test helpers around the real key tools: running a command, and the key
// fixtures that ssh-keygen and openssl make for every type, form and
// protection that the private-key reader accepts.
#pragma once

#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "testutil.h"

namespace olvek::testing {

// `s` as one word for /bin/sh.
inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

struct RunResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;  // standard output and standard error together
};

// Run the shell command `cmd`, standard input from /dev/null.
inline RunResult RunCmd(const std::string& cmd) {
  RunResult r;
  FILE* p = ::popen((cmd + " </dev/null 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The first two words of an authorized_keys line (type and blob).
inline std::string TypeAndBlob(const std::string& line) {
  size_t a = line.find(' ');
  if (a == std::string::npos) return line;
  size_t b = line.find_first_of(" \n", a + 1);
  return line.substr(0, b);
}

inline constexpr const char* kFixturePass = "correct horse";

// Every cipher that ssh-keygen can protect a key with (`ssh -Q cipher`).
// Ed25519 and RSA keys are made under each of them, the other types under
// the first two.
inline const std::vector<std::string> kFixtureCiphers = {
    "aes256-ctr",
    "aes256-cbc",
    "aes128-ctr",
    "aes192-ctr",
    "aes128-cbc",
    "aes192-cbc",
    "3des-cbc",
    "aes128-gcm@openssh.com",
    "aes256-gcm@openssh.com",
    "chacha20-poly1305@openssh.com",
};

struct KeyCase {
  std::string name;  // form, protection and type, e.g. "openssh-ctr-ed25519"
  std::string path;
  std::string pass;           // "" when the key is not protected
  bool clear_public = false;  // the public key stands in clear in the file
  std::string line;           // expected "type base64"
  std::string fingerprint;    // expected "SHA256:..."
};

namespace detail {

inline std::string MustRun(const std::string& cmd) {
  RunResult r = RunCmd(cmd);
  if (r.status != 0) {
    fprintf(stderr, "fixture command failed (%d): %s\n%s\n", r.status, cmd.c_str(), r.out.c_str());
    abort();
  }
  return r.out;
}

// Make every fixture in `dir`; write "name|pass|clear|line|fp" lines to
// dir/index.
inline void MakeFixtures(const std::string& dir) {
  const std::string pass = kFixturePass;
  const std::string p = ShellQuote(pass);
  auto at = [&](const std::string& n) { return ShellQuote(dir + "/" + n); };
  std::string index;
  auto add = [&](const std::string& name, const std::string& keypass, bool clear,
                 const std::string& public_cmd) {
    std::string line = TypeAndBlob(MustRun(public_cmd));
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    testing::WriteText(dir + "/" + name + ".expected", line + "\n");
    // ssh-keygen -l prints "bits SHA256:... comment (TYPE)".
    std::string l = MustRun("ssh-keygen -l -E sha256 -f " + at(name + ".expected"));
    const size_t a = l.find(' ');
    const std::string fp = l.substr(a + 1, l.find(' ', a + 1) - a - 1);
    index += name + "|" + keypass + "|" + (clear ? "1" : "0") + "|" + line + "|" + fp + "\n";
  };
  auto keygen_y = [&](const std::string& name, bool prot) {
    return "ssh-keygen -y -f " + at(name) + (prot ? " -P " + p : "");
  };
  auto copy = [&](const std::string& from, const std::string& to) {
    MustRun("cp " + at(from) + " " + at(to) + " && chmod 600 " + at(to));
  };

  static const struct {
    const char* type;
    const char* args;
    bool pem;  // has a PKCS #1 / SEC 1 / OpenSSL DSA form
    bool pkcs8;
    const char* openssl;  // openssl sub-command for legacy PEM encryption, or null
  } kTypes[] = {
      {"ed25519", "-t ed25519", false, false, nullptr},
      {"rsa", "-t rsa -b 2048", true, true, "rsa -traditional"},
      {"ecdsa256", "-t ecdsa -b 256", true, true, "ec"},
      {"ecdsa384", "-t ecdsa -b 384", true, true, nullptr},
      {"ecdsa521", "-t ecdsa -b 521", true, true, "ec"},
      {"dsa", "-t dsa", true, false, "dsa"},
  };
  for (const auto& row : kTypes) {
    const std::string type = row.type;
    const std::string base = "openssh-plain-" + type;
    MustRun("ssh-keygen -q " + std::string(row.args) + " -N '' -C '' -f " + at(base));
    add(base, "", false, keygen_y(base, false));
    if (type != "dsa") {
      const bool every_cipher = type == "ed25519" || type == "rsa";
      const size_t ciphers = every_cipher ? kFixtureCiphers.size() : 2;
      // Few rounds keep the tests quick; the round count is a parameter.
      for (size_t i = 0; i < ciphers; ++i) {
        const std::string& cipher = kFixtureCiphers[i];
        const std::string n = "openssh-" + cipher + "-" + type;
        copy(base, n);
        MustRun("ssh-keygen -q -p -a 4 -Z " + cipher + " -P '' -N " + p + " -f " + at(n));
        add(n, pass, true, keygen_y(n, true));
      }
    }
    if (row.pem) {
      const std::string plain = "pem-plain-" + type, prot = "pem-sshkeygen-" + type;
      copy(base, plain);
      MustRun("ssh-keygen -q -p -m PEM -P '' -N '' -f " + at(plain));
      add(plain, "", false, keygen_y(plain, false));
      copy(base, prot);
      MustRun("ssh-keygen -q -p -m PEM -P '' -N " + p + " -f " + at(prot));
      add(prot, pass, false, keygen_y(prot, true));
      if (row.openssl) {
        const std::string o = "pem-openssl-aes256-" + type;
        MustRun(std::string("openssl ") + row.openssl + " -in " + at(plain) +
                " -aes256 -passout pass:" + p + " -out " + at(o));
        add(o, pass, false, keygen_y(o, true));
      }
    }
    if (row.pkcs8) {
      const std::string n = "pkcs8-" + type;
      copy(base, n);
      MustRun("ssh-keygen -q -p -m PKCS8 -P '' -N '' -f " + at(n));
      add(n, "", false, keygen_y(n, false));
    }
  }
  // ssh-keygen reads no PKCS #8 Ed25519 key; asyncssh tells its public key.
  MustRun("openssl genpkey -algorithm ED25519 -out " + at("pkcs8-ed25519"));
  add("pkcs8-ed25519", "", false,
      "/usr/bin/python3 -W ignore -c 'import asyncssh,sys; "
      "print(asyncssh.read_private_key(sys.argv[1]).export_public_key().decode())' " +
          at("pkcs8-ed25519"));
  testing::WriteText(dir + "/index", index);
}

}  // namespace detail

// The fixture directory: made once in the build tree (renamed into place
// when complete, so parallel test processes share one set).
inline const std::string& FixtureDir() {
  static const std::string kDir = [] {
    const std::string root =
        std::filesystem::path(OLVEK_BINARY).parent_path().string() + "/test-fixtures";
    const std::string final_dir = root + "/sshkey-keys-v2";
    if (std::filesystem::exists(final_dir + "/index")) return final_dir;
    std::filesystem::create_directories(root);
    std::string tmpl = root + "/.making-XXXXXX";
    const std::string tmp = mkdtemp(tmpl.data());
    detail::MakeFixtures(tmp);
    if (::rename(tmp.c_str(), final_dir.c_str()) != 0) std::filesystem::remove_all(tmp);
    return final_dir;
  }();
  return kDir;
}

inline const std::vector<KeyCase>& KeyCases() {
  static const std::vector<KeyCase> kCases = [] {
    std::vector<KeyCase> out;
    const std::string dir = FixtureDir();
    std::string index = testing::ReadText(dir + "/index");
    size_t pos = 0;
    while (pos < index.size()) {
      const size_t nl = index.find('\n', pos);
      std::string row = index.substr(pos, nl - pos);
      pos = nl + 1;
      std::vector<std::string> f;
      size_t s = 0;
      for (size_t bar; (bar = row.find('|', s)) != std::string::npos; s = bar + 1)
        f.push_back(row.substr(s, bar - s));
      f.push_back(row.substr(s));
      out.push_back({f[0], dir + "/" + f[0], f[1], f[2] == "1", f[3], f[4]});
    }
    return out;
  }();
  return kCases;
}

// The fixture called `name`; a test that names one that does not exist is
// itself broken.
inline const KeyCase& Fixture(const std::string& name) {
  for (const auto& c : KeyCases())
    if (c.name == name) return c;
  throw std::runtime_error("no fixture " + name);
}

// A real ssh-agent on a socket of its own, stopped when the test ends.
class RealAgent {
 public:
  explicit RealAgent(const std::string& sock) : sock_(sock) {
    auto r = RunCmd("ssh-agent -a " + ShellQuote(sock) + " -s");
    const auto at = r.out.find("SSH_AGENT_PID=");
    if (r.status == 0 && at != std::string::npos) pid_ = std::stoi(r.out.substr(at + 14));
  }
  ~RealAgent() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  static bool Available() {
    return RunCmd("command -v ssh-agent && command -v ssh-add").status == 0;
  }
  bool running() const { return pid_ > 0; }
  // ssh-add `key`; a passphrase comes from SSH_ASKPASS, a script that
  // prints `pass`, so no terminal is needed.
  bool Add(const std::string& key, const std::string& pass = "") {
    std::string cmd = "SSH_AUTH_SOCK=" + ShellQuote(sock_) + " ";
    if (!pass.empty()) {
      const std::string askpass = sock_ + ".askpass";
      FILE* f = fopen(askpass.c_str(), "w");
      if (!f) return false;
      fprintf(f, "#!/bin/sh\nprintf '%%s\\n' %s\n", ShellQuote(pass).c_str());
      fclose(f);
      ::chmod(askpass.c_str(), 0700);
      cmd += "SSH_ASKPASS=" + ShellQuote(askpass) + " SSH_ASKPASS_REQUIRE=force DISPLAY=:0 ";
    }
    return RunCmd(cmd + "ssh-add " + ShellQuote(key)).status == 0;
  }
  const std::string& sock() const { return sock_; }

 private:
  std::string sock_;
  int pid_ = -1;
};

}  // namespace olvek::testing
