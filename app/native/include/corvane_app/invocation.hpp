// One call from the front end to a named command, as the shell hands it to the command
// layer, and the answer the command gives back exactly once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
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

// Sees that one call is answered exactly once, whichever thread answers: the first
// answer is delivered and any later one refused; dropped unanswered, it delivers the
// answer `unanswered` makes, so that the page never waits forever. The shell and the
// command layer each guard their end of a call with one.
class AnswerOnce {
public:
  AnswerOnce(Responder deliver, std::function<CommandOutcome()> unanswered)
      : deliver_(std::move(deliver)), unanswered_(std::move(unanswered)) {}
  ~AnswerOnce() {
    if (claim()) deliver_(unanswered_());
  }
  AnswerOnce(const AnswerOnce&) = delete;
  AnswerOnce& operator=(const AnswerOnce&) = delete;

  // True for the first caller only, who then owes the answer (answer() claims itself).
  bool claim() { return !answered_.exchange(true); }
  // Delivers `outcome` unless the call was answered already; false then.
  bool answer(CommandOutcome outcome) {
    if (!claim()) return false;
    deliver_(std::move(outcome));
    return true;
  }

private:
  Responder deliver_;
  std::function<CommandOutcome()> unanswered_;
  std::atomic<bool> answered_{false};
};

}  // namespace corvane_app
