// The host listener: binds the session port and runs the LanHost's accept loop as a task
// that it owns, so that a restart waits for the old loop (and its socket) to be gone
// before it listens again, and "listening" reports what is true. While hosting pauses
// (this PC views another) the port stays bound without listening: the system never hands
// a port that a socket holds to an outbound connection of this PC, which could keep it
// from this listener for a minute after the session ends.
//
// Threads: any runtime; start, pause, stop and release must not run at the same time for
// one listener (the manager calls them from one task at a time). The accept loop runs on
// the runtime that called start.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "corvane_core/result.hpp"
#include "corvane_network/lan_session/lan_host.hpp"
#include "corvane_runtime/task.hpp"

namespace corvane_network::lan_session {

// 0.0.0.0 on the session port.
tcp::endpoint default_listen_endpoint();

class HostListener {
public:
  explicit HostListener(std::shared_ptr<LanHost> host, tcp::endpoint endpoint = default_listen_endpoint());
  ~HostListener();
  HostListener(const HostListener&) = delete;
  HostListener& operator=(const HostListener&) = delete;

  // Pauses whatever ran before (the old accept loop has ended when this goes on), then
  // listens on the port that the pause held, or binds the endpoint when none is held; turns
  // hosting on with `events` and starts the accept loop. Network error "LAN session bind
  // failed: " and the system's text; nothing listens, hosts or holds the port then.
  asio::awaitable<corvane_core::Result<void>> start(HostEventSender events);
  // The accept loop is ended and awaited, the port stays bound but no longer listens
  // (connections to it are refused, and those not yet accepted are reset), then
  // LanHost::reset. Only a port that the endpoint names is held: one the system chose for
  // port 0 goes, and the next start is given another.
  asio::awaitable<void> pause();
  // pause, and the port is free after it.
  asio::awaitable<void> stop();
  // Frees the port that a pause holds; nothing while the listener listens.
  void release();
  // True exactly while a listening socket of this listener is open.
  bool listening() const { return listening_->load(); }
  // The bound endpoint of the running listener (its port when the endpoint asked for 0).
  tcp::endpoint local_endpoint() const;

private:
  // The accept loop ended and awaited.
  asio::awaitable<void> end_loop();

  std::shared_ptr<LanHost> host_;
  tcp::endpoint endpoint_;
  std::shared_ptr<std::atomic<bool>> listening_ = std::make_shared<std::atomic<bool>>(false);
  mutable std::mutex mutex_;
  tcp::endpoint bound_;
  corvane_runtime::TaskHandle<void> accept_task_;
  // The bound socket itself, shared with the accept loop's own descriptor of it, so that it
  // outlives the loop; -1 when the port is not held.
  int held_ = -1;
};

}  // namespace corvane_network::lan_session
