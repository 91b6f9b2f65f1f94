// Owner of one operating-system file descriptor: a file, a socket or an event object.
#pragma once

#include <utility>

#include "corvane_core/result.hpp"

namespace corvane_platform {

// Closes its descriptor when it goes, once. Move-only; -1 means it owns none.
class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }

  // Hands the descriptor to a new owner, which closes it from now on.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  // Closes now and reports the close's own error, which for written files can be the
  // first sign of a failed write.
  corvane_core::Result<void> close();

  // Closes now, if it owns a descriptor, ignoring the outcome (nothing is written through
  // a descriptor that is dropped this way).
  void reset() noexcept;

private:
  int fd_ = -1;
};

// A second descriptor for the same open file or socket, not inherited by child programs.
// Fails with the Io error of the system.
corvane_core::Result<UniqueFd> duplicate_fd(int fd);

}  // namespace corvane_platform
