// Helpers for the key-pair and minting tests: a pseudo-terminal that types
// a line once echo is off, standard error captured, and what ssh-keygen -L
// shows of a certificate.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "sshkey/keytools.h"
#include "testutil.h"

namespace olvek::testing {

class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master_);
    unlockpt(master_);
    slave_ = ::open(ptsname(master_), O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    if (typist_.joinable()) typist_.join();
    ::close(slave_);
    ::close(master_);
  }
  int slave() const { return slave_; }

  // Type `text` on the terminal as soon as someone has switched echo off
  // (what is typed before is echoed).
  void TypeWhenEchoOff(std::string text) {
    typist_ = std::thread([this, text] {
      for (int i = 0; i < 5000; ++i) {
        struct termios t{};
        if (tcgetattr(master_, &t) == 0 && !(t.c_lflag & ECHO)) {
          (void)!::write(master_, text.data(), text.size());
          return;
        }
        usleep(1000);
      }
    });
  }

 private:
  int master_ = -1, slave_ = -1;
  std::thread typist_;
};

// A file that stands in for standard error.
class ErrFile {
 public:
  ErrFile() {
    char tmpl[] = "/tmp/olvek-err-XXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
  }
  ~ErrFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  std::string Text() const { return ReadText(path_); }

 private:
  int fd_;
  std::string path_;
};

// Point fd 2 at an ErrFile while it lives.
class CaptureStderr {
 public:
  CaptureStderr() : saved_(::dup(2)) { ::dup2(file_.fd(), 2); }
  ~CaptureStderr() { Restore(); }
  std::string Text() {
    Restore();
    return file_.Text();
  }

 private:
  void Restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
  }
  ErrFile file_;
  int saved_;
};

// What `ssh-keygen -L` shows of a certificate file.
struct CertView {
  int status = -1;
  std::string raw;
  std::string type, signing_ca, key_id, serial;
  time_t valid_from = 0, valid_to = 0;
  std::vector<std::string> principals, critical, extensions;
};

inline time_t ParseUTC(const std::string& s) {
  struct tm tm{};
  if (!strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return 0;
  return timegm(&tm);
}

inline CertView ShowCert(const std::string& path) {
  CertView v;
  auto r = RunCmd("TZ=UTC ssh-keygen -L -f " + ShellQuote(path));
  v.status = r.status;
  v.raw = r.out;
  std::vector<std::string>* list = nullptr;
  size_t p = 0;
  while (p < r.out.size()) {
    size_t nl = r.out.find('\n', p);
    if (nl == std::string::npos) nl = r.out.size();
    std::string line = r.out.substr(p, nl - p);
    p = nl + 1;
    const size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos) continue;
    std::string item = line.substr(indent);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (indent >= 16 && list) {
      list->push_back(item);
      continue;
    }
    list = nullptr;
    auto field = [&](const std::string& name, std::string& out) {
      if (item.rfind(name, 0) != 0) return false;
      out = item.substr(name.size());
      return true;
    };
    std::string valid, rest;
    if (field("Type: ", v.type) || field("Signing CA: ", v.signing_ca) ||
        field("Key ID: ", v.key_id) || field("Serial: ", v.serial))
      continue;
    if (field("Valid: from ", valid)) {
      const size_t to = valid.find(" to ");
      v.valid_from = ParseUTC(valid.substr(0, to));
      v.valid_to = ParseUTC(valid.substr(to + 4));
    } else if (field("Principals:", rest)) {
      list = &v.principals;
    } else if (field("Critical Options:", rest)) {
      list = &v.critical;
    } else if (field("Extensions:", rest)) {
      list = &v.extensions;
    }
  }
  return v;
}

}  // namespace olvek::testing
