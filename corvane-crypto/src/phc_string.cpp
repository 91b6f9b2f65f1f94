// Parser of the PHC string format, with the shared value readers.
#include "corvane_crypto/phc_string.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base64.hpp"
#include "phc_detail.hpp"

namespace corvane_crypto {
namespace detail {

using corvane_core::CoreError;

// Wraps the text after a fixed prefix. Callers pass either a fixed detail such as "value
// malformed" or the message built by invalid_character, giving for example "invalid parameter
// value: contains invalid character: '!'".
CoreError invalid_value(std::string_view value_text) {
  return CoreError::crypto(fmt::format("invalid parameter value: {}", value_text));
}

CoreError invalid_salt(std::string_view value_text) {
  return CoreError::crypto(fmt::format("salt invalid: {}", value_text));
}

// Both bounds are inclusive: a size equal to kMinHashSize or to kMaxHashSize passes.
corvane_core::Result<void> check_output_size(std::size_t size) {
  if (size < PhcString::kMinHashSize) {
    return CoreError::crypto(
        fmt::format("output size too short, expected at least {} bytes", PhcString::kMinHashSize));
  }
  if (size > PhcString::kMaxHashSize) {
    return CoreError::crypto(
        fmt::format("output size too long, expected at most {} bytes", PhcString::kMaxHashSize));
  }
  return corvane_core::success();
}

// The UTF-8 lead byte sets the character's size, so the message quotes whole multi-byte
// characters. Below 0xc0 is one byte (ASCII, or a stray continuation byte), below 0xe0 two, below
// 0xf0 three, else four; for "é" (0xC3 0xA9) the length is 2. substr clamps at the end of text, so
// a cut-off sequence quotes only what is there; `at` must lie inside text.
std::string invalid_character(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0xc0 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
  return fmt::format("contains invalid character: '{}'", text.substr(at, length));
}

// The character scan runs before the leading-zero and range checks, so "0x" reports the 'x' rather
// than a format error. Example: "4294967295" passes as UINT32_MAX, "4294967296" fails on its last
// digit, and "007" fails on the leading zero while "0" alone passes.
corvane_core::Result<std::uint32_t> parse_phc_decimal(std::string_view value) {
  if (value.empty()) return invalid_value("value malformed");
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] < '0' || value[i] > '9') return invalid_value(invalid_character(value, i));
  }
  if (value.size() > 1 && value.front() == '0') return invalid_value("value format is invalid");
  // The accumulator is 64-bit and never holds more than UINT32_MAX before the next step, so number
  // * 10 + 9 cannot overflow; checking after each digit stops a long run of digits early.
  std::uint64_t number = 0;
  for (char c : value) {
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
    if (number > UINT32_MAX) return invalid_value("value format is invalid");
  }
  return static_cast<std::uint32_t>(number);
}

corvane_core::Result<std::size_t> decode_phc_base64(std::string_view text,
                                                    std::span<std::uint8_t> buffer) {
  // The size comes from the text alone, before any decoding, so an oversized input fails with the
  // length message without buffer being touched.
  const std::size_t size = base64_decoded_size(text, Base64Padding::None);
  if (size > buffer.size()) return CoreError::crypto(std::string(kBase64Length));
  // A true result from base64_decode is taken as a malformed encoding. Only the first `size` bytes
  // of buffer are handed over, so nothing past the decoded length is written.
  if (base64_decode(text, Base64Padding::None, buffer.first(size))) {
    return CoreError::crypto(std::string(kBase64Encoding));
  }
  return size;
}

}  // namespace detail

namespace {

using corvane_core::CoreError;

constexpr char kSeparator = '$';

// One error covers every structural gap: no leading '$', and no or an empty algorithm field.
CoreError missing_field() { return CoreError::crypto("password hash string missing field"); }

// Used for the algorithm and for parameter names: only lowercase letters, digits and '-',
// non-empty and within kMaxIdentifierLength, so "Argon2id" or "a_b" are refused.
bool is_identifier(std::string_view text) {
  return !text.empty() && text.size() <= PhcString::kMaxIdentifierLength &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
         });
}

// Characters a PHC parameter value or salt may hold.
bool is_value_char(char c) {
  // '$', ',' and '=' are excluded, which lets parse tell a salt field from a parameter field by
  // whether it holds '='.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '+' || c == '.' || c == '-';
}

// Gives the index of the first character outside the value set, or nullopt when all are allowed,
// an empty value included.
std::optional<std::size_t> first_invalid_value_char(std::string_view value) {
  const auto it = std::find_if_not(value.begin(), value.end(), is_value_char);
  if (it == value.end()) return std::nullopt;
  return static_cast<std::size_t>(it - value.begin());
}

// Splits a text at '$' one field at a time.
class Fields {
public:
  explicit Fields(std::string_view text) : rest_(text) {}

