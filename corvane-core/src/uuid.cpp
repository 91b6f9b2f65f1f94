// Uuid text forms and reading with a diagnosis of what is wrong in a bad text.
#include "corvane_core/uuid.hpp"

#include <cstring>
#include <ostream>

#include <boost/json/value.hpp>

namespace corvane_core {
namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr std::size_t kSimpleLength = 32;
// The 32 digits plus four hyphens.
constexpr std::size_t kHyphenatedLength = 36;
// Offsets of the five groups in the hyphenated form; each group ends with a hyphen
// one byte before the next group starts.
constexpr std::size_t kGroupStarts[5] = {0, 9, 14, 19, 24};
constexpr char kHexDigits[] = "0123456789abcdef";

// Returns the digit value or -1. Both letter cases are accepted, so parsing ignores case while
// Uuid::to_string always writes lowercase.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hexadecimal digits, skipping the hyphens of the hyphenated form when `hyphenated`.
bool read_digits(std::string_view text, bool hyphenated, Uuid::Bytes& out) {
  // `pos` walks the text and `i` walks the 16 output bytes. At offsets 8, 13, 18 and 23 a hyphen
  // is required before the next pair is read. The caller has already fixed the length, so every
  // index stays inside the text.
  std::size_t pos = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (hyphenated && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) {
      if (text[pos] != '-') return false;
      ++pos;
    }
    const int high = hex_value(text[pos]);
    const int low = hex_value(text[pos + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
    pos += 2;
  }
  return true;
}

bool read_well_formed(std::string_view text, Uuid::Bytes& out) {
  // The exact length picks the form. Any other length is refused without reading a byte.
  switch (text.size()) {
    case kSimpleLength:
      return read_digits(text, false, out);
    case kHyphenatedLength:
      return read_digits(text, true, out);
    // The braced form is the hyphenated form plus one byte at each end.
    case kHyphenatedLength + 2:
      return text.front() == '{' && text.back() == '}' &&
             read_digits(text.substr(1, kHyphenatedLength), true, out);
    // The prefix must match byte for byte, so an uppercase "URN:UUID:" is refused.
    case kUrnPrefix.size() + kHyphenatedLength:
      return text.starts_with(kUrnPrefix) &&
             read_digits(text.substr(kUrnPrefix.size()), true, out);
    default:
      return false;
  }
}

// Says what is wrong with a text that read_well_formed refused.
UuidParseError diagnose(std::string_view text) {
  // The braces or the URN prefix are removed from `body`. `offset` keeps every reported position
  // relative to the whole text.
  std::string_view body = text;
  std::size_t offset = 0;
  bool framed = true;
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, text.size() - 2);
    offset = 1;
  } else if (text.starts_with(kUrnPrefix)) {
    body = text.substr(kUrnPrefix.size());
    offset = kUrnPrefix.size();
  } else {
    framed = false;
  }

  std::size_t hyphens = 0;
  std::size_t hyphen_at[4] = {};
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '-') {
      // Only the first four hyphen positions are kept, but every hyphen is counted for the group
      // count.
      if (hyphens < 4) hyphen_at[hyphens] = i;
      ++hyphens;
    } else if (hex_value(body[i]) < 0) {
      // The first byte that is neither a hexadecimal digit nor a hyphen is reported with its
      // position. For example, "SES" reports 'S' at 0.
      return UuidParseError::invalid_character(body[i], offset + i);
    }
  }

  // Only an unframed text without hyphens is judged by length: "abc" gives wrong_length(3), but
  // "{abc}" gives wrong_group_count(1).
  if (hyphens == 0 && !framed) return UuidParseError::wrong_length(text.size());
  if (hyphens != 4) return UuidParseError::wrong_group_count(hyphens + 1);
  for (std::size_t group = 0; group < 4; ++group) {
    // Group 0 starts at 0. Each later group is checked only once the hyphen before it is in place,
    // so hyphen_at[group] is never below kGroupStarts[group] and the subtraction cannot wrap. For
    // example, a first group of seven digits gives wrong_group_length(0, 7, 0).
    if (hyphen_at[group] != kGroupStarts[group + 1] - 1) {
      return UuidParseError::wrong_group_length(group, hyphen_at[group] - kGroupStarts[group],
                                                offset + kGroupStarts[group]);
    }
  }
  // The first four groups are right, so the last one must be too long or too short.
  return UuidParseError::wrong_group_length(4, body.size() - kGroupStarts[4],
                                            offset + kGroupStarts[4]);
}

