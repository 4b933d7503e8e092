// The libcurl transport against the sandbox plane over HTTPS: connections
// shared by the requests of a run, sockets closed on exec, the host-CA
// request without credentials.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/client/client.h"
#include "base/strings.h"
#include "testutil.h"

namespace olvek::api {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The inodes of this process's TCP sockets ("socket:[inode]" in /proc).
std::set<std::string> TCPInodes() {
  std::set<std::string> out;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::istringstream in(testing::ReadText(table));
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string col;
      // Each row's tenth whitespace-separated field is the socket inode; the empty loop leaves
      // that field in col.
      for (int i = 0; i < 10 && f >> col; ++i) {
      }
      // Formatted like a /proc/self/fd link target, so Sockets can match descriptors by plain
      // string lookup.
      out.insert("socket:[" + col + "]");
    }
  }
  return out;
}

// The TCP socket descriptors of this process: fd -> "socket:[inode]".
std::map<int, std::string> Sockets() {
  const std::set<std::string> tcp = TCPInodes();
  std::map<int, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The error_code form skips a descriptor closed between listing and reading instead of
    // throwing.
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    // The entry's file name is the descriptor number.
    if (!ec && tcp.count(target)) out[std::stoi(e.path().filename())] = target;
  }
  return out;
}

// Every descriptor this process holds: fd -> what it points to.
std::map<int, std::string> Descriptors() {
  std::map<int, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec) out[std::stoi(e.path().filename())] = target;
  }
  return out;
}

std::set<std::string> Inodes(const std::map<int, std::string>& socks) {
  std::set<std::string> s;
  // Connections are compared by inode, not by descriptor number, which can change between
  // snapshots.
  for (const auto& [fd, inode] : socks) s.insert(inode);
  return s;
}

class Sandbox : public ::testing::Test {
 protected:
  // Starts one sandbox for the whole suite; any early return leaves settings_ null, which SetUp
  // turns into a skip or failure.
  static void SetUpTestSuite() {
    if (access("/usr/bin/python3", X_OK) != 0) return;
    dir_ = new TempDir;
    int out[2];
    // O_CLOEXEC keeps the pipe out of the exec'd child; dup2 onto fd 1 clears the flag on the
    // copy, so only stdout stays open there.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      std::string script = std::string(OLVEK_SOURCE_DIR) + "/tools/sandbox/sandbox.py";
      execl("/usr/bin/python3", "python3", script.c_str(), "--state-dir", dir_->path().c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent closes its write end so read sees end of file if the child dies before printing
    // ready, instead of blocking forever.
    close(out[1]);
    std::string seen;
    char buf[512];
    ssize_t n;
    // Reads until the "ready" line arrives or the pipe ends or fails.
    while (seen.find("ready\n") == std::string::npos && (n = read(out[0], buf, sizeof buf)) > 0)
      seen.append(buf, static_cast<size_t>(n));
    close(out[0]);
    if (seen.find("ready\n") == std::string::npos) return;
    // The sandbox writes its URL, token, CA paths and tenant into sandbox.json in its state
    // directory.
    settings_ = nlohmann::json::parse(testing::ReadText(*dir_ / "sandbox.json"));
  }
  static void TearDownTestSuite() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    delete dir_;
  }
  void SetUp() override {
    if (settings_.is_null())
      OLVEK_SKIP_OR_FAIL("the sandbox did not start (it needs python3-cryptography)");
    // Dropping pooled connections first makes each test's socket counts start from none; resetting
    // the server log makes it begin at index 0.
    ShutdownTransport();
    Control("POST", "reset-requests");
  }
  void TearDown() override { ShutdownTransport(); }

  // Missing or non-string keys give an empty string.
  static std::string S(const char* key) {
    return settings_[key].is_string() ? settings_[key].get<std::string>() : "";
  }

  // A control call through the curl tool, not through the code under test.
  static nlohmann::json Control(const char* method, const std::string& path) {
    // A separate curl process opens its sockets outside this process, so control calls never show
    // up in the socket snapshots or the reused connection.
    std::string cmd = "curl -s --cacert '" + S("ssl_cert_file") + "' -X " + method + " '" +
                      S("url") + "/_sandbox/" + path + "'";
    std::string got;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) got.append(buf, n);
      pclose(p);
    }
    // Parsing without exceptions turns unparseable output into a discarded value instead of
    // throwing.
    return nlohmann::json::parse(got, nullptr, false);
  }

  Client NewClient(std::string token) { return Client(S("url"), Secret(std::move(token))); }

  static inline TempDir* dir_ = nullptr;
  static inline pid_t pid_ = -1;
  static inline nlohmann::json settings_;
};

