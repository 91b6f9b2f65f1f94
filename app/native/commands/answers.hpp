// How the command bodies turn a service's outcome into the page's answer: a value into
// its JSON form, an error into its display text. One place, so every command shows the
// same texts.
#pragma once

#include <utility>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "corvane_app/invocation.hpp"
#include "corvane_core/error.hpp"
#include "corvane_core/result.hpp"

namespace corvane_app::commands {

inline CommandOutcome failure(const corvane_core::CoreError& error) { return CommandFailure{error.to_string()}; }

// The value's JSON form, or the error's text; null for a Result<void>.
template <class T>
CommandOutcome answer(const corvane_core::Result<T>& result) {
  if (!result) return failure(result.error());
  if constexpr (std::is_void_v<T>) {
    return boost::json::value(nullptr);
  } else {
    return boost::json::value_from(*result);
  }
}

}  // namespace corvane_app::commands
