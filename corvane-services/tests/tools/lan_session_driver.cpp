// One instance's LAN side as a process of its own, for tests and benchmarks that put a host
// and a viewer in separate network namespaces. Each mode prints one line per result, so
// that the caller can read what happened.
//
//   host ADDRESS PORT SECONDS [--beacon NAME DEVICE_ADDRESS] [--password PASSWORD]
//     hosts the screen of $DISPLAY on ADDRESS:PORT, approves every request, applies the
//     viewer's input to $DISPLAY, and with --beacon announces itself on the LAN and answers
//     probes, with ADDRESS as its ip (for 0.0.0.0, the address of its LAN interface); with
//     --password a viewer must know PASSWORD; prints "listening" once bound, and ends after
//     SECONDS.
//   find PROBE_IP SECONDS
//     probes PROBE_IP ("probe IP NAME DEVICE_ADDRESS" or "probe failed: ERROR"), then
//     listens for beacons until one arrives ("beacon IP NAME DEVICE_ADDRESS") or SECONDS
//     pass ("no beacon").
//   view ADDRESS PORT [--frame FILE] [--click X Y] [--type TEXT] [--hold SECONDS]
//        [--handshake-timeout SECONDS] [--password PASSWORD]
//     connects and asks for the session: "approved" or "refused: ERROR" (exit 3). Then
//     writes the first frame to FILE, moves the host's pointer to (X, Y) and clicks, types
//     TEXT (letters, digits and spaces), and with --hold stays for SECONDS, printing
//     "frames N longest_gap_ms M" for the frames that arrived meanwhile.
//   flood ADDRESS PORT COUNT [--wait]
//     opens COUNT connections one after another, each sending a few bytes that are no
//     handshake; prints "flood connected N admitted A throttled T" (see flood()).
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "corvane_crypto/password_key.hpp"
#include "corvane_network/discovery/service.hpp"
#include "corvane_network/lan_session/viewer.hpp"
#include "corvane_network/lan_session/wire.hpp"
#include "corvane_platform/local_addresses.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_runtime/task.hpp"
#include "corvane_runtime/time.hpp"
#include "corvane_services/managers/lan_session.hpp"
#include "viewer_session.hpp"

namespace {

namespace asio = boost::asio;
namespace ls = corvane_network::lan_session;
namespace discovery = corvane_network::discovery::service;
using namespace corvane_services::managers::lan_session;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Positional words and --options with their values.
struct Arguments {
  std::vector<std::string> words;
  std::map<std::string, std::vector<std::string>> options;

  Arguments(int argc, char** argv) {
    static const std::map<std::string, int> arity = {
        {"--beacon", 2}, {"--frame", 1}, {"--click", 2}, {"--type", 1}, {"--hold", 1},
        {"--handshake-timeout", 1}, {"--wait", 0}, {"--password", 1}};
    for (int i = 1; i < argc; ++i) {
      const std::string word = argv[i];
      const auto known = arity.find(word);
      if (known == arity.end()) {
        words.push_back(word);
        continue;
      }
      if (i + known->second >= argc) throw std::invalid_argument(word + " needs " + std::to_string(known->second) + " values");
      auto& values = options[word];
      for (int k = 0; k < known->second; ++k) values.push_back(argv[++i]);
    }
  }

