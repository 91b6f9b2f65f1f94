// The test signalling server as a program of its own, for tests that run it inside a
// network namespace. It prints "port=N" (and "pin=HEX" with TLS, "relay_port=N" with
// --relay), one per line, once it listens, and runs until SIGTERM or SIGINT.
//
//   corvane-test-signaling-server [--address A] [--port N] [--tls | --untrusted-tls]
//                                 [--no-challenge] [--relay] [--report-registrations]
//
// --relay runs a relay on the same address and offers it to both sides of a session as
// soon as the host accepts. --report-registrations prints "registered ADDRESS" once a
// device with that address has completed its registration.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "corvane_test/relay.hpp"
#include "corvane_test/signaling_server.hpp"

namespace {

int usage(const char* problem) {
  std::fprintf(stderr,
               "%s\nusage: corvane-test-signaling-server [--address A] [--port N] "
               "[--tls | --untrusted-tls] [--no-challenge] [--relay] [--report-registrations]\n",
               problem);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  corvane_test::SignalingServerOptions options;
  bool challenge = true;
  bool relay = false;
  bool report = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    const bool has_value = i + 1 < argc;
    if (flag == "--address" && has_value) {
      options.address = argv[++i];
    } else if (flag == "--port" && has_value) {
      options.port = static_cast<std::uint16_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (flag == "--tls") {
      options.tls = corvane_test::ServerTls::Pinned;
    } else if (flag == "--untrusted-tls") {
      options.tls = corvane_test::ServerTls::Untrusted;
    } else if (flag == "--no-challenge") {
      challenge = false;
    } else if (flag == "--relay") {
      relay = true;
    } else if (flag == "--report-registrations") {
      report = true;
    } else {
      return usage(("unknown or incomplete flag: " + std::string(flag)).c_str());
    }
  }

  // Block the stop signals before any thread starts, so that only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    std::unique_ptr<corvane_test::Relay> relay_server;
    if (relay) {
      relay_server = std::make_unique<corvane_test::Relay>(corvane_test::RelayOptions{.address = options.address});
      options.relay_host = options.address;
      options.relay_port = relay_server->port();
      options.relay_on_accept = true;
    }
    corvane_test::SignalingServer server(options);
    server.set_registration_challenge(challenge);
    std::printf("port=%u\n", static_cast<unsigned>(server.port()));
    if (!server.certificate_pin().empty()) std::printf("pin=%s\n", server.certificate_pin().c_str());
    if (relay_server) std::printf("relay_port=%u\n", static_cast<unsigned>(relay_server->port()));
    std::fflush(stdout);

    std::atomic<bool> stopping{false};
    std::thread reporter;
    if (report) {
      reporter = std::thread([&] {
        for (std::size_t nth = 1; !stopping;) {
          const auto message = server.wait_for("Register", nth, std::chrono::milliseconds(100));
          if (!message) continue;
          ++nth;
          const auto* request = message->payload.if_object();
          const auto* address = request ? request->if_contains("address") : nullptr;
          if (address == nullptr || !address->is_string()) continue;
          const std::string text(address->as_string());
          if (server.wait_registered(text, std::chrono::seconds(10))) {
            std::printf("registered %s\n", text.c_str());
            std::fflush(stdout);
          }
        }
      });
    }
    int received = 0;
    sigwait(&stop_signals, &received);
    stopping = true;
    if (reporter.joinable()) reporter.join();
    server.stop();
    if (relay_server) relay_server->stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvane-test-signaling-server: %s\n", e.what());
    return 1;
  }
  return 0;
}
