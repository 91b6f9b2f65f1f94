// The real STUN server (Debian's coturn, `turnserver`) for tests: STUN only, on one UDP
// port of a loopback address and nothing else (no TCP, TLS or DTLS listener, no CLI, no
// configuration file, its files in a folder of its own). It is ready once it has answered
// a Binding request, and stopped when the fixture goes, or killed with the test process
// should that die first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "corvane_test/subprocess.hpp"
#include "corvane_test/temp_dir.hpp"

namespace corvane_test {

class CoturnServer {
public:
  // Throws std::runtime_error when the server does not answer in time.
  explicit CoturnServer(std::string address = "127.0.0.3");
  ~CoturnServer();
  CoturnServer(const CoturnServer&) = delete;
  CoturnServer& operator=(const CoturnServer&) = delete;

  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }
  // The server as a configured STUN entry: "stun:<address>:<port>".
  std::string entry() const { return "stun:" + address_ + ":" + std::to_string(port_); }
  // What the server logged so far, for a failure message.
  std::string log() const;

private:
  bool start_on_free_port();

  std::string address_;
  std::uint16_t port_ = 0;
  TempDir dir_;
  std::unique_ptr<BackgroundProgram> process_;
};

}  // namespace corvane_test