  const std::vector<std::string>* option(const std::string& name) const {
    const auto found = options.find(name);
    return found == options.end() ? nullptr : &found->second;
  }
};

std::uint16_t port_of(const std::string& text) { return static_cast<std::uint16_t>(std::stoi(text)); }

void print(const std::string& line) { std::cout << line << std::endl; }

int host(corvane_runtime::Runtime& runtime, const Arguments& arguments) {
  const std::string& address = arguments.words.at(1);
  const std::uint16_t port = port_of(arguments.words.at(2));
  LanSessionManager manager(ls::LanHost::create(), {{asio::ip::make_address(address), port}});
  if (const auto* password = arguments.option("--password")) {
    auto stored = corvane_crypto::hash_password(password->at(0));
    auto verifier = stored ? ls::HostPasswordVerifier::from_stored_hash(*stored)
                           : corvane_core::Result<ls::HostPasswordVerifier>(std::move(stored).error());
    if (!verifier) {
      print("password failed: " + verifier.error().to_string());
      return 1;
    }
    corvane_runtime::block_on(runtime, manager.host()->set_password_verifier(std::move(*verifier)));
  }
  manager.set_request_handler([&](std::uint64_t conn_id, const std::array<std::string, 3>&) {
    corvane_runtime::spawn(runtime.executor(), [&manager, conn_id]() -> asio::awaitable<void> {
      auto answering = manager.answer_request(conn_id, true, "");
      (void)co_await std::move(answering);
    }).detach();
  });
  CaptureService capture;
  InputService input(corvane_input::injector::InputInjector::create());
  const auto started = corvane_runtime::block_on(runtime, manager.start_host_listener(capture, input));
  if (!started) {
    print("bind failed: " + started.error().to_string());
    return 1;
  }
  discovery::DiscoveryService announcer;
  if (const auto* beacon = arguments.option("--beacon")) {
    // Listening on every address, it is found at its interface's: a peer cannot connect to
    // the wildcard.
    std::string served = address;
    if (asio::ip::make_address(address).is_unspecified()) {
      auto lan_ip = corvane_platform::local_lan_ip();
      if (!lan_ip) {
        print("discovery failed: " + lan_ip.error().to_string());
        return 1;
      }
      served = std::move(*lan_ip);
    }
    discovery::LanBeacon own;
    own.magic = discovery::kBeaconMagic;
    own.name = beacon->at(0);
    own.address = beacon->at(1);
    own.ip = served;
    own.status = "online";
    own.port = port;
    if (const auto announced = announcer.start(runtime.executor(), own); !announced) {
      print("discovery failed: " + announced.error().to_string());
      return 1;
    }
    // The listener binds in a task of its own: "listening" only once it answers probes.
    const auto answers = [&]() -> asio::awaitable<bool> {
      auto probing = discovery::probe_ip(std::make_shared<discovery::DiscoveryService>(), served);
      const auto probed = co_await std::move(probing);
      co_return probed && probed->has_value();
    };
    for (int attempt = 0; !corvane_runtime::block_on(runtime, answers()); ++attempt) {
      if (attempt == 20) {
        print("discovery failed: no answer to probes");
        return 1;
      }
    }
  }
  print("listening");
  std::this_thread::sleep_for(std::chrono::seconds(std::stoi(arguments.words.at(3))));
  announcer.stop();
  corvane_runtime::block_on(runtime, announcer.wait_stopped());
  corvane_runtime::block_on(runtime, manager.shutdown());
  return 0;
}

std::string describe(const discovery::LanBeacon& beacon) { return beacon.ip + " " + beacon.name + " " + beacon.address; }

asio::awaitable<int> find(std::string probe_ip, int seconds) {
  // A service that has heard nothing, so that the probe is really sent and answered.
  auto prober = std::make_shared<discovery::DiscoveryService>();
  auto probing = discovery::probe_ip(prober, probe_ip);
  const auto probed = co_await std::move(probing);
  if (!probed) {
    print("probe failed: " + probed.error().to_string());
  } else if (!*probed) {
    print("probe failed: no beacon");
  } else {
    print("probe " + describe(**probed));
  }

  discovery::DiscoveryService listener;
  discovery::LanBeacon own;
  own.magic = discovery::kBeaconMagic;
  own.name = "Finder";
  own.address = "000000001";
  own.status = "online";
  own.port = 47900;
  if (const auto started = listener.start(co_await asio::this_coro::executor, own); !started) {
    print("discovery failed: " + started.error().to_string());
    co_return 1;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const auto heard = listener.nearby_beacons();
    if (!heard.empty()) {
      print("beacon " + describe(heard.front()));
      break;
    }
    if (Clock::now() >= deadline) {
      print("no beacon");
      break;
    }
    co_await corvane_runtime::sleep(50ms);
  }
  listener.stop();
  co_await listener.wait_stopped();
  co_return 0;
}

void send(const std::shared_ptr<ls::LanHost>& host, ls::LanRecordKind kind, ls::Bytes payload) {
  if (auto sent = host->send_record(ls::kind_byte(kind), std::move(payload)); !sent) print("send failed: " + sent.error().to_string());
}

asio::awaitable<int> view(const Arguments& arguments) {
  ls::LanSessionSettings settings;
  if (const auto* limit = arguments.option("--handshake-timeout")) {
    settings.handshake_timeout = std::chrono::seconds(std::stoi(limit->at(0)));
  }
  auto host = ls::LanHost::create(settings);
  ls::LanViewer viewer(host);
  std::optional<std::string> password;
  if (const auto* given = arguments.option("--password")) password = given->at(0);
  auto opening = corvane_services::tools::open_viewer_session(viewer, arguments.words.at(1),
                                                              port_of(arguments.words.at(2)), "Driver", settings,
                                                              std::move(password));
  const auto session = co_await std::move(opening);
  if (!session) {
    print("refused: " + session.error().to_string());
    co_return 3;
  }
  print("approved");

  if (const auto* file = arguments.option("--frame")) {
    ls::Bytes frame;
    for (const auto give_up = Clock::now() + 10s; frame.empty() && Clock::now() < give_up;) {
      co_await corvane_runtime::sleep(20ms);
      frame = host->take_remote_frame();
    }
    std::ofstream(file->at(0), std::ios::binary)
        .write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
  }
  if (const auto* click = arguments.option("--click")) {
    send(host, ls::LanRecordKind::MouseMove, ls::encode_mouse_move(std::stoi(click->at(0)), std::stoi(click->at(1))));
    send(host, ls::LanRecordKind::MouseButton, ls::encode_mouse_button(0, true));
    send(host, ls::LanRecordKind::MouseButton, ls::encode_mouse_button(0, false));
  }
  if (const auto* text = arguments.option("--type")) {
    // The virtual-key codes of letters, digits and space are their upper-case ASCII codes.
    for (const char c : text->at(0)) {
      const auto code = static_cast<std::uint32_t>(std::toupper(static_cast<unsigned char>(c)));
      send(host, ls::LanRecordKind::Key, ls::encode_key(code, true, 0, false));
      send(host, ls::LanRecordKind::Key, ls::encode_key(code, false, 0, false));
    }
  }
  if (const auto* hold = arguments.option("--hold")) {
    int frames = 0;
    auto last = Clock::now();
    Clock::duration longest_gap{};
    for (const auto end = last + std::chrono::seconds(std::stoi(hold->at(0))); Clock::now() < end;) {
      co_await corvane_runtime::sleep(10ms);
      if (host->take_remote_frame().empty()) continue;
      ++frames;
      longest_gap = std::max(longest_gap, Clock::now() - last);
      last = Clock::now();
    }
    print("frames " + std::to_string(frames) + " longest_gap_ms " +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(longest_gap).count()));
  } else {
    co_await corvane_runtime::sleep(500ms);  // the writer sends what is queued before the reset
  }
  co_await viewer.shutdown();
  co_await host->shutdown();
  co_return 0;
}

