// Identifiers of users, devices, sessions and invitations: one distinct type per kind, each
// holding a UUID, shown with a kind prefix ("DEV-…") and written bare in JSON.
#pragma once

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/fwd.hpp>
#include <fmt/format.h>

#include "corvane_core/result.hpp"
#include "corvane_core/uuid.hpp"

namespace corvane_common::ids {

using corvane_core::Uuid;
using corvane_core::UuidParseResult;

// The prefix of each kind's display form, and whether the kind can be read from text.
struct UserIdKind {
  static constexpr std::string_view kPrefix = "USR-";
  static constexpr bool kParsable = true;
};
struct DeviceIdKind {
  static constexpr std::string_view kPrefix = "DEV-";
  static constexpr bool kParsable = true;
};
struct SessionIdKind {
  static constexpr std::string_view kPrefix = "SES-";
  static constexpr bool kParsable = true;
};
struct InvitationIdKind {
  static constexpr std::string_view kPrefix = "INV-";
  static constexpr bool kParsable = false;
};

// A UUID that names one kind of thing; identifiers of different kinds do not convert into
// each other. Plain value, copied freely; the default is the nil UUID. Fresh ones come from
// new_random<IdType>() (corvane_common/random_ids.hpp).
template <class Kind>
class Id {
public:
  static constexpr std::string_view kPrefix = Kind::kPrefix;

  constexpr Id() = default;
  constexpr explicit Id(const Uuid& uuid) : uuid_(uuid) {}

  // Reads the display form or the bare UUID: one leading prefix of this kind (exact case) is
  // removed, and the rest must be a UUID in one of the forms Uuid::parse accepts.
  static UuidParseResult<Id> from_str(std::string_view text)
    requires Kind::kParsable
  {
    if (text.size() >= kPrefix.size() && text.substr(0, kPrefix.size()) == kPrefix) {
      text.remove_prefix(kPrefix.size());
    }
    auto parsed = Uuid::parse(text);
    if (!parsed) return parsed.error();
    return Id(parsed.value());
  }

  // Reads the JSON form: the bare UUID text, no prefix.
  static corvane_core::Result<Id> from_json(const boost::json::value& value) {
    auto uuid = Uuid::from_json(value);
    if (!uuid) return std::move(uuid).error();
    return Id(*uuid);
  }

  constexpr const Uuid& uuid() const { return uuid_; }

  // Display form: the prefix and the 36-character UUID text.
  std::string to_string() const {
    std::string out(kPrefix);
    out += uuid_.to_string();
    return out;
  }

  friend constexpr bool operator==(const Id&, const Id&) = default;
  friend constexpr auto operator<=>(const Id&, const Id&) = default;

  friend std::ostream& operator<<(std::ostream& out, const Id& id) { return out << id.to_string(); }

  // JSON form: the bare UUID text.
  friend void tag_invoke(const boost::json::value_from_tag& tag, boost::json::value& out,
                         const Id& id) {
    corvane_core::tag_invoke(tag, out, id.uuid_);
  }

private:
  Uuid uuid_;
};

using UserId = Id<UserIdKind>;
using DeviceId = Id<DeviceIdKind>;
using SessionId = Id<SessionIdKind>;
using InvitationId = Id<InvitationIdKind>;

// The first eight hexadecimal digits of the UUID (its first four bytes), without prefix;
// labels a peer that gave no name.
std::string short_form(const Uuid& uuid);

}  // namespace corvane_common::ids

template <class Kind>
struct std::hash<corvane_common::ids::Id<Kind>> {
  std::size_t operator()(const corvane_common::ids::Id<Kind>& id) const noexcept {
    return std::hash<corvane_core::Uuid>{}(id.uuid());
  }
};

template <class Kind>
struct fmt::formatter<corvane_common::ids::Id<Kind>> : fmt::formatter<std::string_view> {
  auto format(const corvane_common::ids::Id<Kind>& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
  }
};
