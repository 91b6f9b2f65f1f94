// Feeds arbitrary texts to the signalling message reader, as a server or anyone on its path
// may send them. The reader never crashes and never recurses into what it skips; what it
// accepts is well-formed JSON, and it writes back as a text that reads as the same message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "corvane_core/utf8.hpp"
#include "corvane_network/signaling/message.hpp"
#include "fuzz_check.hpp"

using corvane_fuzz::require;
using corvane_network::signaling::SignalingMessage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = corvane_fuzz::as_text(data, size);
  const auto read = SignalingMessage::from_json(text);
  if (!read) {
    require(read.error().json_error() != nullptr);
    if (corvane_core::is_valid_utf8(text)) require(corvane_core::is_valid_utf8(read.error().to_string()));
    return 0;
  }

  // Deep enough for any input of the fuzzer's size; the reader itself skips without a limit.
  boost::json::parse_options options;
  options.max_depth = 1u << 16;
  boost::json::error_code ec;
  boost::json::parse(text, ec, {}, options);
  require(!ec);

  const std::string written = read->to_json();
  require(corvane_core::is_valid_utf8(written));
  const auto again = SignalingMessage::from_json(written);
  require(again && *again == *read);
  require(again->to_json() == written);
  return 0;
}
