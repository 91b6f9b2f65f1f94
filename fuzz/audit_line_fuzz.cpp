// Feeds arbitrary texts to the audit file's line reader and to the RFC 3339 reader under it.
// A time that reads writes back as a text that reads as the same instant; an entry that
// reads writes back as a line that reads as the same entry, and exports as JSON.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "corvane_common/audit.hpp"
#include "corvane_core/time.hpp"
#include "corvane_core/utf8.hpp"
#include "fuzz_check.hpp"

namespace audit = corvane_common::audit;
using corvane_fuzz::require;

namespace {

// Equal JSON, except that numbers written as doubles may come back one unit in the last
// place away: Boost.JSON 1.81 reads long decimals that closely, and not exactly.
bool same_json(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_double() && b.is_double()) {
    return std::nextafter(a.get_double(), b.get_double()) == b.get_double() || a.get_double() == b.get_double();
  }
  if (a.kind() != b.kind()) return false;
  if (const auto* array = a.if_array()) {
    const auto& other = b.get_array();
    if (array->size() != other.size()) return false;
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (!same_json((*array)[i], other[i])) return false;
    }
    return true;
  }
  if (const auto* object = a.if_object()) {
    const auto& other = b.get_object();
    if (object->size() != other.size()) return false;
    for (const auto& [key, value] : *object) {
      const auto* match = other.if_contains(key);
      if (match == nullptr || !same_json(value, *match)) return false;
    }
    return true;
  }
  return a == b;
}

void check_time(std::string_view text) {
  const auto when = corvane_core::parse_rfc3339(text);
  if (!when) return;
  for (const auto suffix : {corvane_core::UtcSuffix::Z, corvane_core::UtcSuffix::PlusZero}) {
    const std::string written = corvane_core::format_rfc3339(*when, suffix);
    const auto again = corvane_core::parse_rfc3339(written);
    require(again && *again == *when);
  }
}

void check_line(std::string_view line) {
  const auto event = audit::from_json_line(line);
  if (!event) return;
  require(audit::category_from_name(audit::category_name(event->category)) == event->category);
  const std::string written = audit::to_json_line(*event);
  if (corvane_core::is_valid_utf8(line)) require(corvane_core::is_valid_utf8(written));
  // The export is JSON too.
  boost::json::error_code ec;
  const boost::json::value exported = boost::json::parse(audit::to_pretty_json_array({*event}), ec);
  require(!ec && exported.is_array() && exported.get_array().size() == 1);
  const auto again = audit::from_json_line(written);
  require(again && again->timestamp == event->timestamp && again->category == event->category &&
          again->action == event->action && again->subject == event->subject &&
          same_json(again->details, event->details));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = corvane_fuzz::as_text(data, size);
  check_time(text);
  check_line(text);
  return 0;
}
