// The strict reader of signalling messages, driven by boost::json::basic_parser so that it
// sees every repeated key and knows where in the text each value ends. A payload that comes
// before its "type" is held as a list of parse events and replayed once the variant is known.
// The value of a key that nobody reads is passed over by the non-recursive skipper; the
// parser then resumes behind it, primed with a stand-in for the containers still open.
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "corvane_common/json_event_handler.hpp"
#include "corvane_common/json_number.hpp"
#include "corvane_network/signaling/message.hpp"
#include "json_skip.hpp"
#include "message_fields.hpp"

namespace corvane_network::signaling {
namespace {

using corvane_core::CoreError;
using corvane_core::JsonError;
using corvane_core::Result;
using fields::Absent;
using fields::Field;
using fields::Kind;

using Failure = std::optional<std::string>;

// Containers open at once, the envelope included. Our own shape needs four; the rest is
// for what a peer sends. Values under keys nobody reads are not counted.
constexpr std::size_t kMaxDepth = 128;
constexpr std::size_t kDeviceRequiredElements = 6;

constexpr std::string_view kEnvelope = "adjacently tagged enum SignalingMessage";
constexpr std::string_view kVariantIdentifier = "variant identifier";

enum class Container : std::uint8_t { Object, Array };

struct Scalar {
  enum class Type : std::uint8_t { String, Signed, Unsigned, Double, Bool, Null };
  Type type = Type::Null;
  std::string_view text;
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
  double double_value = 0;
  bool bool_value = false;
};

std::string format_double(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

std::string describe(const Scalar& value) {
  switch (value.type) {
    case Scalar::Type::String: return "string " + corvane_core::debug_quote(value.text);
    case Scalar::Type::Signed: return fmt::format("integer `{}`", value.signed_value);
    case Scalar::Type::Unsigned: return fmt::format("integer `{}`", value.unsigned_value);
    case Scalar::Type::Double: return fmt::format("floating point `{}`", format_double(value.double_value));
    case Scalar::Type::Bool: return fmt::format("boolean `{}`", value.bool_value);
    case Scalar::Type::Null: return "null";
  }
  return "null";
}

std::string_view describe(Container container) {
  return container == Container::Object ? "map" : "sequence";
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}
std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string unknown_variant(std::string_view name) {
  std::string expected = "one of ";
  for (std::size_t i = 0; i < fields::kVariantNames.size(); ++i) {
    if (i > 0) expected += ", ";
    fmt::format_to(std::back_inserter(expected), "`{}`", fields::kVariantNames[i]);
  }
  return fmt::format("unknown variant `{}`, expected {}", name, expected);
}

std::optional<std::size_t> find_variant(std::string_view name) {
  const auto& names = fields::kVariantNames;
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return std::nullopt;
  return static_cast<std::size_t>(it - names.begin());
}

std::string_view expected_of(Kind kind) {
  switch (kind) {
    case Kind::Uuid: return "a formatted UUID string";
    case Kind::Text:
    case Kind::OptionalText: return "a string";
    case Kind::Bool: return "a boolean";
    case Kind::U16: return "u16";
    case Kind::U32:
    case Kind::OptionalU32: return "u32";
    case Kind::I64: return "i64";
    case Kind::Devices: return "a sequence";
  }
  return "a value";
}

// A whole number within [0, max], or why the value is not one.
Failure read_unsigned(const Scalar& value, std::uint64_t max, std::string_view expected,
                      std::uint64_t& out) {
  if (value.type == Scalar::Type::Signed) {
    if (value.signed_value < 0) {
      return fmt::format("invalid value: {}, expected {}", describe(value), expected);
    }
    out = static_cast<std::uint64_t>(value.signed_value);
  } else if (value.type == Scalar::Type::Unsigned) {
    out = value.unsigned_value;
  } else {
    return invalid_type(describe(value), expected);
  }
  if (out > max) return fmt::format("invalid value: integer `{}`, expected {}", out, expected);
  return std::nullopt;
}

template <class T>
T& member(const Field& field, void* object) {
  return *static_cast<T*>(field.at(object));
}

Failure convert(const Scalar& value, const Field& field, void* object) {
  const bool is_string = value.type == Scalar::Type::String;
  const bool is_null = value.type == Scalar::Type::Null;
  switch (field.kind) {
    case Kind::Uuid: {
      if (!is_string) return invalid_type(describe(value), expected_of(field.kind));
      auto parsed = Uuid::parse(value.text);
      if (!parsed) return "UUID parsing failed: " + parsed.error().to_string();
      member<Uuid>(field, object) = parsed.value();
      return std::nullopt;
    }
    case Kind::Text:
      if (!is_string) return invalid_type(describe(value), expected_of(field.kind));
      member<std::string>(field, object).assign(value.text);
      return std::nullopt;
    case Kind::OptionalText:
      if (is_null) {
        member<std::optional<std::string>>(field, object).reset();
        return std::nullopt;
      }
      if (!is_string) return invalid_type(describe(value), expected_of(field.kind));
      member<std::optional<std::string>>(field, object).emplace(value.text);
      return std::nullopt;
    case Kind::Bool:
      if (value.type != Scalar::Type::Bool) return invalid_type(describe(value), expected_of(field.kind));
      member<bool>(field, object) = value.bool_value;
      return std::nullopt;
    case Kind::U16: {
      std::uint64_t number = 0;
      if (auto failure = read_unsigned(value, std::numeric_limits<std::uint16_t>::max(), "u16", number)) {
        return failure;
      }
      member<std::uint16_t>(field, object) = static_cast<std::uint16_t>(number);
      return std::nullopt;
    }
    case Kind::U32:
    case Kind::OptionalU32: {
      if (is_null && field.kind == Kind::OptionalU32) {
        member<std::optional<std::uint32_t>>(field, object).reset();
        return std::nullopt;
      }
      std::uint64_t number = 0;
      if (auto failure = read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32", number)) {
        return failure;
      }
      if (field.kind == Kind::U32) member<std::uint32_t>(field, object) = static_cast<std::uint32_t>(number);
      else member<std::optional<std::uint32_t>>(field, object) = static_cast<std::uint32_t>(number);
      return std::nullopt;
    }
    case Kind::I64:
      if (value.type == Scalar::Type::Signed) {
        member<std::int64_t>(field, object) = value.signed_value;
        return std::nullopt;
      }
      if (value.type == Scalar::Type::Unsigned) {
        if (value.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return fmt::format("invalid value: {}, expected i64", describe(value));
        }
        member<std::int64_t>(field, object) = static_cast<std::int64_t>(value.unsigned_value);
        return std::nullopt;
      }
      return invalid_type(describe(value), expected_of(field.kind));
    case Kind::Devices:
      return invalid_type(describe(value), expected_of(field.kind));
  }
  return std::nullopt;
}

// One parse event of a held payload.
struct Event {
  enum class Type : std::uint8_t { Scalar, Open, Close, Key };
  Type type = Type::Scalar;
  Container container = Container::Object;
  Scalar scalar;
  // The text of a key or a string; the scalar's view is pointed at it on replay.
  std::string text;
};

// An open container that the reader reads into.
struct Frame {
  enum class Type : std::uint8_t {
    EnvelopeObject,
    EnvelopeArray,
    // {"Name": null} as the value of "type".
    VariantObject,
    // A payload or a DiscoveredDevice given as an object.
    Struct,
    DeviceList,
    // A DiscoveredDevice given as an array of its fields.
    DeviceArray,
  };
  Type type;
  std::span<const Field> fields = {};
  // Struct and DeviceArray: the object read into; DeviceList: the vector.
  void* target = nullptr;
  std::uint32_t seen = 0;
  // Struct: the field whose value comes next; VariantObject: the variant named.
  std::size_t pending = 0;
  // Arrays: the elements begun; VariantObject: its members.
  std::size_t count = 0;

  bool is_object() const {
    return type != Type::EnvelopeArray && type != Type::DeviceList && type != Type::DeviceArray;
  }
};

class Reader : public corvane_common::detail::IgnoringJsonHandler {
public:
  bool on_object_begin(boost::json::error_code& ec) { return opened(Container::Object, ec); }
  bool on_object_end(std::size_t, boost::json::error_code& ec) { return closed(ec); }
  bool on_array_begin(boost::json::error_code& ec) { return opened(Container::Array, ec); }
  bool on_array_end(std::size_t, boost::json::error_code& ec) { return closed(ec); }

  bool on_key_part(boost::json::string_view part, std::size_t, boost::json::error_code&) {
    text_.append(part.data(), part.size());
    return true;
  }
  bool on_key(boost::json::string_view part, std::size_t, boost::json::error_code& ec) {
    text_.append(part.data(), part.size());
    if (muted_) {
      text_.clear();
      return true;
    }
    if (recording_) {
      tape_.push_back(Event{Event::Type::Key, Container::Object, {}, std::move(text_)});
      text_.clear();
      return true;
    }
    bool skip = false;
    Failure failure = key(text_, skip);
    text_.clear();
    if (failure) return check(std::move(failure), kQuote, ec);
    if (skip) {
      // The parser stops on the key's closing quote; from_json skips the value and resumes.
      skip_requested_ = true;
      ec = boost::json::error::exception;
      return false;
    }
    return true;
  }

  bool on_string_part(boost::json::string_view part, std::size_t, boost::json::error_code&) {
    text_.append(part.data(), part.size());
    return true;
  }
  bool on_string(boost::json::string_view part, std::size_t, boost::json::error_code& ec) {
    text_.append(part.data(), part.size());
    Scalar value;
    value.type = Scalar::Type::String;
    value.text = text_;
    const bool ok = scalar(value, kQuote, ec);
    text_.clear();
    return ok;
  }
  bool on_int64(std::int64_t v, boost::json::string_view, boost::json::error_code& ec) {
    Scalar value;
    value.type = Scalar::Type::Signed;
    value.signed_value = v;
    return scalar(value, 0, ec);
  }
  bool on_uint64(std::uint64_t v, boost::json::string_view, boost::json::error_code& ec) {
    Scalar value;
    value.type = Scalar::Type::Unsigned;
    value.unsigned_value = v;
    return scalar(value, 0, ec);
  }
  bool on_double(double v, boost::json::string_view, boost::json::error_code& ec) {
    if (!muted_ && !std::isfinite(v)) {
      started_ = true;
      return check(std::string(corvane_common::kNumberOutOfRange), 0, ec);
    }
    Scalar value;
    value.type = Scalar::Type::Double;
    value.double_value = v;
    return scalar(value, 0, ec);
  }
  // The parser stops at the first letter of a literal; the counts reach its last one.
  bool on_bool(bool v, boost::json::error_code& ec) {
    Scalar value;
    value.type = Scalar::Type::Bool;
    value.bool_value = v;
    return scalar(value, v ? 4 : 5, ec);
  }
  bool on_null(boost::json::error_code& ec) { return scalar(Scalar{}, 4, ec); }

  bool started() const { return started_; }
  const Failure& failure() const { return failure_; }
  std::size_t failure_extra() const { return failure_extra_; }

  bool take_skip_request() { return std::exchange(skip_requested_, false); }
  void mute(bool muted) { muted_ = muted; }

  // A text that brings a fresh parser into the state it had after the value of the key
  // being skipped: the containers open around it, the innermost after a member.
  std::string resume_prefix() const {
    std::string prefix;
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
      prefix += frames_[i].is_object() ? "{\"\":" : "[";
    }
    prefix += "{\"\":null";
    return prefix;
  }

  std::string_view end_of_text_message() const {
    if (open_.empty()) return "EOF while parsing a value";
    return open_.back() == Container::Object ? "EOF while parsing an object" : "EOF while parsing a list";
  }

  SignalingMessageVariant take_message() { return std::move(message_); }

private:
  // The parser stops on the closing quote of a string it hands over.
  static constexpr std::size_t kQuote = 1;

  enum class Slot : std::uint8_t { None, Type, Payload };

  bool opened(Container container, boost::json::error_code& ec) {
    if (muted_) return true;
    started_ = true;
    open_.push_back(container);
    if (recording_) {
      tape_.push_back(Event{Event::Type::Open, container, {}, {}});
      ++record_depth_;
      return true;
    }
    return check(open(container), 1, ec);
  }

  bool closed(boost::json::error_code& ec) {
    if (muted_) return true;
    open_.pop_back();
    if (recording_) {
      tape_.push_back(Event{Event::Type::Close, Container::Object, {}, {}});
      if (--record_depth_ == 0) recording_ = false;
      return true;
    }
    return check(close(), 1, ec);
  }

  bool scalar(const Scalar& v, std::size_t extra, boost::json::error_code& ec) {
    if (muted_) return true;
    started_ = true;
    if (recording_) {
      Event event{Event::Type::Scalar, Container::Object, v, {}};
      if (v.type == Scalar::Type::String) event.text.assign(v.text);
      tape_.push_back(std::move(event));
      if (record_depth_ == 0) recording_ = false;
      return true;
    }
    return check(value(v), extra, ec);
  }

  bool check(Failure failure, std::size_t extra, boost::json::error_code& ec) {
    if (!failure) return true;
    failure_ = std::move(failure);
    failure_extra_ = extra;
    ec = boost::json::error::exception;
    return false;
  }

  // --- Reading, the same for the text and for a held payload.

  std::string payload_expected() const {
    return fmt::format("struct variant SignalingMessage::{}", fields::kVariantNames[*variant_]);
  }

  Failure name_variant(std::string_view name) {
    const auto index = find_variant(name);
    if (!index) return unknown_variant(name);
    variant_ = *index;
    return std::nullopt;
  }

  // The variant is known now; a payload held before it can be read.
  Failure variant_named() {
    if (!held_) return std::nullopt;
    return replay();
  }

  Failure open_payload(Container container) {
    if (container != Container::Object) return invalid_type(describe(container), payload_expected());
    const fields::Variant& variant = fields::kVariants[*variant_];
    frames_.push_back(Frame{Frame::Type::Struct, variant.fields, variant.emplace(message_)});
    return std::nullopt;
  }

  Failure value(const Scalar& v) {
    if (frames_.empty()) return invalid_type(describe(v), kEnvelope);
    Frame& frame = frames_.back();
    switch (frame.type) {
      case Frame::Type::EnvelopeObject: {
        const Slot slot = std::exchange(slot_, Slot::None);
        if (slot == Slot::Payload) return invalid_type(describe(v), payload_expected());
        if (v.type != Scalar::Type::String) return invalid_type(describe(v), kVariantIdentifier);
        if (auto failure = name_variant(v.text)) return failure;
        return variant_named();
      }
      case Frame::Type::EnvelopeArray: {
        const std::size_t index = frame.count++;
        if (index == 0) {
          if (v.type != Scalar::Type::String) return invalid_type(describe(v), kVariantIdentifier);
          return name_variant(v.text);
        }
        if (index == 1) return invalid_type(describe(v), payload_expected());
        return std::string("trailing characters");
      }
      case Frame::Type::VariantObject:
        if (v.type == Scalar::Type::Null) return std::nullopt;
        return invalid_type(describe(v), "unit");
      case Frame::Type::Struct:
        return convert(v, frame.fields[frame.pending], frame.target);
      case Frame::Type::DeviceList:
        return invalid_type(describe(v), "struct DiscoveredDevice");
      case Frame::Type::DeviceArray: {
        const std::size_t index = frame.count++;
        if (index >= frame.fields.size()) return std::string("trailing characters");
        return convert(v, frame.fields[index], frame.target);
      }
    }
    return std::nullopt;
  }

  Failure open(Container container) {
    if (frames_.empty()) {
      frames_.push_back(Frame{container == Container::Object ? Frame::Type::EnvelopeObject
                                                             : Frame::Type::EnvelopeArray});
      return std::nullopt;
    }
    Frame& frame = frames_.back();
    switch (frame.type) {
      case Frame::Type::EnvelopeObject: {
        const Slot slot = std::exchange(slot_, Slot::None);
        if (slot == Slot::Payload) return open_payload(container);
        if (container != Container::Object) return invalid_type(describe(container), kVariantIdentifier);
        frames_.push_back(Frame{Frame::Type::VariantObject});
        return std::nullopt;
      }
      case Frame::Type::EnvelopeArray: {
        const std::size_t index = frame.count++;
        if (index == 0) return invalid_type(describe(container), kVariantIdentifier);
        if (index == 1) return open_payload(container);
        return std::string("trailing characters");
      }
      case Frame::Type::VariantObject:
        return invalid_type(describe(container), "unit");
      case Frame::Type::Struct: {
        const Field& field = frame.fields[frame.pending];
        if (field.kind != Kind::Devices || container != Container::Array) {
          return invalid_type(describe(container), expected_of(field.kind));
        }
        auto& devices = member<std::vector<DiscoveredDevice>>(field, frame.target);
        devices.clear();
        frames_.push_back(Frame{Frame::Type::DeviceList, {}, &devices});
        return std::nullopt;
      }
      case Frame::Type::DeviceList: {
        auto& devices = *static_cast<std::vector<DiscoveredDevice>*>(frame.target);
        // The previous element's frame has closed, so growing the vector moves nothing
        // that a frame points at.
        DiscoveredDevice& device = devices.emplace_back();
        frames_.push_back(Frame{container == Container::Object ? Frame::Type::Struct : Frame::Type::DeviceArray,
                                fields::kDeviceFields, &device});
        return std::nullopt;
      }
      case Frame::Type::DeviceArray: {
        const std::size_t index = frame.count++;
        if (index >= frame.fields.size()) return std::string("trailing characters");
        return invalid_type(describe(container), expected_of(frame.fields[index].kind));
      }
    }
    return std::nullopt;
  }

  Failure close() {
    const Frame frame = frames_.back();
    frames_.pop_back();
    switch (frame.type) {
      case Frame::Type::EnvelopeObject:
        if (!variant_) return missing_field("type");
        if (!have_payload_) return missing_field("payload");
        return std::nullopt;
      case Frame::Type::EnvelopeArray:
        if (frame.count < 2) return invalid_length(frame.count, kEnvelope);
        return std::nullopt;
      case Frame::Type::VariantObject:
        if (frame.count == 0) return std::string("expected value");
        variant_ = frame.pending;
        return variant_named();
      case Frame::Type::Struct:
        for (std::size_t i = 0; i < frame.fields.size(); ++i) {
          if (frame.fields[i].absent == Absent::Required && (frame.seen & (1u << i)) == 0) {
            return missing_field(frame.fields[i].name);
          }
        }
        return std::nullopt;
      case Frame::Type::DeviceList:
        return std::nullopt;
      case Frame::Type::DeviceArray:
        if (frame.count < kDeviceRequiredElements) {
          return invalid_length(frame.count, "struct DiscoveredDevice with 8 elements");
        }
        return std::nullopt;
    }
    return std::nullopt;
  }

  // `skip` is set when the key's value is to be passed over unread.
  Failure key(std::string_view name, bool& skip) {
    Frame& frame = frames_.back();
    switch (frame.type) {
      case Frame::Type::EnvelopeObject:
        if (name == "type") {
          if (have_type_) return duplicate_field("type");
          have_type_ = true;
          slot_ = Slot::Type;
        } else if (name == "payload") {
          if (have_payload_) return duplicate_field("payload");
          have_payload_ = true;
          if (variant_) {
            slot_ = Slot::Payload;
          } else {
            recording_ = true;
            held_ = true;
          }
        } else {
          skip = true;
        }
        return std::nullopt;
      case Frame::Type::VariantObject: {
        if (frame.count++ > 0) return std::string("expected value");
        const auto index = find_variant(name);
        if (!index) return unknown_variant(name);
        frame.pending = *index;
        return std::nullopt;
      }
      case Frame::Type::Struct: {
        const auto it = std::find_if(frame.fields.begin(), frame.fields.end(),
                                     [&](const Field& field) { return field.name == name; });
        if (it == frame.fields.end()) {
          skip = true;
          return std::nullopt;
        }
        const auto index = static_cast<std::size_t>(it - frame.fields.begin());
        if ((frame.seen & (1u << index)) != 0) return duplicate_field(name);
        frame.seen |= 1u << index;
        frame.pending = index;
        return std::nullopt;
      }
      default:
        return std::nullopt;
    }
  }

  // Reads the held payload as if it stood in the text now.
  Failure replay() {
    held_ = false;
    slot_ = Slot::Payload;
    const std::vector<Event> tape = std::move(tape_);
    tape_.clear();
    for (std::size_t i = 0; i < tape.size(); ++i) {
      const Event& event = tape[i];
      Failure failure;
      switch (event.type) {
        case Event::Type::Scalar: {
          Scalar scalar = event.scalar;
          if (scalar.type == Scalar::Type::String) scalar.text = event.text;
          failure = value(scalar);
          break;
        }
        case Event::Type::Open:
          failure = open(event.container);
          break;
        case Event::Type::Close:
          failure = close();
          break;
        case Event::Type::Key: {
          bool skip = false;
          failure = key(event.text, skip);
          if (skip) i = past_held_value(tape, i + 1) - 1;
          break;
        }
      }
      if (failure) return failure;
    }
    return std::nullopt;
  }

  static std::size_t past_held_value(const std::vector<Event>& tape, std::size_t i) {
    std::size_t depth = 0;
    do {
      if (tape[i].type == Event::Type::Open) ++depth;
      else if (tape[i].type == Event::Type::Close) --depth;
      ++i;
    } while (depth > 0 && i < tape.size());
    return i;
  }

  std::vector<Frame> frames_;
  // Every container the parser has open, held ones included.
  std::vector<Container> open_;
  SignalingMessageVariant message_;

  // The envelope.
  Slot slot_ = Slot::None;
  bool have_type_ = false;
  bool have_payload_ = false;
  std::optional<std::size_t> variant_;

  // A payload that came before "type": recorded while it is read, replayed once named.
  bool recording_ = false;
  std::size_t record_depth_ = 0;
  bool held_ = false;
  std::vector<Event> tape_;

  bool muted_ = false;
  bool skip_requested_ = false;
  bool started_ = false;
  std::string text_;
  Failure failure_;
  std::size_t failure_extra_ = 0;
};

// The message with the 1-based line and the column of the last byte read.
CoreError failure_at(std::string message, std::string_view text, std::size_t read) {
  return CoreError::serialization(JsonError::at(std::move(message), text, read));
}

// The parser's syntax faults, in words; it stops on the offending byte.
std::string syntax_message(const boost::json::error_code& ec, std::string_view text, std::size_t stop) {
  if (stop < text.size() && (text[stop] == ']' || text[stop] == '}')) {
    const std::size_t before = text.find_last_not_of(" \t\r\n", stop == 0 ? 0 : stop - 1);
    if (stop > 0 && before != std::string_view::npos && text[before] == ',') return "trailing comma";
  }
  return ec.message();
}

}  // namespace

Result<SignalingMessage> SignalingMessage::from_json(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  boost::json::basic_parser<Reader> parser(options);
  Reader& reader = parser.handler();
  std::size_t offset = 0;
  for (;;) {
    boost::json::error_code ec;
    const std::size_t stop = offset + parser.write_some(false, text.data() + offset, text.size() - offset, ec);

    if (reader.take_skip_request()) {
      const detail::SkipResult skipped = detail::skip_member_value(text, stop + 1);
      if (skipped.fault) return failure_at(std::string(skipped.fault->message), text, skipped.fault->read);
      offset = skipped.end;
      parser.reset();
      const std::string prefix = reader.resume_prefix();
      reader.mute(true);
      boost::json::error_code prefix_ec;
      parser.write_some(true, prefix.data(), prefix.size(), prefix_ec);
      reader.mute(false);
      continue;
    }

    if (reader.failure()) return failure_at(*reader.failure(), text, stop + reader.failure_extra());
    if (ec == boost::json::error::incomplete) {
      return failure_at(std::string(reader.end_of_text_message()), text, stop);
    }
    if (ec == boost::json::error::too_deep) return failure_at("recursion limit exceeded", text, stop + 1);
    if (ec) {
      return failure_at(reader.started() ? syntax_message(ec, text, stop) : "expected value", text, stop + 1);
    }
    // The parser stops after the value and the white space that follows it.
    if (stop < text.size()) return failure_at("trailing characters", text, stop + 1);
    return SignalingMessage(reader.take_message());
  }
}

}  // namespace corvane_network::signaling
