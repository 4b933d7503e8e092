// Secrets (tokens, passphrases) in a string that wipes itself.
#pragma once

#include <string>

#include <openssl/crypto.h>

namespace olvek {

// Overwrite the bytes of `s` (its whole capacity) and clear it.
inline void Wipe(std::string& s) {
  s.resize(s.capacity());
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

class Secret {
 public:
  Secret() = default;
  // Takes `s` over; what a short string leaves behind when moved is wiped.
  explicit Secret(std::string s) : s_(std::move(s)) { Wipe(s); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& o) noexcept : s_(std::move(o.s_)) { Wipe(o.s_); }
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) { Wipe(s_); s_ = std::move(o.s_); Wipe(o.s_); }
    return *this;
  }
  ~Secret() { Wipe(s_); }

  const std::string& str() const { return s_; }
  bool empty() const { return s_.empty(); }

 private:
  std::string s_;
};

}  // namespace olvek
