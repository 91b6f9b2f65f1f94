// One instance's whole network side as a process of its own (network manager, LAN host,
// discovery, signalling, connection service), for the tests and benchmarks that put two
// instances in separate network namespaces. Built like the program builds it, with the
// timers shortened; the screen is $DISPLAY's. Started with
//
//   network_side_driver --ip IP --data DIR [--name NAME] [--signaling URL [--pin HEX]]
//                       [--stun ENTRY] [--password PASSWORD] [--unattended]
//                       [--approval-secs N] [--no-discovery] [--signaling-connect-secs N]
//                       [--long-blocks] [--system-backoff] [--silence-ms N]
//
// it starts the network side (network manager start: discovery, LAN listener on IP,
// signalling when given, whose connect waits up to --signaling-connect-secs, 2 by
// default; with --long-blocks, each block that failed passwords earn lasts the longest a
// host's may; --system-backoff leaves the system's own waits between resends on the session
// streams, as where they cannot be capped; --silence-ms N lets go of a viewed host that
// sends nothing for N ms, and of a peer whose stream goes unanswered a second longer,
// probing it after a second without traffic), prints "ready ADDRESS" with the device's
// nine-digit address, then answers one line per command read from stdin:
//
//   await-request SECONDS     "request SESSION_ID" once a request waits for the user, or "no request"
//   await-clear SECONDS       "clear" once no request waits, or "still pending"
//   await-no-peer SECONDS     "no peer" once no peer holds the LAN session slot, or "peer"
//   await-end SECONDS         "ended REASON" for the next end of a viewed connection that this
//                             command has not told yet (the reason the user is shown), or
//                             "not ended"
//   pending                   "pending N": the requests waiting for the user
//   shown                     "shown NAME": the name the user is shown for the oldest waiting
//                             request (as UTF-8), or "shown none"
//   audit ACTION              "audit TOTAL MATCHING": the entries of the trail in memory, and
//                             those whose action is ACTION (the rest of the line); the
//                             trail's file is DIR/logs/audit.jsonl
//   respond SESSION_ID yes|no "responded" or "failed: ERROR"
//   connect TARGET [PASSWORD] "connected TRANSPORT REMOTE_ADDRESS MICROSECONDS" or "failed: ERROR"
//   frames COUNT SECONDS      "frames N" for the frames received until COUNT or the deadline
//   rate SECONDS              "rate FRAMES MEDIAN_GAP_US" for the frames received meanwhile
//   record SECONDS FOLDER     every frame received meanwhile written to FOLDER as
//                             "ARRIVAL_MICROS.jpg" (the monotonic clock): "recorded N"
//   move X Y                  moves the viewed host's pointer: "sent" or "failed: ERROR"
//   disconnect                "disconnected" or "failed: ERROR"
//   status                    "status registered=0|1 lan_online=0|1 serving=0|1 tasks=N
//                              current=TRANSPORT|none remote=ADDRESS|none quality=LATENCY/FPS/SCORE"
//   await-tasks N SECONDS     "tasks N" once the network manager runs N tasks, else "tasks M" (the count then)
//   nearby                    "nearby ADDRESS,ADDRESS,..." (sorted)
//   wait-registered SECONDS   "registered" or "not registered"
//   decoy PORT [IP]           a listener on 127.0.0.1:PORT (or IP:PORT, an address of this
//                             machine's own) standing for a service of this machine's own
//                             that nobody may send us to: "decoy" or "failed: ERROR"
//   decoy-heard               "heard N", the connections the decoy has taken so far
//   shutdown                  the network side taken down: "shut down tasks=N"
//   start                     the network start asked again: "started"
//   set-password PASSWORD     the connection password stored and the check brought up to
//                             date, as the password command does: "password set"
//   set-security unattended=0|1 require=0|1
//                             the two switches saved, as a settings save does: "security set"
//   quit                      ends the process (after a shutdown when none was asked)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane_common/audit.hpp"
#include "corvane_common/config.hpp"
#include "corvane_common/logging.hpp"
#include "corvane_crypto/device_key.hpp"
#include "corvane_crypto/password_key.hpp"
#include "corvane_db/db_pool.hpp"
#include "corvane_db/migrations.hpp"
#include "corvane_input/injector.hpp"
#include "corvane_network/discovery/service.hpp"
#include "corvane_network/lan_session/lan_host.hpp"
#include "corvane_network/lan_session/wire.hpp"
#include "corvane_network/signaling/client.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_runtime/task.hpp"
#include "corvane_runtime/time.hpp"
#include "corvane_services/event_bus.hpp"
#include "corvane_services/lifecycle.hpp"
#include "corvane_services/managers/connection.hpp"
#include "corvane_services/managers/device.hpp"
#include "corvane_services/managers/lan_session.hpp"
#include "corvane_services/managers/network.hpp"
#include "corvane_services/managers/session.hpp"
#include "corvane_services/services/auth.hpp"
#include "corvane_services/services/connection.hpp"

