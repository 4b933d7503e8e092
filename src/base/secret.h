// Secrets (tokens, passphrases, private keys) in storage that wipes itself.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>

namespace olvek {

// Overwrite `size` bytes at `data` in a way the compiler keeps.
inline void WipeBytes(void* data, size_t size) { OPENSSL_cleanse(data, size); }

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
    if (this != &o) {
      Wipe(s_);
      s_ = std::move(o.s_);
      Wipe(o.s_);
    }
    return *this;
  }
  ~Secret() { Wipe(s_); }

  const std::string& str() const { return s_; }
  bool empty() const { return s_.empty(); }

 private:
  std::string s_;
};

// An allocator that overwrites memory before it gives it back, so that a
// container using it leaves nothing behind when it grows or goes.
template <class T>
struct WipingAllocator {
  using value_type = T;  // NOLINT(readability-identifier-naming): the name allocators must use
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>& /*other*/) noexcept {}  // rebinding
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) { return true; }
};

// SecretBytes is a byte buffer for secrets (a decoded private key, a PEM
// body): every byte it has held is overwritten when it grows, and when it
// goes.  Unlike std::string it never keeps bytes inside the object itself,
// so a move leaves nothing behind either.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : b_(n) {}
  explicit SecretBytes(std::string_view s) : b_(s.begin(), s.end()) {}

  char* data() { return b_.data(); }
  const char* data() const { return b_.data(); }
  std::size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  std::string_view view() const { return {b_.data(), b_.size()}; }
  operator std::string_view() const { return view(); }

  void reserve(std::size_t n) { b_.reserve(n); }
  void resize(std::size_t n) { b_.resize(n); }
  void push_back(char c) { b_.push_back(c); }
  void append(std::string_view s) { b_.insert(b_.end(), s.begin(), s.end()); }

 private:
  std::vector<char, WipingAllocator<char>> b_;
};

}  // namespace olvek
