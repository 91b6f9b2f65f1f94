// A boost::json::basic_parser handler that accepts every event and does nothing with
// it. A handler derives from it and declares only the events it reads; the parser
// finds those first.
#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/json/basic_parser.hpp>

namespace corvane_common::detail {

// Every event handler takes an error_code it leaves untouched, so a derived handler that returns
// false must set it itself.
struct IgnoringJsonHandler {
  // The largest size_t, so the parser sets no size limit of its own on objects, arrays, keys or
  // strings; a derived handler may hide these with smaller values.
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  // Each event returns true so parsing goes on; a false return stops the parser, which then
  // reports the error_code the handler set.
  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) { return true; }
  bool on_object_end(std::size_t, boost::json::error_code&) { return true; }
  bool on_array_begin(boost::json::error_code&) { return true; }
  bool on_array_end(std::size_t, boost::json::error_code&) { return true; }
  // A key can arrive in several parts, ending with on_key; the size argument is the total length
  // so far, so a handler that reads keys must join the parts.
  bool on_key_part(boost::json::string_view, std::size_t, boost::json::error_code&) { return true; }
  bool on_key(boost::json::string_view, std::size_t, boost::json::error_code&) { return true; }
  bool on_string_part(boost::json::string_view, std::size_t, boost::json::error_code&) { return true; }
  bool on_string(boost::json::string_view, std::size_t, boost::json::error_code&) { return true; }
  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_double(double, boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_bool(bool, boost::json::error_code&) { return true; }
  bool on_null(boost::json::error_code&) { return true; }
  // The parser reports comments only when its options allow them.
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }
};

}  // namespace corvane_common::detail
