// Turning Asio's outcomes into the session's texts and values.
#pragma once

#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "corvane_core/error.hpp"

namespace corvane_network::lan_session {

// The platform's text of an I/O error, as every I/O failure of the project reads.
inline std::string io_text(const boost::system::error_code& error) {
  if (error.category() == boost::system::system_category() ||
      error.category() == boost::system::generic_category()) {
    return corvane_core::IoError::from_os(error.value()).to_string();
  }
  return error.message();
}

// An address and port as logs show them: "192.0.2.7:47900", "[2001:db8::7]:47900".
inline std::string endpoint_text(const boost::asio::ip::address& address, unsigned short port) {
  const std::string host = address.to_string();
  return (address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// A cancelled operation is no outcome of the session: it unwinds the cancelled task.
inline void throw_if_cancelled(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) throw boost::system::system_error(error);
}

// An operation whose outcome comes as a tuple (asio::as_tuple), with its cancellation
// thrown: a deadline around it then sees no value when it cancelled the operation.
template <class... Values>
boost::asio::awaitable<std::tuple<boost::system::error_code, Values...>> cancellable(
    boost::asio::awaitable<std::tuple<boost::system::error_code, Values...>> operation) {
  auto outcome = co_await std::move(operation);
  throw_if_cancelled(std::get<0>(outcome));
  co_return outcome;
}

}  // namespace corvane_network::lan_session
