// The host's store of one-time codes.
#include "corvane_network/lan_session/one_time_codes.hpp"

#include <algorithm>
#include <utility>

namespace corvane_network::lan_session {

// A capacity of zero stores nothing; a full store drops its oldest codes from the front until one
// slot is free. Ids come from a pre-increment, so each code gets a fresh, larger id.
void OneTimeCodes::add(std::string params, corvane_crypto::PasswordKey key, Clock::time_point expires) {
  if (capacity_ == 0) return;
  while (codes_.size() >= capacity_) codes_.pop_front();
  codes_.push_back(Code{++next_id_, std::move(params), std::move(key), expires});
}

// Expired codes and codes whose params differ are dropped first. A code is offered while its
// failures plus pending tries stay below attempts_: with attempts_ 3, failures 1 and pending 1, it
// is offered and pending becomes 2. The next offer makes it 3, and after that it is skipped.
std::vector<OneTimeKey> OneTimeCodes::offer(std::string_view params, Clock::time_point now) {
  std::erase_if(codes_, [&](const Code& code) { return code.expires <= now || code.params != params; });
  std::vector<OneTimeKey> keys;
  for (Code& code : codes_) {
    if (code.failures + code.pending >= attempts_) continue;
    ++code.pending;
    keys.push_back(OneTimeKey{code.id, code.key});
  }
  return keys;
}

// Each id listed gives back one pending try. A wrong guess counts against every listed code, and
// any code that reaches attempts_ failures is removed.
void OneTimeCodes::settle(std::span<const std::uint64_t> ids, bool guessed_wrong) {
  for (Code& code : codes_) {
    if (std::find(ids.begin(), ids.end(), code.id) == ids.end()) continue;
    --code.pending;
    if (guessed_wrong) ++code.failures;
  }
  std::erase_if(codes_, [&](const Code& code) { return code.failures >= attempts_; });
}

// A found code is erased whether or not it has expired; only one still live at `now` yields true.
bool OneTimeCodes::take(std::uint64_t id, Clock::time_point now) {
  const auto found = std::find_if(codes_.begin(), codes_.end(), [&](const Code& code) { return code.id == id; });
  if (found == codes_.end()) return false;
  const bool live = found->expires > now;
  codes_.erase(found);
  return live;
}

}  // namespace corvane_network::lan_session
