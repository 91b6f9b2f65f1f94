// Two instances' network sides as separate processes on one LAN segment, with the
// "internet" beside them: three network namespaces made by the test, the server one
// (anonymous, entered by the test's own thread) holding a bridge with the signalling
// server, its relay and a real STUN server on 10.79.0.254, and two named ones, the host's
// (10.79.0.1) and the viewer's (10.79.0.2), each joined to the bridge by a veth pair.
// Every namespace's only routes lead into the bridge, so nothing leaves the machine.
//
// Each side is a network_side_driver process, spoken to one line at a time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "corvane_test/coturn_server.hpp"
#include "corvane_test/network_namespace.hpp"
#include "corvane_test/relay.hpp"
#include "corvane_test/signaling_server.hpp"
#include "corvane_test/subprocess.hpp"
#include "corvane_test/temp_dir.hpp"

extern char** environ;

namespace corvane_services_test {

using Clock = std::chrono::steady_clock;

// A program whose stdin and stdout the test holds: one command line in, answer lines out.
// Killed and reaped on destruction.
class LineProgram {
public:
  LineProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
              const std::string& log_path) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::system_error(errno, std::generic_category(), "pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The test's own servers' sockets are not close-on-exec: a driver holding one would keep
    // a stopped server's port taken.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> args;
    for (const auto& word : argv) args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** entry = environ; *entry; ++entry) {
      const std::string text = *entry;
      if (!environment.count(text.substr(0, text.find('=')))) env_text.push_back(text);
    }
    for (const auto& [name, value] : environment) env_text.push_back(name + "=" + value);
    std::vector<char*> env;
    for (auto& text : env_text) env.push_back(text.data());
    env.push_back(nullptr);
    const int spawned = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (spawned != 0) {
      pid_ = -1;
      throw std::system_error(spawned, std::generic_category(), "posix_spawnp " + argv.front());
    }
  }

  ~LineProgram() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      // Closing stdin asks the driver to shut down and end; it gets a few seconds.
      if (!exited_within(std::chrono::seconds(10))) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (out_ >= 0) ::close(out_);
  }
  LineProgram(const LineProgram&) = delete;
  LineProgram& operator=(const LineProgram&) = delete;

  int pid() const { return pid_; }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("the driver no longer reads its commands");
    }
  }

  // The next line, or nullopt when none comes within `limit` or the program ended.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd ready{out_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Sends `command` and returns its answer line ("(no answer)" past `limit`).
  std::string ask(const std::string& command, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    send(command);
    return read_line(limit).value_or("(no answer)");
  }

  // Closes stdin and waits for the exit; the exit code, or -1 past `limit`.
  int finish(std::chrono::milliseconds limit) {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    return exited_within(limit) ? exit_code_ : -1;
  }

