/*
 * Starts coturn as a background program on a freshly picked UDP port of one IPv4 address and waits
 * until it answers a STUN Binding request. The constructor makes up to three attempts; each
 * attempt stops the previous server, picks a port by letting the kernel bind port 0, clears the
 * old log, launches the server, and then probes it with 50 ms Binding requests for up to 15
 * seconds. An attempt gives up early when the process exits or its log reports a bind failure.
 * log() joins the captured output and the log file, both kept in the fixture's own folder.
 */
#include "corvane_test/coturn_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace corvane_test {

namespace {

using Clock = std::chrono::steady_clock;

// A UDP socket closed with the scope.
class UdpSocket {
public:
  // SOCK_CLOEXEC keeps this descriptor out of programs started while it is open.
  UdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("no UDP socket for the STUN server's fixture");
  }
  ~UdpSocket() { ::close(fd_); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  int fd() const { return fd_; }

private:
  int fd_;
};

sockaddr_in socket_address(const std::string& address, std::uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  // inet_pton returns 1 only for a valid IPv4 text; 0 or -1 both end in the exception.
  if (::inet_pton(AF_INET, address.c_str(), &out.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + address);
  }
  return out;
}

// A port that nobody holds on `address` at this moment.
std::uint16_t free_udp_port(const std::string& address) {
  UdpSocket socket;
  // Port 0 lets the kernel choose; getsockname reads the chosen port back. The socket closes on
  // return, which frees the port again.
  sockaddr_in bound = socket_address(address, 0);
  socklen_t size = sizeof bound;
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0 ||
      ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
    throw std::runtime_error("no free UDP port on " + address);
  }
  return ntohs(bound.sin_port);
}

// Whether the server answers a Binding request within `wait`.
bool answers_binding(const sockaddr_in& server, std::chrono::milliseconds wait) {
  UdpSocket socket;
  // A 20-byte Binding request header: message type 0x0001, length 0, the STUN magic cookie, then a
  // 12-byte transaction id.
  const std::array<unsigned char, 20> request = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 'c', 'o',
                                                 't',  'u',  'r',  'n',  '-',  'r',  'e',  'a',  'd', 'y'};
  if (::sendto(socket.fd(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&server),
               sizeof server) != static_cast<ssize_t>(request.size())) {
    return false;
  }
  pollfd readable{socket.fd(), POLLIN, 0};
  if (::poll(&readable, 1, static_cast<int>(wait.count())) != 1) return false;
  std::array<unsigned char, 512> answer{};
  const ssize_t size = ::recv(socket.fd(), answer.data(), answer.size(), 0);
  // Any reply of at least a header's 20 bytes whose type is 0x0101, a Binding success response,
  // counts; its transaction id is not checked.
  return size >= 20 && answer[0] == 0x01 && answer[1] == 0x01;
}

}  // namespace

CoturnServer::CoturnServer(std::string address) : address_(std::move(address)) {
  // The port is free when picked but may be taken before the server binds it; the server
  // then retries the same port for ever, so a new one is picked instead.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (start_on_free_port()) return;
  }
  // The log is read before the process is reset, so the exception carries whatever the failed
  // attempts wrote.
  const std::string output = log();
  process_.reset();
  throw std::runtime_error("turnserver did not answer on " + address_ + ":\n" + output);
}

CoturnServer::~CoturnServer() = default;

bool CoturnServer::start_on_free_port() {
  // Stops any server left from an earlier attempt before its port is abandoned.
  process_.reset();
  port_ = free_udp_port(address_);
  const std::string folder = dir_.path().string();
  // Without this, a "Cannot bind" line from an earlier attempt would end the new attempt at once.
  std::filesystem::remove(dir_ / "turnserver.log");
  // setpriv makes the server die with the test process, however that ends.
  process_ = std::make_unique<BackgroundProgram>(
      std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", "turnserver", "-n", "--stun-only", "--no-tcp",
                               "--no-tls", "--no-dtls", "--no-cli", "--no-rfc5780", "--listening-ip", address_,
                               "--listening-port", std::to_string(port_), "--relay-threads", "1", "--pidfile",
                               folder + "/turnserver.pid", "--log-file", folder + "/turnserver.log", "--simple-log",
                               "--no-stdout-log", "--db", folder + "/turndb"},
      folder + "/turnserver.out");
  const sockaddr_in server = socket_address(address_, port_);
  const auto end = Clock::now() + std::chrono::seconds(15);
  // The loop also stops when the server exits, so a crashed launch does not wait out the full 15
  // seconds.
  while (Clock::now() < end && process_->running()) {
    if (answers_binding(server, std::chrono::milliseconds(50))) return true;
    if (log().find("Cannot bind") != std::string::npos) return false;
  }
  return false;
}

std::string CoturnServer::log() const {
  std::string text;
  for (const char* name : {"turnserver.out", "turnserver.log"}) {
    std::ifstream in(dir_ / name);
    // A file that does not exist yet opens as an empty stream and adds nothing.
    text.append(std::istreambuf_iterator<char>(in), {});
  }
  return text;
}

}  // namespace corvane_test