// With `wait`, each connection waits for the host to close it, and counts as admitted when
// the host spoke first (its handshake began) or as throttled when it closed without a word;
// the flood then goes on past COUNT until an admitted one, whose failure starts a fresh
// block. Without, connections are thrown at the host as fast as they open.
asio::awaitable<int> flood(std::string address, std::uint16_t port, int count, bool wait) {
  const asio::ip::tcp::endpoint target(asio::ip::make_address(address), port);
  const auto executor = co_await asio::this_coro::executor;
  int connected = 0, admitted = 0, throttled = 0;
  const auto give_up = Clock::now() + 30s;
  for (int i = 0; i < count || (wait && Clock::now() < give_up); ++i) {
    asio::ip::tcp::socket socket(executor);
    bool spoke = false;
    try {
      auto connecting = corvane_runtime::timeout(2s, socket.async_connect(target, asio::use_awaitable));
      if (!co_await std::move(connecting)) continue;
      ++connected;
      static const char kNotAHandshake[] = "GET / HTTP/1.0\r\n\r\n";
      co_await asio::async_write(socket, asio::buffer(kNotAHandshake, sizeof kNotAHandshake - 1), asio::use_awaitable);
      if (!wait) continue;
      std::array<char, 512> buffer;
      for (;;) {
        auto reading = corvane_runtime::timeout(10s, socket.async_read_some(asio::buffer(buffer), asio::use_awaitable));
        const auto read = co_await std::move(reading);
        if (!read) break;
        spoke = spoke || *read > 0;
      }
    } catch (const boost::system::system_error&) {
      // Closed or reset by the host: the end every connection of a flood should meet.
    }
    if (!wait) continue;
    (spoke ? admitted : throttled) += 1;
    if (i + 1 >= count && spoke) break;
  }
  print("flood connected " + std::to_string(connected) + " admitted " + std::to_string(admitted) + " throttled " +
        std::to_string(throttled));
  co_return 0;
}

int run(const Arguments& arguments) {
  corvane_runtime::Runtime runtime("lan-driver", 2);
  runtime.start();
  const auto& words = arguments.words;
  const std::string mode = words.empty() ? "" : words[0];
  if (mode == "host" && words.size() == 4) return host(runtime, arguments);
  if (mode == "find" && words.size() == 3) return corvane_runtime::block_on(runtime, find(words[1], std::stoi(words[2])));
  if (mode == "view" && words.size() == 3) return corvane_runtime::block_on(runtime, view(arguments));
  if (mode == "flood" && words.size() == 4) {
    return corvane_runtime::block_on(runtime, flood(words[1], port_of(words[2]), std::stoi(words[3]),
                                                    arguments.option("--wait") != nullptr));
  }
  std::cerr << "usage: lan_session_driver host ADDRESS PORT SECONDS [--beacon NAME DEVICE_ADDRESS]\n"
               "       lan_session_driver find PROBE_IP SECONDS\n"
               "       lan_session_driver view ADDRESS PORT [--frame FILE] [--click X Y] [--type TEXT] [--hold SECONDS]\n"
               "                                    [--handshake-timeout SECONDS]\n"
               "       lan_session_driver flood ADDRESS PORT COUNT [--wait]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(Arguments(argc, argv));
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 2;
  }
}
