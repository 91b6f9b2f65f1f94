// Shared by the signalling tests: a started runtime with bounded runs, short timers, and
// clients connected to the fixture server.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_network/signaling/client.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_test/run_bounded.hpp"
#include "corvane_test/signaling_server.hpp"

namespace corvane_network::signaling::testing {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using corvane_core::Result;
using corvane_test::ServerTls;
using corvane_test::SignalingServer;
using corvane_test::SignalingServerOptions;

// Shortened timers keep the tests' failure paths quick. The 50ms heartbeat also means heartbeats
// run during the longer tests.
inline SignalingSettings fast_settings() {
  SignalingSettings settings;
  settings.connect_timeout = 2s;
  settings.registration_timeout = 2s;
  settings.heartbeat_interval = 50ms;
  settings.write_timeout = 2s;
  return settings;
}

inline SignalingServerOptions server_options(ServerTls tls) {
  SignalingServerOptions options;
  options.tls = tls;
  return options;
}

class SignalingTest : public ::testing::Test {
protected:
  // The runtime is started at construction, so it is already running when `SetUp` in derived
  // fixtures calls `run`.
  SignalingTest() { runtime_.start(); }

  // The runtime stops with the fixture: every client's connection ends first, as an owner
  // must end its tasks before their runtime goes.
  void TearDown() override {
    // `clients_` holds every client made through `client_of`, so each one is closed here even if
    // the test body left early after a failed assertion.
    for (const auto& client : clients_) close(client);
    clients_.clear();
  }

  template <class T>
  T run(awaitable<T> body) {
    // Blocks the test thread until `body` finishes on the runtime, within the bound that
    // `run_bounded` enforces.
    return corvane_test::run_bounded(runtime_, std::move(body));
  }

  // A client of `server`, pinned to its certificate when it has one.
  std::shared_ptr<SignalingClient> client_of(const SignalingServer& server, SignalingSettings settings = fast_settings()) {
    std::optional<std::string> pin;
    // An empty pin means the server runs without TLS, and the client then gets no pin at all.
    if (!server.certificate_pin().empty()) pin = server.certificate_pin();
    // The fixture keeps one reference for teardown and returns another to the test.
    return clients_.emplace_back(SignalingClient::create(server.url(), pin, settings));
  }

  Result<void> connect(const std::shared_ptr<SignalingClient>& client) {
    return run([](std::shared_ptr<SignalingClient> c) -> awaitable<Result<void>> {
      co_return co_await c->connect();
    }(client));
  }

  void close(const std::shared_ptr<SignalingClient>& client) {
    run([](std::shared_ptr<SignalingClient> c) -> awaitable<void> { co_await c->close(); }(client));
  }

  Result<void> send(const std::shared_ptr<SignalingClient>& client, SignalingMessage message) {
    return run([](std::shared_ptr<SignalingClient> c, SignalingMessage m) -> awaitable<Result<void>> {
      auto sending = c->send(std::move(m));
      co_return co_await std::move(sending);
    }(client, std::move(message)));
  }

  // The subscription is held by reference inside the coroutine. This is sound only because `run`
  // does not return until the wait ends. The subscription should be taken before the awaited
  // message can arrive.
  Result<SignalingMessage> wait_for(const std::shared_ptr<SignalingClient>& client, Subscription& subscription,
                                    std::function<bool(const SignalingMessage&)> wanted, Clock::duration limit = 5s) {
    return run([](std::shared_ptr<SignalingClient> c, Subscription& s, std::function<bool(const SignalingMessage&)> w,
                  Clock::duration l) -> awaitable<Result<SignalingMessage>> {
      auto waiting = c->wait_for(s, std::move(w), l);
      co_return co_await std::move(waiting);
    }(client, subscription, std::move(wanted), limit));
  }

  template <class Kind>
  static bool is(const SignalingMessage& message) {
    // A static member so that `is<Kind>` can be passed directly as the `wanted` predicate.
    return message.is<Kind>();
  }

  corvane_runtime::Runtime runtime_{"sig-test", 2};
  // Declared after `runtime_`, so members are destroyed with the clients first and the runtime
  // last.
  std::vector<std::shared_ptr<SignalingClient>> clients_;
};

}  // namespace corvane_network::signaling::testing
