// Writing and strictly reading the discovery datagram. The reader runs on
// boost::json::basic_parser so that it sees repeated keys and never builds a value tree
// of what a stranger sent.
#include "corvane_network/discovery/lan_beacon.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "corvane_core/peer_text.hpp"
#include "corvane_core/utf8.hpp"
#include "corvane_platform/secure_random.hpp"

namespace corvane_network::discovery::service {

using corvane_core::CoreError;
using corvane_core::JsonError;
using corvane_core::Result;

namespace {

// The fields in wire order; a beacon array holds them by these positions.
enum class Field : std::uint8_t { Magic, Name, Address, Ip, Status, Port, Timestamp, Other };
constexpr std::size_t kFieldCount = 7;
constexpr std::size_t kRequiredInArray = 6;
constexpr std::array<std::string_view, kFieldCount> kKeys = {"magic", "name",   "address",  "ip",
                                                             "status", "port", "timestamp"};
// Unknown values may nest; a datagram cannot be large, but the parser's stack is bounded too.
constexpr std::size_t kMaxDepth = 32;

Field field_named(std::string_view key) {
  const auto at = std::find(kKeys.begin(), kKeys.end(), key);
  return at == kKeys.end() ? Field::Other : static_cast<Field>(at - kKeys.begin());
}

std::size_t text_limit(Field field) { return field == Field::Name ? kMaxNameLength : kMaxFieldLength; }

std::string* text_slot(LanBeacon& beacon, Field field) {
  switch (field) {
    case Field::Magic: return &beacon.magic;
    case Field::Name: return &beacon.name;
    case Field::Address: return &beacon.address;
    case Field::Ip: return &beacon.ip;
    case Field::Status: return &beacon.status;
    default: return nullptr;
  }
}

// One value at the top level of the datagram, as the reader hands it to a field.
struct Scalar {
  enum class Kind : std::uint8_t { String, Unsigned, Negative, Other } kind = Kind::Other;
  std::uint64_t number = 0;
};

// The set of a datagram's top-level keys, which finds a repeated one in time linear in the
// datagram. Keys are hashed as a polynomial modulo 2^61-1 at a point drawn once per
// process from the secure random generator: a sender who cannot know it cannot choose keys
// that collide (the library's own string hash is unkeyed, and could be made to).
class KeySet {
public:
  // False when `key` is in the set already (or, past any datagram's count, would not fit).
  bool insert(std::string key) {
    if (keys_.size() >= kSlots / 2) return false;
    for (std::size_t slot = hash(key) % kSlots;; slot = (slot + 1) % kSlots) {
      if (slots_[slot] == 0) {
        keys_.push_back(std::move(key));
        slots_[slot] = static_cast<std::uint16_t>(keys_.size());
        return true;
      }
      if (keys_[slots_[slot] - 1] == key) return false;
    }
  }

private:
  // Twice the keys the smallest members ("":0,) could fit in a datagram, and more.
  static constexpr std::size_t kSlots = 1024;
  static constexpr std::uint64_t kPrime = (std::uint64_t{1} << 61) - 1;

  static std::uint64_t point() {
    static const std::uint64_t chosen = [] {
      std::uint64_t value = 0;
      const auto bytes = corvane_platform::random_array<sizeof value>();
      if (bytes) std::memcpy(&value, bytes->data(), sizeof value);
      return value % (kPrime - 2) + 2;
    }();
    return chosen;
  }

  static std::uint64_t hash(std::string_view key) {
    const std::uint64_t x = point();
    std::uint64_t h = 0;
    for (const char c : key) {
      const auto product = static_cast<unsigned __int128>(h) * x;
      h = static_cast<std::uint64_t>(product & kPrime) + static_cast<std::uint64_t>(product >> 61);
      h += static_cast<unsigned char>(c) + 1u;
      h = (h & kPrime) + (h >> 61);
    }
    return h;
  }

