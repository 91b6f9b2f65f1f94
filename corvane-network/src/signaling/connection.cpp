// The WebSocket connection to the signalling server: URL rules, opening, and reads and
// writes of one connection.
#include "signaling/connection.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>

#include "corvane_network/signaling/client.hpp"
#include "lan_session/io_text.hpp"

namespace corvane_network::signaling::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using corvane_core::CoreError;
using corvane_core::Result;
using lan_session::io_text;

Result<Target> read_target(std::string_view url) {
  // The reasons are the user's to read: the URL parser's own words mean nothing to them.
  auto parsed = boost::urls::parse_uri(url);
  // A URL the parser rejects gives only kNotAUrlText, and the parser's own error is dropped.
  if (!parsed) return CoreError::network(std::string(kNotAUrlText));
  const auto& view = *parsed;
  Target target;
  const std::string_view scheme = view.scheme();
  if (boost::algorithm::iequals(scheme, "wss")) {
    target.secure = true;
  } else if (!boost::algorithm::iequals(scheme, "ws")) {
    return CoreError::network(std::string(kUnsupportedSchemeText));
  }
  target.host = view.host_address();
  if (target.host.empty()) return CoreError::network(std::string(kNoHostText));
  target.port = view.has_port() ? std::string(view.port()) : (target.secure ? "443" : "80");
  target.target = std::string(view.encoded_path());
  if (target.target.empty()) target.target = "/";
  if (view.has_query()) target.target += "?" + std::string(view.encoded_query());

  error_code error;
  const auto address = asio::ip::make_address(target.host, error);
  // A host that parses as an IP address is judged by is_loopback(). Any other host name counts as
  // loopback only when it is "localhost" in any case; no lookup is made here.
  target.loopback = error ? boost::algorithm::iequals(target.host, "localhost") : address.is_loopback();
  // Every plain connection is marked loopback_only, so open() later drops any resolved address
  // that is not loopback. This holds even when the name is "localhost".
  target.loopback_only = !target.secure;
  return target;
}

Result<void> check_plain(const Target& target, std::string_view url) {
  // A TLS target always passes. A plain one passes only when marked loopback, and the error text
  // ends with the URL as given.
  if (!target.secure && !target.loopback) return CoreError::network(std::string(kPlainRemoteText) + std::string(url));
  return {};
}

Result<Target> parse_target(std::string_view url) {
  auto target = read_target(url);
  if (!target) return target;
  // The error of the Result<void> is moved into a Result<Target>, so callers see the refusal from
  // check_plain unchanged.
  if (auto allowed = check_plain(*target, url); !allowed) return std::move(allowed).error();
  return target;
}

// Only the sender half of the new broadcast pair is kept. Receivers come only from subscribe() in
// watch().
EndSignal::EndSignal() : sender_(corvane_runtime::broadcast<std::monostate>(1).first) {}

void EndSignal::raise() {
  // `last` is declared before the lock, so it is destroyed after the lock is released. The sender,
  // and with it the channel, therefore closes outside the mutex. A second raise() swaps an empty
  // optional and changes nothing.
  std::optional<corvane_runtime::BroadcastSender<std::monostate>> last;
  std::lock_guard lock(mutex_);
  last.swap(sender_);
}

// Raised means the sender is gone; there is no separate flag.
bool EndSignal::raised() const {
  std::lock_guard lock(mutex_);
  return !sender_;
}

EndSignal::Watch EndSignal::watch() const {
  Watch watch;
  std::lock_guard lock(mutex_);
  // The subscription is made under the lock, so a watch taken before raise() always sees the
  // close. A watch taken after raise() has no receiver and ends at once.
  if (sender_) watch.receiver_.emplace(sender_->subscribe());
  return watch;
}

