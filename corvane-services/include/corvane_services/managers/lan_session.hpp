// The LAN session manager: starts and ends hosting (listener, host event queue, input
// task, screen capture and frame stream), applies the approved viewer's input to this
// desktop, streams frames to that viewer alone, and is the viewer's way to send input to
// a remote host.
//
// Threads: any runtime; the tasks that a start spawns run on the runtime of its caller and
// belong to the manager, which ends and awaits them in end_session (the frame stream and
// the listener) and shutdown (everything). start_host_listener, retry_host_listener,
// end_session, pause_hosting, release_port and shutdown are serialised by the manager.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_common/config.hpp"
#include "corvane_core/models/session.hpp"
#include "corvane_core/result.hpp"
#include "corvane_network/lan_session/connect.hpp"
#include "corvane_network/lan_session/lan_host.hpp"
#include "corvane_network/lan_session/listener.hpp"
#include "corvane_runtime/mutex.hpp"
#include "corvane_runtime/queue.hpp"
#include "corvane_runtime/task.hpp"
#include "corvane_runtime/task_set.hpp"
#include "corvane_services/services/capture.hpp"
#include "corvane_services/services/input.hpp"

namespace corvane_services::managers::lan_session {

using corvane_network::lan_session::Bytes;
using corvane_network::lan_session::HostEvent;
using corvane_network::lan_session::LanHost;
using corvane_network::lan_session::SharedBytes;
using corvane_services::services::capture::CaptureService;
using corvane_services::services::input::InputService;

using corvane_core::models::kAllPermissions;
using corvane_core::models::kPermitKeyboard;
using corvane_core::models::kPermitPointer;

// The connection orchestration's answer to a LAN connection request: called on the input
// task with the requesting peer's connection number and its three texts while the
// handler's lock is held; it must return at once.
using RequestHandler = std::function<void(std::uint64_t conn_id, const std::array<std::string, 3>& texts)>;

using HostEventReceiver = corvane_runtime::Receiver<HostEvent>;

// How many received records may wait for the input task before the peer's reads wait.
inline constexpr std::size_t kHostEventCapacity = 256;

// What the input task shares with the manager.
struct InputCells {
  std::shared_ptr<LanHost> host;  // whose approval gates input
  std::shared_ptr<std::atomic<std::uint32_t>> permissions;
  std::shared_ptr<std::mutex> request_handler_mutex;
  std::shared_ptr<RequestHandler> request_handler;
};

// The input task's memory of whose input is pressed down on this desktop, so that a
// departure releases only what its own connection pressed.
struct InputOwner {
  std::uint64_t conn_id = 0;
};

struct LanSessionManagerOptions {
  // Where the host listens; tests give a loopback address.
  corvane_network::lan_session::tcp::endpoint listen_endpoint = corvane_network::lan_session::default_listen_endpoint();
  // A screen that does not change is sent again this often, so that whatever counts on
  // frames arriving keeps getting them; a change is sent at the next tick.
  std::chrono::milliseconds still_frame_period{1000};
  // While the capture fails or is held up, the viewer gets its last frame again once per
  // still period: it lets go of a host that sends nothing for a while
  // (LanSessionSettings::silent_host_timeout), and a failing capture is no lost host. A
  // capture that has worked for none of this long ends the session from this side, as a
  // disconnect here does, so the viewer is told the host ended it; below the viewer's
  // bound, so that this end comes first also for a viewer without a frame to get again.
  std::chrono::milliseconds capture_failure_limit{20000};
};

class LanSessionManager {
public:
  explicit LanSessionManager(std::shared_ptr<LanHost> host, LanSessionManagerOptions options = {});
  ~LanSessionManager();
  LanSessionManager(const LanSessionManager&) = delete;
  LanSessionManager& operator=(const LanSessionManager&) = delete;

  const std::shared_ptr<LanHost>& host() const { return host_; }

