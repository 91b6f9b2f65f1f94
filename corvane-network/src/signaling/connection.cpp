// The WebSocket connection to the signalling server: URL rules, opening, and reads and
// writes serialised on the connection's strand.
#include "signaling/connection.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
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

Result<Target> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return CoreError::network(std::string(parsed.error().message()));
  const auto& view = *parsed;
  Target target;
  const std::string_view scheme = view.scheme();
  if (boost::algorithm::iequals(scheme, "wss")) {
    target.secure = true;
  } else if (!boost::algorithm::iequals(scheme, "ws")) {
    return CoreError::network("unsupported URL scheme");
  }
  target.host = view.host_address();
  if (target.host.empty()) return CoreError::network("the URL names no host");
  target.port = view.has_port() ? std::string(view.port()) : (target.secure ? "443" : "80");
  target.target = std::string(view.encoded_path());
  if (target.target.empty()) target.target = "/";
  if (view.has_query()) target.target += "?" + std::string(view.encoded_query());

  if (!target.secure) {
    error_code error;
    const auto address = asio::ip::make_address(target.host, error);
    const bool loopback = error ? boost::algorithm::iequals(target.host, "localhost") : address.is_loopback();
    if (!loopback) return CoreError::network(std::string(kPlainRemoteText) + std::string(url));
    target.loopback_only = true;
  }
  return target;
}

EndSignal::EndSignal() : sender_(corvane_runtime::broadcast<std::monostate>(1).first) {}

void EndSignal::raise() {
  std::optional<corvane_runtime::BroadcastSender<std::monostate>> last;
  std::lock_guard lock(mutex_);
  last.swap(sender_);
}

bool EndSignal::raised() const {
  std::lock_guard lock(mutex_);
  return !sender_;
}

EndSignal::Watch EndSignal::watch() const {
  Watch watch;
  std::lock_guard lock(mutex_);
  if (sender_) watch.receiver_.emplace(sender_->subscribe());
  return watch;
}

asio::awaitable<void> EndSignal::Watch::ended() {
  if (!receiver_) co_return;
  // Nothing is ever sent: the only outcome is the channel closing.
  for (;;) {
    auto received = co_await receiver_->recv();
    if (std::holds_alternative<corvane_runtime::Closed>(received)) co_return;
  }
}

namespace {

template <bool Secure>
class WebSocketConnection final : public Connection,
                                  public std::enable_shared_from_this<WebSocketConnection<Secure>> {
public:
  using Strand = asio::strand<corvane_runtime::Executor>;
  using Next = std::conditional_t<Secure, asio::ssl::stream<beast::tcp_stream>, beast::tcp_stream>;

  WebSocketConnection(Strand strand, std::unique_ptr<asio::ssl::context> context)
      : strand_(std::move(strand)), context_(std::move(context)), ws_(make_stream()) {}

  asio::awaitable<std::tuple<error_code, bool>> read(beast::flat_buffer& buffer) override {
    auto self = this->shared_from_this();
    co_return co_await asio::co_spawn(
        strand_,
        [self, &buffer]() -> asio::awaitable<std::tuple<error_code, bool>> {
          buffer.clear();
          auto [error, size] = co_await self->ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
          co_return std::tuple{error, self->ws_.got_text()};
        },
        asio::use_awaitable);
  }

  asio::awaitable<error_code> write_text(std::shared_ptr<const std::string> text) override {
    auto self = this->shared_from_this();
    co_return co_await asio::co_spawn(
        strand_,
        [self, text]() -> asio::awaitable<error_code> {
          self->ws_.text(true);
          auto [error, size] = co_await self->ws_.async_write(asio::buffer(*text), asio::as_tuple(asio::use_awaitable));
          co_return error;
        },
        asio::use_awaitable);
  }

  void shut_down() override {
    asio::post(strand_, [self = this->shared_from_this()] {
      error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
  }

  // On the strand.
  asio::awaitable<Result<void>> open(Target target, corvane_crypto::tls::SharedClientConfig tls,
                                     SignalingSettings settings) {
    tcp::resolver resolver(strand_);
    auto [resolve_error, results] =
        co_await resolver.async_resolve(target.host, target.port, asio::as_tuple(asio::use_awaitable));
    if (resolve_error) co_return CoreError::network(io_text(resolve_error));
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) {
      if (!target.loopback_only || entry.endpoint().address().is_loopback()) endpoints.push_back(entry.endpoint());
    }
    if (endpoints.empty()) co_return CoreError::network("the host resolves to no usable address");

    auto& socket = beast::get_lowest_layer(ws_);
    // A backstop: the caller's deadline normally ends the attempt first.
    socket.expires_after(settings.connect_timeout);
    auto [connect_error, endpoint] = co_await socket.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (connect_error) co_return CoreError::network(io_text(connect_error));
    // Each frame is written on its own; waiting to coalesce would only add latency.
    socket.socket().set_option(tcp::no_delay(true));

    if constexpr (Secure) {
      auto& tls_stream = ws_.next_layer();
      if (auto prepared = tls->prepare_connection(tls_stream.native_handle(), target.host); !prepared) {
        co_return std::move(prepared).error();
      }
      auto [handshake_error] =
          co_await tls_stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      if (handshake_error) {
        auto refused = corvane_crypto::tls::certificate_failure(tls_stream.native_handle());
        co_return CoreError::network(refused ? *refused : handshake_error.message());
      }
    }

    ws_.read_message_max(settings.max_message_bytes);
    ws_.auto_fragment(false);
    const std::string host = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    auto [upgrade_error] =
        co_await ws_.async_handshake(host + ":" + target.port, target.target, asio::as_tuple(asio::use_awaitable));
    if (upgrade_error) co_return CoreError::network(upgrade_error.message());
    socket.expires_never();
    co_return corvane_core::success();
  }

  const Strand& strand() const { return strand_; }

private:
  websocket::stream<Next> make_stream() {
    if constexpr (Secure) {
      return websocket::stream<Next>(strand_, *context_);
    } else {
      return websocket::stream<Next>(strand_);
    }
  }

  Strand strand_;
  std::unique_ptr<asio::ssl::context> context_;  // outlives the stream that uses it
  websocket::stream<Next> ws_;
};

template <bool Secure>
asio::awaitable<Result<std::shared_ptr<Connection>>> open_as(corvane_runtime::Executor executor, Target target,
                                                             corvane_crypto::tls::SharedClientConfig tls,
                                                             SignalingSettings settings) {
  std::unique_ptr<asio::ssl::context> context;
  if constexpr (Secure) {
    context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    if (auto applied = tls->apply(context->native_handle()); !applied) co_return std::move(applied).error();
  }
  auto connection = std::make_shared<WebSocketConnection<Secure>>(asio::make_strand(executor), std::move(context));
  auto opening = asio::co_spawn(connection->strand(), connection->open(std::move(target), tls, settings),
                                asio::use_awaitable);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::move(opened).error();
  co_return std::shared_ptr<Connection>(std::move(connection));
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Connection>>> open_connection(corvane_runtime::Executor executor, Target target,
                                                                     corvane_crypto::tls::SharedClientConfig tls,
                                                                     SignalingSettings settings) {
  if (target.secure) co_return co_await open_as<true>(std::move(executor), std::move(target), std::move(tls), settings);
  co_return co_await open_as<false>(std::move(executor), std::move(target), std::move(tls), settings);
}

}  // namespace corvane_network::signaling::detail