  std::vector<std::string> keys_;
  std::array<std::uint16_t, kSlots> slots_{};  // a key's number + 1, or 0 for none
};

// basic_parser's handler. It fills a beacon from the values at depth 1 and notes
// whatever keeps the datagram from being one; a repeated top-level key stops the parse.
class BeaconReader {
public:
  static constexpr std::size_t max_object_size = kMaxDatagramSize;
  static constexpr std::size_t max_array_size = kMaxDatagramSize;
  static constexpr std::size_t max_key_size = kMaxDatagramSize;
  static constexpr std::size_t max_string_size = kMaxDatagramSize;

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }

  bool on_object_begin(boost::json::error_code&) { return open(Top::Object); }
  bool on_object_end(std::size_t, boost::json::error_code&) { return close(); }
  bool on_array_begin(boost::json::error_code&) { return open(Top::Array); }
  bool on_array_end(std::size_t, boost::json::error_code&) { return close(); }

  bool on_key_part(boost::json::string_view part, std::size_t, boost::json::error_code&) {
    if (depth_ == 1) text_.append(part.data(), part.size());
    return true;
  }
  bool on_key(boost::json::string_view part, std::size_t, boost::json::error_code& ec) {
    if (depth_ != 1) return true;
    text_.append(part.data(), part.size());
    current_ = field_named(text_);
    if (!keys_.insert(std::move(text_))) {
      ec = boost::json::error::syntax;  // a repeated key: no reading of this datagram holds
      return false;
    }
    text_.clear();
    return true;
  }

  bool on_string_part(boost::json::string_view part, std::size_t, boost::json::error_code&) {
    if (depth_ == 1) text_.append(part.data(), part.size());
    return true;
  }
  bool on_string(boost::json::string_view part, std::size_t, boost::json::error_code&) {
    if (depth_ != 1) return scalar_elsewhere();
    text_.append(part.data(), part.size());
    value({Scalar::Kind::String, 0});
    text_.clear();
    return true;
  }

  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_int64(std::int64_t v, boost::json::string_view, boost::json::error_code&) {
    if (depth_ != 1) return scalar_elsewhere();
    value(v < 0 ? Scalar{Scalar::Kind::Negative, 0} : Scalar{Scalar::Kind::Unsigned, static_cast<std::uint64_t>(v)});
    return true;
  }
  bool on_uint64(std::uint64_t v, boost::json::string_view, boost::json::error_code&) {
    if (depth_ != 1) return scalar_elsewhere();
    value({Scalar::Kind::Unsigned, v});
    return true;
  }
  bool on_double(double, boost::json::string_view, boost::json::error_code&) { return other_scalar(); }
  bool on_bool(bool, boost::json::error_code&) { return other_scalar(); }
  bool on_null(boost::json::error_code&) { return other_scalar(); }

  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

  bool is_object() const { return top_ == Top::Object; }
  // The top-level `magic` when it was a string.
  const std::optional<std::string>& magic_string() const { return magic_; }

  std::optional<LanBeacon> beacon() {
    if (invalid_ || top_ == Top::Scalar) return std::nullopt;
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      const bool optional = static_cast<Field>(i) == Field::Timestamp;
      if (!seen_[i] && !optional) return std::nullopt;
    }
    return std::move(beacon_);
  }

private:
  enum class Top : std::uint8_t { None, Object, Array, Scalar };

