// Feeds arbitrary texts to the readers of UUIDs and of the identifiers built on them. An
// accepted text names the identifier that its display form reads back as; a refused one
// points inside the text that was read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvane_common/ids.hpp"
#include "corvane_core/utf8.hpp"
#include "corvane_core/uuid.hpp"
#include "fuzz_check.hpp"

namespace ids = corvane_common::ids;
using corvane_core::Uuid;
using corvane_core::UuidParseError;
using corvane_fuzz::require;

namespace {

void check_refusal(const UuidParseError& error, std::string_view text) {
  switch (error.kind) {
    case UuidParseError::Kind::WrongLength:
      require(error.length == text.size());
      break;
    case UuidParseError::Kind::InvalidCharacter:
      require(error.position < text.size() && text[error.position] == error.character);
      break;
    case UuidParseError::Kind::WrongGroupCount:
      require(error.group != 5);
      break;
    case UuidParseError::Kind::WrongGroupLength:
      require(error.group < 5 && error.position + error.length <= text.size());
      break;
  }
  // The reason is shown and logged: whatever byte was met, it comes out as UTF-8.
  require(corvane_core::is_valid_utf8(error.to_string()));
}

template <class Id>
void check_id(std::string_view text) {
  const auto id = Id::from_str(text);
  std::string_view body = text;
  if (body.starts_with(Id::kPrefix)) body.remove_prefix(Id::kPrefix.size());
  const auto uuid = Uuid::parse(body);
  require(id.ok() == uuid.ok());
  if (!id) {
    require(id.error() == uuid.error());
    return;
  }
  require(id.value().uuid() == uuid.value());
  const std::string shown = id.value().to_string();
  require(shown.size() == Id::kPrefix.size() + 36);
  const auto again = Id::from_str(shown);
  require(again.ok() && again.value() == id.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = corvane_fuzz::as_text(data, size);
  const auto uuid = Uuid::parse(text);
  if (uuid) {
    const std::string shown = uuid.value().to_string();
    require(shown.size() == 36);
    const auto again = Uuid::parse(shown);
    require(again.ok() && again.value() == uuid.value());
    const auto from_json = Uuid::from_json_string(text);
    require(from_json.ok() && *from_json == uuid.value());
  } else {
    check_refusal(uuid.error(), text);
    const auto from_json = Uuid::from_json_string(text);
    require(!from_json.ok());
    require(corvane_core::is_valid_utf8(from_json.error().to_string()));
  }
  check_id<ids::UserId>(text);
  check_id<ids::DeviceId>(text);
  check_id<ids::SessionId>(text);
  return 0;
}
