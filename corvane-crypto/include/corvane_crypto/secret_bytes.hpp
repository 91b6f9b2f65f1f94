// Byte containers for key material that wipe themselves when dropped, and the
// constant-time comparison every tag and code check uses.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane_crypto {

using ByteSpan = std::span<const std::uint8_t>;

inline ByteSpan as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Overwrites `size` bytes in a way the compiler may not optimise away.
void secure_wipe(void* data, std::size_t size);

// Equal length and equal content; the time taken depends only on the lengths.
bool constant_time_equal(ByteSpan a, ByteSpan b);

// N secret bytes, zero when made, wiped when dropped. Copies are independent and wipe
// themselves too.
template <std::size_t N>
class SecretBytes {
public:
  static constexpr std::size_t kSize = N;

  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t, N> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  ~SecretBytes() { secure_wipe(bytes_.data(), N); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<std::uint8_t, N> span() { return bytes_; }
  std::span<const std::uint8_t, N> span() const { return bytes_; }
  operator std::span<const std::uint8_t, N>() const { return bytes_; }
  operator ByteSpan() const { return bytes_; }
  auto begin() { return bytes_.begin(); }
  auto end() { return bytes_.end(); }
  auto begin() const { return bytes_.begin(); }
  auto end() const { return bytes_.end(); }

  // In constant time, like every comparison of secrets.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
    return constant_time_equal(a, b);
  }

private:
  std::array<std::uint8_t, N> bytes_{};
};

// Secret bytes of a length fixed when made, wiped when dropped or replaced.
class SecretBuffer {
public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::size_t size) : bytes_(size) {}
  explicit SecretBuffer(ByteSpan bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBuffer(const SecretBuffer&) = default;
  SecretBuffer(SecretBuffer&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.bytes_.clear();
  }
  SecretBuffer& operator=(const SecretBuffer& other) {
    if (this != &other) *this = SecretBuffer(other);
    return *this;
  }
  SecretBuffer& operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  ~SecretBuffer() { wipe(); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<std::uint8_t> span() { return bytes_; }
  ByteSpan span() const { return bytes_; }
  operator ByteSpan() const { return bytes_; }

private:
  void wipe() { secure_wipe(bytes_.data(), bytes_.size()); }

  std::vector<std::uint8_t> bytes_;
};

}  // namespace corvane_crypto