TEST_F(Sandbox, RequestsOfARunShareOneConnectionClosedOnExec) {
  // Trust comes from the CA file alone; SSL_CERT_DIR is unset.
  ScopedEnv file("SSL_CERT_FILE", S("ssl_cert_file"));
  ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
  const auto before = Inodes(Sockets());
  const auto fds_before = Descriptors();

  auto me = NewClient(S("token")).Me();
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_EQ(me->tenant, S("tenant"));
  auto first = Sockets();
  std::set<std::string> opened;
  for (const auto& inode : Inodes(first))
    if (!before.count(inode)) opened.insert(inode);
  // Exactly one new TCP socket inode after the first request.
  ASSERT_EQ(opened.size(), 1u) << "one connection after the first request";

  // Another Client, as another step of the same command would make.
  auto cas = NewClient(S("token")).ListUserCAs("");
  ASSERT_TRUE(cas) << cas.error().text();
  auto second = Sockets();
  std::set<std::string> now;
  for (const auto& inode : Inodes(second))
    if (!before.count(inode)) now.insert(inode);
  // Equal inode sets mean the second Client reused the first one's connection instead of opening
  // another.
  EXPECT_EQ(now, opened) << "the second request reused the connection";

  // The connection is closed on exec; libcurl's own wake-up socket pair is
  // not, so the transport must be shut down before exec: then nothing it
  // opened is left.
  for (const auto& [fd, inode] : second) {
    // Sockets that existed before the test are not the transport's.
    if (before.count(inode)) continue;
    int flags = fcntl(fd, F_GETFD);
    // F_GETFD returns -1 on failure, which also counts as surviving exec.
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << "fd " << fd << " survives exec";
  }
  ShutdownTransport();
  // After shutdown, every descriptor must be one that was open before the first request.
  for (const auto& [fd, what] : Descriptors())
    EXPECT_TRUE(fds_before.count(fd)) << "fd " << fd << " (" << what << ") left open";

  auto log = Control("GET", "requests")["requests"];
  // The server saw exactly the two requests, in order.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["path"], "/api/v1/me");
  EXPECT_EQ(log[1]["path"], "/api/v1/user-cas");
}

TEST_F(Sandbox, HostCAIsFetchedWithoutCredentials) {
  // This time trust comes from the CA directory alone, the other lookup path.
  ScopedEnv file("SSL_CERT_FILE", std::nullopt);
  ScopedEnv dir("SSL_CERT_DIR", S("ssl_cert_dir"));
  // An empty token: the request must carry no credentials.
  auto ca = NewClient("").FetchSSHCALine();
  // An empty host_ca means the sandbox runs without the gate.
  if (S("host_ca").empty()) {
    // A sandbox without a gate (asyncssh missing) answers 404.
    if (testing::UnderCi()) ADD_FAILURE() << "missing: python3-asyncssh (the sandbox has no gate)";
    ASSERT_FALSE(ca);
    EXPECT_EQ(ca.error().text(), "ssh-ca gate is not enabled on this olvek server");
  } else {
    ASSERT_TRUE(ca) << ca.error().text();
    EXPECT_EQ(*ca, S("host_ca"));
  }
  auto log = Control("GET", "requests")["requests"];
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["path"], "/api/v1/ssh-ca");
  // Headers come as [name, value] pairs; names are lowercased because HTTP header names ignore
  // case.
  for (const auto& h : log[0]["headers"]) {
    std::string name = h[0];
    EXPECT_NE(olvek::ToLowerASCII(name), "authorization");
    EXPECT_NE(olvek::ToLowerASCII(name), "content-type");
    EXPECT_NE(olvek::ToLowerASCII(name), "content-length");
  }
}

// Not a request the commands make, but the transport must never fall back to
// streaming standard input as the body, nor send libcurl's form type.
TEST_F(Sandbox, PostWithoutBodyDeclaresAnEmptyOne) {
  ScopedEnv file("SSL_CERT_FILE", S("ssl_cert_file"));
  // Both body pointers null: a POST with no body.
  Status st = NewClient(S("token")).Do("POST", "/api/v1/user-cas", nullptr, nullptr);
  ASSERT_FALSE(st);
  ASSERT_TRUE(FindApi(st.error())) << st.error().text();
  EXPECT_EQ(FindApi(st.error())->status, 400);
  auto log = Control("GET", "requests")["requests"];
  ASSERT_EQ(log.size(), 1u);
  // The server got an empty, unchunked body.
  EXPECT_EQ(log[0]["body"], "");
  EXPECT_EQ(log[0]["chunked"], false);
  bool has_length = false;
  for (const auto& h : log[0]["headers"]) {
    std::string name = olvek::ToLowerASCII(h[0].get<std::string>());
    EXPECT_NE(name, "content-type");
    EXPECT_NE(name, "transfer-encoding");
    if (name == "content-length") {
      has_length = true;
      // An empty body must still be declared with a Content-Length of 0.
      EXPECT_EQ(h[1], "0");
    }
  }
  EXPECT_TRUE(has_length);
}

}  // namespace
}  // namespace olvek::api
