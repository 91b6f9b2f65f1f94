// ConnectionHistoryEntry: one past connection, as the history lists it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/fwd.hpp>

#include "corvane_core/time.hpp"

namespace corvane_core::models {

struct ConnectionHistoryEntry {
  // As stored; not read as a UUID.
  std::string id;
  std::string remote_address;
  std::string remote_name;
  // True when this computer was the host.
  bool was_host = false;
  Timestamp started_at{};
  std::optional<Timestamp> ended_at;
  std::uint64_t duration_secs = 0;
  std::string end_reason;
  std::uint8_t avg_quality_score = 0;

  bool operator==(const ConnectionHistoryEntry&) const = default;
};

// JSON form: the fields in order; times RFC 3339 ending in "Z", `ended_at` null when absent.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const ConnectionHistoryEntry& entry);

}  // namespace corvane_core::models
