/*
 * Formats and classifies the core error type. A CoreError holds a kind plus one payload: a plain
 * text, an IoError or a JsonError. Constant tables indexed by enum value give each kind a name and
 * a display prefix, and errno codes are mapped onto IoErrorKind. to_string writes prefix plus
 * payload text, debug_string writes the kind name around a debug view of the payload, and cause
 * exposes only a wrapped IoError or JsonError.
 */
#include "corvane_core/error.hpp"

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <system_error>

#include <fmt/format.h>

namespace corvane_core {
namespace {

struct KindInfo {
  std::string_view name;
  std::string_view prefix;
};

// Indexed by static_cast<int>(kind), so the rows must follow the enumerators of CoreError::Kind
// one for one and in order.
constexpr KindInfo kKinds[] = {
    {"Config", "Configuration error: "},
    {"Database", "Database error: "},
    {"Network", "Network error: "},
    {"Crypto", "Cryptography error: "},
    {"Auth", "Authentication error: "},
    {"Session", "Session error: "},
    {"Device", "Device error: "},
    {"Capture", "Capture error: "},
    {"Input", "Input error: "},
    {"Transfer", "Transfer error: "},
    {"Audio", "Audio error: "},
    {"Clipboard", "Clipboard error: "},
    {"NotFound", "Not found: "},
    {"Invalid", "Invalid operation: "},
    {"PermissionDenied", "Permission denied: "},
    {"Timeout", "Timeout: "},
    {"Internal", "Internal error: "},
    {"Io", "I/O error: "},
    {"Serialization", "Serialization error: "},
};

struct IoKindInfo {
  std::string_view name;
  std::string_view description;
};

// Indexed by IoErrorKind's value in the same way, so its order must match that enum.
constexpr IoKindInfo kIoKinds[] = {
    {"NotFound", "entity not found"},
    {"PermissionDenied", "permission denied"},
    {"ConnectionRefused", "connection refused"},
    {"ConnectionReset", "connection reset"},
    {"ConnectionAborted", "connection aborted"},
    {"NotConnected", "not connected"},
    {"AddrInUse", "address in use"},
    {"AddrNotAvailable", "address not available"},
    {"BrokenPipe", "broken pipe"},
    {"AlreadyExists", "entity already exists"},
    {"WouldBlock", "operation would block"},
    {"InvalidInput", "invalid input parameter"},
    {"InvalidData", "invalid data"},
    {"TimedOut", "timed out"},
    {"WriteZero", "write zero"},
    {"Interrupted", "operation interrupted"},
    {"Unsupported", "unsupported"},
    {"UnexpectedEof", "unexpected end of file"},
    {"OutOfMemory", "out of memory"},
    {"Other", "other error"},
};

// The C library's text for an errno value, as strerror gives it, but thread-safe.
std::string os_message(int code) { return std::generic_category().message(code); }

}  // namespace

std::string_view kind_name(CoreError::Kind kind) { return kKinds[static_cast<int>(kind)].name; }

std::string_view display_prefix(CoreError::Kind kind) {
  return kKinds[static_cast<int>(kind)].prefix;
}

std::string_view io_error_kind_name(IoErrorKind kind) {
  return kIoKinds[static_cast<int>(kind)].name;
}

std::string_view io_error_kind_description(IoErrorKind kind) {
  return kIoKinds[static_cast<int>(kind)].description;
}

// EACCES and EPERM both become PermissionDenied, and ENOSYS and EOPNOTSUPP both become
// Unsupported. Any unlisted code, such as EILSEQ, becomes Other.
IoErrorKind io_error_kind_from_errno(int code) {
  switch (code) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    default: return IoErrorKind::Other;
  }
}

IoError IoError::from_os(int code) { return IoError(code, io_error_kind_from_errno(code), {}); }

// System and generic codes keep their number and go through the errno mapping. Any other category
// keeps only its message, with kind Other.
IoError IoError::from_error_code(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return from_os(code.value());
  }
  return with_message(IoErrorKind::Other, code.message());
}

IoError IoError::from_kind(IoErrorKind kind) { return IoError(std::nullopt, kind, std::nullopt); }

IoError IoError::with_message(IoErrorKind kind, std::string message) {
  return IoError(std::nullopt, kind, std::move(message));
}

// An OS code wins over a message, and a message wins over the kind's description. For example,
// from_os(EPIPE) prints the C library text followed by "(os error N)".
std::string IoError::to_string() const {
  if (os_code_) return fmt::format("{} (os error {})", os_message(*os_code_), *os_code_);
  if (message_) return *message_;
  return std::string(io_error_kind_description(kind_));
}

std::string IoError::debug_string() const {
  if (os_code_) {
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *os_code_,
                       io_error_kind_name(kind_), debug_quote(os_message(*os_code_)));
  }
  if (message_) {
    return fmt::format("Custom {{ kind: {}, error: {} }}", io_error_kind_name(kind_),
                       debug_quote(*message_));
  }
  return fmt::format("Kind({})", io_error_kind_name(kind_));
}

JsonError JsonError::at(std::string message, std::string_view text, std::size_t read) {
  const std::string_view seen = text.substr(0, std::min(read, text.size()));
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(seen.begin(), seen.end(), '\n'));
  const std::size_t last_break = seen.rfind('\n');
  const std::size_t column = last_break == std::string_view::npos ? seen.size() : seen.size() - last_break - 1;
  return JsonError{std::move(message), line, column};
}

std::string JsonError::to_string() const {
  if (line > 0) return fmt::format("{} at line {} column {}", message, line, column);
  return message;
}

std::string JsonError::debug_string() const {
  return fmt::format("Error({}, line: {}, column: {})", debug_quote(message), line, column);
}

// Io and Serialization are turned into Internal, so a text payload never carries either of those
// two kinds.
CoreError CoreError::with_text(Kind kind, std::string text) {
  if (kind == Kind::Io || kind == Kind::Serialization) kind = Kind::Internal;
  return CoreError(kind, std::move(text));
}

std::string_view CoreError::text() const {
  if (const auto* text = std::get_if<std::string>(&payload_)) return *text;
  return {};
}

// The payload is tested as text, then as IoError; anything else is taken to be a JsonError, so the
// payload must be one of those three.
std::string CoreError::to_string() const {
  std::string out(display_prefix(kind_));
  if (const auto* text = std::get_if<std::string>(&payload_)) {
    out += *text;
  } else if (const auto* io = io_error()) {
    out += io->to_string();
  } else {
    out += json_error()->to_string();
  }
  return out;
}

std::string CoreError::debug_string() const {
  std::string inner;
  if (const auto* text = std::get_if<std::string>(&payload_)) {
    inner = debug_quote(*text);
  } else if (const auto* io = io_error()) {
    inner = io->debug_string();
  } else {
    inner = json_error()->debug_string();
  }
  return fmt::format("{}({})", kind_name(kind_), inner);
}

// Text-only errors have no cause, so they give nullopt.
std::optional<std::string> CoreError::cause() const {
  if (const auto* io = io_error()) return io->to_string();
  if (const auto* json = json_error()) return json->to_string();
  return std::nullopt;
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::ostream& operator<<(std::ostream& out, const CoreError& error) {
  return out << error.to_string();
}

}  // namespace corvane_core
