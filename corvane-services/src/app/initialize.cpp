// Start-up of the native side and its orderly end.
#include "corvane_services/app/initialize.hpp"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "corvane_common/config_endpoints.hpp"
#include "corvane_common/logging.hpp"
#include "corvane_common/paths.hpp"
#include "corvane_core/error.hpp"
#include "corvane_crypto/install_secrets.hpp"
#include "corvane_db/migrations.hpp"
#include "corvane_input/injector.hpp"
#include "corvane_network/discovery/service.hpp"
#include "corvane_network/signaling/client.hpp"
#include "corvane_platform/thread_name.hpp"
#include "corvane_runtime/notify.hpp"
#include "corvane_runtime/race.hpp"
#include "corvane_services/event_bus.hpp"
#include "corvane_services/lifecycle.hpp"
#include "corvane_services/managers/connection.hpp"
#include "corvane_services/managers/device.hpp"
#include "corvane_services/managers/lan_session.hpp"
#include "corvane_services/managers/network.hpp"
#include "corvane_services/managers/session.hpp"
#include "corvane_services/services/address_book.hpp"
#include "corvane_services/services/auth.hpp"
#include "corvane_services/services/capture.hpp"
#include "corvane_services/services/chat.hpp"
#include "corvane_services/services/clipboard.hpp"
#include "corvane_services/services/connection.hpp"
#include "corvane_services/services/device.hpp"
#include "corvane_services/services/history.hpp"
#include "corvane_services/services/input.hpp"
#include "corvane_services/services/session.hpp"
#include "corvane_services/services/settings.hpp"
#include "corvane_services/services/transfer.hpp"
#include "corvane_services/services/update.hpp"

CORVANE_LOG_TARGET("corvane_services::app");

