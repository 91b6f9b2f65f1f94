// The pretty and compact JSON encoders of AppConfig and the writer of settings.json.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "config_schema.hpp"
#include "corvane_core/utf8.hpp"
#include "corvane_common/config_json.hpp"
#include "corvane_platform/private_files.hpp"

namespace corvane_common::config {
namespace {

using corvane_core::CoreError;
using corvane_core::JsonError;
using corvane_core::Result;

// Builds the JSON in one pass into out_. first_ says whether the next item needs a comma, and
// depth_ sets the indent in pretty mode.
class Encoder {
public:
  explicit Encoder(bool pretty) : pretty_(pretty) {}

  template <class T>
  void value(const T& v) {
    if constexpr (schema::Struct<T>) {
      open('{');
      // Keys are written in for_each_field order, the same order read_array takes elements
      // positionally.
      schema::for_each_field<T>([&](const auto& field) {
        item();
        string(field.key);
        out_ += pretty_ ? ": " : ":";
        value(v.*field.member);
      });
      close('}');
    } else if constexpr (schema::List<T>) {
      // Written inline, since open and close would put a newline and indent between the brackets
      // in pretty mode.
      if (v.empty()) {
        out_ += "[]";
        return;
      }
      open('[');
      for (const auto& element : v) {
        item();
        value(element);
      }
      close(']');
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      if (v) {
        string(*v);
      } else {
        out_ += "null";
      }
    } else if constexpr (std::is_same_v<T, std::string>) {
      string(v);
    } else if constexpr (std::is_same_v<T, bool>) {
      out_ += v ? "true" : "false";
    } else {
      static_assert(std::is_integral_v<T>);
      char digits[16];
      // Widened so that a u8 is written as a number, not a character.
      const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<std::int64_t>(v)).ptr;
      out_.append(digits, end);
    }
  }

  // Rvalue-only: it hands over out_. If any string held invalid UTF-8, the whole text is dropped
  // for an error.
  Result<std::string> finish() && {
    if (invalid_utf8_) return CoreError::serialization(JsonError{"invalid UTF-8 in a string"});
    return std::move(out_);
  }

private:
  void open(char bracket) {
    out_ += bracket;
    ++depth_;
    first_ = true;
  }

  // Starts the next member or element of the innermost container.
  void item() {
    if (!first_) out_ += ',';
    first_ = false;
    newline();
  }

  // Depth drops before the newline so the bracket lines up with its parent: a struct at depth 1
  // closes with no indent. first_ becomes false so a following sibling gets its comma.
  void close(char bracket) {
    --depth_;
    newline();
    out_ += bracket;
    first_ = false;
  }

  void newline() {
    if (!pretty_) return;
    out_ += '\n';
    out_.append(2 * depth_, ' ');
  }

  void string(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    while (!s.empty()) {
      const auto c = static_cast<unsigned char>(s.front());
      std::size_t taken = 1;
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\t': out_ += "\\t"; break;
        case '\n': out_ += "\\n"; break;
        case '\f': out_ += "\\f"; break;
        case '\r': out_ += "\\r"; break;
        default:
          if (c < 0x20) {
            out_ += "\\u00";
            out_ += kHex[c >> 4];
            out_ += kHex[c & 0xF];
          } else {
            // A non-control byte starts a sequence that is copied whole. A length of 0 marks
            // invalid UTF-8: the flag is set and one byte is taken so the loop still advances.
            taken = corvane_core::utf8_sequence_length(s);
            if (taken == 0) {
              // Such text would not read back; the caller gets an error instead.
              invalid_utf8_ = true;
              taken = 1;
            }
            out_.append(s.substr(0, taken));
          }
      }
      s.remove_prefix(taken);
    }
    out_ += '"';
  }

  bool pretty_;
  std::size_t depth_ = 0;
  bool first_ = true;
  bool invalid_utf8_ = false;
  std::string out_;
};

Result<std::string> encode(const AppConfig& config, bool pretty) {
  Encoder encoder(pretty);
  encoder.value(config);
  return std::move(encoder).finish();
}

}  // namespace

Result<std::string> to_pretty_json(const AppConfig& config) { return encode(config, true); }

Result<std::string> to_compact_json(const AppConfig& config) { return encode(config, false); }

Result<void> write_file(const AppConfig& config, const std::filesystem::path& path) {
  // Only missing folders are created (owner-only); an existing folder keeps its mode,
  // the file itself is owner-only in any case.
  if (path.has_parent_path()) {
    std::error_code ec;
    // exists reports false on error as well, so an unreadable parent is handed to
    // create_private_dir, which then reports the failure.
    if (!std::filesystem::exists(path.parent_path(), ec)) {
      CORVANE_TRY(corvane_platform::create_private_dir(path.parent_path()));
    }
  }
  // Encoding happens before the write, so an encoding failure leaves the existing file untouched.
  CORVANE_TRY_ASSIGN(const std::string text, to_pretty_json(config));
  return corvane_platform::write_file_atomically(path, std::string_view(text),
                                                 corvane_platform::FileAccess::OwnerOnly);
}

}  // namespace corvane_common::config
