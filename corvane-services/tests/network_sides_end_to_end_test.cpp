// Two instances' network sides as separate processes, each in a network namespace of its
// own on one LAN segment, each host under an X server of its own, with the signalling
// server, its relay and a real STUN server on the segment's "internet" address: requests
// through signalling and over the LAN, the direct path and the relay, refusals,
// reconnection and shutdown, as the two processes see them; and what one host keeps of a
// requester that floods it through signalling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "corvane_common/audit.hpp"
#include "corvane_common/random_ids.hpp"
#include "corvane_crypto/device_key.hpp"
#include "corvane_network/host/signaling_host.hpp"
#include "corvane_network/lan_session/settings.hpp"
#include "corvane_network/signaling/client.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_services/managers/network.hpp"
#include "corvane_services/services/connection.hpp"
#include "corvane_test/coturn_server.hpp"
#include "corvane_test/relay.hpp"
#include "corvane_test/run_bounded.hpp"
#include "corvane_test/signaling_server.hpp"
#include "corvane_test/temp_dir.hpp"
#include "corvane_test/text_file.hpp"
#include "corvane_test/xvfb.hpp"
#include "hostile_peers.hpp"
#include "network_sides_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using corvane_services_test::Clock;
using corvane_services_test::LineProgram;
using corvane_services_test::RawViewer;
using corvane_services_test::Requester;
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
      std::optional<World> world;
      try {
        world.emplace();
        body(*world);
      } catch (const std::exception& error) {
        ADD_FAILURE() << "the scenario failed: " << error.what();
      }
      // The sides' logs also when the scenario threw: a driver that ended says why there.
      if (HasFailure() && world) std::cerr << corvane_services_test::side_logs(*world);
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
  // The host's driver with its start under way.
  Side launch_host(World& world, const SideOptions& options = {}) {
    return corvane_services_test::launch_side(world, world.spaces.host(), ThreeNamespaces::kHostIp,
                                              host_screen_.display(), "-" + std::to_string(++started_), options);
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

  // A session of `viewer` with `host` (password "right-horse") on each path in turn: directly,
  // then through the relay, the host's session port dropped from then on. `body` gets the
  // path's transport once the session carries frames, and ends the session.
  static void on_each_path(World& world, Side& host, Side& viewer,
                           const std::function<void(const std::string& transport)>& body) {
    for (const bool relayed : {false, true}) {
      const std::string transport = relayed ? "relay" : "p2p";
      SCOPED_TRACE(transport);
      if (relayed) corvane_services_test::drop_session_port(world.spaces.host());
      const auto connected = viewer.ask("connect " + host.address + " right-horse");
      ASSERT_TRUE(starts_with(connected, "connected " + transport + " " + host.address + " ")) << connected;
      ASSERT_EQ(viewer.ask("frames 3 10"), "frames 3");
      body(transport);
      if (HasFatalFailure()) return;
    }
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

TEST_F(NetworkSidesTest, EachSidePublishesItsLanAddressAndAnUnansweredExchangeLeadsToTheRelay) {
  run([&](World& world) {
    Side host = start_host(world);
    Side viewer = start_viewer(world);
    // The viewer knows the host's LAN address from its beacon.
    ASSERT_TRUE(wait_until([&] { return viewer.ask("nearby").find(host.address) != std::string::npos; }));

    // Both sides publish the LAN address they are reached at.
    const auto direct = connect_answered(viewer, host, host.address);
    ASSERT_TRUE(starts_with(direct, "connected p2p " + host.address + " ")) << direct;
    const auto published = [](const char* ip) {
      return std::vector<std::string>{"Published local P2P endpoint", std::string(" lan_ip=") + ip + " "};
    };
    EXPECT_EQ(viewer.log_lines_with(published(ThreeNamespaces::kViewerIp)), 1u);
    EXPECT_EQ(host.log_lines_with(published(ThreeNamespaces::kHostIp)), 1u);
    EXPECT_EQ(viewer.ask("disconnect"), "disconnected");
    expect_hosting_again(viewer);

    // No endpoint reaches either side: the viewer turns to the relay as soon as its wait
    // ends, and tries no direct path, the host's known LAN address included.
    world.server->set_withhold("IceCandidate");
    const auto tried = viewer.log_lines_with({"Trying encrypted point-to-point session"});
    const auto relayed = connect_answered(viewer, host, host.address);
    ASSERT_TRUE(starts_with(relayed, "connected relay " + host.address + " ")) << relayed;
    EXPECT_EQ(viewer.log_lines_with({"P2P endpoint exchange failed"}), 1u);
    EXPECT_EQ(viewer.log_lines_with({"Trying encrypted point-to-point session"}), tried);
    expect_session_carries_frames_and_input(viewer, 19, 17);
    EXPECT_EQ(viewer.ask("disconnect"), "disconnected");
    expect_hosting_again(viewer);
  });
}

// Whether every thread of process `pid` is stopped.
bool all_threads_stopped(int pid) {
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    const std::string stat = corvane_test::read_text(task.path() / "stat");
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size()) return false;
    if (const char state = stat[name_end + 2]; state != 'T' && state != 't') return false;
  }
  return !error;
}

