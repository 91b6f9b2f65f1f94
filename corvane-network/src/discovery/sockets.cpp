// The UDP sockets of discovery.
#include "discovery/sockets.hpp"

#include <string>

#include "lan_session/io_text.hpp"

namespace corvane_network::discovery::service {

using boost::asio::ip::udp;
using corvane_core::CoreError;
using corvane_core::Result;
using corvane_network::lan_session::io_text;

Result<udp::socket> bound_socket(const boost::asio::any_io_executor& executor, const udp::endpoint& endpoint,
                                 std::string_view what) {
  // Opening and binding share one error code, and bind is skipped when open fails, so an open
  // failure is also reported as "bind failed".
  udp::socket socket(executor);
  boost::system::error_code error;
  // The socket is always IPv4.
  socket.open(udp::v4(), error);
  if (!error) socket.bind(endpoint, error);
  if (error) return CoreError::network(std::string(what) + " bind failed: " + io_text(error));
  return socket;
}

Result<udp::socket> broadcast_socket(const boost::asio::any_io_executor& executor, std::string_view what) {
  // Port 0 on any IPv4 address lets the system choose the port.
  CORVANE_TRY_ASSIGN(auto socket, bound_socket(executor, udp::endpoint(boost::asio::ip::address_v4::any(), 0), what));
  boost::system::error_code error;
  // Needed before sending to a broadcast address; a failure here has its own text, distinct from a
  // bind failure.
  socket.set_option(udp::socket::broadcast(true), error);
  if (error) return CoreError::network(std::string(what) + " broadcast failed: " + io_text(error));
  return socket;
}

}  // namespace corvane_network::discovery::service
