// Reading and writing the frames of a session stream.
#include "corvane_network/lan_session/stream.hpp"

#include <array>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "corvane_common/logging.hpp"
#include "corvane_platform/dead_peer.hpp"
#include "corvane_platform/unique_fd.hpp"
#include "corvane_runtime/time.hpp"
#include "lan_session/io_text.hpp"
#include "lan_session/texts.hpp"

CORVANE_LOG_TARGET("corvane_network::lan_session");

namespace corvane_network::lan_session {

using corvane_core::CoreError;
using corvane_core::Result;

namespace {

// Completions come back as an (error, bytes) tuple instead of throwing, so every caller checks the
// error as a value.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

using ReadOutcome = std::tuple<boost::system::error_code, std::size_t>;

// async_read either fills the whole buffer or ends with an error. The byte count beside the error
// tells how far it got, which read_record needs to tell a clean end from a cut header.
asio::awaitable<ReadOutcome> read_exact(tcp::socket& socket, asio::mutable_buffer buffer) {
  return cancellable(asio::async_read(socket, buffer, kAsTuple));
}

// Joins a fixed prefix from texts with the failure's own text into one network error.
CoreError network(std::string_view prefix, std::string_view text) {
  std::string message(prefix);
  message += text;
  return CoreError::network(std::move(message));
}

}  // namespace

// Neither failure here is fatal: each is only logged, and the socket is used as it stands. The two
// durations are rounded up to whole milliseconds, so 1500 microseconds becomes 2 ms rather than 1.
void prepare_session_socket(tcp::socket& socket, const LanSessionSettings& settings) {
  boost::system::error_code error;
  socket.set_option(tcp::no_delay(true), error);
  if (error) CORVANE_WARN("TCP_NODELAY failed", field("error", io_text(error)));
  const auto limits = corvane_platform::DeadPeerLimits{
      .idle = settings.keepalive_idle,
      .interval = settings.keepalive_interval,
      .probes = settings.keepalive_probes,
      .unanswered = std::chrono::ceil<std::chrono::milliseconds>(settings.dead_peer_timeout),
      .longest_resend_wait = std::chrono::ceil<std::chrono::milliseconds>(settings.longest_resend_wait)};
  if (auto set = corvane_platform::set_dead_peer_limits(socket.native_handle(), limits); !set) {
    CORVANE_WARN("TCP keep-alive failed", field("error", set.error()));
  }
}

// Shutdown errors are dropped, so a connection the peer already ended does not turn this into a
// failure.
void WriteHalf::shutdown_send() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

void WriteHalf::shutdown_both() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
}

Result<StreamHalves> split_stream(tcp::socket stream) {
  boost::system::error_code error;
  // The protocol is read from the live socket, so the duplicate is assigned as the same family as
  // the original.
  const auto protocol = stream.local_endpoint(error).protocol();
  if (error) return CoreError::io(corvane_core::IoError::from_os(error.value()));
  // The write half gets a descriptor of its own on the same connection: the two halves
  // are then distinct socket objects that two tasks may use at the same time.
  CORVANE_TRY_ASSIGN(auto duplicate, corvane_platform::duplicate_fd(stream.native_handle()));
  tcp::socket write_socket(stream.get_executor());
  // Until this assign succeeds, the duplicate stays in its guard, so an early return leaves it to
  // the guard.
  write_socket.assign(protocol, duplicate.get(), error);
  if (error) return CoreError::io(corvane_core::IoError::from_os(error.value()));
  static_cast<void>(duplicate.release());  // the write socket owns it now
  return StreamHalves{ReadHalf(std::move(stream)), WriteHalf(std::move(write_socket))};
}

asio::awaitable<Result<void>> write_handshake_frame(tcp::socket& stream, std::uint8_t kind, ByteView body) {
  // The header carries the kind and the body length, and header and body go out in one gathered
  // write.
  const auto header = encode_frame_header(kind, static_cast<std::uint32_t>(body.size()));
  const std::array buffers{asio::buffer(header), asio::buffer(body.data(), body.size())};
  auto [error, written] = co_await asio::async_write(stream, buffers, kAsTuple);
  // Cancellation is handled by throw_if_cancelled before any other error is turned into a Result.
  throw_if_cancelled(error);
  if (error) co_return network(texts::kWriteFailed, io_text(error));
  co_return corvane_core::success();
}

namespace {

// A handshake frame; nothing when `hang_up_is_value` and the peer ended the connection
// before the frame's first byte.
asio::awaitable<Result<std::optional<Bytes>>> read_handshake_frame_or_hang_up(
    tcp::socket& stream, std::uint8_t expected_kind, std::uint32_t min_length, std::uint32_t max_length,
    bool hang_up_is_value) {
  auto failed = [](std::string_view text) { return network(texts::kHandshakeReadFailed, text); };
  auto incompatible = [] { return CoreError::network(std::string(texts::kIncompatibleVersion)); };

  FrameHeaderBytes header_bytes{};
  // The kind alone first: a frame of another kind is refused before its length is read.
  auto [kind_error, kind_read] = co_await read_exact(stream, asio::buffer(header_bytes.data(), 1));
  // End of stream or a reset on the very first byte counts as the peer hanging up, since no part
  // of a frame has arrived yet.
  const bool hung_up = kind_error == asio::error::eof || kind_error == asio::error::connection_reset;
  if (hung_up && hang_up_is_value) co_return std::optional<Bytes>();
  // When a hang-up is not accepted, end of stream reports the header as cut short, and a reset
  // falls through to its system text.
  if (kind_error == asio::error::eof) co_return failed(texts::kEndInHeader);
  if (kind_error) co_return failed(io_text(kind_error));
  if (header_bytes[0] != expected_kind) co_return incompatible();

  // The four length bytes follow the kind byte.
  auto [length_error, length_read] = co_await read_exact(stream, asio::buffer(header_bytes.data() + 1, 4));
  if (length_error == asio::error::eof) co_return failed(texts::kEndInHeader);
  if (length_error) co_return failed(io_text(length_error));
  const FrameHeader header = decode_frame_header(header_bytes);
  // Kind and length are checked against the caller's bounds before the body is allocated, so an
  // oversized length never reaches the allocation.
  if (!handshake_header_acceptable(header, expected_kind, min_length, max_length)) co_return incompatible();

  // A zero length gives an empty buffer and a read that completes at once.
  Bytes body(header.length);
  auto [body_error, body_read] = co_await read_exact(stream, asio::buffer(body));
  if (body_error == asio::error::eof) co_return failed(texts::kEndInBody);
  if (body_error) co_return failed(io_text(body_error));
  co_return std::optional<Bytes>(std::move(body));
}

}  // namespace

