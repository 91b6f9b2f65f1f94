// LanHost: the one session endpoint of the process. It holds at most one peer connection,
// either a viewer that this PC hosts or a host that this PC views, and everything that
// decides what may flow on it: the connection number, the approval, the connection
// password and the approved session key. The hosting pipeline above it (frame stream,
// input application) serves whatever peer is attached, however its stream was carried.
//
// Threads: any runtime. State sits behind one plain mutex that no operation holds across
// a suspension. The tasks it starts (admissions, read loops, writers, timers) run on the
// runtime of the operation that started them, hold the LanHost while they run, and are
// ended and awaited by shutdown().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "corvane_core/result.hpp"
#include "corvane_network/lan_session/handshake.hpp"
#include "corvane_network/lan_session/handshake_slots.hpp"
#include "corvane_network/lan_session/handshake_throttle.hpp"
#include "corvane_network/lan_session/host_event.hpp"
#include "corvane_network/lan_session/one_time_codes.hpp"
#include "corvane_network/lan_session/outcomes.hpp"
#include "corvane_network/lan_session/settings.hpp"
#include "corvane_network/lan_session/writer.hpp"
#include "corvane_runtime/notify.hpp"
#include "corvane_runtime/queue.hpp"
#include "corvane_runtime/task_set.hpp"

namespace corvane_network::lan_session {

enum class LanSessionMode : std::uint8_t {
  Host = 0,    // hosting: the listener runs, or a viewer is attached
  Viewer = 1,  // a session with a remote host is up
  Idle = 2,    // neither
};

// The refusal of a peer whose failed handshakes have blocked it for now.
inline constexpr std::string_view kThrottledText = "P2P peer throttled after failed handshakes";

// The refusal of a peer that proved a session key whose approval closed as it came.
inline constexpr std::string_view kArrivalRefusedText = "P2P peer refused: its approval is no longer open";

// Who vouches for the requester of a stream the relay carries: the host's user, who
// approved its request and sees each one, or nobody (an unattended acceptance).
enum class RelayVouch : std::uint8_t { None, User };

// A hosted peer that proved an armed session key and has taken the slot, before anything
// flows for it.
struct KeyArrival {
  std::uint64_t conn_id = 0;
  SessionKey key;
  bool relayed = false;  // its stream came through the relay
};
// Puts a key peer's arrival on record, or refuses it (false): the peer is closed before a
// frame or an input of it passes. Called without the LanHost's lock, so it may call the
// LanHost; it must return at once.
using ArrivalHandler = std::function<bool(const KeyArrival&)>;

// How the host's side ended a viewing session: its stream closed or failed (Closed), or the
// host stopped answering within the settings' dead-peer limits, or sent nothing for their
// silent_host_timeout (Lost).
enum class ViewingEnd : std::uint8_t { Closed, Lost };
// What a viewing session's read loop awaits once the host's side has ended the session,
// after the session is removed; never when this PC removed it.
using ViewingEnded = std::function<asio::awaitable<void>(ViewingEnd)>;

// Where a hosted peer's records go, each tagged with its connection. Bounded: a read loop
// waits for room, so a peer that sends faster than its input is applied is slowed down by
// TCP instead of growing a queue.
using HostEventSender = corvane_runtime::Sender<HostEvent>;

class LanHost : public std::enable_shared_from_this<LanHost> {
public:
  static std::shared_ptr<LanHost> create(LanSessionSettings settings = {});
  ~LanHost();
  LanHost(const LanHost&) = delete;
  LanHost& operator=(const LanHost&) = delete;

  const LanSessionSettings& settings() const { return settings_; }

  // --- What is true now.