// Stops a process where it stands, or lets it go on: a host that never answers. A stop signal
// wakes one thread to stop them all; on a loaded machine the others may run on until it has,
// and take what arrives meanwhile.
void signal_process(int pid, int signal) {
  if (::kill(pid, signal) != 0) throw std::system_error(errno, std::generic_category(), "kill");
  if (signal == SIGSTOP && !wait_until([&] { return all_threads_stopped(pid); })) {
    throw std::runtime_error("the process did not stop");
  }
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

// A requester whose relayed proofs are blocked is refused at its request, and the viewer
// shows the host's words whole, the wait included: for its own failures, and for the
// failures of others as a requester never seen before reads them, the longest text a host
// sends (the blocks here are the longest a host sets).
TEST_F(NetworkSidesTest, ARefusalForNowReachesTheViewerWhole) {
  run([&](World& world) {
    Side host = start_host(world, {.password = "right-horse", .unattended = true, .long_blocks = true});
    corvane_services_test::drop_session_port(world.spaces.host());  // the relay carries every session
    const auto connect = [&](Side& viewer, const std::string& password) {
      viewer.process->send("connect " + host.address + " " + password);
      return viewer.process->read_line(60s).value_or("(no answer)");
    };
    // `viewer`, with the right password, reads a refusal in `words` and its wait, whole.
    const int longest = static_cast<int>(corvane_network::lan_session::kLongestHoldOff.count());
    const auto expect_refused_for_now = [&](Side& viewer, const std::string& words) {
      const auto line = connect(viewer, "right-horse");
      const std::string prefix = "failed: Network error: " + words + "; try again in ";
      const std::string digits =
          starts_with(line, prefix) && line.ends_with(" s") ? line.substr(prefix.size(), line.size() - prefix.size() - 2)
                                                            : "";
      const bool whole = !digits.empty() && digits.size() <= 3 && digits.find_first_not_of("0123456789") == std::string::npos;
      ASSERT_TRUE(whole) << line;
      EXPECT_GT(std::stoi(digits), 0) << line;
      EXPECT_LE(std::stoi(digits), longest) << line;
    };
    {
      Side guesser = start_viewer(world);
      for (int guess = 1; guess <= 4; ++guess) {
        EXPECT_EQ(connect(guesser, "wrong-horse"),
                  "failed: Authentication error: Wrong password or the connection was not approved")
            << guess;
      }
      expect_refused_for_now(guesser, "Connection rejected: the remote PC refuses new sessions from this PC for now, "
                                      "after failed password attempts");
    }
    Side newcomer = start_viewer(world);
    expect_refused_for_now(newcomer, "Connection rejected: the remote PC refuses new sessions from PCs it has not "
                                     "admitted before for now, after failed password attempts from other PCs");
    expect_hosting_again(newcomer);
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
      signal_process(host.process->pid(), SIGSTOP);
      const auto unanswered = viewer.ask("connect " + host.address);
      signal_process(host.process->pid(), SIGCONT);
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


// The trail's entries as the host's file holds them.
std::vector<corvane_common::audit::AuditEvent> audit_file(const Side& side) {
  std::vector<corvane_common::audit::AuditEvent> entries;
  std::ifstream in(side.data / "logs" / "audit.jsonl");
  for (std::string line; std::getline(in, line);) {
    if (auto entry = corvane_common::audit::from_json_line(line)) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::size_t count_action(const std::vector<corvane_common::audit::AuditEvent>& entries, std::string_view action) {
  return static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(), [&](const auto& entry) { return entry.action == action; }));
}

// What the summary lines say was held back ("N from ...").
std::uint64_t held_back(const std::vector<corvane_common::audit::AuditEvent>& entries) {
  std::uint64_t total = 0;
  for (const auto& entry : entries) {
    if (entry.action == "Connection requests held back") total += std::stoull(entry.subject.value_or("0"));
  }
  return total;
}

corvane_core::Uuid fresh_uuid() { return corvane_common::ids::new_random<corvane_common::ids::SessionId>()->uuid(); }

// One device asks forty times through signalling, under a name that turns its own text
// around: it takes three places and hears that the rest are too many, while another device
// still gets in line; the user sees the name without its direction control, and the trail
// keeps five of its entries and a summary of the others.
TEST_F(NetworkSidesTest, OneDeviceTakesOnlyItsShareOfTheRequestListAndTrail) {
  run([&](World& world) {
    Side host = start_host(world, {.approval_secs = 60});
    corvane_runtime::Runtime runtime("requesters", 1);
    runtime.start();
    const auto requester = [&] {
      sig::SignalingSettings settings;
      settings.connect_timeout = 2s;
      auto client = sig::SignalingClient::create(world.server->url(), world.server->certificate_pin(), settings);
      if (!corvane_test::run_bounded(runtime, client->connect()).ok()) throw std::runtime_error("no signalling");
      return client;
    };
    const auto ask = [&](sig::SignalingClient& client, const corvane_core::Uuid& device, const corvane_core::Uuid& session,
                         std::string name) {
      const sig::message::ConnectRequest request{.session_id = session,
                                                 .target_address = host.address,
                                                 .initiator_id = device,
                                                 .permissions = 255,
                                                 .password = std::nullopt,
                                                 .initiator_name = std::move(name),
                                                 .initiator_address = "123123123"};
      if (!corvane_test::run_bounded(runtime, client.send(request)).ok()) throw std::runtime_error("not sent");
    };
    // The next answer to one of `sessions`: "accepted" or the reason of the refusal.
    const auto answer = [&](sig::SignalingClient& client, sig::Subscription& inbox,
                            const std::set<corvane_core::Uuid>& sessions) -> std::string {
      auto received = corvane_test::run_bounded(
          runtime, client.wait_for(inbox, [&](const sig::SignalingMessage& message) {
            const auto* response = message.get_if<sig::message::ConnectResponse>();
            return response && sessions.count(response->session_id) != 0;
          }, 10s));
      if (!received.ok()) return "(no answer)";
      const auto& response = *received->get_if<sig::message::ConnectResponse>();
      return response.accepted ? "accepted" : response.reason.value_or("");
    };

    auto flooder = requester();
    auto flooder_inbox = flooder->subscribe();
    const corvane_core::Uuid flooder_id = fresh_uuid();
    std::set<corvane_core::Uuid> flood;
    for (int i = 0; i < 40; ++i) {
      const auto session = fresh_uuid();
      flood.insert(session);
      ask(*flooder, flooder_id, session, "\xE2\x80\xAEgpj.exe");  // U+202E: shows as "exe.jpg"
    }
    for (int i = 0; i < 37; ++i) {
      ASSERT_EQ(answer(*flooder, flooder_inbox, flood), "Too many connection requests are waiting") << "answer " << i;
    }
    EXPECT_EQ(host.ask("pending"), "pending 3");
    EXPECT_EQ(host.ask("shown"), "shown gpj.exe");

    auto other = requester();
    auto other_inbox = other->subscribe();
    const auto other_session = fresh_uuid();
    ask(*other, fresh_uuid(), other_session, "Front desk");
    ASSERT_TRUE(wait_until([&] { return host.ask("pending") == "pending 4"; })) << "the other device was not heard";
    EXPECT_EQ(host.ask("respond " + corvane_common::ids::SessionId(other_session).to_string() + " no"), "responded");
    EXPECT_EQ(answer(*other, other_inbox, {other_session}), "Connection rejected by the remote user");

    ASSERT_TRUE(wait_until([&] { return held_back(audit_file(host)) == 35; })) << "no summary of the flood";
    const auto entries = audit_file(host);
    EXPECT_EQ(count_action(entries, "Incoming connection request (internet)"), 5u + 1u);
    EXPECT_EQ(count_action(entries, "Connection rejected by user"), 1u);
    for (const auto& entry : entries) {
      if (entry.action == "Connection requests held back") {
        EXPECT_NE(entry.subject->find(" from 1 source, most from device " + flooder_id.to_string() + " ("),
                  std::string::npos) << *entry.subject;
      }
      EXPECT_EQ(entry.subject.value_or("").find("\xE2\x80\xAE"), std::string::npos) << *entry.subject;
    }
    EXPECT_EQ(host.ask("audit Incoming connection request (internet)"),
              "audit " + std::to_string(entries.size()) + " 6");
    corvane_test::run_bounded(runtime, other->close());
    corvane_test::run_bounded(runtime, flooder->close());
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

// The same server names the host's own LAN address as the relay: the host would reach its
// own service there, with the join line and its hello, so it dials no address of its own.
TEST_F(NetworkSidesTest, TheHostDialsNoRelayAtAnAddressOfItsOwn) {
  run([&](World& world) {
    const std::string decoy_port = "47990";
    auto options = world.server_options();
    options.relay_host = ThreeNamespaces::kHostIp;
    options.relay_port = static_cast<std::uint16_t>(std::stoi(decoy_port));
    world.server.reset();
    world.server.emplace(options);

    corvane_runtime::Runtime runtime("requesters", 1);
    runtime.start();
    Side host = start_host(world, {.password = "right-horse", .unattended = true});
    ASSERT_EQ(host.ask("decoy " + decoy_port + " " + ThreeNamespaces::kHostIp), "decoy");
    // Accepted without asking; the server then offers both sides its relay.
    Requester requester(runtime, world.server->url(), world.server->certificate_pin(), "555000444");
    const auto answer = requester.ask(host.address);
    ASSERT_TRUE(answer.accepted) << answer.reason;

    ASSERT_TRUE(wait_until([&] { return corvane_services_test::log_shows(host, "Internet host relay failed to start"); }));
    EXPECT_TRUE(corvane_services_test::log_shows(host, "the relay address is not allowed"));
    EXPECT_EQ(host.ask("decoy-heard"), "heard 0");
  });
}

// --- Who the host lets in. The hostile peers act from the server's side of the segment.

constexpr std::uint16_t kSessionPort = corvane_network::lan_session::kSessionPort;
constexpr auto kNeedsPassword = "Authentication error: The remote PC requires a password";

TEST_F(NetworkSidesTest, NoPeerGetsInWithoutThePasswordWhileTheStartWaitsForSignalling) {
  run([&](World& world) {
    corvane_runtime::Runtime runtime("intruder", 1);
    runtime.start();
    struct Case {
      const char* name;
      bool unattended;
    };
    for (const Case& c : {Case{"unattended access", true}, Case{"the user asked, a password required", false}}) {
      SCOPED_TRACE(c.name);
      // The server takes the host's connection and never answers it: the start waits there
      // for as long as the connect may take, after the LAN listener is up.
      world.server->set_silent_upgrade(true);
      const SideOptions options{.password = "right-horse", .unattended = c.unattended, .signaling_connect_secs = 60};
      Side host = launch_host(world, options);
      // Knocks from the moment the host is launched until its listener answers.
      RawViewer intruder(runtime);
      EXPECT_EQ(intruder.open(ThreeNamespaces::kHostIp, kSessionPort), kNeedsPassword);
      if (intruder.send_request()) {
        EXPECT_EQ(intruder.answer(5s), "silent") << "the intruder was answered";
      }
      // The silence ends with the server's restart: the start goes on.
      world.restart_server();
      corvane_services_test::await_started(host, options);
      EXPECT_EQ(host.ask("await-request 1"), "no request") << "the intruder reached the request dialog";
    }
  });
}

TEST_F(NetworkSidesTest, APasswordSetLaterEndsThePeersThatNeverProvedIt) {
  run([&](World& world) {
    corvane_runtime::Runtime runtime("squatter", 1);
    runtime.start();
    struct Case {
      const char* name;
      bool unattended;
    };
    for (const Case& c : {Case{"unattended access", true}, Case{"a password required", false}}) {
      SCOPED_TRACE(c.name);
      Side host = start_host(world);  // no password asked for yet
      // A peer that finished its handshake while nothing was asked holds the slot quietly...
      RawViewer squatter(runtime);
      ASSERT_EQ(squatter.open(ThreeNamespaces::kHostIp, kSessionPort), "ok");
      // ...while the host's user stores a password and changes the switches.
      EXPECT_EQ(host.ask("set-password right-horse"), "password set");
      EXPECT_EQ(host.ask(std::string("set-security require=1 unattended=") + (c.unattended ? "1" : "0")), "security set");
      squatter.send_request();
      EXPECT_EQ(squatter.answer(5s), "closed") << "a peer that never proved the password kept its place";
      EXPECT_EQ(host.ask("await-request 1"), "no request");

      // The slot is free for a viewer that proves the password.
      RawViewer viewer(runtime);
      ASSERT_EQ(viewer.open(ThreeNamespaces::kHostIp, kSessionPort, "right-horse"), "ok");
      ASSERT_TRUE(viewer.send_request());
      if (c.unattended) {
        EXPECT_EQ(viewer.answer(10s), "accepted");
        EXPECT_EQ(viewer.frames(3, 10s), 3);
      } else {
        EXPECT_TRUE(starts_with(host.ask("await-request 10"), "request ")) << "the user is asked";
      }
    }
  });
}

// An unattended host serving one viewer, directly or through the relay, tells every other
// requester at once that it is busy: in the answer to its request, and in what a second
// viewer's program shows. The session under way goes on, and once it has ended the next
// request gets its session.
TEST_F(NetworkSidesTest, UnattendedRequestsLeaveTheSessionUnderWayAlone) {
  run([&](World& world) {
    corvane_runtime::Runtime runtime("requesters", 1);
    runtime.start();
    const std::string busy(corvane_network::lan_session::kAnotherPeerText);
    Side host = start_host(world, {.password = "right-horse", .unattended = true});
    Side viewer = start_viewer(world);
    world.spaces.add_second_viewer_address();
    Side second = start(world, world.spaces.viewer(), ThreeNamespaces::kSecondViewerIp, viewer_screen_,
                        {.discovery = false});
    Requester stranger(runtime, world.server->url(), world.server->certificate_pin(), "555000111");
    Requester repeating(runtime, world.server->url(), world.server->certificate_pin(), "555000333");
    on_each_path(world, host, viewer, [&](const std::string& transport) {
      const auto answer = stranger.ask(host.address);
      EXPECT_FALSE(answer.accepted);
      EXPECT_EQ(answer.reason, busy);
      EXPECT_FALSE(answer.key.has_value());
      EXPECT_EQ(second.ask("connect " + host.address + " right-horse"), "failed: Network error: " + busy);
      expect_hosting_again(second);
      // One requester asking again and again is told so each time.
      for (int i = 0; i < 12; ++i) {
        const auto again = repeating.ask(host.address);
        ASSERT_FALSE(again.accepted) << "request " << i;
        ASSERT_EQ(again.reason, busy) << "request " << i;
      }
      EXPECT_EQ(viewer.ask("frames 3 10"), "frames 3") << "a request ended the session under way";

      EXPECT_EQ(viewer.ask("disconnect"), "disconnected");
      ASSERT_EQ(host.ask("await-no-peer 30"), "no peer");
      const auto next = second.ask("connect " + host.address + " right-horse");
      ASSERT_TRUE(starts_with(next, "connected " + transport + " " + host.address + " ")) << next;
      EXPECT_EQ(second.ask("frames 3 10"), "frames 3");
      EXPECT_EQ(second.ask("disconnect"), "disconnected");
      ASSERT_EQ(host.ask("await-no-peer 30"), "no peer");
    });
  });
}

// A viewer whose own network goes away under its session gives it up and asks again once
// it is back: the host, which still holds the vanished viewer's session, tells another
// device meanwhile that it is busy, takes the request as that viewer's return and gives it
// the session, ending the old one, on either path.
TEST_F(NetworkSidesTest, AViewerWhoseNetworkDroppedGetsItsSessionAsSoonAsItAsksAgain) {
  run([&](World& world) {
    corvane_runtime::Runtime runtime("requesters", 1);
    runtime.start();
    Side host = start_host(world, {.password = "right-horse", .unattended = true});
    Side viewer = start_viewer(world);
    Requester stranger(runtime, world.server->url(), world.server->certificate_pin(), "555000111");
    const std::vector<std::string> replaced{"P2P peer replaced by the viewer of an unattended approval"};
    on_each_path(world, host, viewer, [&](const std::string& transport) {
      // The session's connection carries nothing more, either way.
      const bool relayed = transport == "relay";
      const std::uint16_t carried_to = relayed ? world.relay.port() : kSessionPort;
      ASSERT_EQ(corvane_services_test::cut_connections_to(world.spaces.viewer(), carried_to), 1u);
      const auto answer = stranger.ask(host.address);
      EXPECT_FALSE(answer.accepted);
      EXPECT_EQ(answer.reason, corvane_network::lan_session::kAnotherPeerText);

      EXPECT_EQ(viewer.ask("disconnect"), "disconnected");
      const auto ended = host.log_lines_with(replaced);
      const auto again = viewer.ask("connect " + host.address + " right-horse");
      ASSERT_TRUE(starts_with(again, "connected " + transport + " " + host.address + " ")) << again;
      expect_session_carries_frames_and_input(viewer, relayed ? 61 : 29, 47);
      EXPECT_EQ(host.log_lines_with(replaced), ended + 1) << "the host let the vanished viewer's session go first";
      EXPECT_EQ(viewer.ask("disconnect"), "disconnected");
      ASSERT_EQ(host.ask("await-no-peer 30"), "no peer");
    });
  });
}

// One LAN peer that has not been approved floods the host with requests, each claiming
// another address and a name that turns its own text around: its connection takes a few
// places and hears that the rest are too many, the user sees the name without its
// direction control, and the trail keeps a few of its entries and a summary of the rest.
TEST_F(NetworkSidesTest, OneLanPeerTakesOnlyItsShareOfTheRequestListAndTrail) {
  run([&](World& world) {
    corvane_runtime::Runtime runtime("flooder", 1);
    runtime.start();
    Side host = start_host(world, {.approval_secs = 60});
    RawViewer flooder(runtime);
    ASSERT_EQ(flooder.open(ThreeNamespaces::kHostIp, kSessionPort), "ok");
    constexpr int kRequests = 400;
    // The host may hang up after its first refusal, before the whole burst is out: what
    // was sent is what counts.
    const int sent = flooder.send_requests(kRequests, "\xE2\x80\xAEgpj.exe", 100000000);
    ASSERT_GT(sent, 5) << "the flood ended before the trail's allowance was spent";
    EXPECT_EQ(flooder.answer(10s), "refused: Too many connection requests are waiting");
    EXPECT_TRUE(starts_with(host.ask("await-request 10"), "request "));
    EXPECT_EQ(host.ask("shown"), "shown gpj.exe");

    // What the host heard past the first five is summed up, not written one by one.
    ASSERT_TRUE(wait_until([&] { return held_back(audit_file(host)) > 0; })) << "no summary of the flood";
    const auto entries = audit_file(host);
    EXPECT_EQ(count_action(entries, "Incoming connection request (LAN)"), 5u);
    EXPECT_LE(held_back(entries), static_cast<std::uint64_t>(sent - 5)) << "a request counted twice";
    for (const auto& entry : entries) {
      if (entry.action == "Connection requests held back") {
        EXPECT_NE(entry.subject->find(" from 1 source, most from LAN " + std::string(ThreeNamespaces::kServerIp) + " ("),
                  std::string::npos) << *entry.subject;
      }
      EXPECT_EQ(entry.subject.value_or("").find("\xE2\x80\xAE"), std::string::npos) << *entry.subject;
    }

    // Once the flooder has gone, the next peer's request reaches the user.
    flooder.close();
    RawViewer next(runtime);
    ASSERT_EQ(next.open(ThreeNamespaces::kHostIp, kSessionPort), "ok");
    ASSERT_TRUE(next.send_request("Front desk", "123123123"));
    EXPECT_TRUE(wait_until([&] { return host.ask("shown") == "shown Front desk"; })) << host.ask("shown");
  });
}

// The connections of namespace `space` to any of `services` (its outbound ones: a peer
// that connects to it comes from a port that no service listens on) whose own port is the
// session port, in any state but listening: one line each.
std::string session_port_outbound(const std::string& space, const std::vector<std::uint16_t>& services) {
  std::vector<std::string> command{"ip", "netns", "exec", space, "ss", "-Htn", "state", "connected",
                                   "sport", "=", ":" + std::to_string(kSessionPort), "and", "("};
  for (std::size_t i = 0; i < services.size(); ++i) {
    if (i > 0) command.push_back("or");
    command.insert(command.end(), {"dport", "=", ":" + std::to_string(services[i])});
  }
  command.push_back(")");
  const auto listed = corvane_test::run_program(command);
  if (listed.exit_code != 0) throw std::runtime_error("ss failed: " + listed.error_output);
  return listed.output;
}

// Narrows the ports the system of namespace `space` hands to outbound connections to the
// session port and the one after it: it hands out the session port first when it may.
void narrow_outbound_ports(const std::string& space) {
  const auto narrowed = corvane_test::run_program(
      {"ip", "netns", "exec", space, "sysctl", "-qw", "net.ipv4.ip_local_port_range=47900 47901"});
  if (narrowed.exit_code != 0) throw std::runtime_error("sysctl failed: " + narrowed.error_output);
}

// A PC whose viewed host went silent serves again as soon as its session has ended, every
// time: a third program's connection reaches its own listener. While this PC views, its
// listener pauses; here the viewer's namespace has the session port and one other to hand
// out to outbound connections, and no session's connection is given the session port.
TEST_F(NetworkSidesTest, AViewerWhoseHostWentSilentServesAgainEveryTime) {
  run([&](World& world) {
    corvane_runtime::Runtime runtime("third", 1);
    runtime.start();
    constexpr auto kSilence = 3s;
    const SideOptions options{.signaling = false, .password = "right-horse", .unattended = true, .silence = kSilence};
    Side host = start_host(world, options);
    Side viewer = start_viewer(world, options);
    narrow_outbound_ports(world.spaces.viewer());
    // The connection lets go of the port when its session ends, or the system once the
    // stream's own bound has passed; the listener tries the port within its longest wait.
    const corvane_services::managers::network::NetworkSettings network;
    const auto back_within = 2 * (kSilence + 1s + network.listener_retry_limit);
    const std::string lost = "ended " + std::string(corvane_services::services::connection::kConnectionLost);
    Clock::duration slowest{};
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      // The host's beacons are not heard while it is cut off.
      ASSERT_TRUE(wait_until([&] { return viewer.ask("nearby").find(host.address) != std::string::npos; }));
      const auto connected = viewer.ask("connect " + host.address + " right-horse");
      ASSERT_TRUE(starts_with(connected, "connected p2p " + host.address + " ")) << connected;
      ASSERT_EQ(viewer.ask("frames 1 10"), "frames 1");
      ASSERT_EQ(session_port_outbound(world.spaces.viewer(), {kSessionPort}), "")
          << "the session's connection holds the viewer's session port";
      corvane_services_test::cut_port(ThreeNamespaces::kHostPort, true);
      const auto ended = viewer.ask("await-end 30", 60s);
      const auto ended_at = Clock::now();
      corvane_services_test::cut_port(ThreeNamespaces::kHostPort, false);
      ASSERT_EQ(ended, lost);

      RawViewer third(runtime);
      ASSERT_EQ(third.open(ThreeNamespaces::kViewerIp, kSessionPort, "right-horse", std::nullopt,
                           std::chrono::duration_cast<std::chrono::milliseconds>(back_within)),
                "ok")
          << "the viewer's own listener did not come back";
      slowest = std::max(slowest, Clock::now() - ended_at);
      ASSERT_TRUE(third.send_request("Third", "555000777"));
      EXPECT_EQ(third.answer(10s), "accepted");
      // (Its own probe of the port finds no port of its own to connect from here.)
      const auto status = viewer.ask("status");
      EXPECT_EQ(field(status, "lan_online"), "1") << status;
      third.close();
      ASSERT_EQ(viewer.ask("await-no-peer 30"), "no peer");
      ASSERT_EQ(host.ask("await-no-peer 30"), "no peer");
    }
    std::cout << "[ figures  ] serving again at most " << std::chrono::duration<double>(slowest).count()
              << " s after a session's end\n";
  });
}

// However the user leaves a session, from a host that answers or from one gone silent
// (stopped, or cut off from the segment), the viewer serves again at once: its listener
// listens on its first try, and a third program's first connection is admitted. While
// hosting pauses the session port stays the viewer's own, so no outbound connection that
// the viewer makes meanwhile is given it (the session's own, or signalling's reconnect),
// although its namespace has only one other port to hand out. (That one port reaches the
// host once a minute at most: the closed session's connection waits out its close on it,
// so each case has a world of its own.)
enum class LeftHost { Answers, Stopped, CutOff };

struct LeavingCase {
  const char* name;
  LeftHost host;
};
void PrintTo(const LeavingCase& c, std::ostream* out) { *out << c.name; }

class LeavingTest : public NetworkSidesTest, public ::testing::WithParamInterface<LeavingCase> {};

TEST_P(LeavingTest, AViewerLeavingASessionServesAgainOnItsFirstTry) {
  const LeavingCase& c = GetParam();
  run([&](World& world) {
    corvane_runtime::Runtime runtime("third", 1);
    runtime.start();
    // The host lets go of a viewer it cannot reach soon; the viewer lets go of no host before
    // its user does.
    Side host = start_host(world, {.password = "right-horse", .unattended = true, .silence = 3s});
    Side viewer = start_viewer(world, {.password = "right-horse", .unattended = true});
    narrow_outbound_ports(world.spaces.viewer());
    const std::vector<std::uint16_t> services{kSessionPort, world.server->port()};
    const std::string signaling_port = ":" + std::to_string(world.server->port());
    const auto in_viewer = [&](std::vector<std::string> command) {
      command.insert(command.begin(), {"ip", "netns", "exec", world.spaces.viewer()});
      const auto ran = corvane_test::run_program(command);
      if (ran.exit_code != 0) throw std::runtime_error("failed: " + ran.error_output);
      return ran.output;
    };
    ASSERT_TRUE(wait_until([&] { return viewer.ask("nearby").find(host.address) != std::string::npos; }));
    const auto connected = viewer.ask("connect " + host.address + " right-horse");
    ASSERT_TRUE(starts_with(connected, "connected p2p " + host.address + " ")) << connected;
    ASSERT_EQ(viewer.ask("frames 1 10"), "frames 1");
    ASSERT_NE(in_viewer({"ss", "-Htn", "state", "established", "dport", "=", ":47900"}), "")
        << "no session connection to look at";
    // Signalling connects again during the session.
    ASSERT_NE(in_viewer({"ss", "-K", "-Htn", "state", "established", "dport", "=", signaling_port}), "")
        << "no signalling connection to end";
    ASSERT_TRUE(wait_until(
        [&] { return in_viewer({"ss", "-Htn", "state", "established", "dport", "=", signaling_port}) != ""; }))
        << "signalling did not connect again";
    EXPECT_EQ(session_port_outbound(world.spaces.viewer(), services), "")
        << "an outbound connection holds the session port";

    if (c.host == LeftHost::Stopped) signal_process(host.process->pid(), SIGSTOP);
    if (c.host == LeftHost::CutOff) corvane_services_test::cut_port(ThreeNamespaces::kHostPort, true);
    const auto disconnected = viewer.ask("disconnect");
    // Lingering as its close is done, or not, the session's connection holds no port that
    // the listener needs.
    const auto holding = session_port_outbound(world.spaces.viewer(), services);
    RawViewer third(runtime);
    const auto opened = third.open(ThreeNamespaces::kViewerIp, kSessionPort, "right-horse", std::nullopt, 0ms);
    if (c.host == LeftHost::Stopped) signal_process(host.process->pid(), SIGCONT);
    if (c.host == LeftHost::CutOff) corvane_services_test::cut_port(ThreeNamespaces::kHostPort, false);
    ASSERT_EQ(disconnected, "disconnected");
    EXPECT_EQ(holding, "") << "a connection holds the session port after the session";
    ASSERT_EQ(opened, "ok") << "the viewer's listener did not take the first connection after the session";
    ASSERT_TRUE(third.send_request("Third", "555000777"));
    EXPECT_EQ(third.answer(10s), "accepted");
    EXPECT_EQ(field(viewer.ask("status"), "lan_online"), "1");
    EXPECT_EQ(viewer.log_lines_with({"LAN session bind failed"}), 0u) << "the listener's bind had to wait";
    third.close();
    EXPECT_EQ(viewer.ask("await-no-peer 30"), "no peer");
    EXPECT_EQ(host.ask("await-no-peer 30"), "no peer");
  });
}

INSTANTIATE_TEST_SUITE_P(Hosts, LeavingTest,
                         ::testing::Values(LeavingCase{"Answering", LeftHost::Answers},
                                           LeavingCase{"Stopped", LeftHost::Stopped},
                                           LeavingCase{"CutOff", LeftHost::CutOff}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- A peer lost without a word, on each path, with the sides' session settings as shipped:
// an outage of the case's length is ridden out, and a peer that stays away is let go of
// within kNoticedWithin. The cut drops what crosses one side's port on the segment.

constexpr auto kNoticedWithin = 30s;
// Where the stream's sender caps the wait between resends, as the sides do where the system
// lets them. Elsewhere the waits double from the round trip's estimate: the first resend
// after an outage of T comes before 2T plus that estimate, which keeps 12 s within the
// sides' limits for any estimate up to 3 s, while 15 s falls between two resends for some.
constexpr auto kRiddenOutCapped = 15s;
constexpr auto kRiddenOutUncapped = 12s;

enum class Path { Lan, Direct, Relay };

struct OutageCase {
  const char* name;
  Path path;
  bool host_cut;        // the host's link is cut, else the viewer's
  bool system_backoff;  // the system's own retransmission backoff, as where it cannot be capped
  // The relay resends to the viewer with its own waits (the test relay: the system's).
  std::chrono::seconds ridden_out() const {
    return system_backoff || (path == Path::Relay && !host_cut) ? kRiddenOutUncapped : kRiddenOutCapped;
  }
};
void PrintTo(const OutageCase& c, std::ostream* out) { *out << c.name; }

// The host's own stream reaches the relay, which keeps it open while the viewer's side is cut:
// on that path only the viewer is held to the bound.
bool host_hears(const OutageCase& c) { return c.path != Path::Relay || c.host_cut; }

class OutageTest : public NetworkSidesTest, public ::testing::WithParamInterface<OutageCase> {
protected:
  // Asks `side` `command` on a thread of its own: the answer, and how long after `since` it came.
  static std::future<std::pair<std::string, Clock::duration>> answer_after(Side& side, const std::string& command,
                                                                           Clock::time_point since) {
    return std::async(std::launch::async, [&side, command, since] {
      auto line = side.ask(command, std::chrono::duration_cast<std::chrono::milliseconds>(kNoticedWithin * 3));
      return std::pair{std::move(line), Clock::now() - since};
    });
  }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST_P(OutageTest, AnOutageWithinTheBoundIsRiddenOutAndALongerOneEndsBothSidesInTime) {
  const OutageCase& c = GetParam();
  const corvane_network::lan_session::LanSessionSettings shipped;
  run([&](World& world) {
    const SideOptions options{.signaling = c.path != Path::Lan, .system_backoff = c.system_backoff};
    Side host = start_host(world, options);
    Side viewer = start_viewer(world, options);
    if (c.path == Path::Relay) corvane_services_test::drop_session_port(world.spaces.host());
    if (c.path == Path::Lan) {
      ASSERT_TRUE(wait_until([&] { return viewer.ask("nearby").find(host.address) != std::string::npos; }));
    }
    const std::string transport = c.path == Path::Relay ? "relay" : "p2p";
    const auto connected = connect_answered(viewer, host, host.address);
    ASSERT_TRUE(starts_with(connected, "connected " + transport + " " + host.address + " ")) << connected;
    ASSERT_EQ(viewer.ask("frames 3 10"), "frames 3");
    const std::string cut = c.host_cut ? ThreeNamespaces::kHostPort : ThreeNamespaces::kViewerPort;

    // The outage's length is what is tested: the wait is the cut itself.
    const auto first_cut = Clock::now();
    corvane_services_test::cut_port(cut, true);
    viewer.ask("frames 1000 1");  // none from before the cut took hold counts as come back
    std::this_thread::sleep_until(first_cut + c.ridden_out());
    corvane_services_test::cut_port(cut, false);
    // Frames flow again once the next resend gets through, before the stream's own time-out.
    const auto resumed = std::chrono::ceil<std::chrono::seconds>(shipped.dead_peer_timeout).count();
    EXPECT_EQ(viewer.ask("frames 1 " + std::to_string(resumed)), "frames 1") << "the stream did not come back";
    std::cout << "[ figures  ] a frame again " << seconds(Clock::now() - first_cut) << " s after a "
              << seconds(c.ridden_out()) << " s cut\n";
    EXPECT_EQ(viewer.ask("frames 2 10"), "frames 2");
    EXPECT_EQ(viewer.ask("await-end 0"), "not ended");
    EXPECT_EQ(field(viewer.ask("status"), "current"), transport);
    EXPECT_EQ(host.ask("await-no-peer 0"), "peer") << "the host let go of a viewer that came back";

    // A cut that lasts: both sides let go within the bound, the viewer as when the host
    // closes, with the loss named.
    const auto cut_at = Clock::now();
    corvane_services_test::cut_port(cut, true);
    auto viewer_end = answer_after(viewer, "await-end " + std::to_string(kNoticedWithin.count() * 2), cut_at);
    std::optional<std::future<std::pair<std::string, Clock::duration>>> host_end;
    if (host_hears(c)) host_end = answer_after(host, "await-no-peer " + std::to_string(kNoticedWithin.count() * 2), cut_at);
    const auto [viewer_line, viewer_after] = viewer_end.get();
    EXPECT_EQ(viewer_line, "ended " + std::string(corvane_services::services::connection::kConnectionLost));
    EXPECT_LE(viewer_after, kNoticedWithin);
    std::cout << "[ figures  ] the viewer let go " << seconds(viewer_after) << " s after the cut\n";
    if (host_end) {
      const auto [host_line, host_after] = host_end->get();
      EXPECT_EQ(host_line, "no peer");
      EXPECT_LE(host_after, kNoticedWithin);
      std::cout << "[ figures  ] the host let go " << seconds(host_after) << " s after the cut\n";
    }
    corvane_services_test::cut_port(cut, false);
    expect_hosting_again(viewer);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Paths, OutageTest,
    ::testing::Values(OutageCase{"Lan", Path::Lan, true, false}, OutageCase{"Direct", Path::Direct, true, false},
                      OutageCase{"DirectUncappedBackoff", Path::Direct, true, true},
                      OutageCase{"RelayHostCut", Path::Relay, true, false},
                      OutageCase{"RelayHostCutUncappedBackoff", Path::Relay, true, true},
                      OutageCase{"RelayViewerCut", Path::Relay, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