asio::awaitable<Result<Bytes>> read_handshake_frame(tcp::socket& stream, std::uint8_t expected_kind,
                                                    std::uint32_t min_length, std::uint32_t max_length) {
  // Hang-up is passed as not a value, so a successful result always holds bytes, and the double
  // dereference below has something to reach.
  auto reading = read_handshake_frame_or_hang_up(stream, expected_kind, min_length, max_length, false);
  auto frame = co_await std::move(reading);
  if (!frame) co_return std::move(frame).error();
  co_return std::move(**frame);
}

asio::awaitable<Result<std::optional<Bytes>>> read_handshake_answer(tcp::socket& stream, std::uint8_t expected_kind,
                                                                    std::uint32_t min_length,
                                                                    std::uint32_t max_length) {
  // Here a hang-up before the first byte becomes an empty optional rather than an error.
  return read_handshake_frame_or_hang_up(stream, expected_kind, min_length, max_length, true);
}

asio::awaitable<Result<void>> write_record(WriteHalf& half, const P2pCipher& cipher, std::uint8_t kind,
                                           ByteView payload) {
  // Checked before sealing, which would spend a send counter on a record never sent.
  if (!record_payload_acceptable(payload.size())) co_return CoreError::network(std::string(texts::kPayloadTooLarge));
  auto sealed = cipher.seal(kind, payload);
  if (!sealed) co_return std::move(sealed).error();
  // The header's length is the sealed size, not the payload's size.
  const auto header = encode_frame_header(kind, static_cast<std::uint32_t>(sealed->size()));
  // Header and body leave in one gathered write.
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(header), asio::buffer(*sealed)};
  auto [error, written] = co_await asio::async_write(half.socket(), buffers, kAsTuple);
  throw_if_cancelled(error);
  if (error) co_return network(texts::kWriteFailed, io_text(error));
  co_return corvane_core::success();
}

// Settings are taken by value, so the body timeout is fixed for this one read.
asio::awaitable<Result<std::optional<Record>>> read_record(ReadHalf& half, const P2pCipher& cipher,
                                                           LanSessionSettings settings) {
  auto failed = [](std::string_view text) { return network(texts::kReadFailed, text); };
  // A peer that stopped answering, as the dead-peer limits or the network tell.
  auto failed_io = [&](const boost::system::error_code& error) {
    // Timeouts and unreachable hosts or networks are marked TimedOut, so callers can tell a silent
    // peer from other I/O failures.
    const bool unanswered = error == asio::error::timed_out || error == asio::error::host_unreachable ||
                            error == asio::error::network_unreachable;
    auto failure = failed(io_text(error));
    return unanswered ? std::move(failure).with_outcome(CoreError::Outcome::TimedOut) : std::move(failure);
  };

  FrameHeaderBytes header_bytes{};
  auto [header_error, header_read] = co_await read_exact(half.socket(), asio::buffer(header_bytes));
  // End of stream before any header byte is a clean close; one byte or more of a header means the
  // frame was cut.
  if (header_error == asio::error::eof) {
    // Between records the end of the stream is the peer's way of closing the session.
    if (header_read == 0) co_return std::optional<Record>();
    co_return failed(texts::kEndInHeader);
  }
  if (header_error) co_return failed_io(header_error);
  const FrameHeader header = decode_frame_header(header_bytes);
  // The length is checked before the body is allocated, so the peer cannot make this allocate an
  // unchecked amount.
  if (!record_length_acceptable(header.length)) co_return CoreError::network(std::string(texts::kFrameTooLarge));

  Bytes body(header.length);
  // Only the body read is bounded by record_body_timeout. Waiting for the next header has no timer
  // here and is left to the socket's dead-peer limits.
  auto reading = corvane_runtime::timeout(settings.record_body_timeout, read_exact(half.socket(), asio::buffer(body)));
  auto outcome = co_await std::move(reading);
  // An empty timeout result means the timer won, and it is reported with the TimedOut outcome.
  if (!outcome) {
    co_return failed(corvane_core::io_error_kind_description(corvane_core::IoErrorKind::TimedOut))
        .with_outcome(CoreError::Outcome::TimedOut);
  }
  auto [body_error, body_read] = *outcome;
  if (body_error == asio::error::eof) co_return failed(texts::kEndInBody);
  if (body_error) co_return failed_io(body_error);

  // The body is opened in place with its header kind. A failure returns the cipher's own error,
  // and on success the same buffer, now opened, goes into the Record.
  auto opened = cipher.open_in_place(header.kind, body);
  if (!opened) co_return std::move(opened).error();
  co_return std::optional<Record>(Record{header.kind, std::move(body)});
}

}  // namespace corvane_network::lan_session