namespace {

namespace asio = boost::asio;
namespace ls = corvane_network::lan_session;
namespace net = corvane_services::managers::network;
namespace sig = corvane_network::signaling;
using namespace corvane_services;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  std::map<std::string, std::string> values;
  std::map<std::string, bool> flags;

  Options(int argc, char** argv) {
    static const std::vector<std::string> valued = {"--ip", "--data", "--name", "--signaling", "--pin",
                                                    "--stun", "--password", "--approval-secs",
                                                    "--signaling-connect-secs", "--silence-ms"};
    for (int i = 1; i < argc; ++i) {
      const std::string word = argv[i];
      if (std::find(valued.begin(), valued.end(), word) != valued.end()) {
        if (i + 1 >= argc) throw std::invalid_argument(word + " needs a value");
        values[word] = argv[++i];
      } else if (word == "--unattended" || word == "--no-discovery" || word == "--long-blocks" ||
                 word == "--system-backoff") {
        flags[word] = true;
      } else {
        throw std::invalid_argument("unknown option " + word);
      }
    }
    if (!values.count("--ip") || !values.count("--data")) throw std::invalid_argument("--ip and --data are required");
  }
  std::optional<std::string> value(const std::string& name) const {
    const auto found = values.find(name);
    return found == values.end() ? std::nullopt : std::optional(found->second);
  }
  bool flag(const std::string& name) const { return flags.count(name) != 0; }
};

// The answers' own stream: standard output is handed to the log, which goes to stderr.
FILE* answers = stdout;

void print(const std::string& line) {
  std::fputs((line + "\n").c_str(), answers);
  std::fflush(answers);
}

// The side's log goes to stderr, so a failed test can show what each side did.
void log_to_stderr() {
  const int own = dup(STDOUT_FILENO);
  FILE* stream = own < 0 ? nullptr : fdopen(own, "w");
  if (stream == nullptr || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) throw std::runtime_error("no answer stream");
  answers = stream;
  setenv("NO_COLOR", "1", 1);
  // Debug, but without a line for every heartbeat; a caller's own filter wins.
  setenv("CORVANE_LOG", "info,corvane=debug,corvane_network::signaling=info", 0);
  (void)corvane_common::logging::init({.log_to_file = false, .level = corvane_common::logging::LogLevel::Debug});
}

long long micros_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

template <class T>
T must(corvane_core::Result<T> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().to_string());
  return std::move(*result);
}

