/*
 * A TCP relay for tests: each client first sends one JSON join line (a role, "host" or "viewer", a
 * session id and a token), and two clients with the same session id and token and opposite roles
 * are paired, after which bytes are copied both ways until either end stops. Every socket, timer
 * and the live and waiting sets are used only on the ServerThread's thread; the counters sit under
 * the mutex and back the test's queries and wait_for_pairings. While set_refusing is on, accepted
 * connections are closed at once.
 */
#include "corvane_test/relay.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "server_thread.hpp"

namespace corvane_test {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
// Completions give the error code as a value instead of throwing, so every await checks it.
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

struct Join {
  std::string role;
  std::string session_id;
  std::string token;
};

// The join line without its line feed: an object of exactly three strings.
std::optional<Join> parse_join(std::string_view line) {
  boost::system::error_code ec;
  const json::value parsed = json::parse(line, ec);
  // A fourth or missing member, or a value that is not a string, refuses the line.
  if (ec || !parsed.is_object() || parsed.as_object().size() != 3) return std::nullopt;
  Join join;
  for (auto [key, field] : {std::pair{"role", &join.role}, std::pair{"session_id", &join.session_id},
                            std::pair{"token", &join.token}}) {
    const json::value* value = parsed.as_object().if_contains(key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    *field = value->as_string();
  }
  if (join.role != "host" && join.role != "viewer") return std::nullopt;
  return join;
}

// One side of a relayed connection. Lives on the relay's thread.
struct Side {
  // The timer shares the socket's executor, so both run on the relay's thread.
  explicit Side(tcp::socket s) : socket(std::move(s)), wait(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer wait;  // the join line's deadline, then the wait for the partner
  std::string received;     // the join line and whatever came after it
  // Set by the partner's task when it takes this side; it tells this side's own task to end
  // without a refusal and its completion not to erase it from `live`.
  bool paired = false;

  // Cancelling the timer also wakes a side waiting for its partner, so shut_down ends that wait.
  void close() {
    boost::system::error_code ignored;
    socket.close(ignored);
    wait.cancel();
  }
};

}  // namespace

struct Relay::State {
  explicit State(RelayOptions given)
      : options(std::move(given)), server(options.address, options.port, "test relay") {}

  RelayOptions options;
  ServerThread server;

  // Relay thread only.
  std::set<std::shared_ptr<Side>> live;
  // Keyed by session id and token joined with a line feed; one entry per side still waiting.
  std::map<std::string, std::pair<std::string, std::shared_ptr<Side>>> waiting;  // key → role, side

  mutable std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;
  bool refusing = false;
  std::size_t pairings = 0;
  std::size_t joins = 0;
  std::size_t refused = 0;
  std::uint64_t bytes = 0;

  // The counters change under the lock, and waiters are notified after it is released.
  template <class F>
  void observe(F change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }

  void refuse(const std::shared_ptr<Side>& side, const std::string& why) {
    server.note("join refused: " + why);
    observe([&] { ++refused; });
    side->close();
  }

  // Sends the bytes that arrived after the join line first, then copies chunks of up to 16 KiB;
  // any read or write error, end of stream included, ends this direction, and only written bytes
  // are counted.
  awaitable<void> copy(std::shared_ptr<Side> from, std::shared_ptr<Side> to, std::string first) {
    std::string chunk = std::move(first);
    for (;;) {
      if (!chunk.empty()) {
        auto [ec, written] = co_await asio::async_write(to->socket, asio::buffer(chunk), as_tuple_awaitable);
        if (ec) co_return;
        observe([&] { bytes += written; });
      }
      chunk.resize(16 * 1024);
      auto [ec, read] = co_await from->socket.async_read_some(asio::buffer(chunk), as_tuple_awaitable);
      if (ec) co_return;
      chunk.resize(read);
    }
  }

  awaitable<void> serve(std::shared_ptr<Side> side) {
    side->wait.expires_after(options.join_deadline);
    // Races the line read against the join deadline; the dynamic buffer is capped at
    // max_join_line, so a longer line ends with an error instead of growing.
    auto line = co_await (asio::async_read_until(side->socket,
                                                 asio::dynamic_buffer(side->received, options.max_join_line),
                                                 '\n', as_tuple_awaitable) ||
                          side->wait.async_wait(as_tuple_awaitable));
    // Index 1 means the timer finished first.
    if (line.index() == 1) co_return refuse(side, "no join line in time");
    const auto [ec, length] = std::get<0>(line);
    if (ec) co_return refuse(side, "join line unreadable or too long: " + ec.message());
    // `length` counts up to and including the line feed, so length - 1 drops it; anything read
    // past it is kept in `after`.
    const auto join = parse_join(std::string_view(side->received).substr(0, length - 1));
    if (!join) co_return refuse(side, "malformed join line");
    std::string after = side->received.substr(length);
    observe([&] { ++joins; });

    const std::string key = join->session_id + '\n' + join->token;
    const auto found = waiting.find(key);
    // The first side of a pair parks in `waiting` until pair_deadline; the partner cancels this
    // timer to wake it early.
    if (found == waiting.end()) {
      side->received = std::move(after);
      waiting.emplace(key, std::pair{join->role, side});
      side->wait.expires_after(options.pair_deadline);
      co_await side->wait.async_wait(as_tuple_awaitable);
      if (side->paired) co_return;  // the partner's task carries this side now
      waiting.erase(key);
      co_return refuse(side, "no partner in time");
    }
    // A second side with the same role is refused while the first keeps waiting.
    if (found->second.first == join->role) co_return refuse(side, "a second " + join->role + " for one session");

    const std::shared_ptr<Side> partner = found->second.second;
    waiting.erase(found);
    // `paired` is set before the cancel, so the woken task sees it and returns without refusing.
    partner->paired = true;
    partner->wait.cancel();
    observe([&] { ++pairings; });
    // With ||, the first direction to end cancels the other, then both sockets close.
    co_await (copy(side, partner, std::move(after)) || copy(partner, side, std::move(partner->received)));
    side->close();
    partner->close();
    // The partner's own task has already returned without erasing it, so this task does; `side`
    // itself is erased by its completion handler.
    live.erase(partner);
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await server.acceptor().async_accept(as_tuple_awaitable);
      if (ec) co_return;
      auto side = std::make_shared<Side>(std::move(socket));
      bool refuse_now = false;
      {
        std::lock_guard lock(mutex);
        refuse_now = refusing;
      }
      // A side refused here is not counted in `refused`, which counts only bad or unmatched joins.
      if (refuse_now) {
        side->close();
        continue;
      }
      live.insert(side);
      asio::co_spawn(server.io(), serve(side), [this, side](std::exception_ptr failure) {
        // A paired side belongs to its partner's task, which lets it go when the copying ends.
        if (!side->paired) live.erase(side);
        server.report_failure()(failure);
      });
    }
  }

  void shut_down() {
    boost::system::error_code ignored;
    server.acceptor().close(ignored);
    for (const auto& side : std::vector(live.begin(), live.end())) side->close();
  }
};

// A port of 0 is replaced by the one actually bound; the accept loop is spawned before start() so
// the io_context has work when its thread runs it.
Relay::Relay(RelayOptions options) : state_(std::make_shared<State>(std::move(options))) {
  State& s = *state_;
  s.options.port = s.server.port();
  asio::co_spawn(s.server.io(), s.accept_loop(), s.server.report_failure());
  s.server.start();
}

Relay::~Relay() { stop(); }

// Only the first call stops the server; later calls, the destructor's included, return at once.
void Relay::stop() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopped) return;
    s.stopped = true;
  }
  s.server.stop([&s] { s.shut_down(); });
}

const std::string& Relay::address() const { return state_->options.address; }
std::uint16_t Relay::port() const { return state_->options.port; }

void Relay::set_refusing(bool refusing) {
  std::lock_guard lock(state_->mutex);
  state_->refusing = refusing;
}

std::size_t Relay::pairings() const {
  std::lock_guard lock(state_->mutex);
  return state_->pairings;
}

std::size_t Relay::joins() const {
  std::lock_guard lock(state_->mutex);
  return state_->joins;
}

std::uint64_t Relay::bytes_carried() const {
  std::lock_guard lock(state_->mutex);
  return state_->bytes;
}

std::size_t Relay::refused_joins() const {
  std::lock_guard lock(state_->mutex);
  return state_->refused;
}

bool Relay::wait_for_pairings(std::size_t count, std::chrono::milliseconds deadline) {
  std::unique_lock lock(state_->mutex);
  // Wakes on every counter change and returns false when the deadline passes before `count`
  // pairings.
  return state_->changed.wait_for(lock, deadline, [&] { return state_->pairings >= count; });
}

}  // namespace corvane_test