  // Viewer while a session with a remote host is up; Host while hosting; Idle otherwise.
  LanSessionMode mode() const;
  bool has_peer() const;
  // 0 when no peer is attached.
  std::uint64_t current_conn_id() const;
  bool is_approved(std::uint64_t conn_id) const;
  // The address peer `conn_id` connected from, while it is attached; none for a relayed
  // stream.
  std::optional<asio::ip::address> peer_address(std::uint64_t conn_id) const;
  bool has_approved_peer() const;
  // The hosted peer that proved `key` in its handshake, while it is attached; 0 otherwise.
  // Tells an approval's own viewer apart from a peer approved any other way.
  std::uint64_t peer_admitted_with(const SessionKey& key) const;
  // The newest frame received while viewing; empty when there is none.
  Bytes remote_frame() const;
  // The same, leaving none: empty again until the next frame arrives.
  Bytes take_remote_frame();
  // Signalled when a hosted peer is approved or sends something: wakes the frame stream.
  const corvane_runtime::Notify& activity() const { return activity_; }

  // --- Who may connect.

  // Replaces the password check. Every hosted peer that has not proved the check now in
  // force (one admitted while another, or none, was) is ended: a password set later binds
  // the peers already attached, too. No peer is ended when no check is in force.
  asio::awaitable<void> set_password_verifier(std::optional<HostPasswordVerifier> verifier);
  // A password is required but the stored one cannot be used: the check is locked to a
  // password nobody knows (HostPasswordVerifier::locked), so every peer is refused, one
  // holding a session key too (fail closed). Fails only when no random key can be had.
  asio::awaitable<corvane_core::Result<void>> lock_password();
  // Whether hosted peer `conn_id` proved the password check now in force; false too when
  // none is in force.
  bool proved_password(std::uint64_t conn_id) const;
  // How many peers one session key admits.
  enum class KeyUse { Repeated, Once };
  // The session key approved through signalling, in place of every key armed before: a
  // peer that proves it is admitted at once. A key for one use admits its first peer and
  // no other, however soon that peer leaves.
  void set_session_key(std::optional<SessionKey> key, KeyUse use = KeyUse::Repeated);
  // One more single-use key beside those armed; the keys armed before stay. Its viewer,
  // once it has proved the password check too, takes the slot from hosted peer `replaces`
  // when it finds that one there (the same requester's earlier session, say); any other
  // peer keeps the slot, and the viewer is told "Another peer is already connected". The
  // caller bounds how many it arms.
  void arm_session_key(SessionKey key, std::uint64_t replaces = 0);
  // Takes `key` back, and what it admitted is forgotten: the hosted peer that single-use
  // `key` admitted, attached or gone, is returned (0 when none). Asked and taken back in one
  // hold, so a peer that claims the slot with the key is either counted here or refused.
  std::uint64_t disarm_session_key(const SessionKey& key);
  // The hosted peer that single-use `key` admitted, attached or gone, until the key is
  // disarmed or replaced; 0 otherwise.
  std::uint64_t admitted_once_with(const SessionKey& key) const;
  // Accepts `code` in place of the connection password for one handshake until `lifetime`
  // has passed (see OneTimeCodes). Only while a password is asked for: without one nobody
  // needs a code, and the answer is false. Derives a key with Argon2: blocking. Crypto
  // errors of the derivation.
  corvane_core::Result<bool> offer_one_time_code(std::string_view code, Clock::duration lifetime);
  std::size_t one_time_codes() const;

  // --- Hosting.

