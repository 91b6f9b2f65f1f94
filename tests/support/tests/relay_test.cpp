// Checks the test relay with plain sockets: pairing by join line, copying both ways, and
// every way a side is turned away.
#include "corvane_test/relay.hpp"

#include <chrono>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "bounded_io.hpp"
#include "corvane_test/run_bounded.hpp"

namespace corvane_test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kSession = "SES-0f8fad5b-d9cb-469f-a165-70867728950e";

std::string join_line(const std::string& role, const std::string& session = kSession,
                      const std::string& token = "c0ffee") {
  return "{\"role\":\"" + role + "\",\"session_id\":\"" + session + "\",\"token\":\"" + token + "\"}\n";
}

class Side {
public:
  explicit Side(const Relay& relay) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address(relay.address()), relay.port()));
  }

  void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // What arrives within 5 s, up to `size` bytes.
  std::string receive(std::size_t size) {
    std::string bytes(size, '\0');
    std::size_t received = 0;
    bounded([&](auto done) {
      asio::async_read(socket_, asio::buffer(bytes), [&, done](boost::system::error_code ec, std::size_t n) {
        received = n;
        done(ec);
      });
    });
    bytes.resize(received);
    return bytes;
  }

  // True when the relay closed this side within 5 s (end of stream, not data or a timeout).
  bool closed_by_relay() {
    char byte;
    const auto ec = bounded([&](auto done) { socket_.async_read_some(asio::buffer(&byte, 1), done); });
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  void close() { socket_.close(); }

private:
  template <class Start>
  boost::system::error_code bounded(Start start) {
    return run_for(io_, 5s, start, [&] { socket_.close(); });
  }

  asio::io_context io_;
  tcp::socket socket_;
};

TEST(Relay, PairsTwoSidesAndCarriesBytesBothWays) {
  Relay relay;
  Side host(relay);
  // What a side sends right behind its join line waits for its partner.
  host.send(join_line("host") + "early");
  Side viewer(relay);
  viewer.send(join_line("viewer"));
  ASSERT_TRUE(relay.wait_for_pairings(1));
  EXPECT_EQ(viewer.receive(5), "early");

  const std::string big(1 << 20, 'z');
  viewer.send(big);
  EXPECT_EQ(host.receive(big.size()), big);
  host.send("reply");
  EXPECT_EQ(viewer.receive(5), "reply");
  EXPECT_TRUE(wait_until([&] { return relay.bytes_carried() == 5 + big.size() + 5; }));

  host.close();
  EXPECT_TRUE(viewer.closed_by_relay());
  EXPECT_EQ(relay.pairings(), 1u);
}

TEST(Relay, JoinsThatDoNotPairAreTurnedAway) {
  struct Case {
    const char* name;
    std::string first;   // sent by one side (empty: the side sends nothing)
    std::string second;  // sent by another side afterwards (empty: no second side)
  };
  const Case cases[] = {
      {"malformed", "{\"role\":\"host\"\n", ""},
      {"unknown role", join_line("client"), ""},
      {"extra key", "{\"role\":\"host\",\"session_id\":\"S\",\"token\":\"t\",\"x\":1}\n", ""},
      {"too long", join_line("host", kSession, std::string(2000, 't')), ""},
      {"no line in time", "", ""},
      {"same role twice", join_line("host"), join_line("host")},
      {"another token", join_line("host"), join_line("viewer", kSession, "other")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Relay relay({.join_deadline = 200ms, .pair_deadline = 200ms});
    Side first(relay);
    if (!c.first.empty()) first.send(c.first);
    std::optional<Side> second;
    if (!c.second.empty()) {
      second.emplace(relay);
      second->send(c.second);
    }
    EXPECT_TRUE(first.closed_by_relay());
    if (second) {
      EXPECT_TRUE(second->closed_by_relay());
    }
    EXPECT_GE(relay.refused_joins(), 1u);
    EXPECT_EQ(relay.pairings(), 0u);
  }
}

TEST(Relay, RefusingClosesNewConnectionsAtOnce) {
  Relay relay;
  relay.set_refusing(true);
  Side side(relay);
  EXPECT_TRUE(side.closed_by_relay());
  relay.set_refusing(false);
  Side host(relay);
  Side viewer(relay);
  host.send(join_line("host"));
  viewer.send(join_line("viewer"));
  EXPECT_TRUE(relay.wait_for_pairings(1));
}

TEST(Relay, StopClosesWaitingAndPairedSides) {
  Relay relay;
  Side waiting(relay);
  waiting.send(join_line("host", kSession, "alone"));
  Side host(relay);
  Side viewer(relay);
  host.send(join_line("host"));
  viewer.send(join_line("viewer"));
  ASSERT_TRUE(relay.wait_for_pairings(1));
  relay.stop();
  EXPECT_TRUE(waiting.closed_by_relay());
  EXPECT_TRUE(host.closed_by_relay());
  EXPECT_TRUE(viewer.closed_by_relay());
}

}  // namespace
}  // namespace corvane_test
