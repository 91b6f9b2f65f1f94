// A TCP relay for tests: each side sends one join line, compact JSON
// {"role":"host"|"viewer","session_id":"SES-<uuid>","token":"..."} and a line feed; two
// sides with the same session_id and token and opposite roles are paired, and the relay
// then copies bytes both ways until either side closes, when it closes both.
//
// The relay runs on its own thread; every member may be called from any other thread.
// stop() (and the destructor) closes every connection and ends that thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace corvane_test {

struct RelayOptions {
  std::string address = "127.0.0.2";
  std::uint16_t port = 0;  // 0: a free port, see port()
  // A join line longer than this, or not complete within join_deadline, closes the side.
  std::size_t max_join_line = 1024;
  std::chrono::milliseconds join_deadline = std::chrono::seconds(5);
  // How long a joined side waits for its partner before it is closed.
  std::chrono::milliseconds pair_deadline = std::chrono::seconds(30);
};

class Relay {
public:
  // Listens before it returns; throws std::runtime_error when it cannot.
  explicit Relay(RelayOptions options = {});
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  void stop();

  const std::string& address() const;
  std::uint16_t port() const;

  // Close every new connection at once, without reading its join line.
  void set_refusing(bool refusing);

  std::size_t pairings() const;
  // Join lines taken, paired or not.
  std::size_t joins() const;
  // Bytes copied between paired sides, both directions together.
  std::uint64_t bytes_carried() const;
  // Join lines refused: malformed, too long, late, or a second side of the same role.
  std::size_t refused_joins() const;
  bool wait_for_pairings(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10));

private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corvane_test
