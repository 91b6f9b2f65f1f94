// Two instances' network sides as separate processes, each in a network namespace of its
// own on one LAN segment, each host under an X server of its own, with the signalling
// server, its relay and a real STUN server on the segment's "internet" address: requests
// through signalling and over the LAN, the direct path and the relay, refusals,
// reconnection and shutdown, as the two processes see them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_crypto/device_key.hpp"
#include "corvane_network/host/signaling_host.hpp"
#include "corvane_network/signaling/client.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_test/coturn_server.hpp"
#include "corvane_test/relay.hpp"
#include "corvane_test/run_bounded.hpp"
#include "corvane_test/signaling_server.hpp"
#include "corvane_test/subprocess.hpp"
#include "corvane_test/temp_dir.hpp"
#include "corvane_test/xvfb.hpp"
#include "network_sides_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using corvane_services_test::LineProgram;
using corvane_services_test::Side;
using corvane_services_test::SideOptions;
using corvane_services_test::ThreeNamespaces;
using corvane_services_test::World;
using corvane_services_test::start_side;
using corvane_test::wait_until;
namespace sig = corvane_network::signaling;

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The value of `key=` in a status line.
std::string field(const std::string& status, const std::string& key) {
  const auto at = status.find(" " + key + "=");
  if (at == std::string::npos) return "(missing)";
  const auto begin = at + key.size() + 2;
  return status.substr(begin, status.find(' ', begin) - begin);
}

class NetworkSidesTest : public ::testing::Test {
protected:
  NetworkSidesTest()
      : host_screen_(corvane_test::Xvfb::Options{320, 240, 24}),
        viewer_screen_(corvane_test::Xvfb::Options{320, 240, 24}) {}

  // `body` on the server side's thread, the world built around it; skipped when
  // namespaces cannot be made here.
  void run(const std::function<void(World&)>& body) {
    const bool entered = ThreeNamespaces::on_server_side([&] {
      try {
        World world;
        body(world);
        if (HasFailure()) std::cerr << corvane_services_test::side_logs(world);
      } catch (const std::exception& error) {
        ADD_FAILURE() << "the scenario failed: " << error.what();
      }
    });
    if (!entered) GTEST_SKIP() << "no permission for network namespaces";
  }

  Side start(World& world, const std::string& space, const char* ip, const corvane_test::Xvfb& screen,
             const SideOptions& options = {}) {
    return start_side(world, space, ip, screen.display(), "-" + std::to_string(++started_), options);
  }

  Side start_host(World& world, const SideOptions& options = {}) {
    return start(world, world.spaces.host(), ThreeNamespaces::kHostIp, host_screen_, options);
  }
  Side start_viewer(World& world, const SideOptions& options = {}) {
    return start(world, world.spaces.viewer(), ThreeNamespaces::kViewerIp, viewer_screen_, options);
  }

  // The host's user approves the request that arrives.
  static void approve(Side& host, bool accept = true) {
    const auto request = host.ask("await-request 10");
    ASSERT_TRUE(starts_with(request, "request ")) << request;
    EXPECT_EQ(host.ask("respond " + request.substr(8) + (accept ? " yes" : " no")), "responded");
  }

  // The viewer's connect to `target`, which the host's user answers: the viewer's answer line.
  static std::string connect_answered(Side& viewer, Side& host, const std::string& target, bool accept = true) {
    viewer.process->send("connect " + target);
    approve(host, accept);
    return viewer.process->read_line(30s).value_or("(no answer)");
  }

  // A connected viewer's session: frames arrive, and its pointer moves the host's screen.
  void expect_session_carries_frames_and_input(Side& viewer, int x, int y) {
    EXPECT_EQ(viewer.ask("frames 3 10"), "frames 3");
    EXPECT_EQ(viewer.ask("move " + std::to_string(x) + " " + std::to_string(y)), "sent");
    EXPECT_TRUE(wait_until([&] { return host_screen_.pointer_location() == std::make_pair(x, y); }))
        << "the viewer's input did not reach the host's screen";
  }

  // After an attempt or a session ends, the viewer hosts again and claims no connection.
  static void expect_hosting_again(Side& viewer) {
    const auto status = viewer.ask("status");
    EXPECT_EQ(field(status, "current"), "none") << status;
    EXPECT_EQ(field(status, "lan_online"), "1") << status;
    EXPECT_EQ(field(status, "serving"), "1") << status;
    EXPECT_EQ(field(status, "quality"), "0/0/0") << status;
  }