  // Who records the arrival of a peer that proved a session key; without one such a peer
  // is admitted as it comes.
  void set_arrival_handler(ArrivalHandler handler);
  // Hosting on: peers may attach, and their records go to `events`.
  void start_hosting(HostEventSender events);
  // The accept loop's task body (the listener owns the task): admits peers from
  // `listener` until aborted. Handshakes of different addresses run side by side, up to
  // settings.max_concurrent_handshakes, one at a time per address (with one more from it
  // waiting its turn); a peer that sends no hello within settings.accepted_hello_timeout
  // fails; an address that keeps failing, or whose peer held the slot without ever being
  // approved, is refused for a while. Sessions themselves are never counted: how often
  // anyone opens them is no reason to refuse the next. Addresses not admitted before (see
  // HandshakeThrottle::record_admission) hold only their shares of the handshakes (HandshakeSlots).
  asio::awaitable<void> accept_loop(tcp::acceptor listener);
  // Runs the host's handshake on `stream` and attaches the peer; `judged_by` are the keys
  // the throttle judges the attached peer by (its address, say): admitted when it is
  // approved, charged when it holds the slot unapproved. Network error "Another peer is
  // already connected" when one is attached (the peer is told so, as a rejection with that
  // reason, before its connection closes), "LAN session host is not running" when not
  // hosting. With `hello_timeout`, a peer whose hello has not come by then is dropped with
  // the handshake's time-out.
  asio::awaitable<corvane_core::Result<std::uint64_t>> admit(tcp::socket stream,
                                                             std::vector<ThrottleKey> judged_by = {},
                                                             std::optional<Clock::duration> hello_timeout = std::nullopt);
  // Attaches a peer whose handshake is done, whatever carried its stream: takes a
  // connection number, starts its writer and read loop, and approves it when it proved
  // the session key and the arrival handler took it, or starts the unapproved-peer timer.
  // Errors as admit's, the Auth error "Wrong password or the connection was not approved"
  // for a peer that did not prove the password check in force now or whose key is no
  // longer armed, and the Network error kArrivalRefusedText when the handler refused it.
  asio::awaitable<corvane_core::Result<std::uint64_t>> attach(HandshakeOutcome session,
                                                              std::vector<ThrottleKey> judged_by = {});
  // Why a stream the relay carries for `requester` would be refused now, for failed
  // proofs, and when it may try again (see admit_relayed).
  std::optional<RefusedForNow> relay_refusal(const std::string& requester, RelayVouch vouch = RelayVouch::None) const;
  bool is_relay_blocked(const std::string& requester, RelayVouch vouch = RelayVouch::None) const {
    return relay_refusal(requester, vouch).has_value();
  }
  // admit for a stream the relay carries for `requester`, the device that asked for the
  // session. A failed proof counts against the requester and against all relayed streams
  // together, each doubling as a direct peer's address does, the common count up to
  // settings.relayed_overall_cap only; while either is blocked the proof is refused
  // unchecked, the viewer is answered relay_refusal's refusal for now, and the result is
  // the Network error kThrottledText. Relayed proofs are judged one at a time, each against
  // the counts the one before it left: handshakes side by side pass no block together. A
  // requester admitted before (HandshakeThrottle::was_admitted), or one the host's user
  // vouches for, is judged and counted by its own count alone. An approval records the
  // requester's admission, never touching the common count. Otherwise admit's errors.
  asio::awaitable<corvane_core::Result<std::uint64_t>> admit_relayed(tcp::socket stream, std::string requester,
                                                                     RelayVouch vouch = RelayVouch::None);

  // Approval of the attached peer `conn_id`: true when it is still the current one. Frames
  // and input then flow for it alone, and the failures counted against its keys are
  // forgotten.
  bool approve(std::uint64_t conn_id);
  // Takes an approval back; no effect when `conn_id` is not the approved peer.
  void withdraw_approval(std::uint64_t conn_id);
  // Queues the approval decision (kind 18) for the peer `conn_id`. Network errors: "The
  // requesting PC is no longer connected", "No session is waiting for approval", "Failed
  // to deliver the approval decision". After a rejection the peer is removed once
  // settings.rejection_reset_delay has passed, if it is still the current one.
  asio::awaitable<corvane_core::Result<void>> deliver_decision(std::uint64_t conn_id, bool accepted,
                                                               std::string reason);
  // Makes `image` the next frame for the hosted peer, only while it is approved. False
  // when the frame was dropped.
  bool queue_frame(SharedBytes image);
  bool queue_frame(Bytes image) { return queue_frame(std::make_shared<const Bytes>(std::move(image))); }

  // --- Viewing.

