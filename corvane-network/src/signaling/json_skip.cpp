// The non-recursive skipper: one loop and a stack of the open brackets.
#include "json_skip.hpp"

#include <string>

#include "corvane_common/json_number.hpp"
#include "corvane_core/utf8.hpp"

namespace corvane_network::signaling::detail {
namespace {

// An end-of-text fault always reports the whole text as read.
constexpr std::string_view kEndOfText = "EOF while skipping a value";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for any byte that is not a hexadecimal digit; hex4 treats that as an invalid escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One cursor, pos_, only moves forward over text_. Each helper returns nullopt to go on, or a
// finished SkipResult that carries a fault.
class Skipper {
public:
  Skipper(std::string_view text, std::size_t pos) : text_(text), pos_(pos) {}

  // Only white space may come before the colon. Text that is empty or all space after the key
  // gives the end-of-text fault.
  SkipResult member_value() {
    skip_space();
    if (at_end()) return eof();
    if (text_[pos_] != ':') return fault("expected `:`");
    ++pos_;
    return value();
  }

private:
  // Nesting depth lives in the `open` string, not the call stack. For "[{}]": '[' is pushed and
  // the next byte is not ']'. The outer loop then pushes '{' and pops it at once on '}'. The inner
  // loop pops on ']', finds `open` empty, and returns the position after ']'.
  SkipResult value() {
    std::string open;  // '{' or '[' for every container not yet closed
    for (;;) {
      // A value starts here.
      skip_space();
      if (at_end()) return eof();
      const char c = text_[pos_];
      if (c == '{' || c == '[') {
        open += c;
        ++pos_;
        skip_space();
        if (at_end()) return eof();
        const char close = c == '{' ? '}' : ']';
        // An empty container is closed at once and then handled like any finished value.
        if (text_[pos_] == close) {
          ++pos_;
          open.pop_back();
        } else if (c == '{') {
          // For a non-empty object, the first key and its colon are read here. The loop then comes
          // back for that member's value.
          if (auto f = key()) return *f;
          continue;
        } else {
          continue;
        }
      } else if (auto f = scalar()) {
        return *f;
      }

      // After a value: the end, a separator or a closing bracket.
      for (;;) {
        // The value is finished once no container is open. A bare scalar returns right after its
        // last byte.
        if (open.empty()) return {pos_, std::nullopt};
        skip_space();
        if (at_end()) return eof();
        const char next = text_[pos_];
        const char close = open.back() == '{' ? '}' : ']';
        if (next == close) {
          ++pos_;
          open.pop_back();
          continue;
        }
        // After a value inside a container, only a comma or the matching close bracket may follow.
        if (next != ',') return fault(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
        ++pos_;
        skip_space();
        if (at_end()) return eof();
        // "[1,]" and "{\"a\":1,}" both stop here with the cursor on the close bracket.
        if (text_[pos_] == close) return fault("trailing comma");
        if (close == '}') {
          if (auto f = key()) return *f;
        }
        // The break returns to the outer loop to read the next element or member value.
        break;
      }
    }
  }

  // A key and its colon.
  std::optional<SkipResult> key() {
    // Keys are read with the same string rules as values, escapes and UTF-8 checks included.
    if (text_[pos_] != '"') return fault("key must be a string");
    if (auto f = string()) return f;
    skip_space();
    if (at_end()) return eof();
    if (text_[pos_] != ':') return fault("expected `:`");
    ++pos_;
    return std::nullopt;
  }

  std::optional<SkipResult> scalar() {
    const char c = text_[pos_];
    // The first byte picks the kind of scalar. A literal must match every byte: "tru" at the end
    // of the text gives end of text, and "trux" gives "expected ident".
    if (c == '"') return string();
    if (c == '-' || is_digit(c)) return number();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return fault("expected value");
  }

  std::optional<SkipResult> string() {
    ++pos_;
    for (;;) {
      if (at_end()) return eof();
      const auto byte = static_cast<unsigned char>(text_[pos_]);
      if (byte == '"') {
        ++pos_;
        return std::nullopt;
      }
      // Raw bytes below 0x20 are refused inside any string; they must be written as escapes.
      if (byte < 0x20) return fault("control character (\\u0000-\\u001F) found while parsing a string");
      if (byte == '\\') {
        if (auto f = escape()) return f;
      } else if (byte < 0x80) {
        ++pos_;
      } else {
        // A byte of 0x80 or more starts a multi-byte sequence. utf8_sequence_length gives its
        // length, and 0 means it is not valid.
        const std::size_t length = corvane_core::utf8_sequence_length(text_.substr(pos_));
        if (length == 0) return fault("invalid UTF-8 in string");
        pos_ += length;
      }
    }
  }

  std::optional<SkipResult> escape() {
    ++pos_;
    if (at_end()) return eof();
    const char c = text_[pos_];
    if (c != 'u') {
      // Only the listed single-character escapes are accepted; any other character after a
      // backslash is a fault.
      if (std::string_view("\"\\/bfnrt").find(c) == std::string_view::npos) {
        return fault("invalid escape");
      }
      ++pos_;
      return std::nullopt;
    }
    int unit = 0;
    if (auto f = hex4(unit)) return f;
    // A trailing surrogate with no leading one before it is a fault. The fault counts the last hex
    // digit as the offending byte.
    if (unit >= 0xdc00 && unit <= 0xdfff) return fault_at_last("lone trailing surrogate in hex escape");
    if (unit < 0xd800 || unit > 0xdbff) return std::nullopt;
    // A leading surrogate must be followed by the escape of a trailing one.
    if (at_end()) return eof();
    if (text_[pos_] != '\\') return fault("unexpected end of hex escape");
    ++pos_;
    if (at_end()) return eof();
    if (text_[pos_] != 'u') return fault("unexpected end of hex escape");
    int second = 0;
    if (auto f = hex4(second)) return f;
    if (second < 0xdc00 || second > 0xdfff) return fault_at_last("lone leading surrogate in hex escape");
    return std::nullopt;
  }

  // Four hexadecimal digits after the 'u' at pos_.
  std::optional<SkipResult> hex4(int& unit) {
    // The cursor first steps past the 'u'. `unit` starts at 0 from the caller: "00e9" builds 0, 0,
    // 14, 233.
    ++pos_;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return eof();
      const int digit = hex_value(text_[pos_]);
      if (digit < 0) return fault("invalid escape");
      unit = unit * 16 + digit;
      ++pos_;
    }
    return std::nullopt;
  }

