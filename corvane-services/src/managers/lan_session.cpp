// The LAN session manager: hosting pipeline, input application and frame stream.
#include "corvane_services/managers/lan_session.hpp"

#include <algorithm>
#include <random>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "corvane_common/logging.hpp"
#include "corvane_network/lan_session/outcomes.hpp"
#include "corvane_runtime/blocking.hpp"
#include "corvane_runtime/notify.hpp"
#include "corvane_runtime/time.hpp"

CORVANE_LOG_TARGET("corvane_services::managers::lan_session");

namespace corvane_services::managers::lan_session {

namespace asio = boost::asio;
namespace ls = corvane_network::lan_session;
using corvane_common::config::CaptureSettings;
using corvane_core::Result;
using corvane_core::CoreError;
using ls::LanSessionMode;

namespace {

// Waits for a tick or an activity signal, whichever comes first; true for the tick.
asio::awaitable<bool> tick(corvane_runtime::Interval& interval) {
  co_await interval.tick();
  co_return true;
}

}  // namespace

LanSessionManager::LanSessionManager(std::shared_ptr<LanHost> host, LanSessionManagerOptions options)
    : host_(std::move(host)),
      listener_(host_, options.listen_endpoint),
      still_frame_period_(options.still_frame_period),
      capture_failure_limit_(options.capture_failure_limit) {}

LanSessionManager::~LanSessionManager() {
  std::lock_guard lock(tasks_mutex_);
  if (session_task_.valid()) session_task_.abort();
}

void LanSessionManager::set_capture_settings(CaptureSettings settings) {
  std::lock_guard lock(capture_settings_mutex_);
  capture_settings_ = std::move(settings);
}

CaptureSettings LanSessionManager::stream_settings() const {
  CaptureSettings settings;
  {
    std::lock_guard lock(capture_settings_mutex_);
    settings = capture_settings_;
  }
  settings.compression = "jpeg";
  settings.target_fps = std::clamp<std::uint32_t>(settings.target_fps, 24, 30);
  settings.image_quality = std::clamp<std::uint8_t>(settings.image_quality, 80, 92);
  return settings;
}

std::chrono::milliseconds LanSessionManager::stream_period(std::uint32_t fps) {
  return std::chrono::milliseconds(std::max<std::uint32_t>(1000 / std::max<std::uint32_t>(fps, 1), 16));
}

void LanSessionManager::set_request_handler(RequestHandler handler) {
  std::lock_guard lock(*request_handler_mutex_);
  *request_handler_ = std::move(handler);
}

bool LanSessionManager::has_remote_session() const { return host_->mode() == LanSessionMode::Viewer; }

Result<void> LanSessionManager::send_record(std::uint8_t kind, Bytes payload) {
  return host_->send_record(kind, std::move(payload));
}

asio::awaitable<Result<void>> LanSessionManager::answer_request(std::uint64_t conn_id, bool accepted,
                                                                std::string reason, std::uint32_t permission_bits,
                                                                RecordAccepted record) {
  if (accepted) {
    const auto gone = [] {
      return corvane_core::CoreError::network("The requesting PC disconnected before the request was accepted");
    };
    if (conn_id == 0 || host_->current_conn_id() != conn_id) co_return gone();
    permissions_->store(permission_bits);
    // On record first: once approved, its frames and input pass on other threads at once.
    if (record) record();
    // Approved under the LanHost's lock only while it is still the peer that asked.
    if (!host_->approve(conn_id)) {
      CORVANE_INFO("Accepted LAN peer left before it was served; its record stands", field("conn_id", conn_id));
      co_return gone();
    }
  } else {
    host_->withdraw_approval(conn_id);
  }
  auto delivering = host_->deliver_decision(conn_id, accepted, std::move(reason));
  auto delivered = co_await std::move(delivering);
  if (!delivered && accepted) host_->withdraw_approval(conn_id);
  co_return delivered;
}

asio::awaitable<Result<void>> LanSessionManager::start_host_listener(CaptureService capture, InputService input) {
  auto serial = co_await operations_.lock();
  auto starting = start_host_listener_locked(std::move(capture), std::move(input));
  co_return co_await std::move(starting);
}

asio::awaitable<std::optional<Result<void>>> LanSessionManager::retry_host_listener(CaptureService capture,
                                                                                    InputService input) {
  auto serial = co_await operations_.lock();
  if (!bind_failed_.load()) co_return std::nullopt;
  auto starting = start_host_listener_locked(std::move(capture), std::move(input));
  co_return co_await std::move(starting);
}

asio::awaitable<Result<void>> LanSessionManager::start_host_listener_locked(CaptureService capture,
                                                                             InputService input) {
  // The port a pause held is listened on again; a bind that fails lets it go.
  co_await end_session_locked(true);
  capture_ = capture;

  auto [sender, receiver] = corvane_runtime::channel<HostEvent>(kHostEventCapacity);
  auto listening = listener_.start(std::move(sender));
  auto started = co_await std::move(listening);
  if (!started) {
    bind_failed_.store(true);
    co_return started;
  }

  const auto executor = co_await asio::this_coro::executor;
  InputCells cells{host_, permissions_, request_handler_mutex_, request_handler_};
  auto events = std::make_shared<HostEventReceiver>(std::move(receiver));
  // Ends by itself once the LanHost and its connections have let go of the queue.
  input_tasks_.spawn(executor, [events, input, capture, cells] {
    return input_task(std::move(*events), input, capture, cells);
  });

  const CaptureSettings settings = stream_settings();
  auto capturing = capture.start(settings);
  auto captured = co_await std::move(capturing);
  if (!captured) co_return captured;

  auto state = std::make_shared<StreamState>();
  state->still_frame_period = still_frame_period_;
  state->capture_failure_limit = capture_failure_limit_;
  state->frames_started = frames_started_;
  state->frames_sent = frames_sent_;
  auto stream = corvane_runtime::spawn(
      executor, [host = host_, capture, period = stream_period(settings.target_fps), state] {
        return stream_loop(host, capture, period, state);
      });
  std::lock_guard lock(tasks_mutex_);
  // end_session_locked above ended and awaited the earlier stream, under the same
  // serialisation: the slot is empty, and the manager owns the one loop that runs.
  session_task_ = std::move(stream);
  co_return corvane_core::success();
}

asio::awaitable<Result<void>> LanSessionManager::start_relay_host(corvane_network::lan_session::RelayTarget target,
                                                                  corvane_runtime::Clock::duration connect_limit,
                                                                  std::string requester,
                                                                  corvane_network::lan_session::RelayVouch vouch) {
  if (!is_online()) co_return CoreError::network(std::string(corvane_network::lan_session::kNotHostingText));
  // A viewer told it was accepted waits on the relay, so it is met there, whoever holds the
  // slot meanwhile: the handshake tells a requester blocked since its acceptance why and for
  // how long, and the attach tells a viewer that finds another session there that it is busy.
  auto opening = open_relay(std::move(target), "host", connect_limit);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::move(opened).error();
  auto admitting = host_->admit_relayed(std::move(*opened), std::move(requester), vouch);
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::move(admitted).error();
  co_return corvane_core::success();
}

asio::awaitable<Result<corvane_network::lan_session::tcp::socket>> LanSessionManager::open_relay(
    corvane_network::lan_session::RelayTarget target, std::string role, corvane_runtime::Clock::duration connect_limit) {
  const std::string addr = target.host + ":" + std::to_string(target.port);
  const std::string session_id = target.session_id;
  const bool hosting = role == "host";
  auto opening = corvane_network::lan_session::open_relay(std::move(target), std::move(role), connect_limit,
                                                          host_->settings());
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::move(opened).error();
  if (hosting) {
    CORVANE_INFO("Relay host connected (fallback)", field("addr", addr), field("session_id", session_id));
  } else {
    CORVANE_INFO("Relay viewer connected (fallback)", field("addr", addr), field("session_id", session_id));
  }
  co_return std::move(opened).value();
}

asio::awaitable<void> LanSessionManager::end_session() {
  auto serial = co_await operations_.lock();
  co_await end_session_locked(false);
}

asio::awaitable<void> LanSessionManager::pause_hosting() {
  auto serial = co_await operations_.lock();
  co_await end_session_locked(true);
}

asio::awaitable<void> LanSessionManager::release_port() {
  auto serial = co_await operations_.lock();
  listener_.release();
}

asio::awaitable<void> LanSessionManager::end_session_locked(bool hold_port) {
  bind_failed_.store(false);
  corvane_runtime::TaskHandle<void> stream;
  {
    std::lock_guard lock(tasks_mutex_);
    stream = std::move(session_task_);
    session_task_ = {};
  }
  if (stream.valid()) {
    stream.abort();
    auto joined = co_await stream.join();
    if (!joined) corvane_runtime::report_task_failure(joined.error());
  }
  if (capture_) co_await capture_->wait_idle();
  // Resets the LanHost (an approved peer's departure reaches the input task, which
  // releases its keys) and waits for the accept loop to end.
  if (hold_port) {
    co_await listener_.pause();
  } else {
    co_await listener_.stop();
  }
}

asio::awaitable<void> LanSessionManager::shutdown() {
  co_await end_session();
  // The input tasks first apply what the reset queued (the release of held keys); they
  // end by themselves once the queue's senders are gone, and are cut short otherwise.
  auto draining = corvane_runtime::timeout(std::chrono::seconds(2), input_tasks_.join_all());
  if (!co_await std::move(draining)) co_await input_tasks_.abort_and_join();
  co_await host_->shutdown();
}

asio::awaitable<void> LanSessionManager::input_task(HostEventReceiver events, InputService input,
                                                    CaptureService capture, InputCells cells) {
  InputOwner owner;
  for (;;) {
    auto next = co_await events.recv();
    if (!next) break;
    co_await apply_input(*next, input, capture, cells, owner);
  }
  // Nothing this desktop holds down outlives the hosting that pressed it.
  if (owner.conn_id != 0) input.injector()->release_all_keys();
}

asio::awaitable<void> LanSessionManager::apply_input(const HostEvent& event, const InputService& input,
                                                     const CaptureService& capture, const InputCells& cells,
                                                     InputOwner& owner) {
  if (std::holds_alternative<HostEvent::PeerDisconnected>(event.value)) {
    if (owner.conn_id == event.conn_id) {
      input.injector()->release_all_keys();
      owner.conn_id = 0;
    }
    co_return;
  }
  if (const auto* request = std::get_if<HostEvent::ConnectionRequest>(&event.value)) {
    std::lock_guard lock(*cells.request_handler_mutex);
    if (*cells.request_handler) (*cells.request_handler)(event.conn_id, request->texts);
    co_return;
  }
  // Input of a connection that is no longer the approved one (queued before it left) is
  // dropped, and so is input the permission bits do not allow.
  if (!cells.host->is_approved(event.conn_id)) {
    CORVANE_DEBUG("Input of a peer no longer approved dropped", field("conn_id", event.conn_id));
    co_return;
  }
  const std::uint32_t bits = cells.permissions->load();
  const bool pointer = !std::holds_alternative<HostEvent::Key>(event.value);
  if (!(bits & (pointer ? kPermitPointer : kPermitKeyboard))) {
    CORVANE_DEBUG("Input the session's permissions exclude dropped", field("conn_id", event.conn_id),
                  field("permissions", bits));
    co_return;
  }
  if (owner.conn_id != event.conn_id) {
    // Whatever an earlier peer left pressed is not this peer's to keep.
    if (owner.conn_id != 0) input.injector()->release_all_keys();
    owner.conn_id = event.conn_id;
  }
  // Results are dropped on purpose: a failed injection must not end the session.
  if (const auto* move = std::get_if<HostEvent::MouseMove>(&event.value)) {
    const auto origin = capture.region_origin();
    // Wrapping sums: the coordinates come from the peer.
    const auto x = static_cast<std::int32_t>(static_cast<std::uint32_t>(move->x) + static_cast<std::uint32_t>(origin.x));
    const auto y = static_cast<std::int32_t>(static_cast<std::uint32_t>(move->y) + static_cast<std::uint32_t>(origin.y));
    auto job = input.mouse_move(x, y);
    (void)co_await std::move(job);
  } else if (const auto* button = std::get_if<HostEvent::MouseButton>(&event.value)) {
    auto job = input.mouse_button(button->button, button->pressed);
    (void)co_await std::move(job);
  } else if (const auto* scroll = std::get_if<HostEvent::Scroll>(&event.value)) {
    auto job = input.scroll(scroll->dx, scroll->dy);
    (void)co_await std::move(job);
  } else if (const auto* key = std::get_if<HostEvent::Key>(&event.value)) {
    corvane_input::injector::KeyEvent record;
    record.key_code = key->key_code;
    record.scan_code = key->scan_code;
    record.pressed = key->pressed;
    record.extended = key->extended;
    // Said without the key or the error's text: keystrokes are never logged.
    if (!input.injector()->key_event(record)) CORVANE_DEBUG("Remote key event refused");
  }
}

asio::awaitable<void> LanSessionManager::stream_loop(std::shared_ptr<LanHost> host, CaptureService capture,
                                                     std::chrono::milliseconds period,
                                                     std::shared_ptr<StreamState> state) {
  // Late ticks are delivered at once until caught up; a tick that finds a frame in flight
  // is skipped, so a slow capture lowers the rate instead of queueing work.
  corvane_runtime::Interval interval(period, corvane_runtime::MissedTick::Burst);
  // The frame being captured and sent belongs to the loop: when the loop ends, however it
  // ends, that frame's task is aborted too. Its capture job runs on to its end on the pool,
  // which end_session waits for.
  struct InFlight {
    corvane_runtime::TaskHandle<void> task;
    ~InFlight() {
      if (task.valid()) task.abort();
    }
  } in_flight;
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto waking = corvane_runtime::until(tick(interval), host->activity().notified());
    (void)co_await std::move(waking);
    if (host->mode() != LanSessionMode::Host) co_return;
    if (in_flight.task.valid() && !in_flight.task.is_finished()) {
      // A capture held up (a display server that stopped answering) gives nothing either.
      if (host->has_approved_peer()) {
        auto standing_in = stand_in(host, state, host->current_conn_id());
        co_await std::move(standing_in);
      }
      continue;
    }
    auto sending = corvane_runtime::spawn(executor, [host, capture, state] { return send_frame(host, capture, state); });
    in_flight.task = std::move(sending);
    if (state->frames_started) state->frames_started->fetch_add(1);
  }
}

