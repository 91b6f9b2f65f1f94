// One open WebSocket connection to the signalling server, plain or over TLS, behind one
// interface. One read and one write may be in flight at once, both from coroutines on one
// strand, as the WebSocket stream requires.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include "corvane_core/result.hpp"
#include "corvane_crypto/tls_config.hpp"
#include "corvane_network/signaling/settings.hpp"
#include "corvane_runtime/broadcast.hpp"
#include "corvane_runtime/runtime.hpp"

namespace corvane_network::signaling::detail {

// Where a URL leads and how.
struct Target {
  bool secure = false;
  std::string host;     // name or address, without brackets
  std::string port;     // decimal
  std::string target;   // path and query, at least "/"
  bool loopback = false;       // the host is a loopback address or "localhost"
  bool loopback_only = false;  // plain connection: connect only to loopback addresses
};

// Reads `url`. The scheme is compared without regard to case: "wss" gives TLS, "ws" a
// plain connection. Network errors carry the text after "WebSocket connect failed to
// {url}: ".
corvane_core::Result<Target> read_target(std::string_view url);
// Plain ws:// only to a loopback address or "localhost": Network error kPlainRemoteText
// with the URL otherwise.
corvane_core::Result<void> check_plain(const Target& target, std::string_view url);
// read_target, then check_plain.
corvane_core::Result<Target> parse_target(std::string_view url);

// Raised once, when the connection ended for any reason; every watcher sees it.
class EndSignal {
public:
  EndSignal();
  void raise();
  bool raised() const;
  // A watcher that completes once the signal is raised (at once if it already was).
  class Watch {
  public:
    boost::asio::awaitable<void> ended();

  private:
    friend class EndSignal;
    std::optional<corvane_runtime::BroadcastReceiver<std::monostate>> receiver_;
  };
  Watch watch() const;

private:
  mutable std::mutex mutex_;
  std::optional<corvane_runtime::BroadcastSender<std::monostate>> sender_;
};

class Connection {
public:
  virtual ~Connection() = default;

  // The next message into `buffer` (cleared first): its error and whether it was text.
  // The stream answers pings and close frames by itself.
  virtual boost::asio::awaitable<std::tuple<boost::system::error_code, bool>> read(
      boost::beast::flat_buffer& buffer) = 0;
  // One text frame, flushed before it completes.
  virtual boost::asio::awaitable<boost::system::error_code> write_text(std::shared_ptr<const std::string> text) = 0;
  // Closes the socket, so that a read or write stuck on it completes with an error; on the
  // strand of the reads and writes. No close frame.
  virtual void close_now() = 0;
  EndSignal& end_signal() const { return end_; }

private:
  mutable EndSignal end_;
};

// Resolves, connects, runs the TLS handshake (with `tls`) and the WebSocket upgrade. No
// deadline of its own: the caller bounds it, and a cancelled attempt throws
// operation_aborted. The error text is what follows "WebSocket connect failed to {url}: ".
boost::asio::awaitable<corvane_core::Result<std::shared_ptr<Connection>>> open_connection(
    corvane_runtime::Executor executor, Target target, corvane_crypto::tls::SharedClientConfig tls,
    SignalingSettings settings);

}  // namespace corvane_network::signaling::detail