// One instance, assembled as the program assembles it.
struct Instance {
  Instance(const Options& options, corvane_runtime::Runtime& runtime)
      : ip(*options.value("--ip")),
        audit(corvane_common::audit::AuditLog::open(
            corvane_common::paths::AppPaths::under(*options.value("--data")),
            corvane_common::audit::PeerEntryLimits{.summary_period = 1s})),
        db(must(corvane_db::DbPool::open(std::filesystem::path(*options.value("--data")) / "corvane.db"), "database")),
        devices(std::make_shared<managers::device::DeviceManager>(db)) {
    if (auto migrated = corvane_db::migrations::run(db); !migrated) {
      throw std::runtime_error("migration: " + migrated.error().to_string());
    }
    local = must(devices->register_local_device(options.value("--name").value_or("Instance")), "local device");

    ls::LanSessionSettings lan_settings;
    lan_settings.rejection_reset_delay = 100ms;
    lan_settings.handshake_timeout = 5s;
    if (options.flag("--long-blocks")) {
      // The block the fourth failure earns, a requester's own and the one all relayed
      // requesters share, is as long as any host's: its refusal gives the longest wait.
      lan_settings.throttle_unit = 10min;
      lan_settings.relayed_overall_cap = ls::kLongestHoldOff;
    }
    if (options.flag("--system-backoff")) lan_settings.longest_resend_wait = {};
    if (auto silence = options.value("--silence-ms")) {
      // The viewer's own bound comes first: its stream is still open when it lets go.
      lan_settings.silent_host_timeout = std::chrono::milliseconds(std::stoi(*silence));
      lan_settings.dead_peer_timeout = lan_settings.silent_host_timeout + 1s;
      lan_settings.keepalive_idle = 1s;
      lan_settings.keepalive_interval = 1s;
    }
    lan = std::make_shared<managers::lan_session::LanSessionManager>(
        ls::LanHost::create(lan_settings),
        managers::lan_session::LanSessionManagerOptions{{asio::ip::make_address(ip), net::kSessionPort}});

    corvane_common::config::SecurityConfig security;
    security.unattended_access = options.flag("--unattended");
    security.require_password = options.value("--password").has_value();
    security.approval_timeout_secs = static_cast<std::uint32_t>(std::stoi(options.value("--approval-secs").value_or("30")));
    corvane_common::config::NetworkConfig config;
    config.signaling_url = options.value("--signaling").value_or("");
    config.signaling_cert_sha256 = options.value("--pin");
    config.stun_servers.clear();
    if (auto stun = options.value("--stun")) config.stun_servers.push_back(*stun);
    config.connection_timeout_secs = 1;
    net::NetworkSettings settings;
    settings.min_approval_window = 1s;
    settings.approval_deadline = 10s;
    settings.reconnect_period = 200ms;
    const std::chrono::seconds signaling_connect(std::stoi(options.value("--signaling-connect-secs").value_or("2")));
    settings.signaling_attach_limit = std::max<std::chrono::seconds>(5s, signaling_connect + 3s);
    settings.endpoint_wait = 2s;
    settings.relay_head_start = 1s;
    settings.relay_connect_limit = 5s;
    network = net::NetworkManager::create(config, security, sessions, devices, events, local.id, runtime.executor(),
                                          settings);
    network->set_viewer_settings(
        {.answer_grace = 1s, .directory_deadline = 2s, .endpoint_deadline = 2s, .relay_deadline = 5s});
    if (auto password = options.value("--password")) {
      auth->set_connection_password_hash(must(corvane_crypto::hash_password(*password), "password"));
    }
    network->install_auth(auth);
    network->install_audit(audit);
    network->install_lan_host({lan, capture, input});
    if (!options.flag("--no-discovery")) {
      network->install_discovery(std::make_shared<corvane_network::discovery::service::DiscoveryService>());
    }
    if (!config.signaling_url.empty()) {
      sig::SignalingSettings signaling;
      signaling.connect_timeout = signaling_connect;
      signaling.registration_timeout = 2s;
      signaling.heartbeat_interval = 1s;
      network->install_signaling(sig::SignalingClient::create(config.signaling_url, config.signaling_cert_pin(), signaling));
      network->set_device_identity(must(corvane_crypto::DeviceKey::generate(), "device key").document());
    }
    (void)lifecycle->mark_running();
    service = std::make_shared<services::connection::ConnectionService>(
        connection, devices, sessions, network, lan, auth, events, lifecycle,
        services::connection::ConnectionSettings{.relay_connect_timeout = 5s, .lan_decision_timeout = 10s});
  }

