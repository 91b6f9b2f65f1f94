// The allowance of probe answers: a probe costs its sender a few bytes and anyone can
// forge its source, so answers are limited per source address and overall, and the
// sources remembered are bounded too. Thread-safe; time is passed in.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "corvane_network/discovery/settings.hpp"

namespace corvane_network::discovery::service {

class AnswerLimiter {
public:
  AnswerLimiter(AnswerAllowance per_source, AnswerAllowance overall, std::size_t sources);

  // True when `source` may have one more answer now; the answer is counted then.
  bool allow(const std::string& source, Clock::time_point now);

private:
  // A token bucket: `tokens` answers left at `at`; one comes back every `refill`.
  struct Bucket {
    double tokens = 0;
    Clock::time_point at{};
  };
  static double tokens_at(const Bucket& bucket, const AnswerAllowance& allowance, Clock::time_point now);

  const AnswerAllowance per_source_;
  const AnswerAllowance overall_;
  const std::size_t sources_;
  std::mutex mutex_;
  Bucket all_;
  std::unordered_map<std::string, Bucket> by_source_;
};

}  // namespace corvane_network::discovery::service