  bool open(Top kind) {
    if (depth_ == 0) {
      top_ = kind;
    } else if (depth_ == 1) {
      value({Scalar::Kind::Other, 0});  // a container where a field wants a scalar
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  bool scalar_elsewhere() {
    if (depth_ == 0) top_ = Top::Scalar;
    return true;
  }
  bool other_scalar() {
    if (depth_ != 1) return scalar_elsewhere();
    value({Scalar::Kind::Other, 0});
    return true;
  }

  // A value at depth 1: the value of the last key, or the next array element.
  void value(const Scalar& v) {
    Field field = current_;
    if (top_ == Top::Array) {
      if (index_ >= kFieldCount) {
        invalid_ = true;
        return;
      }
      field = static_cast<Field>(index_++);
    }
    if (field == Field::Other) return;
    const auto slot = static_cast<std::size_t>(field);
    seen_[slot] = true;
    if (std::string* text = text_slot(beacon_, field)) {
      if (v.kind != Scalar::Kind::String || text_.size() > text_limit(field)) {
        invalid_ = true;
        return;
      }
      *text = text_;
      if (field == Field::Magic && top_ == Top::Object) magic_ = text_;
      return;
    }
    if (v.kind != Scalar::Kind::Unsigned) {
      invalid_ = true;
    } else if (field == Field::Port) {
      if (v.number > 0xFFFF) invalid_ = true;
      beacon_.port = static_cast<std::uint16_t>(v.number);
    } else {
      beacon_.timestamp = v.number;
    }
  }

  Top top_ = Top::None;
  std::size_t depth_ = 0;
  std::string text_;
  KeySet keys_;
  Field current_ = Field::Other;
  std::size_t index_ = 0;
  std::array<bool, kFieldCount> seen_{};
  bool invalid_ = false;
  std::optional<std::string> magic_;
  LanBeacon beacon_;
};

// Parses the whole datagram; null when it is not one JSON value with white space around.
std::optional<BeaconReader> parse(std::string_view datagram) {
  if (datagram.size() > kMaxDatagramSize) return std::nullopt;
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  boost::json::basic_parser<BeaconReader> parser(options);
  boost::json::error_code ec;
  const std::size_t stop = parser.write_some(false, datagram.data(), datagram.size(), ec);
  if (ec || stop != datagram.size()) return std::nullopt;
  return std::move(parser.handler());
}

Result<void> check_text(std::string_view key, std::string_view text, std::size_t limit) {
  if (text.size() > limit) return CoreError::serialization(JsonError{"beacon " + std::string(key) + " is too long"});
  if (!corvane_core::is_valid_utf8(text)) {
    return CoreError::serialization(JsonError{"beacon " + std::string(key) + " is not UTF-8"});
  }
  return corvane_core::success();
}

}  // namespace

Result<std::string> write_beacon(const LanBeacon& beacon) {
  const std::array<std::string_view, 5> texts = {beacon.magic, beacon.name, beacon.address, beacon.ip,
                                                  beacon.status};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    CORVANE_TRY(check_text(kKeys[i], texts[i], text_limit(static_cast<Field>(i))));
  }
  boost::json::object object;
  object.reserve(kFieldCount);
  object.emplace("magic", beacon.magic);
  object.emplace("name", beacon.name);
  object.emplace("address", beacon.address);
  object.emplace("ip", beacon.ip);
  object.emplace("status", beacon.status);
  object.emplace("port", beacon.port);
  object.emplace("timestamp", beacon.timestamp);
  std::string text = boost::json::serialize(object);
  if (text.size() > kMaxDatagramSize) return CoreError::serialization(JsonError{"beacon is too large"});
  return text;
}

std::optional<LanBeacon> read_beacon(std::string_view datagram) {
  auto reader = parse(datagram);
  if (!reader) return std::nullopt;
  return reader->beacon();
}

std::string_view probe_datagram() { return R"({"magic":"corvane-probe-v1"})"; }

Datagram read_datagram(std::string_view datagram) {
  auto reader = parse(datagram);
  if (!reader) return NotDiscovery{};
  if (reader->is_object() && reader->magic_string() == kProbeMagic) return Probe{};
  if (auto beacon = reader->beacon()) return std::move(*beacon);
  return NotDiscovery{};
}

NearbyLanDevice nearby_device(const LanBeacon& beacon) {
  return {beacon.name, beacon.address, beacon.ip, beacon.status};
}

void clean_peer_texts(LanBeacon& beacon) {
  beacon.name = corvane_core::peer_text_or(beacon.name, kMaxNameLength, kUnnamedDevice);
  beacon.address = corvane_core::peer_text(beacon.address, kMaxFieldLength);
  beacon.status = corvane_core::peer_text(beacon.status, kMaxFieldLength);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const NearbyLanDevice& device) {
  boost::json::object object;
  object.reserve(4);
  object.emplace("name", device.name);
  object.emplace("address", device.address);
  object.emplace("ip", device.ip);
  object.emplace("status", device.status);
  out = std::move(object);
}

}  // namespace corvane_network::discovery::service
