// The strict signalling reader against boost::json::parse on the same texts: a mix of the
// messages an instance receives in a session's life, heavy on heartbeats and candidates.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "corvane_network/signaling/message.hpp"
#include "corvane_test/benchmark_main.hpp"

namespace corvane_network::signaling {
namespace {

namespace m = message;

// Each typed message is written with to_json, so both readers parse exactly the same bytes. That
// gives twelve texts, followed by one hand-written text that the writer would not produce.
std::vector<std::string> message_mix() {
  const Uuid a = Uuid::parse("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b").value();
  const Uuid b = Uuid::parse("0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9").value();
  std::vector<DiscoveredDevice> devices;
  // The five devices differ in their address suffix, their name, the alternating flag and a
  // timestamp rising by one.
  for (int i = 0; i < 5; ++i) {
    devices.push_back({b, "123 456 78" + std::to_string(i), "Workstation " + std::to_string(i),
                       "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=", i % 2 == 0,
                       1760000000 + i, "1.4.2", "3"});
  }
  // Four of the twelve are Pings and two are IceCandidates, which weights the mix toward the
  // frequent kinds.
  const std::vector<SignalingMessage> messages = {
      m::RegisterChallenge{"b64nonceAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
      m::RegisterAck{true, "registered", "3", "3"},
      m::DiscoverResponse{devices},
      m::ConnectRequest{a, "123 456 789", b, 0x1f, std::nullopt, "Laptop", "987 654 321"},
      m::ConnectResponse{a, true, std::nullopt, std::string(64, 'c')},
      m::SessionRelayReady{a, "relay.example.net", 3478, "dG9rZW4tdG9rZW4tdG9rZW4", "viewer"},
      m::IceCandidate{a, R"({"lan":"192.168.1.20:41000","public":"203.0.113.7:41000","port":41000})",
                      "p2p-endpoint", std::nullopt},
      m::IceCandidate{a, "candidate:842163049 1 udp 1677729535 203.0.113.7 41000 typ srflx", "0", 0u},
      m::Ping{1760000000},
      m::Ping{1760000020},
      m::Ping{1760000040},
      m::Ping{1760000060},
  };
  std::vector<std::string> texts;
  for (const SignalingMessage& message : messages) texts.push_back(message.to_json());
  // A server that puts the payload first and adds keys of its own.
  texts.push_back(R"({"payload":{"session_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","accepted":false,)"
                  R"("reason":"busy"},"id":42,"type":"ConnectResponse","ts":"2025-10-01T12:00:00Z"})");
  return texts;
}

// The byte total is the sum of the text lengths, used for throughput figures.
std::size_t total_size(const std::vector<std::string>& texts) {
  std::size_t size = 0;
  for (const std::string& text : texts) size += text.size();
  return size;
}

// Any text the reader refuses throws, so this benchmark also checks that every text in the mix,
// the reordered one with extra keys included, is accepted.
void BM_StrictReader(benchmark::State& state) {
  const auto texts = message_mix();
  for (auto _ : state) {
    for (const std::string& text : texts) {
      auto read = SignalingMessage::from_json(text);
      if (!read) throw std::runtime_error(read.error().to_string());
      benchmark::DoNotOptimize(read);
    }
  }
  // Throughput counts every text once per iteration: bytes are iterations times total_size, items
  // are iterations times the number of texts.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_size(texts)));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
}
BENCHMARK(BM_StrictReader);

// This is the baseline: a generic parse into a boost::json::value with no check of the message's
// shape.
void BM_BoostJsonParse(benchmark::State& state) {
  const auto texts = message_mix();
  for (auto _ : state) {
    for (const std::string& text : texts) {
      boost::json::value value = boost::json::parse(text);
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_size(texts)));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
}
BENCHMARK(BM_BoostJsonParse);

void BM_Writer(benchmark::State& state) {
  std::vector<SignalingMessage> messages;
  // The messages to write are obtained by reading the mix, so the hand-written text enters as the
  // message the reader made of it.
  for (const std::string& text : message_mix()) messages.push_back(SignalingMessage::from_json(text).value());
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const SignalingMessage& message : messages) {
      std::string text = message.to_json();
      // Bytes are summed from the texts actually written rather than from total_size, because a
      // written text need not have the length of the text it was read from.
      bytes += text.size();
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages.size()));
}
BENCHMARK(BM_Writer);

}  // namespace
}  // namespace corvane_network::signaling
CORVANE_BENCHMARK_MAIN();
