// A STUN server that misbehaves on purpose, for tests of the client's failure paths (the
// real server, coturn, serves the well-behaved case): a UDP socket on a loopback address
// that answers every Binding request in one chosen way and counts the requests. It runs as
// a task of the runtime that starts it; stop() ends that task. Header-only: only the tests
// of libraries that link the runtime include it.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane_runtime/task.hpp"

namespace corvane_test {

class StunFake {
public:
  enum class Answer {
    Mapped,            // a Binding success response carrying `mapped` as XOR-MAPPED-ADDRESS
    Short,             // the first 12 bytes of that response
    WrongTransaction,  // that response for another transaction id
    ErrorResponse,     // a Binding error response (type 0x0111) without attributes
    Silent,            // nothing
  };

  // Binds `address` on a port the system picks and starts answering.
  static boost::asio::awaitable<std::unique_ptr<StunFake>> start(boost::asio::ip::address_v4 address, Answer answer,
                                                                 boost::asio::ip::address_v4 mapped = kMapped) {
    auto state = std::make_shared<State>(co_await boost::asio::this_coro::executor, answer, mapped);
    state->socket.open(boost::asio::ip::udp::v4());
    state->socket.bind({address, 0});
    auto fake = std::unique_ptr<StunFake>(new StunFake(state));
    fake->task_ = corvane_runtime::spawn(co_await boost::asio::this_coro::executor, serve(state));
    co_return fake;
  }

  // A documentation address: it only travels inside answers, nothing is sent to it.
  static inline const boost::asio::ip::address_v4 kMapped = boost::asio::ip::make_address_v4("203.0.113.77");

  boost::asio::ip::udp::endpoint endpoint() const { return endpoint_; }
  // The fake as a configured STUN entry: "stun:<address>:<port>".
  std::string entry() const { return "stun:" + endpoint_.address().to_string() + ":" + std::to_string(endpoint_.port()); }
  std::size_t requests() const { return state_->requests.load(); }

  // Ends the answering task and closes the socket; call before the fake goes.
  boost::asio::awaitable<void> stop() {
    task_.abort();
    co_await task_.join();
  }

private:
  struct State {
    State(const boost::asio::any_io_executor& executor, Answer answer, boost::asio::ip::address_v4 mapped)
        : socket(executor), answer(answer), mapped(mapped) {}
    boost::asio::ip::udp::socket socket;
    Answer answer;
    boost::asio::ip::address_v4 mapped;
    std::atomic<std::size_t> requests{0};
  };

  explicit StunFake(std::shared_ptr<State> state) : state_(std::move(state)), endpoint_(state_->socket.local_endpoint()) {}

  static std::vector<std::uint8_t> answer_to(const State& state, const std::array<std::uint8_t, 512>& request) {
    const std::array<std::uint8_t, 4> cookie = {0x21, 0x12, 0xA4, 0x42};
    // Header (20 bytes) and one 12-byte attribute, sized at once and filled in place:
    // growing a short list by insertion is what GCC 12 misreads as a write out of bounds
    // at -O3.
    std::vector<std::uint8_t> out(32, 0);
    const std::array<std::uint8_t, 8> head = {0x01, 0x01, 0x00, 0x0C, 0x21, 0x12, 0xA4, 0x42};
    std::copy(head.begin(), head.end(), out.begin());
    std::copy(request.begin() + 8, request.begin() + 20, out.begin() + 8);
    if (state.answer == Answer::WrongTransaction) out[19] ^= 0xff;
    if (state.answer == Answer::ErrorResponse) {
      out[1] = 0x11;
      out[3] = 0x00;
      out.resize(20);
      return out;
    }
    // XOR-MAPPED-ADDRESS, IPv4, port 0x1234.
    const std::array<std::uint8_t, 8> mapped = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0x12 ^ 0x21, 0x34 ^ 0x12};
    std::copy(mapped.begin(), mapped.end(), out.begin() + 20);
    const auto address = state.mapped.to_bytes();
    for (std::size_t i = 0; i < 4; ++i) out[28 + i] = address[i] ^ cookie[i];
    if (state.answer == Answer::Short) out.resize(12);
    return out;
  }

  static boost::asio::awaitable<void> serve(std::shared_ptr<State> state) {
    namespace asio = boost::asio;
    std::array<std::uint8_t, 512> request{};
    for (;;) {
      asio::ip::udp::endpoint sender;
      const auto [error, size] =
          co_await state->socket.async_receive_from(asio::buffer(request), sender, asio::as_tuple(asio::use_awaitable));
      if (error == asio::error::operation_aborted) co_return;
      if (error || size < 20) continue;
      state->requests.fetch_add(1);
      if (state->answer == Answer::Silent) continue;
      const auto answer = answer_to(*state, request);
      co_await state->socket.async_send_to(asio::buffer(answer), sender, asio::use_awaitable);
    }
  }

  std::shared_ptr<State> state_;
  boost::asio::ip::udp::endpoint endpoint_;
  corvane_runtime::TaskHandle<void> task_;
};

}  // namespace corvane_test
