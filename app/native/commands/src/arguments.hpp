// The arguments of one call, read by their camelCase keys with the page's texts for an
// argument that is missing or of the wrong type. A failed read throws ArgumentError, which
// the command frame answers before the body has touched anything.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "corvane_common/config.hpp"

namespace corvane_app::commands {

class ArgumentError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

using Payload = std::variant<boost::json::value, std::vector<std::uint8_t>>;

class Arguments {
public:
  Arguments(std::string command, Payload payload) : command_(std::move(command)), payload_(std::move(payload)) {}

  std::string text(std::string_view key) const;
  // A missing key and a JSON null both give nothing.
  std::optional<std::string> optional_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::int32_t i32(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  std::uint8_t u8(std::string_view key) const;
  // A configuration object, read by the configuration's own lenient rules.
  corvane_common::config::AppConfig config(std::string_view key) const;
  // An array of at most `max_size` integers 0..255; a longer one is refused on its length,
  // before any element is read.
  std::vector<std::uint8_t> bytes(std::string_view key, std::uint64_t max_size) const;

  const std::string& command() const { return command_; }

private:
  // The key's value; throws when it is missing or the payload is raw bytes.
  const boost::json::value& value(std::string_view key) const;
  [[noreturn]] void fail(std::string_view key, std::string_view reason) const;
  template <class Int>
  Int integer(std::string_view key, std::string_view type_name) const;

  std::string command_;
  Payload payload_;
};

}  // namespace corvane_app::commands
