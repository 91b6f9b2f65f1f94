// The host's store of one-time codes.
#include "corvane_network/lan_session/one_time_codes.hpp"

#include <algorithm>
#include <utility>

namespace corvane_network::lan_session {

void OneTimeCodes::add(std::string params, corvane_crypto::PasswordKey key, Clock::time_point expires) {
  if (capacity_ == 0) return;
  while (codes_.size() >= capacity_) codes_.pop_front();
  codes_.push_back(Code{++next_id_, std::move(params), std::move(key), expires, 0});
}

std::vector<OneTimeKey> OneTimeCodes::live(std::string_view params, Clock::time_point now) {
  std::erase_if(codes_, [&](const Code& code) { return code.expires <= now || code.params != params; });
  std::vector<OneTimeKey> keys;
  keys.reserve(codes_.size());
  for (const Code& code : codes_) keys.push_back(OneTimeKey{code.id, code.key});
  return keys;
}

bool OneTimeCodes::take(std::uint64_t id, Clock::time_point now) {
  const auto found = std::find_if(codes_.begin(), codes_.end(), [&](const Code& code) { return code.id == id; });
  if (found == codes_.end()) return false;
  const bool live = found->expires > now;
  codes_.erase(found);
  return live;
}

void OneTimeCodes::record_failure() {
  for (Code& code : codes_) ++code.failures;
  std::erase_if(codes_, [&](const Code& code) { return code.failures >= attempts_; });
}

}  // namespace corvane_network::lan_session
