// Lets a repeated event through once per key and interval, so that a sender who repeats
// itself cannot flood the log. Bounded; thread-safe; time is passed in.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "corvane_runtime/time.hpp"

namespace corvane_network::discovery::service {

class RepeatLimiter {
public:
  // Remembers at most `capacity` keys; when they are all recent, a new key is held back
  // too.
  RepeatLimiter(corvane_runtime::Clock::duration interval, std::size_t capacity);

  // True for the first event of `key`, and again once `interval` has passed since the
  // last one let through.
  bool allow(const std::string& key, corvane_runtime::Clock::time_point now);

private:
  const corvane_runtime::Clock::duration interval_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::unordered_map<std::string, corvane_runtime::Clock::time_point> last_allowed_;
};

}  // namespace corvane_network::discovery::service
