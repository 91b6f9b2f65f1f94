// The discovery port's reader on what it meets: an honest beacon, and a full datagram
// packed with keys, which costs no more than its length to read.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "corvane_network/discovery/lan_beacon.hpp"
#include "corvane_test/benchmark_main.hpp"

namespace corvane_network::discovery::service {
namespace {

std::string honest_beacon() {
  return write_beacon({std::string(kBeaconMagic), "Office PC", "123456789", "192.168.1.20", "online", kDiscoveryPort,
                       1760000000})
      .value();
}

// As many distinct short keys as fit a datagram, the beacon's own members last.
std::string packed_with_keys() {
  const std::string beacon = honest_beacon();
  std::string members;
  for (int i = 0; members.size() + beacon.size() + 16 < kMaxDatagramSize; ++i) {
    members += "\"" + std::to_string(i) + "\":0,";
  }
  std::string text = beacon;
  text.insert(1, members);
  return text;
}

void read_one(benchmark::State& state, const std::string& datagram) {
  if (!read_beacon(datagram)) throw std::runtime_error("the datagram does not read as a beacon");
  for (auto _ : state) benchmark::DoNotOptimize(read_beacon(datagram));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * datagram.size()));
}

void BM_ReadHonestBeacon(benchmark::State& state) { read_one(state, honest_beacon()); }
BENCHMARK(BM_ReadHonestBeacon);

void BM_ReadDatagramPackedWithKeys(benchmark::State& state) { read_one(state, packed_with_keys()); }
BENCHMARK(BM_ReadDatagramPackedWithKeys);

}  // namespace
}  // namespace corvane_network::discovery::service

CORVANE_BENCHMARK_MAIN();