  std::optional<SkipResult> number() {
    const std::size_t start = pos_;
    if (auto f = number_text()) return f;
    // Skipped, yet held to the parser's rule: what this reader accepts, the parser reads.
    if (!corvane_common::json_number_holds(text_.substr(start, pos_ - start))) {
      return fault_at_last(corvane_common::kNumberOutOfRange);
    }
    return std::nullopt;
  }

  std::optional<SkipResult> number_text() {
    // A leading '0' ends the integer part, so in "01" the '1' is left to the bracket loop, which
    // faults on it. A lone "-" at the end gives end of text.
    if (text_[pos_] == '-') ++pos_;
    if (at_end()) return eof();
    if (text_[pos_] == '0') {
      ++pos_;
    } else if (is_digit(text_[pos_])) {
      digits();
    } else {
      return fault("invalid number");
    }
    // A '.' must be followed by at least one digit: "1." at the end gives end of text, and "1.x"
    // gives invalid number.
    if (!at_end() && text_[pos_] == '.') {
      ++pos_;
      if (at_end()) return eof();
      if (!is_digit(text_[pos_])) return fault("invalid number");
      digits();
    }
    // An exponent may carry one sign, and at least one digit must follow: "1e" gives end of text,
    // and "1e+" also does.
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (at_end()) return eof();
      if (!is_digit(text_[pos_])) return fault("invalid number");
      digits();
    }
    return std::nullopt;
  }

  void digits() {
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }

  std::optional<SkipResult> literal(std::string_view word) {
    for (const char c : word) {
      if (at_end()) return eof();
      if (text_[pos_] != c) return fault("expected ident");
      ++pos_;
    }
    return std::nullopt;
  }

  void skip_space() {
    while (!at_end() && is_space(text_[pos_])) ++pos_;
  }
  bool at_end() const { return pos_ >= text_.size(); }

  // fault() counts the byte under the cursor as read. fault_at_last() counts only the bytes before
  // it. eof() counts the whole text.
  SkipResult fault(std::string_view message) const { return {pos_, SkipFault{message, pos_ + 1}}; }
  // A fault in what was just read, ending with the byte before pos_.
  SkipResult fault_at_last(std::string_view message) const { return {pos_, SkipFault{message, pos_}}; }
  SkipResult eof() const { return {pos_, SkipFault{kEndOfText, text_.size()}}; }

  std::string_view text_;
  std::size_t pos_;
};

}  // namespace

// Each call makes a fresh Skipper, so no state is kept between calls.
SkipResult skip_member_value(std::string_view text, std::size_t pos) {
  return Skipper(text, pos).member_value();
}

}  // namespace corvane_network::signaling::detail
