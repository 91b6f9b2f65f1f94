// LanHost: the one session endpoint of the process, shared by the host's accept loop, the
// admission of a peer, its read loop and writer, the viewer's session and the managers
// above. It admits one peer at a time: the handshake, the one-peer slot with the peer's
// outgoing queue, connection numbers that tell the current and the approved peer from
// earlier ones, and the unapproved-peer timer.
//
// Threads: any runtime. Every field has its own lock and no operation holds two of them
// at once; connection numbers and the approval flag are atomics, and a stale-peer check
// compares numbers rather than holding a lock. Tasks that it starts run on the runtime of
// the operation that started them and hold the LanHost until they end.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "corvane_core/result.hpp"
#include "corvane_network/lan_session/handshake.hpp"
#include "corvane_network/lan_session/host_event.hpp"
#include "corvane_network/lan_session/settings.hpp"
#include "corvane_network/lan_session/writer.hpp"
#include "corvane_runtime/mutex.hpp"
#include "corvane_runtime/notify.hpp"
#include "corvane_runtime/rw_lock.hpp"
#include "corvane_runtime/task.hpp"

namespace corvane_network::lan_session {

enum class LanSessionMode : std::uint8_t {
  Host = 0,    // listening or serving a viewer
  Viewer = 1,  // connected to a remote host
  Idle = 2,    // neither; the initial value and the value after every reset
};

// Where the read loop hands the viewer's decoded records. Called on the read loop's task;
// it must not wait. Copies share one callable; a null sink drops every event.
using EventSink = std::shared_ptr<const std::function<void(HostEvent)>>;
EventSink make_event_sink(std::function<void(HostEvent)> deliver);

// The one-peer slot: the current peer's outgoing queue and the connection it belongs to.
struct PeerSlot {
  OutgoingSender sender;
  std::uint64_t conn_id = 0;
};

class LanHost : public std::enable_shared_from_this<LanHost> {
public:
  static std::shared_ptr<LanHost> create(LanSessionSettings settings = {});

  LanHost(const LanHost&) = delete;
  LanHost& operator=(const LanHost&) = delete;

  const LanSessionSettings& settings() const { return settings_; }

  // --- State shared with the manager and the viewer side.

  // The newest frame received while viewing; empty when there is none.
  corvane_runtime::RwLock<Bytes> remote_frame;
  corvane_runtime::RwLock<LanSessionMode> mode{LanSessionMode::Idle};
  // The manager's sink; reset_peer reports an approved peer's departure through it.
  corvane_runtime::RwLock<EventSink> event_sink;
  // Wakes the host's frame stream (one stored permit).
  corvane_runtime::Notify activity;
  // Clear stops the accept loop, read loops and writers at their next turn.
  std::atomic<bool> enabled{false};
  corvane_runtime::Mutex<std::optional<PeerSlot>> peer_tx;
  // The current peer's stop signal: wakes its read loop to end it.
  corvane_runtime::Mutex<std::optional<corvane_runtime::Notify>> peer_stop;
  // Connection numbers count up from 1 for the life of the process; 0 means none.
  std::atomic<std::uint64_t> next_conn_id{0};
  std::atomic<std::uint64_t> current_conn_id{0};
  std::atomic<std::uint64_t> approved_conn_id{0};
  std::atomic<bool> approved{false};
  // The session key approved through signalling; a peer that proves it is admitted at once.
  corvane_runtime::RwLock<std::optional<SessionKey>> session_key;

  // The connection password's verifier, behind a blocking lock held only to copy it.
  std::optional<HostPasswordVerifier> password_verifier() const;
  void set_password_verifier(std::optional<HostPasswordVerifier> verifier);

  asio::awaitable<void> set_session_key(std::optional<SessionKey> key);
  asio::awaitable<bool> has_peer();
  std::uint64_t take_conn_id() { return next_conn_id.fetch_add(1) + 1; }

  // --- The host side.

  // Runs the host's handshake on an accepted stream and admits the peer: refused with the
  // Network error "Another peer is already connected" when one is attached (after a
  // completed handshake; the connection is closed), otherwise it takes a connection
  // number, installs the peer's writer and read loop and either approves it at once (it
  // proved the approved session key; `activity` is signalled) or starts the unapproved-peer
  // timer. Any error leaves every field as it was.
  asio::awaitable<corvane_core::Result<void>> attach_peer(tcp::socket stream, EventSink sink);

