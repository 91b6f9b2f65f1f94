// The viewer's way into a LAN host for the programs that play one (the session driver, the
// stream benchmark): connect, then ask for the session under a name of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "corvane_core/result.hpp"
#include "corvane_network/lan_session/viewer.hpp"

namespace corvane_services::tools {

inline boost::asio::awaitable<corvane_core::Result<void>> open_viewer_session(
    corvane_network::lan_session::LanViewer& viewer, std::string address, std::uint16_t port, std::string name,
    corvane_network::lan_session::LanSessionSettings settings, std::optional<std::string> password = std::nullopt) {
  namespace ls = corvane_network::lan_session;
  auto connecting = ls::connect_any({std::move(address)}, port, std::move(settings));
  auto stream = co_await std::move(connecting);
  if (!stream) co_return std::move(stream).error();
  ls::ViewerRequest request;
  request.request = ls::ConnectionRequestTexts{std::move(name), "000000000"};
  request.password = std::move(password);
  request.decision_timeout = std::chrono::seconds(20);
  auto requesting = viewer.request_session(std::move(*stream), std::move(request));
  co_return co_await std::move(requesting);
}

}  // namespace corvane_services::tools
