// The host listener on a real loopback port: a pause keeps the port bound without
// listening, the next start listens on it again, and a stop lets it go.
#include "corvane_network/lan_session/listener.hpp"

#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lan_test_support.hpp"

namespace corvane_network::lan_session {
namespace {

using namespace testing;

// A port that nothing holds right now.
std::uint16_t free_port() {
  boost::asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

class HostListenerTest : public RuntimeTest {
protected:
  ~HostListenerTest() override {
    run(listener_.stop());
    run(host_->shutdown());
  }

  tcp::endpoint endpoint() const { return endpoint_; }

  // What a connection to the port finds.
  boost::system::error_code knock() const {
    boost::asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect(endpoint_, error);
    return error;
  }

  // What binding the port finds, as the system binds a connection's own port (without
  // reuse): the port is taken while any socket holds it.
  boost::system::error_code bind_plainly() const {
    boost::asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code error;
    socket.open(tcp::v4(), error);
    if (!error) socket.bind(endpoint_, error);
    return error;
  }

  void start() {
    const auto started = run(listener_.start(events_.sender()));
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    ASSERT_TRUE(listener_.listening());
    ASSERT_EQ(listener_.local_endpoint(), endpoint_);
  }

  tcp::endpoint endpoint_{boost::asio::ip::address_v4::loopback(), free_port()};
  std::shared_ptr<LanHost> host_ = LanHost::create(fast_settings());
  EventCollector events_;
  HostListener listener_{host_, endpoint_};
};

TEST_F(HostListenerTest, APauseHoldsThePortUntilTheNextStartListensOnItOrAStopFreesIt) {
  // No connection yet, so nothing but the listener's socket can hold the port.
  start();
  run(listener_.pause());
  EXPECT_FALSE(listener_.listening());
  EXPECT_EQ(knock(), boost::asio::error::connection_refused);
  EXPECT_EQ(bind_plainly(), boost::asio::error::address_in_use) << "the pause let the port go";
  start();
  run(listener_.stop());
  EXPECT_FALSE(listener_.listening());
  EXPECT_FALSE(bind_plainly()) << "the stop kept the port";

  // Paused and started again and again, the listener takes connections after every start.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    start();
    EXPECT_FALSE(knock());
    run(listener_.pause());
    EXPECT_FALSE(listener_.listening());
    EXPECT_EQ(knock(), boost::asio::error::connection_refused);
  }

  // Hosting that does not come back lets the held port go.
  listener_.release();
  EXPECT_FALSE(bind_plainly()) << "the release kept the port";
}

}  // namespace
}  // namespace corvane_network::lan_session