  // Each call returns the text up to the next '$', empty fields included, so "$a$" yields "", "a",
  // "" and then nullopt; next stops only after the last field, the one with no separator after it.
  std::optional<std::string_view> next() {
    if (done_) return std::nullopt;
    const std::size_t end = rest_.find(kSeparator);
    const std::string_view field = rest_.substr(0, end);
    if (end == std::string_view::npos) {
      done_ = true;
    } else {
      rest_.remove_prefix(end + 1);
    }
    return field;
  }

private:
  std::string_view rest_;
  bool done_ = false;
};

// Splits on ',' into name=value pairs kept in order; "m=65536,t=3,p=4" gives three params. The
// limit is checked before each pair, so exactly kMaxParams pairs pass and one more fails. An empty
// pair, as in "m=1,,t=2", fails as an invalid name, "m" without '=' fails as malformed, and an
// empty value such as "m=" is accepted.
corvane_core::Result<std::vector<PhcParam>> parse_params(std::string_view field) {
  std::vector<PhcParam> params;
  std::size_t start = 0;
  while (true) {
    // find returns npos for the last pair; min turns that into field.size(), which is also the
    // loop's end test.
    const std::size_t end = std::min(field.find(',', start), field.size());
    const std::string_view pair = field.substr(start, end - start);
    if (params.size() == PhcString::kMaxParams) {
      return CoreError::crypto("maximum number of parameters reached");
    }
    const std::size_t equals = pair.find('=');
    const std::string_view name = pair.substr(0, equals);
    if (!is_identifier(name)) return CoreError::crypto(std::string(detail::kInvalidParamName));
    if (equals == std::string_view::npos) return detail::invalid_value("value malformed");
    const std::string_view value = pair.substr(equals + 1);
    if (const auto bad = first_invalid_value_char(value)) {
      return detail::invalid_value(detail::invalid_character(value, *bad));
    }
    // A linear scan of the names already stored, so "t=1,t=2" fails.
    const bool duplicate = std::any_of(params.begin(), params.end(),
                                       [&](const PhcParam& param) { return param.name == name; });
    if (duplicate) return CoreError::crypto("duplicate parameter");
    params.push_back({std::string(name), std::string(value)});
    if (end == field.size()) return params;
    start = end + 1;
  }
}

// Length is checked before characters, so an over-long salt reports its length rather than any bad
// character in it.
corvane_core::Result<void> check_salt(std::string_view salt) {
  if (salt.size() < PhcString::kMinSaltLength) return detail::invalid_salt(detail::kValueTooShort);
  if (salt.size() > PhcString::kMaxSaltLength) return detail::invalid_salt(detail::kValueTooLong);
  if (const auto bad = first_invalid_value_char(salt)) {
    return detail::invalid_salt(detail::invalid_character(salt, *bad));
  }
  return corvane_core::success();
}

}  // namespace

// After the algorithm, the fields are read in a fixed order, each optional: version, parameters,
// salt, hash. Whichever are present are taken, and any field left after the hash is an error.
corvane_core::Result<PhcString> PhcString::parse(std::string_view text) {
  Fields fields(text);
  // The string starts with the separator, so the first field is empty.
  const auto lead = fields.next();
  // A text not starting with '$' gives a non-empty first field.
  if (!lead || !lead->empty()) return missing_field();

  PhcString phc;
  const auto algorithm = fields.next();
  if (!algorithm || algorithm->empty()) return missing_field();
  if (!is_identifier(*algorithm)) return CoreError::crypto(std::string(detail::kUnsupportedAlgorithm));
  phc.algorithm_ = std::string(*algorithm);

  auto field = fields.next();
  // A version is only taken when the field starts with "v=" and holds no ','. "v=19,m=1" is
  // therefore read as a parameter list with a parameter named v.
  if (field && field->starts_with("v=") && field->find(',') == std::string_view::npos) {
    CORVANE_TRY_ASSIGN(phc.version_, detail::parse_phc_decimal(field->substr(2)));
    field = fields.next();
  }
  // A field holding '=' can only be parameters, since '=' is not a salt character; the first field
  // without '=' after the version becomes the salt.
  if (field && field->find('=') != std::string_view::npos) {
    CORVANE_TRY_ASSIGN(phc.params_, parse_params(*field));
    field = fields.next();
  }
  if (field) {
    CORVANE_TRY(check_salt(*field));
    phc.salt_ = std::string(*field);
    field = fields.next();
  }
  if (field) {
    const std::size_t size = detail::base64_decoded_size(*field, detail::Base64Padding::None);
    // Over-long hash text gets the output-size message here, instead of the Base64 length message
    // decode_phc_base64 would give for the same input.
    if (size > kMaxHashSize) CORVANE_TRY(detail::check_output_size(size));
    SecretBytes<kMaxHashSize> buffer;
    CORVANE_TRY_ASSIGN(const std::size_t decoded, detail::decode_phc_base64(*field, buffer.span()));
    // A decoded hash shorter than kMinHashSize is refused only after decoding; just the decoded
    // bytes are copied into hash_.
    CORVANE_TRY(detail::check_output_size(decoded));
    phc.hash_.emplace(buffer.span().first(decoded));
    field = fields.next();
  }
  if (field) return CoreError::crypto("password hash string contains trailing characters");
  return phc;
}

}  // namespace corvane_crypto
