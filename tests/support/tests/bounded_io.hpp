// Blocking steps with a deadline for the fixtures' own tests: one asynchronous operation
// run on the caller's io_context for at most a while. (A receive timeout on the socket
// would not do: Asio's blocking reads wait again after it.)
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

namespace corvane_test {

// Starts the operation with a completion handler and runs `io` until it completes or
// `limit` passes; then `cancel` (which closes the connection) ends it, and the result is
// timed_out.
template <class Start, class Cancel>
boost::system::error_code run_for(boost::asio::io_context& io, std::chrono::milliseconds limit, Start start,
                                  Cancel cancel) {
  std::optional<boost::system::error_code> result;
  start([&](boost::system::error_code ec, auto&&...) { result = ec; });
  io.restart();
  io.run_for(limit);
  if (result) return *result;
  cancel();
  io.restart();
  io.run();
  return boost::asio::error::timed_out;
}

}  // namespace corvane_test
