// Small builders shared by the records' JSON forms: times with "Z", bare identifiers,
// and null for what is absent.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <boost/json/value.hpp>

#include "corvane_common/ids.hpp"
#include "corvane_core/time.hpp"

namespace corvane_core::models::json_values {

inline boost::json::value time(Timestamp ts) { return boost::json::string(format_rfc3339(ts, UtcSuffix::Z)); }

inline boost::json::value id(const Uuid& uuid) { return boost::json::string(uuid.to_string()); }

template <class Kind>
boost::json::value id(const corvane_common::ids::Id<Kind>& value) {
  return id(value.uuid());
}

inline boost::json::value text(const std::string& value) { return boost::json::string(value); }

// The value built by `make` from what the optional holds, or null.
template <class T, class Make>
boost::json::value or_null(const std::optional<T>& value, Make&& make) {
  if (!value) return nullptr;
  return std::forward<Make>(make)(*value);
}

inline boost::json::value time_or_null(const std::optional<Timestamp>& ts) {
  return or_null(ts, [](Timestamp t) { return time(t); });
}

inline boost::json::value text_or_null(const std::optional<std::string>& value) {
  return or_null(value, [](const std::string& v) { return text(v); });
}

template <class Kind>
boost::json::value id_or_null(const std::optional<corvane_common::ids::Id<Kind>>& value) {
  return or_null(value, [](const corvane_common::ids::Id<Kind>& v) { return id(v); });
}

}  // namespace corvane_core::models::json_values
