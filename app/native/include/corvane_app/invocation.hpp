// One call from the front end to a named command, as the shell hands it to the command
// layer, and the answer the command gives back exactly once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

namespace corvane_app {

// The text the front end receives as the call's error.
struct CommandFailure {
  std::string text;
};

// A JSON value, raw bytes (the capture frame only), or a failure text.
using CommandOutcome = std::variant<boost::json::value, std::vector<std::uint8_t>, CommandFailure>;

// Called exactly once per invocation, on any thread; the shell carries it back to the page.
using Responder = std::function<void(CommandOutcome)>;

struct Invocation {
  std::string name;
  // A JSON payload (normally an object of camelCase arguments), or raw bytes.
  std::variant<boost::json::value, std::vector<std::uint8_t>> payload;
  Responder respond;
};

}  // namespace corvane_app