  // Ends the session, then hosts: listener, input task, capture at the stream settings,
  // frame stream. Errors: Network "LAN session bind failed: " + the system's text (nothing
  // started); the capture service's own (listener and input task run, no frames).
  boost::asio::awaitable<corvane_core::Result<void>> start_host_listener(CaptureService capture, InputService input);
  // True from a start whose bind failed (the port was taken) until the next start or end.
  bool bind_failed() const { return bind_failed_.load(); }
  // start_host_listener once more after a start whose bind failed, unless hosting was
  // started or ended since (this PC's own connect ends it, to view another): nullopt then,
  // and nothing is left to try again.
  boost::asio::awaitable<std::optional<corvane_core::Result<void>>> retry_host_listener(CaptureService capture,
                                                                                       InputService input);
  // Frame stream ended, with the capture work it had started on the blocking pool (an
  // aborted frame's goes on using the display server until it ends); LanHost reset,
  // listener closed and its port free; the screen capture stays started. Cannot fail.
  boost::asio::awaitable<void> end_session();
  // end_session, except that the listener's port stays bound without listening, while this
  // PC views another (from its own connect to the start after the session): no outbound
  // connection of this PC is given the port meanwhile, so that start listens on it at once.
  // Connections to it are refused until then. end_session, release_port and shutdown free it.
  boost::asio::awaitable<void> pause_hosting();
  // Frees the port that pause_hosting holds, for hosting that does not start again; nothing
  // while the listener listens.
  boost::asio::awaitable<void> release_port();
  // end_session, then every task of the manager ended and awaited.
  boost::asio::awaitable<void> shutdown();

  // Serves an approved internet viewer through the relay with the hosting pipeline that the
  // listener runs, so the relayed peer gets the same frames, input and one-peer rule as a
  // direct one. Success only once the viewer holds the slot. `requester` is the device that
  // asked for the session, `vouch` who approved it: its failed proofs are throttled
  // (LanHost::admit_relayed), and while it is blocked its viewer is told so in the
  // handshake. Network errors: "LAN session host is not running", kThrottledText,
  // open_relay's, and the handshake's or attach's ("Another peer is already connected"
  // among them, told to the viewer too).
  boost::asio::awaitable<corvane_core::Result<void>> start_relay_host(
      corvane_network::lan_session::RelayTarget target, corvane_runtime::Clock::duration connect_limit,
      std::string requester, corvane_network::lan_session::RelayVouch vouch);
  // The one way this PC dials a relay, as "host" or "viewer": opens `target` within
  // `connect_limit` with the LAN host's session settings and logs the connection.
  // open_relay's errors.
  boost::asio::awaitable<corvane_core::Result<corvane_network::lan_session::tcp::socket>> open_relay(
      corvane_network::lan_session::RelayTarget target, std::string role, corvane_runtime::Clock::duration connect_limit);
  // True while a peer is attached to the LAN host, approved or not.
  bool has_active_session() const { return host_->has_peer(); }

  // True while this PC views a remote host.
  bool has_remote_session() const;
  // Sends one input record to the remote host while viewing; nothing otherwise.
  corvane_core::Result<void> send_record(std::uint8_t kind, Bytes payload);

  // True exactly while the host listener listens.
  bool is_online() const { return listener_.listening(); }
  corvane_network::lan_session::tcp::endpoint listen_endpoint() const { return listener_.local_endpoint(); }

  // The display configuration's capture settings, and the stream's clamped form of them:
  // always JPEG, 24..30 fps, quality 80..92.
  void set_capture_settings(corvane_common::config::CaptureSettings settings);
  corvane_common::config::CaptureSettings stream_settings() const;
  static std::chrono::milliseconds stream_period(std::uint32_t fps);

  // How many frames the stream loops of this manager have started, counted when each one
  // starts (after the one before it has ended); a frame reaches only an approved peer.
  std::uint64_t frames_started() const { return frames_started_->load(); }
  // How many frames they have handed to an approved peer's outbox.
  std::uint64_t frames_sent() const { return frames_sent_->load(); }

  void set_request_handler(RequestHandler handler);
  std::uint32_t permissions() const { return permissions_->load(); }
  void set_permissions(std::uint32_t bits) { permissions_->store(bits); }

  // Puts an accepted peer on record; see answer_request.
  using RecordAccepted = std::function<void()>;
  // The orchestration's answer to the request of peer `conn_id`: accepted stores the
  // permission bits and, while the peer is the current one, runs `record` and then
  // approves it and delivers the decision (an approval that cannot be delivered is
  // withdrawn); rejected withdraws and delivers. `record` runs before the approval, since
  // the approval lets the peer's frames and input pass at once on other threads; a peer
  // that leaves between the two keeps its record (it was accepted while it was there) and
  // gets the error. Errors: Network "The requesting PC disconnected before the request was
  // accepted" when `conn_id` is no longer the current peer, and LanHost::deliver_decision's.
  boost::asio::awaitable<corvane_core::Result<void>> answer_request(std::uint64_t conn_id, bool accepted,
                                                                    std::string reason,
                                                                    std::uint32_t permission_bits = kAllPermissions,
                                                                    RecordAccepted record = {});

