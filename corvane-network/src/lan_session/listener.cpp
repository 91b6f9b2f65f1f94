// The host listener: bind, own and restart the accept loop.
#include "corvane_network/lan_session/listener.hpp"

#include <string>
#include <utility>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>

#include "lan_session/io_text.hpp"

namespace corvane_network::lan_session {

using corvane_core::CoreError;
using corvane_core::Result;

tcp::endpoint default_listen_endpoint() { return {asio::ip::address_v4::any(), kSessionPort}; }

HostListener::HostListener(std::shared_ptr<LanHost> host, tcp::endpoint endpoint)
    : host_(std::move(host)), endpoint_(std::move(endpoint)) {}

HostListener::~HostListener() {
  // The loop holds the LanHost, not this object; ending it here keeps the port from
  // outliving its owner.
  if (accept_task_.valid()) accept_task_.abort();
}

tcp::endpoint HostListener::local_endpoint() const {
  std::lock_guard lock(mutex_);
  return bound_;
}

asio::awaitable<void> HostListener::stop() {
  if (accept_task_.valid()) {
    accept_task_.abort();
    auto joined = co_await accept_task_.join();
    if (!joined) corvane_runtime::report_task_failure(joined.error());
    accept_task_ = {};
  }
  // After the loop is gone: the admissions it started end in the reset.
  co_await host_->reset();
}

asio::awaitable<Result<void>> HostListener::start(HostEventSender events) {
  co_await stop();
  const auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  boost::system::error_code error;
  acceptor.open(endpoint_.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint_, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) co_return CoreError::network("LAN session bind failed: " + io_text(error));
  {
    std::lock_guard lock(mutex_);
    bound_ = acceptor.local_endpoint(error);
  }
  host_->start_hosting(std::move(events));
  listening_->store(true);
  accept_task_ = corvane_runtime::spawn(
      executor, [host = host_, acceptor = std::make_shared<tcp::acceptor>(std::move(acceptor)),
                 listening = listening_]() -> asio::awaitable<void> {
        // Cleared however the loop ends: the socket closes with it.
        struct Listening {
          std::shared_ptr<std::atomic<bool>> flag;
          ~Listening() { flag->store(false); }
        } scope{listening};
        co_await host->accept_loop(std::move(*acceptor));
      });
  co_return corvane_core::success();
}

}  // namespace corvane_network::lan_session
