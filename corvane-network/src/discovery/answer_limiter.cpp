// The allowance of probe answers.
#include "discovery/answer_limiter.hpp"

#include <algorithm>
#include <chrono>

namespace corvane_network::discovery::service {

// Only the overall bucket is filled here; a source's bucket starts full when allow first sees it.
AnswerLimiter::AnswerLimiter(AnswerAllowance per_source, AnswerAllowance overall, std::size_t sources)
    : per_source_(per_source), overall_(overall), sources_(sources) {
  all_.tokens = static_cast<double>(overall_.burst);
}

double AnswerLimiter::tokens_at(const Bucket& bucket, const AnswerAllowance& allowance, Clock::time_point now) {
  const auto burst = static_cast<double>(allowance.burst);
  // A clock that went back refills nothing.
  if (now <= bucket.at || allowance.refill <= Clock::duration::zero()) return std::min(bucket.tokens, burst);
  // Tokens come back in fractions: with a refill of 2 s and 3 s gone, 1.5 return, so 0.2 becomes
  // 1.7, capped at the burst.
  const double regained = std::chrono::duration<double>(now - bucket.at) / allowance.refill;
  return std::min(burst, bucket.tokens + regained);
}

bool AnswerLimiter::allow(const std::string& source, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const double overall = tokens_at(all_, overall_, now);
  // The overall bucket is checked first, and nothing is spent on any refused answer, so a refusal
  // costs neither bucket.
  if (overall < 1) return false;
  auto held = by_source_.find(source);
  double own = static_cast<double>(per_source_.burst);
  if (held != by_source_.end()) {
    own = tokens_at(held->second, per_source_, now);
  } else if (by_source_.size() >= sources_) {
    // A source whose allowance has come back in full is as good as forgotten.
    std::erase_if(by_source_, [&](const auto& item) {
      return tokens_at(item.second, per_source_, now) >= static_cast<double>(per_source_.burst);
    });
    // When no remembered source has a full bucket to drop, a new source is refused even though the
    // overall bucket has tokens.
    if (by_source_.size() >= sources_) return false;
  }
  if (own < 1) return false;
  // Both buckets are stored with `now`, so the next call counts refill from this answer.
  all_ = {overall - 1, now};
  by_source_.insert_or_assign(source, Bucket{own - 1, now});
  return true;
}

}  // namespace corvane_network::discovery::service
