// Feeds arbitrary texts to the two configuration readers: the strict text reader (the
// database row and settings.json) and the reader of a parsed value (what the user interface
// sends). Both read a text alike; what either accepts, both encoders write back, and the
// written text reads as the same configuration.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "corvane_common/config_json.hpp"
#include "corvane_core/utf8.hpp"
#include "fuzz_check.hpp"

namespace config = corvane_common::config;
using corvane_fuzz::require;

namespace {

void check_written(const config::AppConfig& read) {
  const auto compact = config::to_compact_json(read);
  const auto pretty = config::to_pretty_json(read);
  require(compact.ok() && pretty.ok());
  for (const std::string* written : {&*compact, &*pretty}) {
    require(corvane_core::is_valid_utf8(*written));
    const auto again = config::read_json(*written);
    require(again && *again == read);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = corvane_fuzz::as_text(data, size);
  const auto from_text = config::read_json(text);
  if (!from_text && corvane_core::is_valid_utf8(text)) {
    require(corvane_core::is_valid_utf8(from_text.error().to_string()));
  }
  if (from_text) check_written(*from_text);

  boost::json::error_code ec;
  const boost::json::value parsed = boost::json::parse(text, ec);
  if (ec) return 0;
  const auto from_value = config::read_json_value(parsed);
  // The text reader accepted no repeated key, so the parsed value holds the same members.
  if (from_text) require(from_value && *from_value == *from_text);
  if (!from_value) return 0;
  check_written(*from_value);
  // A value holds no repeated key, so its text reads alike.
  const auto from_serialized = config::read_json(boost::json::serialize(parsed));
  require(from_serialized && *from_serialized == *from_value);
  return 0;
}
