// Round trip of a routed signalling message between two clients through the fixture server
// over wss on loopback: the viewer sends an IceCandidate, the host answers with one, and the
// time until the answer arrives is one sample. Reports the median and the 95th percentile.
#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "corvane_crypto/device_key.hpp"
#include "corvane_network/host/signaling_host.hpp"
#include "corvane_network/signaling/client.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_runtime/task.hpp"
#include "corvane_test/benchmark_main.hpp"
#include "corvane_test/signaling_server.hpp"

namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using corvane_core::Result;
using corvane_core::Uuid;
using namespace corvane_network::signaling;

// Parses a fixed UUID literal and takes its value with value(); every text passed in here is a
// literal written in this file.
Uuid uuid_of(std::string_view text) { return Uuid::parse(text).value(); }

// Turns a failed step into an exception that carries the step's name and the error text, so the
// benchmark stops at the first broken step instead of timing a link that does not work.
void check(const Result<void>& result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().to_string());
}

// Runs strictly in order, awaiting each step before the next: connect both clients, register each
// under its own device address, then have the host receive a ConnectRequest routed from the
// viewer. Only after that are candidates exchanged between the two.
awaitable<void> set_up(std::shared_ptr<SignalingClient> viewer, std::shared_ptr<SignalingClient> host, Uuid session) {
  for (const auto& client : {viewer, host}) {
    auto connecting = client->connect();
    check(co_await std::move(connecting), "connect");
  }
  // One generated key signs both registrations.
  const auto key = corvane_crypto::DeviceKey::generate().value();
  corvane_network::host::SignalingHost viewer_side(viewer, uuid_of("00000000-0000-4000-8000-00000000000a"));
  corvane_network::host::SignalingHost host_side(host, uuid_of("00000000-0000-4000-8000-00000000000b"));
  auto registering_viewer = viewer_side.register_device("111111111", "viewer", key);
  check(co_await std::move(registering_viewer), "register viewer");
  auto registering_host = host_side.register_device("222222222", "host", key);
  check(co_await std::move(registering_host), "register host");
  // The host subscribes before the viewer sends, so the routed request can be among what wait_for
  // sees.
  auto requests = host->subscribe();
  auto requesting = viewer->send(message::ConnectRequest{session, "222222222", uuid_of("00000000-0000-4000-8000-00000000000a"),
                                                         127, std::nullopt, "viewer", "111111111"});
  check(co_await std::move(requesting), "request");
  // The predicate skips every message that is not a ConnectRequest; ten seconds without one ends
  // set_up with an exception.
  auto waiting = host->wait_for(requests, [](const SignalingMessage& m) { return m.is<message::ConnectRequest>(); }, 10s);
  if (!co_await std::move(waiting)) throw std::runtime_error("the request was not routed");
}

// The host echoes every candidate back until it has echoed `count`.
awaitable<void> echo(std::shared_ptr<SignalingClient> host, Subscription& from, std::size_t count) {
  // The counter advances only after a send succeeds; any failed wait or send throws and ends the
  // task, which join then reports.
  for (std::size_t echoed = 0; echoed < count;) {
    auto receiving = host->wait_for(from, [](const SignalingMessage& m) { return m.is<message::IceCandidate>(); }, 10s);
    auto received = co_await std::move(receiving);
    if (!received) throw std::runtime_error("echo: " + received.error().to_string());
    // The received candidate goes back as it came, with the same session, text and index, so the
    // viewer's wait sees an IceCandidate.
    auto answering = host->send(std::move(received).value());
    check(co_await std::move(answering), "echo send");
    ++echoed;
  }
}

// Each sample is steady_clock time from just before the send until the answer arrives, in
// microseconds as a double: a 1.25 ms round trip is stored as 1250.0. The viewer waits for each
// answer before it sends the next candidate, so at most one is in flight.
awaitable<std::vector<double>> round_trips(std::shared_ptr<SignalingClient> viewer, Subscription& answers, Uuid session,
                                           std::size_t count) {
  std::vector<double> micros;
  micros.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // The loop index goes into both the candidate text and the numeric field, so successive
    // candidates differ.
    auto sending = viewer->send(message::IceCandidate{session, "candidate " + std::to_string(i), std::nullopt,
                                                      static_cast<std::uint32_t>(i)});
    check(co_await std::move(sending), "send");
    // The wait checks only the message kind, not which candidate was answered.
    auto waiting = viewer->wait_for(answers, [](const SignalingMessage& m) { return m.is<message::IceCandidate>(); }, 10s);
    if (!co_await std::move(waiting)) throw std::runtime_error("no answer");
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  co_return micros;
}

void BM_RoutedRoundTripOverWss(benchmark::State& state) {
  corvane_test::SignalingServerOptions options;
  options.tls = corvane_test::ServerTls::Pinned;
  corvane_test::SignalingServer server(options);
  corvane_runtime::Runtime runtime("sig-bench", 2);
  runtime.start();
  auto viewer = SignalingClient::create(server.url(), server.certificate_pin());
  auto host = SignalingClient::create(server.url(), server.certificate_pin());
  const Uuid session = uuid_of("99999999-8888-4777-8666-555555555555");
  corvane_runtime::block_on(runtime, set_up(viewer, host, session));

  std::vector<double> samples;
  // Iterations(1) makes this body run once, and Arg(2000) sets count, so one batch gives 2000
  // samples.
  for (auto _ : state) {
    const std::size_t count = static_cast<std::size_t>(state.range(0));
    // Fresh subscriptions are taken before the echo starts and before the first candidate is sent.
    auto from_viewer = host->subscribe();
    auto answers = viewer->subscribe();
    // echo keeps a reference to from_viewer while it runs alongside round_trips. Joining it below,
    // before this iteration's scope ends, keeps that subscription alive for as long as echo uses
    // it.
    auto echoing = corvane_runtime::spawn(runtime.executor(), echo(host, from_viewer, count));
    auto batch = corvane_runtime::block_on(runtime, round_trips(viewer, answers, session, count));
    // value() on the join result surfaces a failure of the echo task instead of dropping it.
    corvane_runtime::block_on(runtime, [](corvane_runtime::TaskHandle<void>& e) -> awaitable<void> {
      auto joined = co_await e.join();
      joined.value();
    }(echoing));
    samples.insert(samples.end(), batch.begin(), batch.end());
  }
  // Samples are sorted once, after all batches. With 2000 samples the median is samples[1000] and
  // the 95th percentile is samples[2000*95/100] = samples[1900].
  std::sort(samples.begin(), samples.end());
  state.counters["median_us"] = samples[samples.size() / 2];
  state.counters["p95_us"] = samples[samples.size() * 95 / 100];
  state.counters["samples"] = static_cast<double>(samples.size());
  // Both clients are closed, viewer first, while the runtime and server still exist; both are
  // destroyed when the function returns.
  corvane_runtime::block_on(runtime, [](std::shared_ptr<SignalingClient> a, std::shared_ptr<SignalingClient> b) -> awaitable<void> {
    co_await a->close();
    co_await b->close();
  }(viewer, host));
}
// Real time is reported because the measured work runs on the runtime's threads while this thread
// waits in block_on.
BENCHMARK(BM_RoutedRoundTripOverWss)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

CORVANE_BENCHMARK_MAIN();
