// The whole native side as a headless process of its own, for tests and benchmarks that
// run it inside a network namespace: the data folder comes from XDG_DATA_HOME as at any
// launch. One optional argument, "--pool-wait-ms N", shortens the database pool's
// connection wait. Prints one line per result:
//
//   "initialized ADDRESS MICROSECONDS"  start-up succeeded, in this time
//   "failed: ERROR"                      start-up failed (exit 1)
//   "registered"                         the network manager's registration stands
//   "stopped MICROSECONDS"               after SIGTERM or SIGINT: the shutdown's time (exit 0)
// Its log goes to standard output as well, from other threads too.
#include <csignal>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "corvane_common/paths.hpp"
#include "corvane_platform/standard_output.hpp"
#include "corvane_services/app/initialize.hpp"
#include "corvane_services/lifecycle.hpp"
#include "corvane_services/managers/network.hpp"

namespace {

using Clock = std::chrono::steady_clock;

long long micros_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// The whole line under the stream's lock, as the log writes its own: a log line of another
// thread cannot land inside it.
void print(const std::string& line) {
  if (auto written = corvane_platform::write_stdout_line(line); !written) {
    std::cerr << "native_side_driver: a line was lost: " << written.error() << std::endl;
  }
}

}  // namespace

int main(int argc, char** argv) {
  corvane_services::app::StartSettings settings;
  if (argc == 3 && std::string(argv[1]) == "--pool-wait-ms") {
    settings.db.connection_timeout = std::chrono::milliseconds(std::stoll(argv[2]));
  } else if (argc != 1) {
    std::cerr << "usage: native_side_driver [--pool-wait-ms N]" << std::endl;
    return 2;
  }

  // Set before anything starts, so that a stop signal is never the default end.
  boost::asio::io_context signals_context;
  boost::asio::signal_set signals(signals_context, SIGTERM, SIGINT);
  bool stop_requested = false;
  signals.async_wait([&](const boost::system::error_code&, int) { stop_requested = true; });

  const auto start = Clock::now();
  auto services = [&]() -> corvane_core::Result<corvane_services::app::AppServices> {
    CORVANE_TRY_ASSIGN(const auto paths, corvane_common::paths::AppPaths::resolve());
    return corvane_services::app::initialize(paths, settings);
  }();
  if (!services) {
    print("failed: " + services.error().to_string());
    return 1;
  }
  print("initialized " + services->devices->local_device()->address + " " + std::to_string(micros_since(start)));
  print("lifecycle " + std::string(corvane_services::lifecycle::display_name(services->lifecycle->state())));

  // Waits for the stop signal, saying meanwhile when the registration stands.
  bool registered = false;
  while (!stop_requested) {
    signals_context.run_for(std::chrono::milliseconds(20));
    if (!registered && services->network->registered()) {
      registered = true;
      print("registered");
    }
  }

  const auto stopping = Clock::now();
  services->shutdown();
  print("stopped " + std::to_string(micros_since(stopping)));
  print("lifecycle " + std::string(corvane_services::lifecycle::display_name(services->lifecycle->state())));
  return 0;
}
