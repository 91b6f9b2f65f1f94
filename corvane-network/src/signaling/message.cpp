// The writer of signalling messages: compact JSON in one pass into one buffer.
#include "corvane_network/signaling/message.hpp"

#include <fmt/format.h>

#include "message_fields.hpp"

namespace corvane_network::signaling {
namespace {

using fields::Absent;
using fields::Field;
using fields::Kind;

// Quotes and backslashes escaped, the usual short escapes, other control bytes as \u00xx;
// everything else, non-ASCII included, stays as it is.
void write_string(std::string& out, std::string_view text) {
  // Hex digits are written in lower case.
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // `plain` marks the start of the run not yet copied. Each run is copied with one append: for
  // a"b, the writer appends "a", then \", then "b".
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Bytes of 0x20 and above, other than the quote and the backslash, are copied verbatim. DEL
    // and all non-ASCII bytes are included.
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0a: out += "\\n"; break;
      case 0x0c: out += "\\f"; break;
      case 0x0d: out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0f];
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

// The type T must match field.kind. write_value and left_out choose T by switching on that kind,
// and member() itself does not check it.
template <class T>
const T& member(const Field& field, const void* object) {
  // The tables hand out mutable addresses for the reader; the writer only reads them.
  return *static_cast<const T*>(field.at(const_cast<void*>(object)));
}

void write_object(std::string& out, std::span<const Field> fields, const void* object);

// Each kind is written in its own JSON form. A Uuid is its to_string() text in quotes, integers
// are decimal, an empty optional is null, and a device list is an array of objects written from
// kDeviceFields.
void write_value(std::string& out, const Field& field, const void* object) {
  switch (field.kind) {
    case Kind::Uuid:
      out += '"';
      out += member<Uuid>(field, object).to_string();
      out += '"';
      return;
    case Kind::Text:
      write_string(out, member<std::string>(field, object));
      return;
    case Kind::Bool:
      out += member<bool>(field, object) ? "true" : "false";
      return;
    case Kind::U16:
      fmt::format_to(std::back_inserter(out), "{}", member<std::uint16_t>(field, object));
      return;
    case Kind::U32:
      fmt::format_to(std::back_inserter(out), "{}", member<std::uint32_t>(field, object));
      return;
    case Kind::I64:
      fmt::format_to(std::back_inserter(out), "{}", member<std::int64_t>(field, object));
      return;
    case Kind::OptionalText: {
      const auto& value = member<std::optional<std::string>>(field, object);
      if (value) write_string(out, *value);
      else out += "null";
      return;
    }
    case Kind::OptionalU32: {
      const auto& value = member<std::optional<std::uint32_t>>(field, object);
      if (value) fmt::format_to(std::back_inserter(out), "{}", *value);
      else out += "null";
      return;
    }
    case Kind::Devices: {
      out += '[';
      bool first = true;
      // A device list is written with the same object writer, and any depth comes only from this
      // one level of nesting.
      for (const DiscoveredDevice& device : member<std::vector<DiscoveredDevice>>(field, object)) {
        if (!first) out += ',';
        first = false;
        write_object(out, fields::kDeviceFields, &device);
      }
      out += ']';
      return;
    }
  }
}

// Only an empty OptionalText marked NoneOmitted is left out. Every other field is always written:
// an empty optional marked None is written as null.
bool left_out(const Field& field, const void* object) {
  return field.absent == Absent::NoneOmitted && field.kind == Kind::OptionalText &&
         !member<std::optional<std::string>>(field, object).has_value();
}

// The comma goes before each written field except the first. A left-out field therefore leaves no
// stray comma, even when it comes first.
void write_object(std::string& out, std::span<const Field> fields, const void* object) {
  out += '{';
  bool first = true;
  for (const Field& field : fields) {
    if (left_out(field, object)) continue;
    if (!first) out += ',';
    first = false;
    out += '"';
    out += field.name;
    out += "\":";
    write_value(out, field, object);
  }
  out += '}';
}

}  // namespace

// The name comes from the table at the variant's index, so it is always one of kVariantNames.
std::string_view SignalingMessage::type_name() const {
  return fields::kVariants[value.index()].name;
}

// The output has the shape {"type":"Name","payload":{...}}, with no white space anywhere.
std::string SignalingMessage::to_json() const {
  const fields::Variant& variant = fields::kVariants[value.index()];
  std::string out;
  // Reserving 128 bytes up front saves early reallocations; longer messages still grow the string
  // as needed.
  out.reserve(128);
  out += "{\"type\":\"";
  out += variant.name;
  out += "\",\"payload\":";
  // The payload's address is given to the field table chosen by the same index. The table's member
  // pointers therefore always match the held type.
  std::visit([&](const auto& payload) { write_object(out, variant.fields, &payload); }, value);
  out += '}';
  return out;
}

}  // namespace corvane_network::signaling
