// What the test servers share: a listening socket on a given address and one thread that
// runs their io_context, with a stop that closes everything and waits for the tasks to end.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace corvane_test {

class ServerThread {
public:
  // Listens on address:port (0: a free port); throws when it cannot. `name` starts the
  // server's lines on stderr.
  ServerThread(const std::string& address, std::uint16_t port, std::string name);
  ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::ip::tcp::acceptor& acceptor() { return acceptor_; }
  std::uint16_t port() const { return port_; }

  // Starts the thread, once the first tasks are spawned.
  void start();

  // Runs `close_everything` on the thread (it closes the acceptor and every socket and
  // timer the tasks wait on); the thread ends once the tasks have. A task still running
  // after the deadline is cut short, with a line on stderr.
  void stop(std::function<void()> close_everything);

  // One line on stderr: what a test server could not do.
  void note(const std::string& text) const;

  // A co_spawn completion that reports a task's escaped exception.
  std::function<void(std::exception_ptr)> report_failure() const;

private:
  std::string name_;
  boost::asio::io_context io_{1};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::future<void> ended_;
};

}  // namespace corvane_test
