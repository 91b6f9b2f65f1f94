// The session endpoint: admission and attachment of a peer, its read loop, the
// unapproved-peer timer, approval decisions, frames, and the removal of a peer.
#include "corvane_network/lan_session/lan_host.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane_common/logging.hpp"
#include "corvane_crypto/key_schedule.hpp"
#include "corvane_crypto/key_text.hpp"
#include "corvane_crypto/password_key.hpp"
#include "corvane_network/lan_session/outcomes.hpp"
#include "corvane_runtime/race.hpp"
#include "corvane_runtime/time.hpp"
#include "lan_session/io_text.hpp"
#include "lan_session/texts.hpp"

CORVANE_LOG_TARGET("corvane_network::lan_session");

namespace corvane_network::lan_session {

using corvane_core::CoreError;
using corvane_core::Result;
using corvane_runtime::Notify;

namespace {


// Reads whatever the peer still sends until it closes, so that closing our end resets
// nothing it has not read yet.
asio::awaitable<void> drain(ReadHalf& half) {
  std::array<std::uint8_t, 4096> sink;
  for (;;) {
    auto reading = half.socket().async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    auto [error, read] = co_await std::move(reading);
    if (error) co_return;
  }
}

// Tells a peer that found the slot taken why it is turned away, as a rejection.
asio::awaitable<void> refuse_busy(HandshakeOutcome session, LanSessionSettings settings) {
  const auto payload = encode_approval_decision(false, std::string(kAnotherPeerText));
  auto writing = corvane_runtime::timeout(settings.record_write_timeout,
                                          write_record(session.write_half, *session.cipher,
                                                       kind_byte(LanRecordKind::ApprovalDecision), payload));
  auto written = co_await std::move(writing);
  if (!written || !*written) co_return;
  session.write_half.shutdown_send();
  auto draining = corvane_runtime::timeout(settings.rejection_reset_delay, drain(session.read_half));
  (void)co_await std::move(draining);
}

asio::awaitable<void> send_departure(HostEventSender events, std::uint64_t conn_id) {
  HostEvent departure{HostEvent::PeerDisconnected{}};
  departure.conn_id = conn_id;
  auto sending = events.send(std::move(departure));
  (void)co_await std::move(sending);  // false only when the input task has ended
}

// The next record of a viewed host, or a time-out once none has come for the settings'
// silent_host_timeout: its frames keep coming while it is there.
asio::awaitable<Result<std::optional<Record>>> read_viewed(ReadHalf& half, const corvane_crypto::P2pCipher& cipher,
                                                           LanSessionSettings settings) {
  auto reading = corvane_runtime::timeout(settings.silent_host_timeout, read_record(half, cipher, settings));
  auto read = co_await std::move(reading);
  if (!read) co_return CoreError::network(std::string(texts::kHostSilent)).with_outcome(CoreError::Outcome::TimedOut);
  co_return std::move(*read);
}

}  // namespace

std::shared_ptr<LanHost> LanHost::create(LanSessionSettings settings) {
  return std::shared_ptr<LanHost>(new LanHost(std::move(settings)));
}

LanHost::LanHost(LanSessionSettings settings) : settings_(std::move(settings)), throttle_(settings_) {}

LanHost::~LanHost() = default;

LanSessionMode LanHost::mode() const {
  std::lock_guard lock(mutex_);
  if (peer_ && peer_->side == Side::Viewing) return LanSessionMode::Viewer;
  if (events_) return LanSessionMode::Host;
  return LanSessionMode::Idle;
}

bool LanHost::has_peer() const {
  std::lock_guard lock(mutex_);
  return peer_.has_value();
}

std::uint64_t LanHost::current_conn_id() const {
  std::lock_guard lock(mutex_);
  return peer_ ? peer_->id : 0;
}

bool LanHost::is_approved(std::uint64_t conn_id) const {
  std::lock_guard lock(mutex_);
  return peer_ && peer_->id == conn_id && peer_->approved;
}

std::optional<asio::ip::address> LanHost::peer_address(std::uint64_t conn_id) const {
  std::lock_guard lock(mutex_);
  if (!peer_ || peer_->id != conn_id) return std::nullopt;
  for (const auto& key : peer_->judged_by) {
    if (const auto* address = std::get_if<asio::ip::address>(&key)) return *address;
  }
  return std::nullopt;
}

bool LanHost::has_approved_peer() const {
  std::lock_guard lock(mutex_);
  return peer_ && peer_->side == Side::Hosting && peer_->approved;
}

std::uint64_t LanHost::peer_admitted_with(const SessionKey& key) const {
  std::lock_guard lock(mutex_);
  if (!peer_ || peer_->side != Side::Hosting || !peer_->session_key || !(*peer_->session_key == key)) return 0;
  return peer_->id;
}

Bytes LanHost::remote_frame() const {
  std::lock_guard lock(mutex_);
  return remote_frame_;
}

Bytes LanHost::take_remote_frame() {
  std::lock_guard lock(mutex_);
  return std::exchange(remote_frame_, {});
}

void LanHost::store_remote_frame(Bytes frame) {
  std::lock_guard lock(mutex_);
  remote_frame_ = std::move(frame);
}

bool LanHost::passed_current_check(const std::optional<PasswordKey>& proved) const {
  return !password_ || (proved && *proved == password_->password_key);
}

asio::awaitable<void> LanHost::set_password_verifier(std::optional<HostPasswordVerifier> verifier) {
  std::optional<Removal> removal;
  {
    std::lock_guard lock(mutex_);
    password_ = std::move(verifier);
    if (peer_ && peer_->side == Side::Hosting && !passed_current_check(peer_->proved_password)) {
      removal = take_peer(std::nullopt);
    }
  }
  if (removal) {
    CORVANE_INFO("Closing P2P peer that has not proved the connection password now required",
                 field("conn_id", removal->connection.id));
  }
  co_await finish(std::move(removal));
}

asio::awaitable<Result<void>> LanHost::lock_password() {
  auto verifier = HostPasswordVerifier::locked();
  if (!verifier) co_return std::move(verifier).error();
  co_await set_password_verifier(std::move(*verifier));
  co_return corvane_core::success();
}

bool LanHost::proved_password(std::uint64_t conn_id) const {
  std::lock_guard lock(mutex_);
  return password_ && peer_ && peer_->id == conn_id && peer_->side == Side::Hosting &&
         passed_current_check(peer_->proved_password);
}

void LanHost::set_session_key(std::optional<SessionKey> key, KeyUse use) {
  std::lock_guard lock(mutex_);
  keys_.clear();
  if (key) keys_.push_back(ArmedKey{std::move(*key), use});
}

void LanHost::arm_session_key(SessionKey key, std::uint64_t replaces) {
  std::lock_guard lock(mutex_);
  std::erase_if(keys_, [&](const ArmedKey& armed) { return armed.key == key; });
  keys_.push_back(ArmedKey{std::move(key), KeyUse::Once, replaces});
}

std::uint64_t LanHost::disarm_session_key(const SessionKey& key) {
  std::lock_guard lock(mutex_);
  std::uint64_t admitted = 0;
  std::erase_if(keys_, [&](const ArmedKey& armed) {
    if (!(armed.key == key)) return false;
    if (armed.use == KeyUse::Once) admitted = armed.admitted;
    return true;
  });
  return admitted;
}

std::uint64_t LanHost::admitted_once_with(const SessionKey& key) const {
  std::lock_guard lock(mutex_);
  const auto armed = std::find_if(keys_.begin(), keys_.end(), [&](const ArmedKey& k) { return k.key == key; });
  return armed != keys_.end() && armed->use == KeyUse::Once ? armed->admitted : 0;
}

Result<bool> LanHost::offer_one_time_code(std::string_view code, Clock::duration lifetime) {
  std::optional<std::string> params;
  {
    std::lock_guard lock(mutex_);
    if (password_) params = password_->params;
  }
  if (!params) return false;
  auto key = corvane_crypto::derive_password_key(code, *params);
  if (!key) return std::move(key).error();
  std::lock_guard lock(mutex_);
  // A password set meanwhile has other parameters: the key would never match it.
  if (!password_ || password_->params != *params) return false;
  codes_.add(std::move(*params), std::move(*key), Clock::now() + lifetime);
  return true;
}

std::size_t LanHost::one_time_codes() const {
  std::lock_guard lock(mutex_);
  return codes_.size();
}

HandshakeRole LanHost::host_role(std::vector<std::uint64_t>& offered) {
  std::lock_guard lock(mutex_);
  HandshakeRole::Host host{password_, {}, {}};
  for (const auto& armed : keys_) {
    if (armed.admitted == 0) host.session_keys.push_back(armed.key);
  }
  if (password_) {
    host.one_time_keys = [this, params = password_->params, &offered] {
      std::lock_guard lock(mutex_);
      // Under a password set since, the proof holds with nothing of this handshake's.
      if (!password_ || password_->params != params) return std::vector<OneTimeKey>{};
      auto codes = codes_.offer(params, Clock::now());
      for (const OneTimeKey& code : codes) offered.push_back(code.id);
      return codes;
    };
  }
  return HandshakeRole{std::move(host)};
}

void LanHost::set_arrival_handler(ArrivalHandler handler) {
  std::lock_guard lock(mutex_);
  arrival_handler_ = std::make_shared<const ArrivalHandler>(std::move(handler));
}

void LanHost::start_hosting(HostEventSender events) {
  std::lock_guard lock(mutex_);
  events_ = std::move(events);
}

Result<LanHost::Claim> LanHost::claim(Side side, std::shared_ptr<Outbox> outbox, std::vector<ThrottleKey> judged_by,
                                      std::optional<SessionKey> session_key,
                                      std::optional<PasswordKey> proved_password) {
  std::lock_guard lock(mutex_);
  if (side == Side::Hosting && !events_) return CoreError::network(std::string(kNotHostingText));
  // A handshake that began before its key was spent or taken back, or before the password
  // check changed, proves nothing now.
  ArmedKey* armed = nullptr;
  if (session_key) {
    const auto found = std::find_if(keys_.begin(), keys_.end(), [&](const ArmedKey& k) { return k.key == *session_key; });
    if (found == keys_.end() || found->admitted != 0) {
      return wrong_password();
    }
    armed = &*found;
  }
  if (side == Side::Hosting && !passed_current_check(proved_password)) {
    return wrong_password();
  }
  std::optional<Removal> displaced;
  if (peer_) {
    // Only a viewer that proved both the password and a key armed to replace this very
    // peer takes its slot; anyone else finds the slot taken.
    const bool replaces = side == Side::Hosting && peer_->side == Side::Hosting && armed &&
                          armed->replaces == peer_->id && password_.has_value();
    if (!replaces) return another_peer();
    displaced = take_peer(std::nullopt);
  }
  PeerConnection connection;
  connection.id = ++next_conn_id_;
  connection.side = side;
  connection.outbox = std::move(outbox);
  connection.judged_by = std::move(judged_by);
  connection.session_key = std::move(session_key);
  connection.proved_password = std::move(proved_password);
  if (side == Side::Hosting && armed && armed->use == KeyUse::Once) armed->admitted = connection.id;
  peer_ = connection;
  return Claim{connection.id, connection.stop, connection.gone, std::move(displaced)};
}

void LanHost::start_writer(const asio::any_io_executor& executor, WriteHalf half, std::shared_ptr<Outbox> outbox,
                           std::shared_ptr<const corvane_crypto::P2pCipher> cipher) {
  auto writer = std::make_shared<WriteHalf>(std::move(half));
  tasks_.spawn(executor, [writer, outbox = std::move(outbox), cipher = std::move(cipher), settings = settings_] {
    return writer_task(std::move(*writer), outbox, cipher, settings);
  });
}

asio::awaitable<Result<std::uint64_t>> LanHost::admit(tcp::socket stream, std::vector<ThrottleKey> judged_by,
                                                     std::optional<Clock::duration> hello_timeout) {
  auto admitting = admit_judged(std::move(stream), std::move(judged_by), hello_timeout, {});
  co_return co_await std::move(admitting);
}

asio::awaitable<Result<std::uint64_t>> LanHost::admit_judged(tcp::socket stream, std::vector<ThrottleKey> judged_by,
                                                            std::optional<Clock::duration> hello_timeout,
                                                            ProofJudge judge) {
  // The codes offered to this handshake's proof stay reserved for that one guess until it
  // ends, however it ends: an admission aborted by a reset must not keep them.
  struct Guess {
    explicit Guess(LanHost& host) : host(host) {}
    Guess(const Guess&) = delete;
    Guess& operator=(const Guess&) = delete;
    ~Guess() { settle(); }
    void settle() {
      if (codes.empty()) return;
      std::lock_guard lock(host.mutex_);
      host.codes_.settle(codes, wrong);
      codes.clear();
    }
    LanHost& host;
    std::vector<std::uint64_t> codes;
    bool wrong = false;
  };
  Guess guess(*this);
  auto role = host_role(guess.codes);
  std::get<HandshakeRole::Host>(role.value).hello_timeout = hello_timeout;
  std::get<HandshakeRole::Host>(role.value).judge = std::move(judge);
  auto handshaking = handshake(std::move(stream), std::move(role), settings_);
  auto outcome = co_await std::move(handshaking);
  if (!outcome) {
    guess.wrong = outcome.error().kind() == CoreError::Kind::Auth;
    co_return std::move(outcome).error();
  }
  if (outcome->one_time_key) {
    std::lock_guard lock(mutex_);
    if (!codes_.take(*outcome->one_time_key, Clock::now())) {
      co_return wrong_password();
    }
  }
  guess.settle();
  auto attaching = attach(std::move(*outcome), std::move(judged_by));
  co_return co_await std::move(attaching);
}

bool LanHost::is_throttled(const std::vector<ThrottleKey>& keys, Clock::time_point now) const {
  return std::any_of(keys.begin(), keys.end(), [&](const ThrottleKey& key) { return throttle_.is_blocked(key, now); });
}

std::vector<ThrottleKey> LanHost::relayed_keys(const std::string& requester, RelayVouch vouch) const {
  // Neither a viewer admitted before nor one the user approved is kept out by the guesses
  // of strangers under new names.
  if (vouch == RelayVouch::User || throttle_.was_admitted(RelayRequester{requester})) {
    return {RelayRequester{requester}};
  }
  return {RelayRequester{requester}, AllRelayed{}};
}

std::optional<RefusedForNow> LanHost::refusal_of(const std::vector<ThrottleKey>& keys, Clock::time_point now) const {
  std::optional<Clock::time_point> until;
  bool own = false;
  for (const ThrottleKey& key : keys) {
    const auto blocked = throttle_.blocked_until(key, now);
    if (!blocked) continue;
    until = std::max(until.value_or(*blocked), *blocked);
    // A block of the key's own entry is its own failures'; the others are shared.
    own = own || (!std::holds_alternative<AllRelayed>(key) && throttle_.entry(key).has_value());
  }
  if (!until) return std::nullopt;
  return RefusedForNow{own ? HoldCause::OwnFailures : HoldCause::OthersFailures,
                       std::max(std::chrono::ceil<std::chrono::seconds>(*until - now), std::chrono::seconds(1))};
}

std::optional<RefusedForNow> LanHost::relay_refusal(const std::string& requester, RelayVouch vouch) const {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  return refusal_of(relayed_keys(requester, vouch), now);
}

asio::awaitable<Result<std::uint64_t>> LanHost::admit_relayed(tcp::socket stream, std::string requester,
                                                             RelayVouch vouch) {
  std::vector<ThrottleKey> judged_by;
  {
    std::lock_guard lock(mutex_);
    judged_by = relayed_keys(requester, vouch);
  }
  // Checked and counted in one turn, so that a proof that arrives beside another meets the
  // block that one earned. Others wait on the lock, not suspended: the check is a few key
  // derivations. A blocked requester is judged here too, unheard, so that its viewer is
  // told why and for how long.
  bool unheard = false;
  bool counted = false;
  const auto count_failure = [this, &judged_by, &counted] {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    for (const auto& key : judged_by) throttle_.record_failure(key, now);
    counted = true;
  };
  auto judge = [this, &judged_by, &unheard, &count_failure](const std::function<bool()>& check) {
    std::lock_guard turn(relayed_judging_);
    ProofVerdict verdict;
    {
      std::lock_guard lock(mutex_);
      verdict.unheard = refusal_of(judged_by, Clock::now());
    }
    unheard = verdict.unheard.has_value();
    if (unheard) return verdict;
    verdict.held = check();
    if (!verdict.held) count_failure();
    return verdict;
  };
  auto admitting = admit_judged(std::move(stream), judged_by, std::nullopt, std::move(judge));
  auto admitted = co_await std::move(admitting);
  if (unheard) co_return CoreError::network(std::string(kThrottledText));
  // A proof that held yet was refused after it (its key spent or its password changed
  // meanwhile) is a guess as well; a relay that never paired the two sides is not.
  if (!admitted && !counted && admitted.error().kind() == CoreError::Kind::Auth) count_failure();
  co_return admitted;
}

asio::awaitable<Result<std::uint64_t>> LanHost::attach(HandshakeOutcome session, std::vector<ThrottleKey> judged_by) {
  const auto executor = co_await asio::this_coro::executor;
  const bool relayed = std::any_of(judged_by.begin(), judged_by.end(),
                                   [](const ThrottleKey& key) { return std::holds_alternative<RelayRequester>(key); });
  auto outbox = std::make_shared<Outbox>();
  auto claimed = claim(Side::Hosting, outbox, std::move(judged_by),
                       session.used_session_key ? session.session_key : std::nullopt, session.password_key);
  if (!claimed) {
    if (claimed.error().outcome() == CoreError::Outcome::Busy) {
      auto refusing = refuse_busy(std::move(session), settings_);
      co_await std::move(refusing);
    }
    co_return std::move(claimed).error();  // `session` closes its connection
  }
  const std::uint64_t conn_id = claimed->id;
  // Asked straight after the claim, with nothing in between that could end this task: a
  // peer that took the slot with a key is always either on record or refused.
  bool arrived = true;
  if (session.used_session_key) {
    std::shared_ptr<const ArrivalHandler> handler;
    {
      std::lock_guard lock(mutex_);
      handler = arrival_handler_;
    }
    if (handler) arrived = (*handler)(KeyArrival{conn_id, *session.session_key, relayed});
  }
  if (claimed->displaced) {
    CORVANE_INFO("P2P peer replaced by the viewer of an unattended approval",
                 field("conn_id", claimed->displaced->connection.id), field("by", conn_id));
    // Its departure is queued before anything of the new peer can be.
    auto displacing = finish(std::move(claimed->displaced));
    co_await std::move(displacing);
  }
  if (!arrived) {
    co_await remove_peer(conn_id, Departure::Removed);
    co_return CoreError::network(std::string(kArrivalRefusedText));  // `session` closes its connection
  }
  start_writer(executor, std::move(session.write_half), outbox, session.cipher);

  auto self = shared_from_this();
  if (session.used_session_key) {
    approve(conn_id);
    CORVANE_INFO("P2P peer authenticated with session key", field("conn_id", conn_id));
  } else {
    CORVANE_INFO("P2P peer connected without session key; awaiting approval", field("conn_id", conn_id));
    tasks_.spawn(executor, [self, conn_id, gone = claimed->gone] { return self->close_unapproved(conn_id, gone); });
  }
  std::optional<HostEventSender> events;
  {
    std::lock_guard lock(mutex_);
    events = events_;
  }
  auto reader = std::make_shared<ReadHalf>(std::move(session.read_half));
  tasks_.spawn(executor, [self, conn_id, reader, cipher = session.cipher, stop = claimed->stop, events] {
    return self->host_reads(conn_id, std::move(*reader), cipher, stop, events);
  });
  co_return conn_id;
}

asio::awaitable<std::optional<Record>> LanHost::next_record(std::uint64_t conn_id, ReadHalf& half,
                                                           const corvane_crypto::P2pCipher& cipher, Notify stop,
                                                           Side side, bool& lost) {
  auto reading = corvane_runtime::until(
      side == Side::Viewing ? read_viewed(half, cipher, settings_) : read_record(half, cipher, settings_), stop);
  auto next = co_await std::move(reading);
  if (!next) co_return std::nullopt;  // removed
  auto& result = *next;
  if (!result) {
    if (side == Side::Hosting) {
      CORVANE_WARN("P2P host read failed", field("error", result.error()));
    } else {
      CORVANE_WARN("P2P viewer read failed", field("error", result.error()));
    }
    lost = result.error().outcome() == CoreError::Outcome::TimedOut;
    co_return std::nullopt;
  }
  // Nothing more once the peer closed the session or was replaced.
  if (!result->has_value() || current_conn_id() != conn_id) co_return std::nullopt;
  co_return std::move(**result);
}

asio::awaitable<void> LanHost::host_reads(std::uint64_t conn_id, ReadHalf half,
                                          std::shared_ptr<const corvane_crypto::P2pCipher> cipher, Notify stop,
                                          std::optional<HostEventSender> events) {
  bool lost = false;  // the departure is the same either way
  for (;;) {
    auto reading = next_record(conn_id, half, *cipher, stop, Side::Hosting, lost);
    auto record = co_await std::move(reading);
    if (!record) break;
    auto event = HostEvent::decode(record->kind, record->payload);
    if (!event) continue;
    // Only a connection request is heard before approval.
    if (event->is_input() && !is_approved(conn_id)) {
      CORVANE_DEBUG("Input of an unapproved peer dropped", field("conn_id", conn_id));
      continue;
    }
    if (!events) continue;
    event->conn_id = conn_id;
    auto delivering = corvane_runtime::until(events->send(std::move(*event)), stop);
    auto delivered = co_await std::move(delivering);
    if (!delivered) break;
    activity_.notify_one();
  }
  // Closed or failed; when it was removed meanwhile, there is nobody left to take.
  co_await remove_peer(conn_id, Departure::Left);
}

asio::awaitable<void> LanHost::close_unapproved(std::uint64_t conn_id, Notify gone) {
  // Ends early when the peer is removed.
  auto waiting = corvane_runtime::until(corvane_runtime::sleep(settings_.unapproved_peer_timeout), gone.notified());
  if (!co_await std::move(waiting)) co_return;
  std::optional<Removal> removal;
  {
    std::lock_guard lock(mutex_);
    if (!peer_ || peer_->id != conn_id || peer_->approved) co_return;
    // Holding the only slot without being approved counts against the peer, once.
    for (const auto& key : peer_->judged_by) throttle_.record_squatting(key, Clock::now());
    removal = take_peer(conn_id);
  }
  CORVANE_INFO("Closing P2P peer that was never approved", field("conn_id", conn_id));
  co_await finish(std::move(removal));
}

bool LanHost::approve(std::uint64_t conn_id) {
  {
    std::lock_guard lock(mutex_);
    if (conn_id == 0 || !peer_ || peer_->id != conn_id || peer_->side != Side::Hosting) return false;
    if (!peer_->approved) {
      for (const auto& key : peer_->judged_by) {
        // The count all relayed streams share stays: clearing it would hand a stranger its
        // free guesses again.
        if (!std::holds_alternative<AllRelayed>(key)) throttle_.record_admission(key);
      }
    }
    peer_->approved = true;
  }
  activity_.notify_one();
  return true;
}

void LanHost::withdraw_approval(std::uint64_t conn_id) {
  std::lock_guard lock(mutex_);
  if (peer_ && peer_->id == conn_id) peer_->approved = false;
}

asio::awaitable<Result<void>> LanHost::deliver_decision(std::uint64_t conn_id, bool accepted, std::string reason) {
  std::shared_ptr<Outbox> outbox;
  {
    std::lock_guard lock(mutex_);
    if (!peer_ && conn_id == 0) co_return CoreError::network("No session is waiting for approval");
    if (!peer_ || peer_->id != conn_id || peer_->side != Side::Hosting) {
      co_return CoreError::network("The requesting PC is no longer connected");
    }
    outbox = peer_->outbox;
  }
  auto payload = encode_approval_decision(accepted, truncate_utf8(reason, kMaxDecisionReason));
  if (!outbox->push_record(kind_byte(LanRecordKind::ApprovalDecision), std::move(payload))) {
    co_return CoreError::network("Failed to deliver the approval decision");
  }
  if (!accepted) {
    // The peer keeps its connection a moment, so the decision reaches it.
    const auto executor = co_await asio::this_coro::executor;
    tasks_.spawn(executor, [self = shared_from_this(), conn_id]() -> asio::awaitable<void> {
      co_await corvane_runtime::sleep(self->settings_.rejection_reset_delay);
      co_await self->remove_peer(conn_id, Departure::Left);
    });
  }
  co_return corvane_core::success();
}

bool LanHost::queue_frame(SharedBytes image) {
  std::shared_ptr<Outbox> outbox;
  {
    std::lock_guard lock(mutex_);
    if (!peer_ || peer_->side != Side::Hosting || !peer_->approved) return false;
    outbox = peer_->outbox;
  }
  return outbox->put_frame(std::move(image));
}

asio::awaitable<Result<std::uint64_t>> LanHost::attach_viewing(WriteHalf half,
                                                               std::shared_ptr<corvane_crypto::P2pCipher> cipher) {
  const auto executor = co_await asio::this_coro::executor;
  auto outbox = std::make_shared<Outbox>();
  auto claimed = claim(Side::Viewing, outbox, {});
  if (!claimed) co_return std::move(claimed).error();
  start_writer(executor, std::move(half), std::move(outbox), std::move(cipher));
  co_return claimed->id;
}

asio::awaitable<void> LanHost::start_viewing(std::uint64_t conn_id, ReadHalf half,
                                             std::shared_ptr<const corvane_crypto::P2pCipher> cipher,
                                             ViewingEnded ended) {
  std::optional<Notify> stop;
  {
    std::lock_guard lock(mutex_);
    if (peer_ && peer_->id == conn_id) stop = peer_->stop;
  }
  if (!stop) co_return;  // already ended: `half` closes
  const auto executor = co_await asio::this_coro::executor;
  auto reader = std::make_shared<ReadHalf>(std::move(half));
  tasks_.spawn(executor, [self = shared_from_this(), conn_id, reader, cipher = std::move(cipher), stop = *stop,
                          ended = std::move(ended)] {
    return self->viewer_reads(conn_id, std::move(*reader), cipher, stop, ended);
  });
}

asio::awaitable<void> LanHost::viewer_reads(std::uint64_t conn_id, ReadHalf half,
                                            std::shared_ptr<const corvane_crypto::P2pCipher> cipher, Notify stop,
                                            ViewingEnded ended) {
  bool lost = false;
  for (;;) {
    auto reading = next_record(conn_id, half, *cipher, stop, Side::Viewing, lost);
    auto record = co_await std::move(reading);
    if (!record) break;
    if (record->kind == kind_byte(LanRecordKind::Frame)) store_remote_frame(std::move(record->payload));
  }
  // Still attached, the session was not ended here: the host's side ended it.
  std::optional<Removal> removal;
  {
    std::lock_guard lock(mutex_);
    removal = take_peer(conn_id);
  }
  if (!removal) co_return;
  const auto outbox = removal->connection.outbox;
  co_await finish(std::move(removal));
  // The end told below starts this PC's hosting again, whose port the system may have given
  // this connection where the pause could not hold it: the connection lets go of it first,
  // both halves.
  // A host that stopped answering would not answer the close either, which would hold the
  // port on, nor take what the writer may still be sending.
  boost::system::error_code ignored;
  if (lost) {
    half.socket().set_option(asio::socket_base::linger(true, 0), ignored);
    half.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }
  half.socket().close(ignored);
  co_await outbox->writer_closed();
  if (lost) {
    CORVANE_INFO("The remote host stopped answering; the viewing session ends", field("conn_id", conn_id));
  } else {
    CORVANE_INFO("The remote host ended the viewing session", field("conn_id", conn_id));
  }
  if (ended) co_await ended(lost ? ViewingEnd::Lost : ViewingEnd::Closed);
}

Result<void> LanHost::send_record(std::uint8_t kind, Bytes payload) {
  std::shared_ptr<Outbox> outbox;
  {
    std::lock_guard lock(mutex_);
    if (!peer_ || peer_->side != Side::Viewing) return corvane_core::success();
    outbox = peer_->outbox;
  }
  if (outbox->push_record(kind, std::move(payload))) return corvane_core::success();
  if (outbox->is_closed()) return CoreError::network(std::string(texts::kStreamUnavailable));
  return CoreError::network("LAN session send queue full");
}

std::optional<LanHost::Removal> LanHost::take_peer(std::optional<std::uint64_t> conn_id, Departure departure) {
  if (!peer_ || (conn_id && peer_->id != *conn_id)) return std::nullopt;
  Removal removal{std::move(*peer_), std::nullopt};
  peer_.reset();
  if (departure == Departure::Left && removal.connection.side == Side::Hosting && !removal.connection.approved) {
    const auto now = Clock::now();
    for (const auto& key : removal.connection.judged_by) throttle_.record_failure(key, now);
  }
  if (removal.connection.approved && removal.connection.side == Side::Hosting) removal.departure = events_;
  return removal;
}

asio::awaitable<void> LanHost::finish(std::optional<Removal> removal) {
  if (!removal) co_return;
  auto& connection = removal->connection;
  connection.outbox->close();
  connection.stop.notify_one();
  connection.gone.notify_one();
  // Whatever the peer held pressed is released by whoever applies its input.
  if (removal->departure) co_await send_departure(std::move(*removal->departure), connection.id);
}

asio::awaitable<void> LanHost::end_peer(std::optional<std::uint64_t> conn_id) {
  co_await remove_peer(conn_id, Departure::Removed);
}

asio::awaitable<void> LanHost::remove_peer(std::optional<std::uint64_t> conn_id, Departure departure) {
  std::optional<Removal> removal;
  {
    std::lock_guard lock(mutex_);
    removal = take_peer(conn_id, departure);
  }
  co_await finish(std::move(removal));
}

asio::awaitable<void> LanHost::reset() {
  std::optional<Removal> removal;
  {
    std::lock_guard lock(mutex_);
    removal = take_peer(std::nullopt);
    events_.reset();
    // A spent key still tells whom it admitted.
    std::erase_if(keys_, [](const ArmedKey& armed) { return armed.admitted == 0; });
    remote_frame_.clear();
  }
  // No admission still under way may attach after this.
  co_await admissions_.abort_and_join();
  co_await finish(std::move(removal));
}

asio::awaitable<void> LanHost::shutdown() {
  co_await reset();
  co_await tasks_.abort_and_join();
}

asio::awaitable<void> LanHost::accept_loop(tcp::acceptor listener) {
  auto self = shared_from_this();
  const auto executor = co_await asio::this_coro::executor;
  boost::system::error_code error;
  const auto local = listener.local_endpoint(error);
  CORVANE_INFO("P2P/LAN session host listening", field("port", error ? 0 : local.port()));

  for (;;) {
    auto accepting = cancellable(listener.async_accept(asio::as_tuple(asio::use_awaitable)));
    auto [accept_error, stream] = co_await std::move(accepting);
    if (accept_error) {
      CORVANE_WARN("LAN session accept failed", field("error", io_text(accept_error)));
      co_await corvane_runtime::sleep(settings_.accept_error_pause);
      continue;
    }
    const auto peer = stream.remote_endpoint(error);
    if (error) continue;  // already gone
    const auto address = peer.address();
    const std::string peer_text = endpoint_text(address, peer.port());
    std::string_view refusal;
    bool wait_turn = false;
    Notify turn_done;
    HandshakeSlots::Slot slot;
    {
      std::lock_guard lock(mutex_);
      auto turn = handshaking_.find(address);
      if (is_throttled({address}, Clock::now())) {
        refusal = kThrottledText;
      } else if (turn != handshaking_.end() && turn->second.count >= 2) {
        refusal = "P2P peer refused: its address already has a handshake under way and one waiting";
      } else if (auto claimed = slots_.claim(address, throttle_.was_admitted(address));
                 const auto* why = std::get_if<HandshakeSlots::Refusal>(&claimed)) {
        refusal = HandshakeSlots::text(*why);
      } else {
        slot = std::get<HandshakeSlots::Slot>(std::move(claimed));
        if (turn == handshaking_.end()) turn = handshaking_.emplace(address, AddressTurn{}).first;
        wait_turn = ++turn->second.count == 2;
        turn_done = turn->second.done;
      }
    }
    if (!refusal.empty()) {
      CORVANE_DEBUG(refusal, field("peer", peer_text));
      continue;  // `stream` closes
    }
    prepare_session_socket(stream, settings_);
    CORVANE_INFO("P2P peer connected inbound", field("peer", peer_text));
    auto accepted = std::make_shared<tcp::socket>(std::move(stream));
    admissions_.spawn(executor, [self, accepted, address, slot, peer_text, wait_turn, turn_done] {
      return self->admit_accepted(std::move(*accepted), address, slot, peer_text,
                                  wait_turn ? std::optional(turn_done) : std::nullopt);
    });
  }
}

asio::awaitable<void> LanHost::admit_accepted(tcp::socket stream, asio::ip::address address,
                                              HandshakeSlots::Slot slot, std::string peer_text,
                                              std::optional<Notify> after) {
  // The admission gives up its slot and turn however it ends, and the next one of its
  // address goes.
  struct Leave {
    LanHost& host;
    asio::ip::address address;
    HandshakeSlots::Slot slot;
    ~Leave() {
      std::lock_guard lock(host.mutex_);
      host.slots_.release(slot);
      const auto turn = host.handshaking_.find(address);
      if (--turn->second.count == 0) {
        host.handshaking_.erase(turn);
      } else {
        turn->second.done.notify_one();
      }
    }
  } leave{*this, address, std::move(slot)};
  if (after) {
    // One handshake at a time per address: this one waits for the one before it.
    auto waiting = corvane_runtime::timeout(settings_.handshake_timeout, after->notified());
    if (!co_await std::move(waiting)) co_return;
    // The one before it counts its failure before it gives up its turn: judged again, so
    // that a connection queued behind a guess is not heard past the block it earned.
    bool blocked = false;
    {
      std::lock_guard lock(mutex_);
      blocked = is_throttled({address}, Clock::now());
    }
    if (blocked) {
      CORVANE_DEBUG(kThrottledText, field("peer", peer_text));
      co_return;  // `stream` closes
    }
  }
  // A silent connection gives its handshake slot back soon, and counts as a failure.
  auto admitting = admit(std::move(stream), {address}, settings_.accepted_hello_timeout);
  auto admitted = co_await std::move(admitting);
  if (admitted) co_return;
  {
    std::lock_guard lock(mutex_);
    throttle_.record_failure(address, Clock::now());
  }
  CORVANE_WARN("Inbound P2P host attach failed", field("peer", peer_text), field("error", admitted.error()));
}

}  // namespace corvane_network::lan_session