  // Task bodies, public for the internet host session that runs the same pipeline.
  static boost::asio::awaitable<void> input_task(HostEventReceiver events, InputService input, CaptureService capture,
                                                 InputCells cells);
  static boost::asio::awaitable<void> apply_input(const HostEvent& event, const InputService& input,
                                                  const CaptureService& capture, const InputCells& cells,
                                                  InputOwner& owner);
  // What one stream loop keeps from frame to frame: what its peer was last sent, and the
  // counts of frames started and sent (either may be null).
  struct StreamState {
    std::chrono::milliseconds still_frame_period{1000};
    std::chrono::milliseconds capture_failure_limit{20000};
    // The frame task's, one at a time.
    std::shared_ptr<corvane_capture::platform::ChangeWatch> watch =
        std::make_shared<corvane_capture::platform::ChangeWatch>();
    bool capture_failing = false;
    std::shared_ptr<std::atomic<std::uint64_t>> frames_started;
    std::shared_ptr<std::atomic<std::uint64_t>> frames_sent;
    // The peer served, shared by the loop and its frame task under `mutex`: when it was last
    // sent a frame, fresh or again; when the capture last worked for it (at first, when it
    // was first served); and its last fresh frame.
    std::mutex mutex;
    std::uint64_t sent_to = 0;
    std::chrono::steady_clock::time_point sent_at{};
    std::chrono::steady_clock::time_point captured_at{};
    SharedBytes last_frame;
    // Under `mutex`: `peer` is served from `now` on, unless it is served already.
    void serve(std::uint64_t peer, std::chrono::steady_clock::time_point now) {
      if (sent_to == peer) return;
      sent_to = peer;
      sent_at = {};
      captured_at = now;
      last_frame.reset();
    }
  };
  static boost::asio::awaitable<void> stream_loop(std::shared_ptr<LanHost> host, CaptureService capture,
                                                  std::chrono::milliseconds period, std::shared_ptr<StreamState> state);
  // Sends a frame when the screen changed since the peer's last one, when the peer has
  // none yet (a new approval), and when its last one is a still period old; when the
  // capture fails, what stand_in sends.
  static boost::asio::awaitable<void> send_frame(std::shared_ptr<LanHost> host, CaptureService capture,
                                                 std::shared_ptr<StreamState> state);
  // For approved peer `peer`, while the capture gives it nothing fresh: its last frame again
  // when that is a still period old, and the end of its session once the capture has not
  // worked for the failure limit.
  static boost::asio::awaitable<void> stand_in(std::shared_ptr<LanHost> host, std::shared_ptr<StreamState> state,
                                               std::uint64_t peer);

private:
  boost::asio::awaitable<corvane_core::Result<void>> start_host_listener_locked(CaptureService capture,
                                                                                InputService input);
  // With `hold_port`, the listener's port stays bound (pause_hosting).
  boost::asio::awaitable<void> end_session_locked(bool hold_port);

  std::shared_ptr<LanHost> host_;
  corvane_network::lan_session::HostListener listener_;
  corvane_runtime::Mutex<std::monostate> operations_;
  std::atomic<bool> bind_failed_{false};  // written under operations_
  std::optional<CaptureService> capture_;  // the last start's; under operations_
  std::shared_ptr<std::atomic<std::uint32_t>> permissions_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> frames_started_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> frames_sent_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::chrono::milliseconds still_frame_period_;
  std::chrono::milliseconds capture_failure_limit_;
  std::shared_ptr<std::mutex> request_handler_mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<RequestHandler> request_handler_ = std::make_shared<RequestHandler>();
  mutable std::mutex capture_settings_mutex_;
  corvane_common::config::CaptureSettings capture_settings_;
  std::mutex tasks_mutex_;
  corvane_runtime::TaskHandle<void> session_task_;  // the frame stream
  corvane_runtime::TaskSet input_tasks_;
};

}  // namespace corvane_services::managers::lan_session