  // The accept loop's task body: takes one peer at a time from `listener`, refuses
  // addresses that failed their handshakes too often, and awaits each admission before it
  // accepts again. Ends (closing the listener) when it finds `enabled` clear.
  asio::awaitable<void> accept_loop(tcp::acceptor listener, EventSink sink);

  // Approval of the attached peer `conn_id` (the orchestration's accept): true when it is
  // still the current peer. Frames and input then flow for it alone.
  bool approve_peer(std::uint64_t conn_id);
  // Takes an approval back (a decision that could not be delivered); no effect when
  // `conn_id` is not the approved peer.
  void withdraw_approval(std::uint64_t conn_id);

  // Queues the approval decision (kind 18) for the peer `conn_id`. Network errors: "The
  // requesting PC is no longer connected", "No session is waiting for approval", "Failed
  // to deliver the approval decision". After a rejection the peer is removed once the
  // settings' rejection_reset_delay has passed, if it is still the current one.
  asio::awaitable<corvane_core::Result<void>> deliver_decision(std::uint64_t conn_id, bool accepted,
                                                               std::string reason);

  // Queues one screen image for the viewer, only while this endpoint hosts and the peer
  // in the slot is the approved one. False when the frame was dropped.
  asio::awaitable<bool> queue_frame(Bytes image);

  // --- The viewer side.

  // Queues one record for the remote host while this endpoint views; does nothing
  // otherwise. Network error "LAN session stream unavailable" when no session is up; a
  // record for a writer that has ended is dropped without an error.
  asio::awaitable<corvane_core::Result<void>> send_record(std::uint8_t kind, Bytes payload);

  // Creates the session's outgoing queue, puts its sender into the slot (replacing the one
  // there, whose queue then closes once no other sender is left) and starts the writer.
  asio::awaitable<void> install_writer(WriteHalf half, std::shared_ptr<corvane_crypto::P2pCipher> cipher,
                                       std::uint64_t conn_id);

  // --- Ending.

  // Removes the current peer: approval and numbers cleared, its queue closed (the writer
  // ends after what was queued), its read loop woken to end. When it was approved,
  // PeerDisconnected goes to `event_sink` so that its held keys are released.
  asio::awaitable<void> reset_peer();
  // Back to idle: `enabled` cleared, the peer removed, the session key forgotten, `mode`
  // Idle, `event_sink` cleared, `remote_frame` emptied.
  asio::awaitable<void> reset();
  // reset(), then aborts and awaits every task this endpoint started.
  asio::awaitable<void> shutdown();

private:
  explicit LanHost(LanSessionSettings settings) : settings_(std::move(settings)) {}

  // Removes the peer in the slot when it is `only` (or whatever peer when none is given);
  // false when another peer holds the slot.
  asio::awaitable<bool> remove_peer(std::optional<std::uint64_t> only);
  asio::awaitable<void> read_loop(ReadHalf half, std::shared_ptr<const corvane_crypto::P2pCipher> cipher,
                                  corvane_runtime::Notify stop, corvane_runtime::Notify gone, EventSink sink,
                                  std::uint64_t conn_id);
  asio::awaitable<void> close_unapproved(std::uint64_t conn_id, corvane_runtime::Notify gone);
  asio::awaitable<void> remove_after_rejection(std::uint64_t conn_id);
  void start_writer(WriteHalf half, OutgoingReceiver receiver, std::shared_ptr<corvane_crypto::P2pCipher> cipher,
                    const asio::any_io_executor& executor);
  // Starts `body` as a task owned by this endpoint.
  void spawn_owned(const asio::any_io_executor& executor, std::function<asio::awaitable<void>()> body);

  const LanSessionSettings settings_;
  mutable std::shared_mutex password_mutex_;
  std::optional<HostPasswordVerifier> password_;
  std::mutex tasks_mutex_;
  std::vector<corvane_runtime::TaskHandle<void>> tasks_;
};

}  // namespace corvane_network::lan_session
