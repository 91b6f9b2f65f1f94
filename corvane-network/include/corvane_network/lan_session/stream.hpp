// Frames on a session's TCP stream: handshake frames in clear on the whole stream, then
// sealed records on its two halves, one read by the session's read loop and one written by
// its writer task.
//
// Expected outcomes (the peer closed, a malformed frame, a failed open) come back as
// values; cancelling the calling task throws operation_aborted out of every operation.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "corvane_core/result.hpp"
#include "corvane_crypto/p2p_cipher.hpp"
#include "corvane_network/lan_session/settings.hpp"
#include "corvane_network/lan_session/wire.hpp"

namespace corvane_network::lan_session {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using corvane_crypto::P2pCipher;

// Readies a session's TCP stream, whatever carries it: Nagle's algorithm off, and the
// settings' keep-alive and dead-peer limits and their longest wait between resends on, so
// that a peer that vanished fails its reads and writes. A failure is logged ("TCP_NODELAY failed", "TCP keep-alive failed") and ignored.
void prepare_session_socket(tcp::socket& socket, const LanSessionSettings& settings);

// The receiving direction of a session stream. Each half is its own socket object on the
// same connection, so the read loop and the writer never share one; the connection closes
// when both halves are gone.
class ReadHalf {
public:
  explicit ReadHalf(tcp::socket socket) : socket_(std::move(socket)) {}
  tcp::socket& socket() { return socket_; }

private:
  tcp::socket socket_;
};

// The sending direction; it belongs to the session's one writer.
class WriteHalf {
public:
  explicit WriteHalf(tcp::socket socket) : socket_(std::move(socket)) {}
  tcp::socket& socket() { return socket_; }
  // Half-close: the peer reads the end of the stream after what was written. Errors
  // (the peer already gone) are ignored.
  void shutdown_send();
  // Ends both directions of the connection, so the session's read loop ends too.
  void shutdown_both();

private:
  tcp::socket socket_;
};

struct StreamHalves {
  ReadHalf read;
  WriteHalf write;
};

// Divides a connected stream. Fails only when the system has no descriptor to spare
// (an Io error).
corvane_core::Result<StreamHalves> split_stream(tcp::socket stream);

// One frame in clear: kind, length, body, in one write. Network error "LAN write failed: "
// and the I/O text.
asio::awaitable<corvane_core::Result<void>> write_handshake_frame(tcp::socket& stream, std::uint8_t kind,
                                                                  ByteView body);

// The body of one handshake frame of `expected_kind` whose length is within [min, max].
// Network errors: "Peer uses an incompatible Corvane version (update both PCs)" for another
// kind or length (nothing of the body is read); "P2P handshake read failed: " followed by
// "unexpected end of file" (the stream ended in the header), "early eof" (in the body) or
// the I/O text.
asio::awaitable<corvane_core::Result<Bytes>> read_handshake_frame(tcp::socket& stream, std::uint8_t expected_kind,
                                                                  std::uint32_t min_length,
                                                                  std::uint32_t max_length);

// The same for an answer that the peer may decline to give: nothing when it ended the
// connection (closed or reset it) before the frame's first byte.
asio::awaitable<corvane_core::Result<std::optional<Bytes>>> read_handshake_answer(tcp::socket& stream,
                                                                                 std::uint8_t expected_kind,
                                                                                 std::uint32_t min_length,
                                                                                 std::uint32_t max_length);

struct Record {
  std::uint8_t kind = 0;
  Bytes payload;
};

// Seals `payload` with the kind as additional data and writes header and sealed body
// together. Network error "LAN record payload too large to send" for a payload above
// kMaxRecordPayload (nothing sealed or written); the seal's Crypto error unchanged
// (nothing written), or the Network error "LAN write failed: " and the I/O text.
asio::awaitable<corvane_core::Result<void>> write_record(WriteHalf& half, const P2pCipher& cipher,
                                                         std::uint8_t kind, ByteView payload);

// The next record; nothing when the peer closed the stream between records. Network
// errors "LAN read failed: " followed by "unexpected end of file" (end in the header),
// "early eof" (end in the body), "timed out" (the body did not follow its header within
// the settings' record_body_timeout) or the I/O text, with the outcome TimedOut when the
// peer stopped answering (that time-out, the dead-peer limits', or no route to it left);
// "LAN frame too large" for a length
// above kMaxRecordLength, before anything is allocated; the open's Crypto error ("P2P
// record authentication failed") unchanged.
asio::awaitable<corvane_core::Result<std::optional<Record>>> read_record(
    ReadHalf& half, const P2pCipher& cipher, LanSessionSettings settings = {});

}  // namespace corvane_network::lan_session
