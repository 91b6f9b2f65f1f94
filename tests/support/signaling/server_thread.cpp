/*
 * Owns one io_context and a listening acceptor, runs the context on a single thread once started,
 * and stops it by posting a close-everything callback, then cutting the context short after ten
 * seconds.
 */
#include "server_thread.hpp"

#include <cstdio>
#include <utility>

#include <boost/asio/post.hpp>

namespace corvane_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
constexpr std::chrono::seconds kStopDeadline{10};
}  // namespace

ServerThread::ServerThread(const std::string& address, std::uint16_t port, std::string name)
    : name_(std::move(name)) {
  const tcp::endpoint endpoint(asio::ip::make_address(address), port);
  acceptor_.open(endpoint.protocol());
  // reuse_address is set before bind so a port left in TIME_WAIT by an earlier test can be bound
  // again.
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  // With port 0 the kernel picks the port; this reads back the one bound.
  port_ = acceptor_.local_endpoint().port();
}

ServerThread::~ServerThread() {
  stop([this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
}

void ServerThread::start() {
  std::promise<void> ended;
  ended_ = ended.get_future();
  thread_ = std::thread([this, ended = std::move(ended)]() mutable {
    io_.run();
    // The promise is fulfilled once run() returns, which happens only when no task or handler is
    // left.
    ended.set_value();
  });
}

void ServerThread::stop(std::function<void()> close_everything) {
  // Without a started thread, or after an earlier stop joined it, there is nothing to stop.
  if (!thread_.joinable()) return;
  asio::post(io_, std::move(close_everything));
  if (ended_.wait_for(kStopDeadline) != std::future_status::ready) {
    note("some tasks did not end after their sockets closed; stopping the thread");
    // stop() makes run() return with tasks still suspended.
    io_.stop();
  }
  thread_.join();
}

void ServerThread::note(const std::string& text) const {
  std::fprintf(stderr, "%s: %s\n", name_.c_str(), text.c_str());
}

std::function<void(std::exception_ptr)> ServerThread::report_failure() const {
  return [this](std::exception_ptr failure) {
    // A null pointer means the task ended normally; only std::exception types are noted.
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      note(std::string("a task failed: ") + e.what());
    }
  };
}

}  // namespace corvane_test
