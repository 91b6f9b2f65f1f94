// The time limit of a STUN query in one place. Production code uses the default; tests
// shorten it by passing their own copy.
#pragma once

#include <chrono>

#include "corvane_runtime/time.hpp"

namespace corvane_network::stun {

using namespace std::chrono_literals;

struct StunSettings {
  // How long one server has to answer, counted from the end of the send.
  corvane_runtime::Clock::duration receive_timeout = 1500ms;
};

}  // namespace corvane_network::stun
