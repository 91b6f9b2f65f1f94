// CoreError: the one error type of the native side, and the input/output and JSON
// payloads it can wrap. Display texts are what a person sees; debug texts are for logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace corvane_core {

// The kind of an input/output failure that did not come straight from the OS.
enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

std::string_view io_error_kind_name(IoErrorKind kind);
// The kind's short English description, as a bare kind displays.
std::string_view io_error_kind_description(IoErrorKind kind);

// An input/output error: an OS error number, or a kind with an optional message.
// Move-only: the error is handed on, never duplicated.
class IoError {
public:
  static IoError from_os(int code);
  // System-category codes keep their OS number; other categories become a kind with
  // the category's message.
  static IoError from_error_code(const std::error_code& code);
  static IoError from_kind(IoErrorKind kind);
  static IoError with_message(IoErrorKind kind, std::string message);

  IoError(IoError&&) noexcept = default;
  IoError& operator=(IoError&&) noexcept = default;
  IoError(const IoError&) = delete;
  IoError& operator=(const IoError&) = delete;

  std::optional<int> raw_os_error() const { return os_code_; }
  IoErrorKind kind() const { return kind_; }
  const std::optional<std::string>& message() const { return message_; }

  std::string to_string() const;
  std::string debug_string() const;

private:
  IoError(std::optional<int> os_code, IoErrorKind kind, std::optional<std::string> message)
      : os_code_(os_code), kind_(kind), message_(std::move(message)) {}

  std::optional<int> os_code_;
  IoErrorKind kind_;
  std::optional<std::string> message_;
};

IoErrorKind io_error_kind_from_errno(int code);

// A JSON reading or writing error; line and column are 1-based, 0 when unknown.
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // `message` placed at the last of the first `read` bytes of `text`: the line counted
  // from 1, the column in bytes from 1 (0 when nothing of that line was read).
  static JsonError at(std::string message, std::string_view text, std::size_t read);

  std::string to_string() const;
  std::string debug_string() const;
};

class CoreError {
public:
  enum class Kind : std::uint8_t {
    Config,
    Database,
    Network,
    Crypto,
    Auth,
    Session,
    Device,
    Capture,
    Input,
    Transfer,
    Audio,
    Clipboard,
    NotFound,
    Invalid,
    PermissionDenied,
    Timeout,
    Internal,
    Io,
    Serialization,
  };

  // What an expected failure means to a caller that acts on it, beside the text that says
  // it to a person: callers test this, never the text. Other for every other failure.
  // (Not "None": X11 headers define that name as a macro.)
  enum class Outcome : std::uint8_t {
    Other,
    TimedOut,         // a wait for the peer or the server ran out
    Refused,          // the peer declined: refused, expired, or a password it turned down
    WrongPassword,    // the session handshake's key confirmation failed
    VersionMismatch,  // the peer speaks another protocol version
    NoSuchDevice,     // nothing answers for the target
    Busy,             // the peer serves another connection
  };

  static CoreError config(std::string text) { return {Kind::Config, std::move(text)}; }
  static CoreError database(std::string text) { return {Kind::Database, std::move(text)}; }
  static CoreError network(std::string text) { return {Kind::Network, std::move(text)}; }
  static CoreError crypto(std::string text) { return {Kind::Crypto, std::move(text)}; }
  static CoreError auth(std::string text) { return {Kind::Auth, std::move(text)}; }
  static CoreError session(std::string text) { return {Kind::Session, std::move(text)}; }
  static CoreError device(std::string text) { return {Kind::Device, std::move(text)}; }
  static CoreError capture(std::string text) { return {Kind::Capture, std::move(text)}; }
  static CoreError input(std::string text) { return {Kind::Input, std::move(text)}; }
  static CoreError transfer(std::string text) { return {Kind::Transfer, std::move(text)}; }
  static CoreError audio(std::string text) { return {Kind::Audio, std::move(text)}; }
  static CoreError clipboard(std::string text) { return {Kind::Clipboard, std::move(text)}; }
  static CoreError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static CoreError invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }
  static CoreError permission_denied(std::string text) {
    return {Kind::PermissionDenied, std::move(text)};
  }
  static CoreError timeout(std::string text) { return {Kind::Timeout, std::move(text)}; }
  static CoreError internal(std::string text) { return {Kind::Internal, std::move(text)}; }
  // Any text variant by kind; kind must be one of Config..Internal.
  static CoreError with_text(Kind kind, std::string text);

  CoreError(IoError io) : kind_(Kind::Io), payload_(std::move(io)) {}
  CoreError(JsonError json) : kind_(Kind::Serialization), payload_(std::move(json)) {}
  static CoreError io(IoError e) { return CoreError(std::move(e)); }
  static CoreError from_errno(int code) { return CoreError(IoError::from_os(code)); }
  static CoreError serialization(JsonError e) { return CoreError(std::move(e)); }

  CoreError(CoreError&&) noexcept = default;
  CoreError& operator=(CoreError&&) noexcept = default;
  CoreError(const CoreError&) = delete;
  CoreError& operator=(const CoreError&) = delete;

  Kind kind() const { return kind_; }
  Outcome outcome() const { return outcome_; }
  // The same error, marked with what it means.
  CoreError with_outcome(Outcome outcome) && {
    outcome_ = outcome;
    return std::move(*this);
  }
  // The carried text of variants Config..Internal; empty for Io and Serialization.
  std::string_view text() const;
  const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
  const JsonError* json_error() const { return std::get_if<JsonError>(&payload_); }

  // Display text: the variant's prefix and the payload's text.
  std::string to_string() const;
  // Debug text: variant name, "(", payload's debug form, ")".
  std::string debug_string() const;
  // The wrapped error's display text; only Io and Serialization have one.
  std::optional<std::string> cause() const;

private:
  CoreError(Kind kind, std::string text) : kind_(kind), payload_(std::move(text)) {}

  Kind kind_;
  Outcome outcome_ = Outcome::Other;
  std::variant<std::string, IoError, JsonError> payload_;
};

std::string_view kind_name(CoreError::Kind kind);
std::string_view display_prefix(CoreError::Kind kind);

// Debug form of a text: double quotes, with quotes, backslashes and control characters escaped.
std::string debug_quote(std::string_view text);

std::ostream& operator<<(std::ostream& out, const CoreError& error);

}  // namespace corvane_core