  corvane_test::Xvfb host_screen_;
  corvane_test::Xvfb viewer_screen_;
  int started_ = 0;
};

TEST_F(NetworkSidesTest, DirectSessionThenRelayWhenTheSessionPortIsDropped) {
  run([&](World& world) {
    Side host = start_host(world);
    Side viewer = start_viewer(world);

    // The endpoints are exchanged and the viewer reaches the host directly.
    const auto direct = connect_answered(viewer, host, host.address);
    ASSERT_TRUE(starts_with(direct, "connected p2p " + host.address + " ")) << direct;
    const auto during = viewer.ask("status");
    EXPECT_EQ(field(during, "current"), "p2p") << during;
    EXPECT_EQ(field(during, "remote"), host.address) << during;
    EXPECT_EQ(field(during, "serving"), "0") << "viewing takes this PC's one peer slot: " << during;
    expect_session_carries_frames_and_input(viewer, 37, 41);
    EXPECT_EQ(viewer.ask("disconnect"), "disconnected");
    expect_hosting_again(viewer);

    // The host's session port is dropped on its own side: the relay carries the session.
    corvane_services_test::drop_session_port(world.spaces.host());
    const auto pairings = world.relay.pairings();
    const auto relayed = connect_answered(viewer, host, host.address);
    ASSERT_TRUE(starts_with(relayed, "connected relay " + host.address + " ")) << relayed;
    EXPECT_EQ(world.relay.pairings(), pairings + 1);
    EXPECT_EQ(field(viewer.ask("status"), "current"), "relay");
    expect_session_carries_frames_and_input(viewer, 77, 55);
    EXPECT_EQ(viewer.ask("disconnect"), "disconnected");
    expect_hosting_again(viewer);
  });
}

// Stops a process where it stands, or lets it go on: a host that never answers.
void signal_process(int pid, const char* signal) {
  const auto sent = corvane_test::run_program({"kill", signal, std::to_string(pid)});
  if (sent.exit_code != 0) throw std::runtime_error("kill " + std::string(signal) + " failed: " + sent.error_output);
}

TEST_F(NetworkSidesTest, InternetRequestsEndWithTheHostsAnswer) {
  run([&](World& world) {
    // Waits longer than the host's window, so the host's expiry is what it hears.
    Side viewer = start_viewer(world, {.approval_secs = 8});
    enum class Host { Approves, Declines, NeverAnswers };
    struct Case {
      const char* name;
      Host host;
      std::string password;
      std::string expected;
    };
    const auto attempt = [&](Side& host, const Case& c) {
      SCOPED_TRACE(c.name);
      viewer.process->send("connect " + host.address + (c.password.empty() ? "" : " " + c.password));
      if (c.host != Host::NeverAnswers) approve(host, c.host == Host::Approves);
      const auto answer = viewer.process->read_line(30s).value_or("(no answer)");
      EXPECT_TRUE(starts_with(answer, c.expected)) << answer;
      if (starts_with(answer, "connected")) {
        EXPECT_EQ(viewer.ask("frames 1 10"), "frames 1");
        EXPECT_EQ(viewer.ask("disconnect"), "disconnected");
      }
      expect_hosting_again(viewer);
    };

    {
      // The host's user answers, or lets the three-second window pass.
      Side host = start_host(world);
      const Case cases[] = {
          {"approved", Host::Approves, "", "connected p2p " + host.address},
          {"declined", Host::Declines, "", "failed: Network error: Connection rejected by the remote user"},
          {"expired", Host::NeverAnswers, "", "failed: Network error: Connection request expired"},
      };
      for (const auto& c : cases) attempt(host, c);
    }
    {
      // Unattended access: accepted at once, but only a viewer that proves the password
      // gets the session; the session key the accept sent is not enough.
      Side host = start_host(world, {.password = "right-horse", .unattended = true});
      const Case cases[] = {
          {"right password", Host::NeverAnswers, "right-horse", "connected p2p " + host.address},
          {"wrong password", Host::NeverAnswers, "wrong-horse",
           "failed: Authentication error: Wrong password or the connection was not approved"},
          {"session key alone", Host::NeverAnswers, "", "failed: Authentication error: The remote PC requires a password"},
      };
      for (const auto& c : cases) attempt(host, c);
    }
  });
}

