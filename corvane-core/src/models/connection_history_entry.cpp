// JSON form of ConnectionHistoryEntry.
#include "corvane_core/models/connection_history_entry.hpp"

#include <boost/json/value.hpp>

#include "models/json_values.hpp"

namespace corvane_core::models {

// Only ended_at can be null. The id and remote fields are written as stored text, and
// duration_secs and avg_quality_score pass through as JSON numbers of their own types.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const ConnectionHistoryEntry& entry) {
  using namespace json_values;
  out = boost::json::object{
      {"id", text(entry.id)},
      {"remote_address", text(entry.remote_address)},
      {"remote_name", text(entry.remote_name)},
      {"was_host", entry.was_host},
      {"started_at", time(entry.started_at)},
      {"ended_at", time_or_null(entry.ended_at)},
      {"duration_secs", entry.duration_secs},
      {"end_reason", text(entry.end_reason)},
      {"avg_quality_score", entry.avg_quality_score},
  };
}

}  // namespace corvane_core::models