  // Attaches the session with a remote host: its writer starts; the caller keeps the read
  // half for the request and decision, then hands it to start_viewing. Network error
  // "Another peer is already connected" when a peer is attached.
  asio::awaitable<corvane_core::Result<std::uint64_t>> attach_viewing(WriteHalf half,
                                                                      std::shared_ptr<corvane_crypto::P2pCipher> cipher);
  // Starts the read loop that keeps the newest frame of viewing session `conn_id`; `ended`
  // (when given) hears of the end that the host's side makes.
  asio::awaitable<void> start_viewing(std::uint64_t conn_id, ReadHalf half,
                                      std::shared_ptr<const corvane_crypto::P2pCipher> cipher,
                                      ViewingEnded ended = {});
  void store_remote_frame(Bytes frame);
  // Queues one record for the remote host while viewing; does nothing otherwise. Network
  // errors "LAN session stream unavailable" when no session is up, "LAN session send
  // queue full" when the host has stopped reading.
  corvane_core::Result<void> send_record(std::uint8_t kind, Bytes payload);

  // --- Ending.

  // Removes the peer `conn_id` (any peer when none is given): approval and number cleared,
  // its outbox closed (the writer ends after what waits), its read loop stopped. An
  // approved hosted peer's departure reaches the event queue before the slot frees, so a
  // later peer's input is never applied before the earlier peer's keys are released.
  asio::awaitable<void> end_peer(std::optional<std::uint64_t> conn_id = std::nullopt);
  // Back to idle: hosting off, the peer removed, the session key forgotten, the remote
  // frame emptied.
  asio::awaitable<void> reset();
  // reset(), then every task this endpoint started is ended and awaited.
  asio::awaitable<void> shutdown();

private:
  enum class Side : std::uint8_t { Hosting, Viewing };

  // The one attached peer.
  struct PeerConnection {
    std::uint64_t id = 0;
    Side side = Side::Hosting;
    std::shared_ptr<Outbox> outbox;
    corvane_runtime::Notify stop;  // ends its read loop
    corvane_runtime::Notify gone;  // ends its unapproved-peer timer
    std::vector<ThrottleKey> judged_by;
    std::optional<SessionKey> session_key;  // proved in its handshake
    std::optional<PasswordKey> proved_password;  // the password check it passed
    bool approved = false;
  };
  // A peer taken out of the slot, and where its departure goes when it was approved.
  struct Removal {
    PeerConnection connection;
    std::optional<HostEventSender> departure;
  };

  explicit LanHost(LanSessionSettings settings);

