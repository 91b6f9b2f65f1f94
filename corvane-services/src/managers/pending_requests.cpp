// The pending-request store and the clean-up of requester texts.
#include "corvane_services/managers/pending_requests.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace corvane_services::managers::network {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The well-formed UTF-8 character at the start of `text`: its length and code point;
// length 0 when there is none.
struct Character {
  std::size_t length = 0;
  std::uint32_t code = 0;
};

Character next_character(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  std::uint32_t code = 0;
  if (lead < 0x80) return {1, lead};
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
    return {};
  }
  if (text.size() < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF))) return {};
  if (code >= 0xD800 && code <= 0xDFFF) return {};
  return {length, code};
}

bool is_c1_control(std::uint32_t code) { return code >= 0x80 && code <= 0x9F; }

// Unicode's format characters (category Cf): direction overrides and isolates, zero-width
// characters, the byte order mark, tags. Invisible, yet they can reorder what is shown
// around them, so that a name reads as another one.
bool is_format(std::uint32_t code) {
  struct Range {
    std::uint32_t first, last;
  };
  static constexpr Range kFormat[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  return std::any_of(std::begin(kFormat), std::end(kFormat),
                     [code](const Range& range) { return code >= range.first && code <= range.last; });
}

}  // namespace

std::string peer_text(std::string_view raw) {
  std::string out;
  while (!raw.empty()) {
    Character character = next_character(raw);
    // A C1 control counts as bytes that are no character: each is replaced.
    if (is_c1_control(character.code)) character = {};
    const std::size_t length = character.length == 0 ? 1 : character.length;
    std::string_view piece = kReplacement;
    if (character.length > 1 && is_format(character.code)) {
      piece = {};
    } else if (character.length > 1 || (character.length == 1 && character.code >= 0x20 && character.code != 0x7F)) {
      piece = raw.substr(0, length);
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
  // ideographic space. Format characters show nothing either (peer_text drops them).
  const auto white = [](std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
  };
  while (!text.empty()) {
    const Character character = next_character(text);
    if (character.length == 0 || !(white(character.code) || is_format(character.code))) return false;
    text.remove_prefix(character.length);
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

std::size_t PendingRequests::pending_from(const PendingConnectionRequest& request) const {
  // A LAN requester is its connection, whatever it claims; an internet one is known only by
  // the device its request names.
  const auto same_requester = [&](const auto& entry) {
    const PendingConnectionRequest& held = entry.second;
    if (held.via_lan != request.via_lan) return false;
    return request.via_lan ? held.lan_peer_id == request.lan_peer_id : held.peer_device_id == request.peer_device_id;
  };
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), same_requester));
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
  if (pending_from(request) >= limits_.max_per_requester) return InsertOutcome::RequesterFull;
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
