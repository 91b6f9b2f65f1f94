// The network layer's transport interface: a way to announce a session to the peer and to
// carry records to it.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_core/result.hpp"
#include "corvane_core/uuid.hpp"

namespace corvane_network::transport {

class Transport {
public:
  virtual ~Transport() = default;

  // Announces the session `session_id` to the peer.
  virtual boost::asio::awaitable<corvane_core::Result<void>> offer(corvane_core::Uuid session_id) = 0;
  // Carries one record of `kind` to the peer.
  virtual boost::asio::awaitable<corvane_core::Result<void>> send(std::uint8_t kind,
                                                                  std::vector<std::uint8_t> payload) = 0;
  // Ends the session; never fails.
  virtual boost::asio::awaitable<void> close() = 0;
  // Whether records travel through a relay; a transport that cannot tell answers false.
  virtual bool is_relayed() const { return false; }
  virtual bool is_connected() const = 0;
};

}  // namespace corvane_network::transport