  // Whether this instance's own listener takes connections now.
  bool serving() const {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({asio::ip::make_address(ip), net::kSessionPort}, error);
    if (error) return false;
    // While nothing listens, the system may give the probe the session port itself: it then
    // reaches itself, which is no listener, and is reset at its close instead of holding
    // the port for a minute.
    if (socket.local_endpoint(error) != socket.remote_endpoint(error)) return true;
    socket.set_option(asio::socket_base::linger(true, 0), error);
    return false;
  }

  std::string ip;
  corvane_common::audit::AuditLog audit;
  corvane_db::DbPool db;
  std::shared_ptr<managers::device::DeviceManager> devices;
  corvane_core::models::Device local;
  std::shared_ptr<managers::session::SessionManager> sessions = std::make_shared<managers::session::SessionManager>();
  std::shared_ptr<events::EventBus> events = std::make_shared<events::EventBus>();
  // Read by the command loop alone (await-end).
  corvane_runtime::BroadcastReceiver<events::AppEvent> seen = events->subscribe();
  std::shared_ptr<services::auth::AuthService> auth = std::make_shared<services::auth::AuthService>(
      corvane_core::models::UserProfile{}, services::auth::OtpKey{}, services::auth::OtpKey{});
  std::shared_ptr<lifecycle::Lifecycle> lifecycle = std::make_shared<lifecycle::Lifecycle>();
  std::shared_ptr<managers::connection::ConnectionManager> connection =
      std::make_shared<managers::connection::ConnectionManager>();
  managers::lan_session::CaptureService capture;
  managers::lan_session::InputService input{corvane_input::injector::InputInjector::create()};
  std::shared_ptr<managers::lan_session::LanSessionManager> lan;
  std::shared_ptr<net::NetworkManager> network;
  std::shared_ptr<services::connection::ConnectionService> service;
};

