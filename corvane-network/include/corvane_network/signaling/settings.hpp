// The limits and timers of the signalling client in one place. Production code uses the
// defaults; tests shorten the long timers by passing their own copy.
#pragma once

#include <chrono>
#include <cstddef>

#include "corvane_runtime/time.hpp"

namespace corvane_network::signaling {

using corvane_runtime::Clock;
using namespace std::chrono_literals;

struct SignalingSettings {
  // Name resolution, TCP connect, TLS handshake and WebSocket upgrade together.
  Clock::duration connect_timeout = 20s;
  // One frame, from the start of its write to the last byte taken by the stream: a server
  // that stops reading ends the connection instead of holding every sender.
  Clock::duration write_timeout = 30s;
  // Each wait on the server's answer during registration.
  Clock::duration registration_timeout = 15s;
  // Between two heartbeat Ping messages.
  Clock::duration heartbeat_interval = 10s;
  // A connection on which nothing arrives for this long, not even the answer to the
  // WebSocket ping sent halfway through, has been lost without a word: it ends.
  Clock::duration idle_timeout = 30s;
  // Messages queued for the server across connections; a sender waits for room.
  std::size_t outgoing_capacity = 256;
  // Frames between the serializer and the writer of one connection.
  std::size_t frame_capacity = 32;
  // Messages held for subscribers; one that falls further behind is told how many it missed.
  std::size_t incoming_capacity = 256;
  // Largest JSON text sent, and largest message accepted (checked from the frame header,
  // before its payload is buffered).
  std::size_t max_message_bytes = 1 << 20;
  // Texts from the server are cut to this many bytes before they reach a log line or an error.
  std::size_t max_server_text = 512;
};

}  // namespace corvane_network::signaling