namespace corvane_services::app {

namespace asio = boost::asio;
using corvane_common::audit::AuditCategory;
using corvane_common::audit::AuditLog;
using corvane_common::paths::AppPaths;
using corvane_core::CoreError;
using corvane_core::Result;
using managers::network::NetworkManager;

namespace {

// A wait that only an abort ends.
asio::awaitable<void> forever() { co_await corvane_runtime::Notify().notified(); }

asio::awaitable<void> start_then_stay(std::shared_ptr<NetworkManager> network, std::string address,
                                      std::string name) {
  co_await network->start(std::move(address), std::move(name));
  // The tasks the start spawned run on this runtime; it stays up until shutdown.
  co_await forever();
}

asio::awaitable<void> network_loop(std::shared_ptr<NetworkManager> network,
                                   std::shared_ptr<services::connection::ConnectionService> connections,
                                   corvane_runtime::BroadcastReceiver<events::AppEvent> announced,
                                   std::string address, std::string name) {
  // Hosted connections are followed from the start on: a LAN viewer may be served before
  // signalling is attached.
  auto following = connections->follow_hosted_connections(std::move(announced));
  auto starting = start_then_stay(std::move(network), std::move(address), std::move(name));
  co_await corvane_runtime::until(std::move(following), std::move(starting));
}

// The installation's secrets, or fresh ones for this run when they cannot be loaded.
Result<corvane_crypto::InstallSecrets> install_secrets(const AppPaths& paths) {
  auto loaded = corvane_crypto::InstallSecrets::load(paths.config_dir);
  if (loaded) return loaded;
  CORVANE_ERROR("Could not load install secrets; using ephemeral ones", field("error", loaded.error()));
  return corvane_crypto::InstallSecrets::ephemeral();
}

Result<void> create_folders(const AppPaths& paths) {
  CORVANE_TRY(corvane_common::paths::create_dirs(paths));
  std::error_code failed;
  std::filesystem::create_directories(paths.db_path.parent_path(), failed);
  if (failed) return CoreError(corvane_core::IoError::from_error_code(failed));
  return corvane_core::success();
}

}  // namespace

namespace {

void record_event(const AuditLog& audit, const events::AppEvent& event) {
  if (const auto* connected = std::get_if<events::Connected>(&event); connected && connected->itemised) {
    const auto& connection = connected->connection;
    audit.record(AuditCategory::Session,
                 (connection.is_host ? "Remote viewer connected (" : "Connected to remote PC (") +
                     connection.transport + ")",
                 connection.peer_name);
  } else if (const auto* ended = std::get_if<events::ConnectionEnded>(&event)) {
    audit.record(AuditCategory::Session, "Session ended: " + ended->reason, std::nullopt);
  }
}

}  // namespace

asio::awaitable<void> audit_event_loop(corvane_runtime::BroadcastReceiver<events::AppEvent> receiver,
                                       AuditLog audit, corvane_runtime::Notify finish) {
  for (;;) {
    auto received = co_await corvane_runtime::until(receiver.recv(), finish);
    if (!received) break;
    if (std::holds_alternative<corvane_runtime::Closed>(*received)) break;
    // A receiver that fell behind goes on with the oldest event still held.
    if (const auto* event = std::get_if<events::AppEvent>(&*received)) record_event(audit, *event);
  }
  // What was published before the end is written, and after it what the summaries still
  // count, which no later summary would write.
  while (auto queued = receiver.try_recv()) {
    if (std::holds_alternative<corvane_runtime::Closed>(*queued)) break;
    if (const auto* event = std::get_if<events::AppEvent>(&*queued)) record_event(audit, *event);
  }
  audit.record_pending_summaries();
}

// --- NativeThreads

// One loop of start-up: a task of `runtime`, and a thread named for the loop that drives
// that runtime when it was never started (the audit's) and otherwise waits on it, until
// the loop ends. Destroyed, it aborts the loop and waits for its end.
class NativeThreads::LoopThread {
public:
  LoopThread(corvane_runtime::Runtime& runtime, std::string_view thread_name, asio::awaitable<void> loop)
      : task_(corvane_runtime::spawn(runtime.executor(), std::move(loop))) {
    // The thread alone joins; the owner only aborts, which reads the handle as the join does.
    thread_ = std::thread([&runtime, this, name = std::string(thread_name)] {
      corvane_platform::set_current_thread_name(name);
      auto joined = corvane_runtime::block_on(runtime, task_.join());
      if (!joined) corvane_runtime::report_task_failure(joined.error());
    });
  }
  ~LoopThread() {
    task_.abort();
    wait();
  }
  // Until the loop has ended of itself.
  void wait() {
    if (thread_.joinable()) thread_.join();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

private:
  corvane_runtime::TaskHandle<void> task_;
  std::thread thread_;
};

NativeThreads::NativeThreads() {
  if (corvane_runtime::Runtime* outer = corvane_runtime::Runtime::current()) {
    network_ = outer;
    audit_ = outer;
    return;
  }
  network_ = &own_network_.emplace(std::string(kNetworkWorkerName));
  network_->start();
  audit_ = &own_audit_.emplace(std::string(kAuditThreadName), 1);
}

NativeThreads::~NativeThreads() { stop(); }

corvane_runtime::Executor NativeThreads::network_executor() { return network_->executor(); }

void NativeThreads::spawn_audit_writer(const events::EventBus& bus, AuditLog audit) {
  std::lock_guard lock(mutex_);
  if (stopped_ || audit_loop_) return;
  audit_loop_ = std::make_unique<LoopThread>(*audit_, kAuditThreadName,
                                             audit_event_loop(bus.subscribe(), std::move(audit), audit_finish_));
}

void NativeThreads::start_network(std::shared_ptr<NetworkManager> network,
                                  std::shared_ptr<services::connection::ConnectionService> connections,
                                  const events::EventBus& bus, std::string address, std::string name) {
  std::lock_guard lock(mutex_);
  if (stopped_ || network_loop_) return;
  network_loop_ = std::make_unique<LoopThread>(
      *network_, kNetworkThreadName,
      network_loop(std::move(network), std::move(connections), bus.subscribe(), std::move(address), std::move(name)));
}

void NativeThreads::request_start(const corvane_runtime::Executor& executor, std::shared_ptr<NetworkManager> network,
                                  std::string address, std::string name) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  // The task holds the manager, so the start never outlives it.
  start_requests_.spawn(executor, [network = std::move(network), address = std::move(address),
                                   name = std::move(name)] { return network->start(address, name); });
}

void NativeThreads::shut_network_down(NetworkManager& network, managers::lan_session::LanSessionManager& lan_sessions) {
  auto both = [&]() -> asio::awaitable<void> {
    co_await network.shutdown();
    co_await lan_sessions.shutdown();
  };
  corvane_runtime::block_on(*network_, both());
}

void NativeThreads::end_start() {
  std::unique_ptr<LoopThread> network_loop;
  {
    std::lock_guard lock(mutex_);
    network_loop = std::move(network_loop_);
  }
  network_loop.reset();
  if (start_requests_.running() > 0) corvane_runtime::block_on(*network_, start_requests_.abort_and_join());
}

void NativeThreads::stop() {
  std::unique_ptr<LoopThread> audit_loop;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    audit_loop = std::move(audit_loop_);
  }
  end_start();
  // The runtime itself stays until this object goes: the services still hold strands of
  // it, and a strand must not outlive its runtime.
  if (own_network_) {
    own_network_->stop();
    own_network_->join();
  }
  if (audit_loop) {
    audit_finish_.notify_one();
    audit_loop->wait();
  }
  audit_loop.reset();
}