  struct Claim {
    std::uint64_t id = 0;
    corvane_runtime::Notify stop;
    corvane_runtime::Notify gone;
    std::optional<Removal> displaced;  // the hosted peer whose slot it took
  };
  // A session key approved through signalling; `admitted` once a single-use key is spent.
  struct ArmedKey {
    SessionKey key;
    KeyUse use = KeyUse::Repeated;
    std::uint64_t replaces = 0;  // the hosted peer whose slot its viewer may take; 0 for none
    std::uint64_t admitted = 0;
  };
  corvane_core::Result<Claim> claim(Side side, std::shared_ptr<Outbox> outbox, std::vector<ThrottleKey> judged_by,
                                    std::optional<SessionKey> session_key = std::nullopt,
                                    std::optional<PasswordKey> proved_password = std::nullopt);
  // Under mutex_: whether a peer that passed check `proved` passes the one in force now.
  bool passed_current_check(const std::optional<PasswordKey>& proved) const;
  // Under mutex_: whether a peer judged by `keys` is refused unheard now.
  bool is_throttled(const std::vector<ThrottleKey>& keys, Clock::time_point now) const;
  void start_writer(const asio::any_io_executor& executor, WriteHalf half, std::shared_ptr<Outbox> outbox,
                    std::shared_ptr<const corvane_crypto::P2pCipher> cipher);
  // The next record of connection `conn_id`; nothing once it is over (stopped, closed,
  // replaced, or a read failed, which is logged; `lost` is set when the peer stopped
  // answering).
  asio::awaitable<std::optional<Record>> next_record(std::uint64_t conn_id, ReadHalf& half,
                                                     const corvane_crypto::P2pCipher& cipher,
                                                     corvane_runtime::Notify stop, Side side, bool& lost);
  asio::awaitable<void> host_reads(std::uint64_t conn_id, ReadHalf half,
                                   std::shared_ptr<const corvane_crypto::P2pCipher> cipher,
                                   corvane_runtime::Notify stop, std::optional<HostEventSender> events);
  asio::awaitable<void> viewer_reads(std::uint64_t conn_id, ReadHalf half,
                                     std::shared_ptr<const corvane_crypto::P2pCipher> cipher,
                                     corvane_runtime::Notify stop, ViewingEnded ended);
  asio::awaitable<void> close_unapproved(std::uint64_t conn_id, corvane_runtime::Notify gone);
  // With `after`, waits for the end of the handshake before it from the same address.
  // Gives `slot` back when it ends.
  asio::awaitable<void> admit_accepted(tcp::socket stream, asio::ip::address address, HandshakeSlots::Slot slot,
                                       std::string peer_text, std::optional<corvane_runtime::Notify> after);
  // admit, with the viewer's proof judged by `judge`.
  asio::awaitable<corvane_core::Result<std::uint64_t>> admit_judged(tcp::socket stream,
                                                                    std::vector<ThrottleKey> judged_by,
                                                                    std::optional<Clock::duration> hello_timeout,
                                                                    ProofJudge judge);
  // Under mutex_: what a stream relayed for `requester` is judged and counted by.
  std::vector<ThrottleKey> relayed_keys(const std::string& requester, RelayVouch vouch) const;
  // Under mutex_: why a peer judged by `keys` is refused unheard now, if it is.
  std::optional<RefusedForNow> refusal_of(const std::vector<ThrottleKey>& keys, Clock::time_point now) const;
  // The role of one handshake. Once a proof has come, it offers the one-time codes (taking
  // the expired ones out) and reserves the guess at each, adding the code to `offered`:
  // the caller settles them when the handshake ends.
  HandshakeRole host_role(std::vector<std::uint64_t>& offered);
  // Why a peer goes: removed by the host, or `Left` when it closed or a decision turned it
  // away. A hosted peer that leaves before it was approved has held the only slot for
  // nothing: that counts against its keys as a failed admission, so one address cannot
  // take the slot, leave and take it again without end. An approval forgets it.
  enum class Departure : std::uint8_t { Removed, Left };
  // Under mutex_.
  std::optional<Removal> take_peer(std::optional<std::uint64_t> conn_id, Departure departure = Departure::Removed);
  asio::awaitable<void> finish(std::optional<Removal> removal);
  asio::awaitable<void> remove_peer(std::optional<std::uint64_t> conn_id, Departure departure);

  const LanSessionSettings settings_;
  corvane_runtime::Notify activity_;
  corvane_runtime::TaskSet tasks_;       // read loops, writers, timers
  corvane_runtime::TaskSet admissions_;  // handshakes of accepted connections, ended by reset

  // Held while one relayed proof is judged, around the hold of mutex_ that judges it and
  // the one that counts it; never taken under mutex_.
  std::mutex relayed_judging_;
  mutable std::mutex mutex_;
  std::optional<PeerConnection> peer_;
  // While hosting: where hosted peers' records go.
  std::optional<HostEventSender> events_;
  std::vector<ArmedKey> keys_;
  std::optional<HostPasswordVerifier> password_;
  std::shared_ptr<const ArrivalHandler> arrival_handler_;
  Bytes remote_frame_;
  std::uint64_t next_conn_id_ = 0;
  HandshakeThrottle throttle_;
  OneTimeCodes codes_{settings_.max_one_time_codes, settings_.one_time_code_attempts};
  // Per address, the handshake that runs and the one that waits for it (count 1 or 2);
  // `done` hands the turn on.
  struct AddressTurn {
    int count = 0;
    corvane_runtime::Notify done;
  };
  std::map<asio::ip::address, AddressTurn> handshaking_;
  HandshakeSlots slots_{settings_};  // held by handshakes running and waiting
};

}  // namespace corvane_network::lan_session