TEST_F(NetworkSidesTest, TheTargetIsFoundByIpDirectoryOrLanTable) {
  run([&](World& world) {
    Side host = start_host(world);

    // A device that only the directory knows: registered from the server side of the segment.
    corvane_runtime::Runtime runtime("far-device", 1);
    runtime.start();
    corvane_network::signaling::SignalingSettings settings;
    settings.connect_timeout = 2s;
    settings.registration_timeout = 2s;
    auto far = corvane_network::signaling::SignalingClient::create(world.server->url(), world.server->certificate_pin(),
                                                                   settings);
    ASSERT_TRUE(corvane_test::run_bounded(runtime, far->connect()).ok());
    auto far_key = corvane_crypto::DeviceKey::generate();
    ASSERT_TRUE(far_key.ok());
    corvane_network::host::SignalingHost far_host(far, corvane_core::Uuid{});
    const std::string far_address = "555000111";
    ASSERT_TRUE(corvane_test::run_bounded(runtime, far_host.register_device(far_address, "Far", *far_key)).ok());

    {
      Side viewer = start_viewer(world);
      // The host is in the LAN table and in the directory, and listed once; the far device
      // comes from the directory; the viewer itself is nobody's neighbour.
      std::vector<std::string> expected{host.address, far_address};
      std::sort(expected.begin(), expected.end());
      const std::string merged = "nearby " + expected[0] + "," + expected[1];
      std::string nearby;
      EXPECT_TRUE(wait_until([&] { return (nearby = viewer.ask("nearby")) == merged; })) << nearby;

      // A device of an older version accepts without a session key: the attempt ends with
      // the text that asks to update, and nothing else is tried.
      auto inbound = far->subscribe();
      viewer.process->send("connect " + far_address);
      auto request = corvane_test::run_bounded(runtime, far->wait_for(inbound, [](const sig::SignalingMessage& m) {
        return m.is<sig::message::ConnectRequest>();
      }, 10s));
      ASSERT_TRUE(request.ok()) << "the request did not reach the far device";
      const sig::message::ConnectResponse keyless{request->get_if<sig::message::ConnectRequest>()->session_id, true,
                                                  std::nullopt, std::nullopt};
      ASSERT_TRUE(corvane_test::run_bounded(runtime, far->send(keyless)).ok());
      EXPECT_EQ(viewer.process->read_line(30s).value_or("(no answer)"),
                "failed: Network error: The remote PC runs an older Corvane version. Update both PCs.");
      expect_hosting_again(viewer);

      // By IP: the probe names the device, which signalling then asks.
      const auto by_ip = connect_answered(viewer, host, ThreeNamespaces::kHostIp);
      EXPECT_TRUE(starts_with(by_ip, "connected p2p " + host.address)) << by_ip;
      expect_session_carries_frames_and_input(viewer, 11, 13);
      EXPECT_EQ(viewer.ask("disconnect"), "disconnected");
    }
    {
      // Without a LAN table the directory's answer names the device.
      Side viewer = start_viewer(world, {.discovery = false, .approval_secs = 3});
      const auto by_directory = connect_answered(viewer, host, host.address);
      EXPECT_TRUE(starts_with(by_directory, "connected p2p " + host.address)) << by_directory;
      EXPECT_EQ(viewer.ask("frames 1 10"), "frames 1");
      EXPECT_EQ(viewer.ask("disconnect"), "disconnected");

      // A host that never answers: the request's deadline ends the attempt.
      signal_process(host.process->pid(), "-STOP");
      const auto unanswered = viewer.ask("connect " + host.address);
      signal_process(host.process->pid(), "-CONT");
      EXPECT_EQ(unanswered, "failed: Network error: Connection request timed out");
      // The late request reaches the host once it runs again, and leaves with its window.
      EXPECT_TRUE(starts_with(host.ask("await-request 10"), "request ")) << "the late request never arrived";
      EXPECT_EQ(host.ask("await-clear 10"), "clear") << "the late request outlived its window";
      expect_hosting_again(viewer);
      // The directory never points a connect at another device than the one typed.
      EXPECT_TRUE(starts_with(viewer.ask("connect 123123123"), "failed: ")) << "an unknown address must fail";
    }
    {
      // Without signalling the host's user answers a LAN request, delivered to this viewer.
      Side viewer = start_viewer(world, {.signaling = false});
      struct Case {
        const char* name;
        bool accept;
        std::string expected;
      };
      const Case cases[] = {
          {"approved", true, "connected p2p " + host.address},
          {"refused", false, "failed: Network error: Connection rejected by the remote user"},
      };
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The table learns the host from its beacon; until then the address is unknown here.
        ASSERT_TRUE(wait_until([&] {
          return viewer.ask("nearby").find(host.address) != std::string::npos;
        }));
        const auto answer = connect_answered(viewer, host, host.address, c.accept);
        EXPECT_TRUE(starts_with(answer, c.expected)) << answer;
        if (c.accept) {
          expect_session_carries_frames_and_input(viewer, 23, 29);
          EXPECT_EQ(viewer.ask("disconnect"), "disconnected");
        }
        expect_hosting_again(viewer);
      }
    }
    corvane_test::run_bounded(runtime, far->close());
  });
}