// A service of this machine's own, on loopback or another of its addresses, that no peer
// or server may send us to: it
// counts who came and holds their connections open, as a service that answers late would.
class Decoy {
public:
  Decoy(const asio::ip::address& address, std::uint16_t port) : acceptor_(io_, {address, port}) {
    accept_next();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Decoy() {
    io_.stop();
    thread_.join();
  }
  Decoy(const Decoy&) = delete;
  Decoy& operator=(const Decoy&) = delete;

  std::size_t heard() const { return heard_.load(); }

private:
  void accept_next() {
    acceptor_.async_accept([this](boost::system::error_code error, asio::ip::tcp::socket caller) {
      if (error) return;
      ++heard_;
      held_.push_back(std::move(caller));
      accept_next();
    });
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<asio::ip::tcp::socket> held_;  // on the decoy's thread only
  std::atomic<std::size_t> heard_{0};
  std::thread thread_;
};

// Polls `done` every few milliseconds until it holds or `limit` passes.
template <class F>
bool poll_until(F done, Clock::duration limit) {
  for (const auto end = Clock::now() + limit; !done();) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string status_of(Instance& instance) {
  const auto current = instance.service->current_connection();
  const auto quality = instance.service->connection_quality();
  std::ostringstream line;
  line << "status registered=" << instance.network->registered() << " lan_online=" << instance.network->lan_online()
       << " serving=" << instance.serving() << " tasks=" << instance.network->running_tasks()
       << " current=" << (current ? current->transport : "none")
       << " remote=" << (current && current->remote_address ? *current->remote_address : "none")
       << " quality=" << quality.latency_ms << "/" << quality.fps << "/" << static_cast<int>(quality.score);
  return line.str();
}

// Frames of the viewed screen received within `limit`, until `count` when it is not zero;
// with `gaps`, the time between consecutive frames.
int count_frames(Instance& instance, int count, Clock::duration limit, std::vector<Clock::duration>* gaps) {
  int frames = 0;
  auto last = Clock::now();
  for (const auto end = last + limit; Clock::now() < end && (count == 0 || frames < count);) {
    if (instance.lan->host()->take_remote_frame().empty()) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    const auto now = Clock::now();
    if (gaps && frames > 0) gaps->push_back(now - last);
    last = now;
    ++frames;
  }
  return frames;
}

void shut_down(corvane_runtime::Runtime& runtime, Instance& instance) {
  corvane_runtime::block_on(runtime, instance.network->shutdown());
  corvane_runtime::block_on(runtime, instance.lan->shutdown());
}

void serve(corvane_runtime::Runtime& runtime, Instance& instance) {
  bool shut = false;
  std::optional<Decoy> decoy;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "await-request") {
      int seconds = 10;
      words >> seconds;
      std::optional<net::PendingRequestView> shown;
      poll_until([&] { return (shown = instance.network->pending_connection_request()).has_value(); },
                 std::chrono::seconds(seconds));
      print(shown ? "request " + shown->session_id : "no request");
    } else if (command == "await-clear") {
      int seconds = 10;
      words >> seconds;
      const bool clear = poll_until([&] { return !instance.network->pending_connection_request(); },
                                    std::chrono::seconds(seconds));
      print(clear ? "clear" : "still pending");
    } else if (command == "await-no-peer") {
      int seconds = 10;
      words >> seconds;
      const bool free = poll_until([&] { return !instance.lan->host()->has_peer(); }, std::chrono::seconds(seconds));
      print(free ? "no peer" : "peer");
    } else if (command == "await-end") {
      int seconds = 10;
      words >> seconds;
      std::optional<std::string> reason;
      poll_until([&] {
        while (auto received = instance.seen.try_recv()) {
          const auto* event = std::get_if<events::AppEvent>(&*received);
          const auto* ended = event ? std::get_if<events::ConnectionEnded>(event) : nullptr;
          if (ended) {
            reason = ended->reason;
            return true;
          }
        }
        return false;
      }, std::chrono::seconds(seconds));
      print(reason ? "ended " + *reason : "not ended");
    } else if (command == "pending") {
      print("pending " + std::to_string(instance.network->pending_requests().size()));
    } else if (command == "shown") {
      const auto shown = instance.network->pending_connection_request();
      print("shown " + (shown ? shown->peer_name : std::string("none")));
    } else if (command == "audit") {
      std::string action;
      std::getline(words >> std::ws, action);
      const auto entries = instance.audit.entries();
      const auto matching = std::count_if(entries.begin(), entries.end(), [&](const auto& e) { return e.action == action; });
      print("audit " + std::to_string(entries.size()) + " " + std::to_string(matching));
    } else if (command == "respond") {
      std::string session_id, answer;
      words >> session_id >> answer;
      auto answered = corvane_runtime::block_on(
          runtime, instance.network->respond_connection_request(session_id, answer == "yes"));
      print(answered ? "responded" : "failed: " + answered.error().to_string());
    } else if (command == "connect") {
      std::string target, password;
      words >> target >> password;
      const auto start = Clock::now();
      auto connected = corvane_runtime::block_on(
          runtime, instance.service->connect_to_device(target, password.empty() ? std::nullopt : std::optional(password)));
      if (connected) {
        print("connected " + connected->transport + " " + connected->remote_address.value_or("none") + " " +
              std::to_string(micros_since(start)));
      } else {
        print("failed: " + connected.error().to_string());
      }
    } else if (command == "frames") {
      int count = 1, seconds = 10;
      words >> count >> seconds;
      print("frames " + std::to_string(count_frames(instance, count, std::chrono::seconds(seconds), nullptr)));
    } else if (command == "rate") {
      int seconds = 5;
      words >> seconds;
      std::vector<Clock::duration> gaps;
      const int frames = count_frames(instance, 0, std::chrono::seconds(seconds), &gaps);
      std::sort(gaps.begin(), gaps.end());
      const auto median = gaps.empty() ? Clock::duration{} : gaps[gaps.size() / 2];
      print("rate " + std::to_string(frames) + " " +
            std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(median).count()));
    } else if (command == "record") {
      int seconds = 5;
      std::string folder;
      words >> seconds >> folder;
      int frames = 0;
      for (const auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
        auto frame = instance.lan->host()->take_remote_frame();
        if (frame.empty()) {
          std::this_thread::sleep_for(200us);
          continue;
        }
        const auto arrival = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch());
        std::ofstream(std::filesystem::path(folder) / (std::to_string(arrival.count()) + ".jpg"), std::ios::binary)
            .write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
        ++frames;
      }
      print("recorded " + std::to_string(frames));
    } else if (command == "move") {
      int x = 0, y = 0;
      words >> x >> y;
      auto sent = instance.lan->host()->send_record(ls::kind_byte(ls::LanRecordKind::MouseMove), ls::encode_mouse_move(x, y));
      print(sent ? "sent" : "failed: " + sent.error().to_string());
    } else if (command == "disconnect") {
      auto ended = corvane_runtime::block_on(runtime, instance.service->disconnect());
      print(ended ? "disconnected" : "failed: " + ended.error().to_string());
    } else if (command == "status") {
      print(status_of(instance));
    } else if (command == "await-tasks") {
      std::size_t count = 0;
      int seconds = 10;
      words >> count >> seconds;
      poll_until([&] { return instance.network->running_tasks() == count; }, std::chrono::seconds(seconds));
      print("tasks " + std::to_string(instance.network->running_tasks()));
    } else if (command == "nearby") {
      auto nearby = corvane_runtime::block_on(runtime, instance.service->nearby_devices());
      std::vector<std::string> addresses;
      for (const auto& beacon : nearby) addresses.push_back(beacon.address);
      std::sort(addresses.begin(), addresses.end());
      std::string joined;
      for (const auto& address : addresses) joined += (joined.empty() ? "" : ",") + address;
      print("nearby " + joined);
    } else if (command == "wait-registered") {
      int seconds = 10;
      words >> seconds;
      const bool registered = poll_until([&] { return instance.network->registered(); }, std::chrono::seconds(seconds));
      print(registered ? "registered" : "not registered");
    } else if (command == "decoy") {
      int port = 0;
      std::string address = "127.0.0.1";
      words >> port >> address;
      try {
        decoy.emplace(asio::ip::make_address(address), static_cast<std::uint16_t>(port));
        print("decoy");
      } catch (const std::exception& error) {
        print(std::string("failed: ") + error.what());
      }
    } else if (command == "decoy-heard") {
      print("heard " + std::to_string(decoy ? decoy->heard() : 0));
    } else if (command == "shutdown") {
      shut_down(runtime, instance);
      shut = true;
      print("shut down tasks=" + std::to_string(instance.network->running_tasks()));
    } else if (command == "start") {
      corvane_runtime::block_on(runtime, instance.network->start(instance.local.address, instance.local.name));
      print("started");
    } else if (command == "set-password") {
      std::string password;
      words >> password;
      instance.auth->set_connection_password_hash(must(corvane_crypto::hash_password(password), "password"));
      instance.network->set_security(instance.network->security());
      corvane_runtime::block_on(runtime, instance.network->sync_host_password());
      print("password set");
    } else if (command == "set-security") {
      auto security = instance.network->security();
      for (std::string word; words >> word;) {
        if (word.rfind("unattended=", 0) == 0) security.unattended_access = word.back() == '1';
        if (word.rfind("require=", 0) == 0) security.require_password = word.back() == '1';
      }
      instance.network->set_security(security);
      corvane_runtime::block_on(runtime, instance.network->sync_host_password());
      print("security set");
    } else if (command == "quit") {
      break;
    } else {
      print("unknown command: " + command);
    }
  }
  if (!shut) shut_down(runtime, instance);
}

int run(const Options& options) {
  corvane_runtime::Runtime runtime("net-driver", 2);
  runtime.start();
  Instance instance(options, runtime);
  corvane_runtime::block_on(runtime, instance.network->start(instance.local.address, instance.local.name));
  if (!poll_until([&] { return instance.network->lan_online(); }, 10s)) {
    print("failed: the LAN side did not come online");
    return 1;
  }
  print("ready " + instance.local.address);
  serve(runtime, instance);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    log_to_stderr();
    return run(Options(argc, argv));
  } catch (const std::exception& error) {
    print(std::string("failed: ") + error.what());
    return 2;
  }
}
