// The pending-request store and the clean-up of requester texts.
#include "corvane_services/managers/pending_requests.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace corvane_services::managers::network {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 character at the start of `text`, 0 when there is none.
std::size_t utf8_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  std::uint32_t code = 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF))) return 0;
  if (code >= 0xD800 && code <= 0xDFFF) return 0;
  // C1 controls.
  if (code >= 0x80 && code <= 0x9F) return 0;
  return length;
}

}  // namespace

std::string peer_text(std::string_view raw) {
  std::string out;
  while (!raw.empty()) {
    std::size_t length = utf8_length(raw);
    std::string_view piece = kReplacement;
    if (length == 1) {
      const auto c = static_cast<unsigned char>(raw[0]);
      if (c >= 0x20 && c != 0x7F) piece = raw.substr(0, 1);
    } else if (length > 1) {
      piece = raw.substr(0, length);
    } else {
      length = 1;
    }
    if (out.size() + piece.size() > kMaxPeerText) break;
    out += piece;
    raw.remove_prefix(length);
  }
  return out;
}

bool is_blank(std::string_view text) {
  // Unicode white space: the ASCII controls 9-13, space, NEL, NBSP, the Ogham space, the
  // spaces of U+2000-U+200A, the line and paragraph separators, NNBSP, MMSP, the
  // ideographic space.
  const auto white = [](std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
  };
  while (!text.empty()) {
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (length > text.size() || (length > 1 && (lead & 0xC0) != 0xC0)) return false;
    std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    if (!white(code)) return false;
    text.remove_prefix(length);
  }
  return true;
}

PendingRequests::PendingRequests(PendingLimits limits, MonotonicClock clock)
    : limits_(limits), clock_(std::move(clock)) {}

bool PendingRequests::live(const PendingConnectionRequest& request, std::chrono::steady_clock::time_point now) const {
  return now < request.created_at + request.timeout;
}

void PendingRequests::prune(std::chrono::steady_clock::time_point now) {
  std::erase_if(entries_, [&](const auto& entry) {
    return now >= entry.second.created_at + entry.second.timeout + limits_.prune_after_expiry;
  });
}

InsertOutcome PendingRequests::insert(PendingConnectionRequest request) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  prune(now);
  if (entries_.contains(request.session_id)) return InsertOutcome::Duplicate;
  if (request.via_lan) {
    const bool same_address = std::any_of(entries_.begin(), entries_.end(), [&](const auto& entry) {
      return entry.second.via_lan && entry.second.peer_address == request.peer_address;
    });
    if (same_address) return InsertOutcome::Duplicate;
  }
  if (entries_.size() >= limits_.max_requests) return InsertOutcome::Full;
  request.created_at = now;
  std::string key = request.session_id;
  entries_.emplace(std::move(key), std::move(request));
  return InsertOutcome::Stored;
}

std::optional<PendingConnectionRequest> PendingRequests::remove(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(std::string(session_id));
  if (found == entries_.end()) return std::nullopt;
  auto request = std::move(found->second);
  entries_.erase(found);
  return request;
}

std::optional<PendingConnectionRequest> PendingRequests::take_if_expired(std::string_view session_id) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(std::string(session_id));
  if (found == entries_.end() || live(found->second, now)) return std::nullopt;
  auto request = std::move(found->second);
  entries_.erase(found);
  return request;
}

std::optional<PendingConnectionRequest> PendingRequests::take_live(std::string_view session_id, bool via_lan) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(std::string(session_id));
  if (found == entries_.end() || found->second.via_lan != via_lan || !live(found->second, now)) return std::nullopt;
  auto request = std::move(found->second);
  entries_.erase(found);
  return request;
}

std::vector<PendingConnectionRequest> PendingRequests::purge_flagged_pending_requests() {
  std::vector<PendingConnectionRequest> purged;
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.via_lan) {
      purged.push_back(std::move(it->second));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return purged;
}

void PendingRequests::purge_lan_requests_except(std::uint64_t lan_peer_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& entry) {
    return entry.second.via_lan && entry.second.lan_peer_id != lan_peer_id;
  });
}

void PendingRequests::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::optional<PendingRequestView> PendingRequests::oldest_live() const {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  const PendingConnectionRequest* oldest = nullptr;
  for (const auto& [key, request] : entries_) {
    if (!live(request, now)) continue;
    if (!oldest || request.created_at < oldest->created_at) oldest = &request;
  }
  if (!oldest) return std::nullopt;
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(oldest->created_at + oldest->timeout - now);
  const auto secs = std::clamp<std::int64_t>(left.count(), 0, std::numeric_limits<std::uint32_t>::max());
  return PendingRequestView{oldest->session_id, oldest->peer_name, oldest->peer_address,
                            static_cast<std::uint32_t>(secs)};
}

std::size_t PendingRequests::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace corvane_services::managers::network