std::string printable(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // Bytes outside printable ASCII are shown as an escape, so '\n' prints as "\x0a".
  if (byte >= 0x20 && byte < 0x7f) return std::string(1, c);
  return fmt::format("\\x{:02x}", byte);
}

}  // namespace

UuidParseError UuidParseError::wrong_length(std::size_t length) {
  UuidParseError e;
  e.kind = Kind::WrongLength;
  e.length = length;
  return e;
}

UuidParseError UuidParseError::invalid_character(char character, std::size_t position) {
  UuidParseError e;
  e.kind = Kind::InvalidCharacter;
  e.character = character;
  e.position = position;
  return e;
}

UuidParseError UuidParseError::wrong_group_count(std::size_t count) {
  UuidParseError e;
  e.kind = Kind::WrongGroupCount;
  e.group = count;
  return e;
}

UuidParseError UuidParseError::wrong_group_length(std::size_t group, std::size_t length,
                                                  std::size_t position) {
  UuidParseError e;
  e.kind = Kind::WrongGroupLength;
  e.group = group;
  e.length = length;
  e.position = position;
  return e;
}

std::string UuidParseError::to_string() const {
  // The group index is clamped to 4, so any stored group value stays inside the table.
  static constexpr std::size_t kGroupLengths[5] = {8, 4, 4, 4, 12};
  switch (kind) {
    case Kind::WrongLength:
      return fmt::format("invalid length: expected 32 hexadecimal digits, found {}", length);
    case Kind::InvalidCharacter:
      return fmt::format(
          "invalid character: expected a hexadecimal digit or a hyphen, found '{}' at {}",
          printable(character), position);
    case Kind::WrongGroupCount:
      return fmt::format("invalid group count: expected 5, found {}", group);
    case Kind::WrongGroupLength:
      return fmt::format("invalid length of group {} at {}: expected {}, found {}", group,
                         position, kGroupLengths[group < 5 ? group : 4], length);
  }
  return "invalid UUID";
}

UuidParseResult<Uuid> Uuid::parse(std::string_view text) {
  Bytes bytes;
  // The strict reader runs first, and the slower diagnosis runs only for a refused text.
  if (read_well_formed(text, bytes)) return Uuid(bytes);
  return diagnose(text);
}

Result<Uuid> Uuid::from_json_string(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) {
    // Every parse failure message starts with "UUID parsing failed: ", which callers can match.
    return CoreError::serialization(
        JsonError{"UUID parsing failed: " + parsed.error().to_string()});
  }
  return parsed.value();
}

Result<Uuid> Uuid::from_json(const boost::json::value& value) {
  if (const auto* text = value.if_string()) return from_json_string(*text);
  // A value that is not a string is refused with the name of its JSON kind.
  const auto kind = boost::json::to_string(value.kind());
  return CoreError::serialization(
      JsonError{fmt::format("invalid type: {}, expected a formatted UUID string",
                            std::string_view(kind.data(), kind.size()))});
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(kHyphenatedLength);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // A hyphen goes before bytes 4, 6, 8 and 10, giving 8-4-4-4-12 lowercase digits and 36 bytes
    // in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHexDigits[bytes_[i] >> 4];
    out += kHexDigits[bytes_[i] & 0x0f];
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const Uuid& uuid) { return out << uuid.to_string(); }

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const Uuid& uuid) {
  // The JSON form is the same bare hyphenated text, with no braces or prefix.
  out = uuid.to_string();
}

}  // namespace corvane_core

std::size_t std::hash<corvane_core::Uuid>::operator()(const corvane_core::Uuid& uuid) const noexcept {
  // Keys may come from peers, not only from the random generator, so both halves are mixed
  // (the splitmix64 finaliser) rather than trusted to be random.
  const auto mix = [](std::uint64_t x) {
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  };
  std::uint64_t high;
  std::uint64_t low;
  // The halves are read in host byte order, so hash values can differ between hosts but stay
  // consistent within one process.
  std::memcpy(&high, uuid.bytes().data(), 8);
  std::memcpy(&low, uuid.bytes().data() + 8, 8);
  // Adding the constant to `low` keeps equal halves from cancelling. Without it, mix(x) ^ mix(x)
  // would be 0 for every such key.
  return static_cast<std::size_t>(mix(high) ^ mix(low + 0x9e3779b97f4a7c15ULL));
}
