// The UDP sockets of discovery, opened with the failure texts their callers report.
#pragma once

#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "corvane_core/result.hpp"

namespace corvane_network::discovery::service {

// An IPv4 socket bound to `endpoint`; Network error "`what` bind failed: …".
corvane_core::Result<boost::asio::ip::udp::socket> bound_socket(const boost::asio::any_io_executor& executor,
                                                                const boost::asio::ip::udp::endpoint& endpoint,
                                                                std::string_view what);

// An IPv4 socket on a port the system picks, allowed to send broadcasts; Network errors
// "`what` bind failed: …" and "`what` broadcast failed: …".
corvane_core::Result<boost::asio::ip::udp::socket> broadcast_socket(const boost::asio::any_io_executor& executor,
                                                                    std::string_view what);

}  // namespace corvane_network::discovery::service
