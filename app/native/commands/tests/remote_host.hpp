// A remote host on a loopback listener that the commands' PC views: a real LanHost that
// admits the viewer holding its session key, hands each record it receives to the test as
// the host decodes it, and sends the frames the test gives it.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "corvane_network/lan_session/connect.hpp"
#include "corvane_network/lan_session/lan_host.hpp"
#include "corvane_network/lan_session/viewer.hpp"
#include "corvane_runtime/queue.hpp"
#include "corvane_runtime/task.hpp"
#include "corvane_runtime/time.hpp"
#include "corvane_test/run_bounded.hpp"

namespace corvane_app::commands::testing {

class RemoteHost {
public:
  explicit RemoteHost(corvane_runtime::Runtime& runtime) : runtime_(runtime) {
    auto [sender, receiver] = corvane_runtime::channel<ls::HostEvent>(64);
    receiver_ = std::make_shared<corvane_runtime::Receiver<ls::HostEvent>>(std::move(receiver));
    host_->start_hosting(std::move(sender));
    host_->set_session_key(key());
    auto listener = corvane_test::run_bounded(runtime_, open_listener());
    port_ = listener.local_endpoint().port();
    accepting_ = corvane_runtime::spawn(runtime_.executor(), host_->accept_loop(std::move(listener)));
  }
  ~RemoteHost() {
    accepting_.abort();
    (void)corvane_test::run_bounded(runtime_, accepting_.join());
    corvane_test::run_bounded(runtime_, host_->shutdown());
  }

  // Makes `viewer` (this PC's LanHost) view this host.
  corvane_core::Result<void> view_from(std::shared_ptr<ls::LanHost> viewer) {
    return corvane_test::run_bounded(runtime_, request(std::move(viewer), port_));
  }

  // The next record the host received, as it decoded it.
  std::optional<ls::HostEvent> next_event() {
    return corvane_test::run_bounded(runtime_, receive(receiver_));
  }

  const std::shared_ptr<ls::LanHost>& host() const { return host_; }

private:
  static ls::SessionKey key() {
    std::array<std::uint8_t, ls::SessionKey::size()> bytes{};
    bytes.fill(0x5A);
    return ls::SessionKey(std::span<const std::uint8_t, ls::SessionKey::size()>(bytes));
  }

  static asio::awaitable<ls::tcp::acceptor> open_listener() {
    co_return ls::tcp::acceptor(co_await asio::this_coro::executor,
                                ls::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  }

  static asio::awaitable<corvane_core::Result<void>> request(std::shared_ptr<ls::LanHost> viewer, std::uint16_t port) {
    auto connecting = ls::connect_any({"127.0.0.1"}, port, short_lan_settings());
    auto stream = co_await std::move(connecting);
    if (!stream) co_return std::move(stream).error();
    ls::ViewerRequest request;
    request.session_key = key();
    ls::LanViewer session(std::move(viewer));
    auto requesting = session.request_session(std::move(*stream), std::move(request));
    co_return co_await std::move(requesting);
  }

  static asio::awaitable<std::optional<ls::HostEvent>> receive(
      std::shared_ptr<corvane_runtime::Receiver<ls::HostEvent>> receiver) {
    auto receiving = corvane_runtime::timeout(std::chrono::seconds(5), receiver->recv());
    auto event = co_await std::move(receiving);
    if (!event || !*event) co_return std::nullopt;
    co_return std::move(**event);
  }

  corvane_runtime::Runtime& runtime_;
  std::shared_ptr<ls::LanHost> host_ = ls::LanHost::create(short_lan_settings());
  std::shared_ptr<corvane_runtime::Receiver<ls::HostEvent>> receiver_;
  std::uint16_t port_ = 0;
  corvane_runtime::TaskHandle<void> accepting_;
};

}  // namespace corvane_app::commands::testing