asio::awaitable<void> EndSignal::Watch::ended() {
  if (!receiver_) co_return;
  // Nothing is ever sent: the only outcome is the channel closing.
  for (;;) {
    // Values are ignored and the loop waits again; only a Closed result ends the wait.
    auto received = co_await receiver_->recv();
    if (std::holds_alternative<corvane_runtime::Closed>(received)) co_return;
  }
}

namespace {

// A cancelled step is no outcome of the attempt: it unwinds it, so a deadline around the
// attempt sees no value.
const error_code& throw_if_cancelled(const error_code& error) {
  // Any other error comes back unchanged, so the caller can turn it into the text of a Network
  // error.
  if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
  return error;
}

// Secure picks the layer under the WebSocket stream: a TLS stream over TCP, or TCP alone. The rest
// of the class is shared by both forms. The connection is always built through make_shared in
// open_as.
template <bool Secure>
class WebSocketConnection final : public Connection,
                                  public std::enable_shared_from_this<WebSocketConnection<Secure>> {
public:
  using Next = std::conditional_t<Secure, asio::ssl::stream<beast::tcp_stream>, beast::tcp_stream>;

  WebSocketConnection(corvane_runtime::Executor executor, std::unique_ptr<asio::ssl::context> context)
      : executor_(std::move(executor)), context_(std::move(context)), ws_(make_stream()) {}

  asio::awaitable<std::tuple<error_code, bool>> read(beast::flat_buffer& buffer) override {
    // The buffer is cleared, so after the read it holds only this one message.
    buffer.clear();
    auto reading = ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    auto [error, size] = co_await std::move(reading);
    // The byte count is not used. got_text() reports the kind of the message just read, and that
    // becomes the bool.
    co_return std::tuple{error, ws_.got_text()};
  }

  asio::awaitable<error_code> write_text(std::shared_ptr<const std::string> text) override {
    // The frame kind is set on every write, so each write goes out as text.
    ws_.text(true);
    // `text` is a coroutine parameter held in the frame. The shared string therefore stays alive
    // until the write completes.
    auto writing = ws_.async_write(asio::buffer(*text), asio::as_tuple(asio::use_awaitable));
    auto [error, size] = co_await std::move(writing);
    co_return error;
  }

  void close_now() override {
    error_code ignored;
    // Closing the lowest-layer socket makes pending reads and writes on it complete with an error.
    // The close error is ignored, since there is nothing left to do with it.
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  asio::awaitable<Result<void>> open(Target target, corvane_crypto::tls::SharedClientConfig tls,
                                     SignalingSettings settings) {
    tcp::resolver resolver(executor_);
    auto [resolve_error, results] =
        co_await resolver.async_resolve(target.host, target.port, asio::as_tuple(asio::use_awaitable));
    // A failed lookup becomes a Network error; a cancelled one throws instead.
    if (resolve_error) co_return CoreError::network(io_text(throw_if_cancelled(resolve_error)));
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) {
      if (!target.loopback_only || entry.endpoint().address().is_loopback()) endpoints.push_back(entry.endpoint());
    }
    // This error is also reached when every resolved address was filtered out as non-loopback.
    if (endpoints.empty()) co_return CoreError::network("the host resolves to no usable address");

    auto& socket = beast::get_lowest_layer(ws_);
    // Given a sequence, async_connect tries the endpoints in order and stops at the first one that
    // connects.
    auto connecting = socket.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    auto [connect_error, endpoint] = co_await std::move(connecting);
    if (connect_error) co_return CoreError::network(io_text(throw_if_cancelled(connect_error)));
    // Each frame is written on its own; waiting to coalesce would only add latency.
    socket.socket().set_option(tcp::no_delay(true));

    if constexpr (Secure) {
      auto& tls_stream = ws_.next_layer();
      // The TLS configuration sets up the native handle for this host before the handshake. Its
      // own error is returned as it is.
      if (auto prepared = tls->prepare_connection(tls_stream.native_handle(), target.host); !prepared) {
        co_return std::move(prepared).error();
      }
      auto [handshake_error] =
          co_await tls_stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      if (handshake_error) {
        throw_if_cancelled(handshake_error);
        // When the TLS configuration reports a certificate failure, its text replaces the generic
        // handshake message.
        auto refused = corvane_crypto::tls::certificate_failure(tls_stream.native_handle());
        co_return CoreError::network(refused ? *refused : handshake_error.message());
      }
    }

    // Incoming messages over the byte limit in the settings fail the read. With auto_fragment off,
    // each write goes out as one frame.
    ws_.read_message_max(settings.max_message_bytes);
    ws_.auto_fragment(false);
    // An IPv6 literal is bracketed for the Host field: host "::1" with port "8080" gives
    // "[::1]:8080". A name or IPv4 address is used as it is.
    const std::string host = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    const std::string host_field = host + ":" + target.port;
    auto upgrading = ws_.async_handshake(host_field, target.target, asio::as_tuple(asio::use_awaitable));
    auto [upgrade_error] = co_await std::move(upgrading);
    // The upgrade error uses the error's own message rather than io_text.
    if (upgrade_error) co_return CoreError::network(throw_if_cancelled(upgrade_error).message());
    // Without it a path that died silently would leave the connection open, and the client
    // saying it is connected, until TCP gave up many minutes later.
    websocket::stream_base::timeout timeouts{};
    // These timeouts are set only after the upgrade, so the opening steps are bounded by the
    // caller alone. The handshake timeout here governs later handshakes such as the close.
    timeouts.handshake_timeout = settings.connect_timeout;
    timeouts.idle_timeout = settings.idle_timeout;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    co_return corvane_core::success();
  }

private:
  // The TLS form needs the SSL context, so context_ must already be set when this runs from the
  // initializer list.
  websocket::stream<Next> make_stream() {
    if constexpr (Secure) {
      return websocket::stream<Next>(executor_, *context_);
    } else {
      return websocket::stream<Next>(executor_);
    }
  }

  // Declaration order is initialization order. executor_ and context_ must come before ws_,
  // because make_stream reads both.
  corvane_runtime::Executor executor_;
  std::unique_ptr<asio::ssl::context> context_;  // outlives the stream that uses it
  websocket::stream<Next> ws_;
};

// An SSL context is made and configured only for TLS; the plain form passes a null one. A
// configuration or opening failure returns its error, and the connection built so far is dropped.
template <bool Secure>
asio::awaitable<Result<std::shared_ptr<Connection>>> open_as(corvane_runtime::Executor executor, Target target,
                                                             corvane_crypto::tls::SharedClientConfig tls,
                                                             SignalingSettings settings) {
  std::unique_ptr<asio::ssl::context> context;
  if constexpr (Secure) {
    context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    // The client configuration is applied to the native context before any stream uses it.
    if (auto applied = tls->apply(context->native_handle()); !applied) co_return std::move(applied).error();
  }
  auto connection = std::make_shared<WebSocketConnection<Secure>>(std::move(executor), std::move(context));
  // `tls` is copied here because open() needs it for the per-connection step. The plain form
  // ignores it.
  auto opening = connection->open(std::move(target), tls, settings);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::move(opened).error();
  // The shared_ptr is converted to the base type only after a successful open.
  co_return std::shared_ptr<Connection>(std::move(connection));
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Connection>>> open_connection(corvane_runtime::Executor executor, Target target,
                                                                     corvane_crypto::tls::SharedClientConfig tls,
                                                                     SignalingSettings settings) {
  // The choice between the two instances is made once, at run time, from the parsed scheme. After
  // that the stream type is fixed for the connection's life.
  const bool secure = target.secure;
  auto opening = secure ? open_as<true>(std::move(executor), std::move(target), std::move(tls), settings)
                        : open_as<false>(std::move(executor), std::move(target), std::move(tls), settings);
  co_return co_await std::move(opening);
}

}  // namespace corvane_network::signaling::detail