TEST_F(NetworkSidesTest, ReconnectsAfterTheServerRestartsAndStaysDownAfterShutdown) {
  run([&](World& world) {
    Side host = start_host(world);
    Side viewer = start_viewer(world);

    // The server goes away and comes back on its address with its certificate: both
    // monitors reconnect and register again, and requests flow through the new server.
    world.restart_server();
    const auto host_connection = world.server->wait_registered(host.address, 15s);
    ASSERT_TRUE(host_connection) << "the host did not register again";
    ASSERT_TRUE(world.server->wait_registered(viewer.address, 15s)) << "the viewer did not register again";
    const auto connected = connect_answered(viewer, host, host.address);
    EXPECT_TRUE(starts_with(connected, "connected p2p " + host.address)) << connected;
    EXPECT_EQ(viewer.ask("disconnect"), "disconnected");

    // Between sessions only the incoming-request loop and the reconnect monitor run: the
    // session's watchdog, expiry, endpoint and relay tasks all end.
    EXPECT_EQ(host.ask("await-tasks 2 10"), "tasks 2");

    // Shutdown: every task of the manager ended, offline on both halves, and a start
    // asked afterwards brings nothing back.
    EXPECT_EQ(host.ask("shutdown"), "shut down tasks=0");
    EXPECT_TRUE(world.server->wait_closed(*host_connection, 10s)) << "the host left its signalling connection open";
    const auto accepted = world.server->accepted();
    const auto registrations = world.server->count("Register");
    EXPECT_EQ(host.ask("start"), "started");
    const auto after = host.ask("status");
    EXPECT_EQ(field(after, "registered"), "0") << after;
    EXPECT_EQ(field(after, "lan_online"), "0") << after;
    EXPECT_EQ(field(after, "serving"), "0") << after;
    EXPECT_EQ(field(after, "tasks"), "0") << after;
    EXPECT_EQ(world.server->accepted(), accepted) << "something reconnected after shutdown";
    EXPECT_EQ(world.server->count("Register"), registrations);
    EXPECT_TRUE(starts_with(viewer.ask("connect " + host.address), "failed: ")) << "a shut-down host took a request";
  });
}

// A hostile signalling server names a relay on loopback, where some service of the PC's
// own listens: with the session key it read in transit, that would be its way into the
// session. The server is not on loopback itself, so neither side dials it.
TEST_F(NetworkSidesTest, NeitherSideDialsARelayThatTheServerPutsOnLoopback) {
  run([&](World& world) {
    const std::string decoy_port = "47990";
    auto options = world.server_options();
    options.relay_host = "127.0.0.1";
    options.relay_port = static_cast<std::uint16_t>(std::stoi(decoy_port));
    world.server.reset();
    world.server.emplace(options);

    Side host = start_host(world);
    Side viewer = start_viewer(world);
    ASSERT_EQ(host.ask("decoy " + decoy_port), "decoy");
    ASSERT_EQ(viewer.ask("decoy " + decoy_port), "decoy");
    // No direct path: the relay offer is all either side has.
    corvane_services_test::drop_session_port(world.spaces.host());

    const auto answer = connect_answered(viewer, host, host.address);
    EXPECT_EQ(answer, "failed: Network error: Relay session connect failed: the relay address is not allowed");
    EXPECT_EQ(viewer.ask("decoy-heard"), "heard 0");
    // The host turns to the relay after its head start; once it has given up, the decoy
    // has heard whatever it was going to.
    ASSERT_TRUE(wait_until([&] { return corvane_services_test::log_shows(host, "Internet host relay failed to start"); }));
    EXPECT_TRUE(corvane_services_test::log_shows(host, "the relay address is not allowed"));
    EXPECT_EQ(host.ask("decoy-heard"), "heard 0");
    expect_hosting_again(viewer);
  });
}

}  // namespace