private:
  bool exited_within(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return true;
    for (const auto end = Clock::now() + limit; Clock::now() < end;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int exit_code_ = -1;
  std::string buffer_;
};

// The three namespaces. Construct it on a thread that has entered a fresh namespace of its
// own (see on_server_side); the named ones are removed, whatever runs in them killed, on
// destruction.
class ThreeNamespaces {
public:
  static constexpr const char* kServerIp = "10.79.0.254";
  static constexpr const char* kHostIp = "10.79.0.1";
  static constexpr const char* kViewerIp = "10.79.0.2";
  // A second viewer's, in the viewer's namespace, once add_second_viewer_address has run.
  static constexpr const char* kSecondViewerIp = "10.79.0.3";
  // The bridge's ports that the two named namespaces hang on.
  static constexpr const char* kHostPort = "ch";
  static constexpr const char* kViewerPort = "cv";

  ThreeNamespaces() {
    static std::atomic<int> counter{0};
    const std::string stem = "cvn" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    host_ = stem + "h";
    viewer_ = stem + "v";
    try {
      using corvane_test::ip;
      ip({"link", "add", "br0", "type", "bridge"});
      ip({"addr", "add", std::string(kServerIp) + "/24", "dev", "br0"});
      ip({"link", "set", "br0", "up"});
      join(host_, kHostPort, kHostIp);
      join(viewer_, kViewerPort, kViewerIp);
    } catch (...) {
      remove();
      throw;
    }
  }
  ~ThreeNamespaces() { remove(); }
  ThreeNamespaces(const ThreeNamespaces&) = delete;
  ThreeNamespaces& operator=(const ThreeNamespaces&) = delete;

  const std::string& host() const { return host_; }
  const std::string& viewer() const { return viewer_; }

  void add_second_viewer_address() const {
    corvane_test::ip({"-n", viewer_, "addr", "add", std::string(kSecondViewerIp) + "/24", "dev", "eth0"});
  }

  // Runs `body` on a thread of its own inside a fresh namespace, the server side. False
  // when namespaces cannot be made here.
  static bool on_server_side(const std::function<void()>& body) {
    bool entered = false;
    std::thread thread([&] {
      if (!corvane_test::enter_new_network_namespace()) return;
      entered = true;
      body();
    });
    thread.join();
    return entered;
  }

private:
  void join(const std::string& name, const std::string& bridge_end, const char* address) {
    using corvane_test::ip;
    ip({"netns", "add", name});
    created_.push_back(name);
    ip({"link", "add", bridge_end, "type", "veth", "peer", "name", "eth0", "netns", name});
    ip({"link", "set", bridge_end, "master", "br0"});
    ip({"link", "set", bridge_end, "up"});
    ip({"-n", name, "link", "set", "lo", "up"});
    ip({"-n", name, "link", "set", "eth0", "addrgenmode", "none"});
    ip({"-n", name, "addr", "add", std::string(address) + "/24", "dev", "eth0"});
    ip({"-n", name, "link", "set", "eth0", "up"});
    ip({"-n", name, "route", "add", "default", "dev", "eth0"});
  }

  void remove() {
    for (const auto& name : created_) corvane_test::remove_named_namespace(name);
    created_.clear();
  }

  std::string host_;
  std::string viewer_;
  std::vector<std::string> created_;
};

// Everything the two sides meet on the server side of the segment. Build it on the server
// side's thread.
struct World {
  ThreeNamespaces spaces;
  corvane_test::TempDir dir;
  corvane_test::Relay relay{corvane_test::RelayOptions{.address = ThreeNamespaces::kServerIp}};
  std::optional<corvane_test::SignalingServer> server;
  corvane_test::CoturnServer stun{ThreeNamespaces::kServerIp};

  World() { server.emplace(server_options()); }

  corvane_test::SignalingServerOptions server_options() const {
    corvane_test::SignalingServerOptions options;
    options.address = ThreeNamespaces::kServerIp;
    options.tls = corvane_test::ServerTls::Pinned;
    options.relay_host = ThreeNamespaces::kServerIp;
    options.relay_port = relay.port();
    options.relay_on_accept = true;
    return options;
  }

  // The server stopped, then started anew on its port with its certificate.
  void restart_server() {
    auto options = server_options();
    options.port = server->port();
    options.certificate_pem = server->certificate_pem();
    options.private_key_pem = server->private_key_pem();
    server->stop();
    server.reset();
    server.emplace(options);
  }
};

// One side's driver process and the device address it announced.
struct Side {
  std::unique_ptr<LineProgram> process;
  std::string address;  // nine digits
  std::filesystem::path data;  // its data folder
  // The lines of its log so far that hold every one of `parts`.
  std::size_t log_lines_with(const std::vector<std::string>& parts) const {
    std::ifstream file(data / "driver.log");
    std::size_t count = 0;
    for (std::string line; std::getline(file, line);) {
      bool all = true;
      for (const auto& part : parts) all = all && line.find(part) != std::string::npos;
      if (all) ++count;
    }
    return count;
  }
  std::string ask(const std::string& command, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return process->ask(command, limit);
  }
};

struct SideOptions {
  bool signaling = true;
  bool discovery = true;
  std::optional<std::string> password;
  bool unattended = false;
  // Every block a failed password earns lasts as long as a host's can (--long-blocks).
  bool long_blocks = false;
  // Long enough for a test to answer under load, short enough for an expiry to be waited for.
  int approval_secs = 3;
  // How long the side's start waits for the signalling server to answer its connect.
  int signaling_connect_secs = 2;
  // The system's own retransmission backoff on the session streams, as where it cannot be
  // capped.
  bool system_backoff = false;
  // A viewed host silent this long is let go of (--silence-ms); the shipped bounds otherwise.
  std::optional<std::chrono::milliseconds> silence;
};

// A side's driver launched in namespace `space` at `ip` on X display `display`, its start
// under way: nothing is waited for. `tag` keeps its data folder apart.
inline Side launch_side(World& world, const std::string& space, const char* ip, const std::string& display,
                        const std::string& tag, const SideOptions& options = {}) {
  const auto data = world.dir / (std::string(ip) + tag);
  std::filesystem::create_directories(data);
  std::vector<std::string> argv{"ip", "netns", "exec", space, CORVANE_NETWORK_DRIVER, "--ip", ip,
                                "--data", data.string(), "--name", space == world.spaces.host() ? "Host" : "Viewer",
                                "--stun", world.stun.entry(), "--approval-secs", std::to_string(options.approval_secs)};
  if (options.signaling) {
    argv.insert(argv.end(), {"--signaling", world.server->url(), "--pin", world.server->certificate_pin()});
  }
  if (!options.discovery) argv.push_back("--no-discovery");
  if (options.unattended) argv.push_back("--unattended");
  if (options.long_blocks) argv.push_back("--long-blocks");
  if (options.system_backoff) argv.push_back("--system-backoff");
  if (options.silence) argv.insert(argv.end(), {"--silence-ms", std::to_string(options.silence->count())});
  if (options.password) argv.insert(argv.end(), {"--password", *options.password});
  argv.insert(argv.end(), {"--signaling-connect-secs", std::to_string(options.signaling_connect_secs)});
  return Side{std::make_unique<LineProgram>(argv, std::map<std::string, std::string>{{"DISPLAY", display}},
                                            (data / "driver.log").string()),
              "", data};
}

// Waits for a launched side's LAN side to come online ("ready") and, with signalling, for
// its registration; fills in its address.
inline void await_started(Side& side, const SideOptions& options = {}) {
  // Both waits only guard against a hang: a loaded machine may take long to start a side.
  const auto ready = side.process->read_line(std::chrono::seconds(120)).value_or("(nothing)");
  if (ready.rfind("ready ", 0) != 0) throw std::runtime_error("the side did not start: " + ready);
  side.address = ready.substr(6);
  if (options.signaling && side.ask("wait-registered 60", std::chrono::seconds(90)) != "registered") {
    throw std::runtime_error("the side did not register with the signalling server");
  }
}

// A side started in namespace `space` at `ip` on X display `display`, its LAN side online
// ("ready") and, with signalling, registered. `tag` keeps its data folder apart.
inline Side start_side(World& world, const std::string& space, const char* ip, const std::string& display,
                       const std::string& tag, const SideOptions& options = {}) {
  Side side = launch_side(world, space, ip, display, tag, options);
  await_started(side, options);
  return side;
}

// The end of every side's log that `world` started, for a failed test's output.
inline std::string side_logs(const World& world, std::size_t lines = 400) {
  std::string shown;
  for (const auto& entry : std::filesystem::directory_iterator(world.dir.path())) {
    std::ifstream file(entry.path() / "driver.log");
    std::deque<std::string> tail;
    for (std::string line; std::getline(file, line);) {
      tail.push_back(std::move(line));
      if (tail.size() > lines) tail.pop_front();
    }
    shown += "--- the log of side " + entry.path().filename().string() + ", its last lines:\n";
    for (const auto& line : tail) shown += line + "\n";
  }
  return shown;
}

// Whether `side`'s log holds a line containing `text`.
inline bool log_shows(const Side& side, const std::string& text) { return side.log_lines_with({text}) > 0; }

// Runs nft `script` inside namespace `space`.
inline void nft(const std::string& space, const std::string& script) {
  const auto ran = corvane_test::run_program({"ip", "netns", "exec", space, "nft", script});
  if (ran.exit_code != 0) throw std::runtime_error("nft failed: " + ran.error_output);
}

// Drops TCP to the session port inside namespace `space`: the direct path is blocked.
inline void drop_session_port(const std::string& space) {
  nft(space,
      "add table inet block; add chain inet block input { type filter hook input priority 0; }; "
      "add rule inet block input tcp dport 47900 drop");
}

// Drops every packet, both ways and for good, of the TCP connections established inside
// namespace `space` to remote port `port`, as when this side's network went away under them
// (its address changed, say); its new connections pass. The number of connections cut.
inline std::size_t cut_connections_to(const std::string& space, std::uint16_t port) {
  const auto listed = corvane_test::run_program(
      {"ip", "netns", "exec", space, "ss", "-Htn", "state", "established", "dport", "=", ":" + std::to_string(port)});
  if (listed.exit_code != 0) throw std::runtime_error("ss failed: " + listed.error_output);
  const auto split = [](const std::string& endpoint) {
    const auto colon = endpoint.rfind(':');
    return std::pair{endpoint.substr(0, colon), endpoint.substr(colon + 1)};
  };
  std::string script =
      "add table inet cut; add chain inet cut input { type filter hook input priority 0; }; "
      "add chain inet cut output { type filter hook output priority 0; }; ";
  std::size_t cut = 0;
  std::istringstream lines(listed.output);
  for (std::string line; std::getline(lines, line);) {
    // Receive queue, send queue, local address:port, peer address:port.
    std::istringstream words(line);
    std::string received, sent, local, peer;
    if (!(words >> received >> sent >> local >> peer)) continue;
    const auto [local_ip, local_port] = split(local);
    const auto [peer_ip, peer_port] = split(peer);
    script += "add rule inet cut output ip daddr " + peer_ip + " tcp sport " + local_port + " tcp dport " + peer_port +
              " drop; add rule inet cut input ip saddr " + peer_ip + " tcp sport " + peer_port + " tcp dport " +
              local_port + " drop; ";
    ++cut;
  }
  if (cut > 0) nft(space, script);
  return cut;
}

// Drops every IP packet that crosses the bridge port `port` (ThreeNamespaces::kHostPort or
// kViewerPort), both ways, as when that PC's network goes down somewhere beyond its own
// link: what it sends is gone without a word, and nothing reaches it. Run on the server
// side's thread; `false` takes the drop away.
inline void cut_port(const std::string& port, bool cut) {
  std::string rules = "delete table bridge outage";
  if (cut) {
    const std::string in = " iifname " + port + " ether type ip drop; ";
    const std::string out = " oifname " + port + " ether type ip drop; ";
    rules = "add table bridge outage; ";
    for (const std::string hook : {"forward", "input", "output"}) {
      rules += "add chain bridge outage " + hook + " { type filter hook " + hook + " priority 0; }; ";
      if (hook != "output") rules += "add rule bridge outage " + hook + in;
      if (hook != "input") rules += "add rule bridge outage " + hook + out;
    }
  }
  const auto ran = corvane_test::run_program({"nft", rules});
  if (!ran.finished || ran.exit_code != 0) throw std::runtime_error("nft failed: " + ran.error_output);
}

}  // namespace corvane_services_test