asio::awaitable<void> LanSessionManager::send_frame(std::shared_ptr<LanHost> host, CaptureService capture,
                                                    std::shared_ptr<StreamState> state) {
  // Nobody to send to: a host waiting for a viewer would otherwise spend a third of a core
  // capturing and encoding screens that are thrown away.
  if (!host->has_approved_peer()) co_return;
  const std::uint64_t peer = host->current_conn_id();
  const auto now = std::chrono::steady_clock::now();
  bool anyway = false;
  {
    std::lock_guard lock(state->mutex);
    state->serve(peer, now);
    // A still screen costs a look at the server's change reports per tick, and a frame per
    // still period.
    anyway = now - state->sent_at >= state->still_frame_period;
  }
  auto capturing = capture.capture_changed_frame(state->watch, anyway);
  auto image = co_await std::move(capturing);
  if (!image) {
    if (!std::exchange(state->capture_failing, true)) {
      CORVANE_WARN("Screen capture failed; the viewer gets its last frame again meanwhile", field("error", image.error()));
    }
    auto standing_in = stand_in(host, state, peer);
    co_await std::move(standing_in);
    co_return;
  }
  if (std::exchange(state->capture_failing, false)) CORVANE_INFO("Screen capture works again");
  // Judged after the capture: a peer approved, replaced or removed meanwhile counts as it
  // is now; queue_frame sends only to the approved peer. The frame sent is kept, shared with
  // the writer, to be sent again while a capture fails.
  SharedBytes frame;
  bool sent = false;
  if (*image) {
    frame = std::make_shared<const Bytes>(std::move(**image));
    sent = host->queue_frame(frame);
  }
  {
    std::lock_guard lock(state->mutex);
    if (state->sent_to == peer) {
      state->captured_at = now;
      if (sent) {
        state->sent_at = now;
        state->last_frame = std::move(frame);
      }
    }
  }
  if (sent && state->frames_sent) state->frames_sent->fetch_add(1);
}

asio::awaitable<void> LanSessionManager::stand_in(std::shared_ptr<LanHost> host, std::shared_ptr<StreamState> state,
                                                  std::uint64_t peer) {
  const auto now = std::chrono::steady_clock::now();
  SharedBytes again;
  bool end = false;
  {
    std::lock_guard lock(state->mutex);
    // A peer approved while a capture is held up waits for no frame either.
    state->serve(peer, now);
    end = now - state->captured_at >= state->capture_failure_limit;
    if (!end && state->last_frame && now - state->sent_at >= state->still_frame_period) {
      again = state->last_frame;
      state->sent_at = now;
    }
  }
  if (end) {
    // A session that no longer shows this screen is not kept up with an old picture.
    CORVANE_WARN("Screen capture gave the viewer nothing for too long; the session ends", field("conn_id", peer),
                 field("limit_ms", state->capture_failure_limit.count()));
    auto ending = host->end_peer(peer);
    co_await std::move(ending);
  } else if (again && host->queue_frame(std::move(again)) && state->frames_sent) {
    state->frames_sent->fetch_add(1);
  }
}

}  // namespace corvane_services::managers::lan_session
