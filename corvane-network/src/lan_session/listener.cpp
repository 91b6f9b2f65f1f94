// The host listener: bind, own and restart the accept loop.
#include "corvane_network/lan_session/listener.hpp"

#include <cerrno>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>

#include "lan_session/io_text.hpp"

namespace corvane_network::lan_session {

using corvane_core::CoreError;
using corvane_core::Result;

tcp::endpoint default_listen_endpoint() { return {asio::ip::address_v4::any(), kSessionPort}; }

namespace {

boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

// Another descriptor of the socket `fd`, closed on exec like the socket's own; -1 when none
// can be had.
int duplicate(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

}  // namespace

HostListener::HostListener(std::shared_ptr<LanHost> host, tcp::endpoint endpoint)
    : host_(std::move(host)), endpoint_(std::move(endpoint)) {}

HostListener::~HostListener() {
  // The loop holds the LanHost, not this object; ending it here keeps the port from
  // outliving its owner.
  if (accept_task_.valid()) accept_task_.abort();
  if (held_ >= 0) ::close(held_);
}

tcp::endpoint HostListener::local_endpoint() const {
  std::lock_guard lock(mutex_);
  return bound_;
}

asio::awaitable<void> HostListener::end_loop() {
  if (!accept_task_.valid()) co_return;
  accept_task_.abort();
  auto joined = co_await accept_task_.join();
  if (!joined) corvane_runtime::report_task_failure(joined.error());
  accept_task_ = {};
}

asio::awaitable<void> HostListener::pause() {
  co_await end_loop();
  if (held_ >= 0) {
    // Disconnecting a listening socket takes it back to closed, resetting the connections
    // not yet accepted, and leaves the port that bind chose bound. Failing that, the port
    // goes.
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    if (::connect(held_, &unspecified, sizeof unspecified) != 0) release();
  }
  // After the loop is gone: the admissions it started end in the reset.
  co_await host_->reset();
}

asio::awaitable<void> HostListener::stop() {
  co_await end_loop();
  release();
  co_await host_->reset();
}

void HostListener::release() {
  if (held_ < 0 || accept_task_.valid()) return;
  ::close(held_);
  held_ = -1;
}

asio::awaitable<Result<void>> HostListener::start(HostEventSender events) {
  co_await pause();
  const auto executor = co_await asio::this_coro::executor;
  boost::system::error_code error;
  if (held_ < 0) {
    tcp::acceptor bound(executor);
    bound.open(endpoint_.protocol(), error);
    if (!error) bound.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) bound.bind(endpoint_, error);
    if (!error) held_ = bound.release(error);
    if (error) co_return CoreError::network("LAN session bind failed: " + io_text(error));
  }
  // A port held since a pause is not bound again: no outbound connection of this PC can
  // have been given it meanwhile. The loop gets a descriptor of its own, which the
  // runtime's poller is told of as a duplicate, so it forgets that one alone at its close.
  if (::listen(held_, asio::socket_base::max_listen_connections) != 0) error = last_error();
  const int own = error ? -1 : duplicate(held_);
  if (!error && own < 0) error = last_error();
  tcp::acceptor acceptor(executor);
  if (!error) {
    acceptor.assign(endpoint_.protocol(), own, error);
    if (error) ::close(own);
  }
  if (error) {
    release();
    co_return CoreError::network("LAN session bind failed: " + io_text(error));
  }
  {
    std::lock_guard lock(mutex_);
    bound_ = acceptor.local_endpoint(error);
  }
  host_->start_hosting(std::move(events));
  listening_->store(true);
  accept_task_ = corvane_runtime::spawn(
      executor, [host = host_, acceptor = std::make_shared<tcp::acceptor>(std::move(acceptor)),
                 listening = listening_]() -> asio::awaitable<void> {
        // Cleared however the loop ends: its descriptor closes with it, and the pause that
        // ended it stops the listening.
        struct Listening {
          std::shared_ptr<std::atomic<bool>> flag;
          ~Listening() { flag->store(false); }
        } scope{listening};
        co_await host->accept_loop(std::move(*acceptor));
      });
  co_return corvane_core::success();
}

}  // namespace corvane_network::lan_session
