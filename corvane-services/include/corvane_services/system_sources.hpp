// What the record services read from the system: the wall clock, the computer's host name
// and the secure random generator. Each is handed in as a function, so that tests can fix
// the time or the host name; the defaults are the real ones.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "corvane_core/result.hpp"
#include "corvane_core/time.hpp"

namespace corvane_services {

// The current UTC time.
using WallClock = std::function<corvane_core::Timestamp()>;
// The computer's host name, or why it cannot be read.
using HostNameSource = std::function<corvane_core::Result<std::string>()>;
// Fills the span with secure random bytes, or fails.
using RandomFill = std::function<corvane_core::Result<void>(std::span<std::uint8_t>)>;

// The platform's precise wall clock (100 ns steps).
corvane_core::Timestamp system_now();

}  // namespace corvane_services