// --- AppServices

void AppServices::shutdown() const {
  if (threads == nullptr) return;
  // Held throughout, so that a second caller returns only once everything has ended.
  std::lock_guard once(threads->shutdown_mutex_);
  const bool first = lifecycle->state() != corvane_services::lifecycle::LifecycleState::Stopped;
  if (first) {
    lifecycle->begin_shutdown();
    // A start still under way would race the shutdown below: it is cancelled and awaited.
    threads->end_start();
    // The network's tasks use the pool and publish events: they end first.
    threads->shut_network_down(*network, *lan_sessions);
    threads->stop();
  }
  // With the network side down nothing records a connection or a session again. A repeated
  // shutdown does the same, and finds nothing.
  connection->clear();
  sessions->end_session();
  if (!first) return;
  db.close();
  lifecycle->mark_stopped();
  CORVANE_INFO("Corvane shut down");
}

// --- Start-up

Result<AppServices> initialize(const AppPaths& paths, StartSettings start_settings) {
  if (auto logging = corvane_common::logging::init({.log_to_file = true, .json = false,
                                                    .level = corvane_common::logging::LogLevel::Info},
                                                   paths);
      !logging) {
    return CoreError::internal("Logging init failed: " + std::string(logging.error().text()));
  }
  CORVANE_INFO("Initializing Corvane", field("version", corvane_common::config::kAppVersion));

  auto lifecycle = std::make_shared<corvane_services::lifecycle::Lifecycle>();
  auto events = std::make_shared<corvane_services::events::EventBus>();
  // First, so that a failure below ends whatever thread was started before it.
  auto threads = std::make_shared<NativeThreads>();

  CORVANE_TRY(create_folders(paths));
  CORVANE_TRY_ASSIGN(corvane_db::DbPool db, corvane_db::DbPool::open(paths.db_path, start_settings.db));
  CORVANE_TRY_ASSIGN(auto migration_connection, db.acquire());
  CORVANE_TRY(corvane_db::migrations::run(*migration_connection));

  CORVANE_TRY_ASSIGN(auto settings, services::settings::SettingsService::load(db, paths));
  const auto config = settings->get();

  auto devices = std::make_shared<managers::device::DeviceManager>(db);
  auto sessions = std::make_shared<managers::session::SessionManager>();
  auto connection = std::make_shared<managers::connection::ConnectionManager>();

  // The secrets come before the local device, whose id follows from the device key.
  CORVANE_TRY_ASSIGN(auto secrets, install_secrets(paths));
  CORVANE_TRY_ASSIGN(const auto local,
                     devices->adopt_local_device(managers::device::local_device_id_for(secrets.device_key.public_key())));

  auto network = NetworkManager::create(config.network, config.security, sessions, devices, events, local.id,
                                        threads->network_executor());
  auto device_service = std::make_shared<services::device::DeviceService>(devices);

  // Refuses a plain ws:// URL to anything but a loopback host when it connects.
  auto signaling = corvane_network::signaling::SignalingClient::create(config.network.signaling_url,
                                                                       config.network.signaling_cert_pin());
  network->install_signaling(std::move(signaling));
  network->set_device_identity(secrets.device_key.document());
  network->install_discovery(std::make_shared<corvane_network::discovery::service::DiscoveryService>());

  CORVANE_TRY_ASSIGN(auto auth, services::auth::AuthService::create(secrets.otp_key, secrets.reserved_secret));
  if (config.security.unattended_password_hash) {
    auth->set_connection_password_hash(config.security.unattended_password_hash);
  }
  network->install_auth(auth);

  auto session_service = std::make_shared<services::session::SessionService>(sessions, devices, db, lifecycle);
  auto capture = std::make_shared<services::capture::CaptureService>();
  auto input = std::make_shared<services::input::InputService>(corvane_input::injector::InputInjector::create());

  auto lan_sessions =
      std::make_shared<managers::lan_session::LanSessionManager>(corvane_network::lan_session::LanHost::create());
  lan_sessions->set_capture_settings(corvane_common::config::CaptureSettings::from_display_config(config.display));
  // Also makes the network manager the answer to LAN connection requests.
  network->install_lan_host({lan_sessions, *capture, *input});

  auto connection_service = std::make_shared<services::connection::ConnectionService>(
      connection, devices, sessions, network, lan_sessions, auth, events, lifecycle);

  auto address_book = std::make_shared<services::address_book::AddressBookService>(db);
  auto history = std::make_shared<services::history::HistoryService>(db);
  auto clipboard = services::clipboard::ClipboardService::create();
  CORVANE_TRY_ASSIGN(std::shared_ptr<services::chat::ChatService> chat,
                     services::chat::ChatService::create(db, events));
  auto update = std::make_shared<services::update::UpdateService>(config.updates.update_url);
  auto transfers = std::make_shared<services::transfer::TransferQueue>();

  auto audit = AuditLog::open(paths);
  network->install_audit(audit);
  threads->spawn_audit_writer(*events, audit);
  audit.record(AuditCategory::System, std::string(kInitializedText), std::nullopt);

  CORVANE_TRY(lifecycle->mark_running());
  events->publish(corvane_services::events::DeviceRegistered{local});
  threads->start_network(network, connection_service, *events, local.address, local.name);
  CORVANE_INFO("Corvane initialized", field("address", local.address), field("name", local.name));

  return AppServices{
      .threads = std::move(threads),
      .config = config,
      .db = std::move(db),
      .lifecycle = std::move(lifecycle),
      .events = std::move(events),
      .devices = std::move(devices),
      .sessions = std::move(sessions),
      .connection = std::move(connection),
      .network = std::move(network),
      .lan_sessions = std::move(lan_sessions),
      .device_service = std::move(device_service),
      .session_service = std::move(session_service),
      .connection_service = std::move(connection_service),
      .auth = std::move(auth),
      .settings = std::move(settings),
      .address_book = std::move(address_book),
      .history = std::move(history),
      .capture = std::move(capture),
      .input = std::move(input),
      .clipboard = std::move(clipboard),
      .chat = std::move(chat),
      .update = std::move(update),
      .transfers = std::move(transfers),
      .audit = std::move(audit),
  };
}

}  // namespace corvane_services::app
