// AddressBookEntry: one saved peer of the user's address book.
#pragma once

#include <optional>
#include <string>

#include <boost/json/fwd.hpp>

#include "corvane_common/ids.hpp"
#include "corvane_core/time.hpp"

namespace corvane_core::models {

struct AddressBookEntry {
  // Lowercase hyphenated UUID text without prefix.
  std::string id;
  std::optional<corvane_common::ids::DeviceId> device_id;
  // The peer's nine-digit address; several entries may hold the same one.
  std::string address;
  std::string name;
  std::optional<std::string> notes;
  // Stored in the column `group_name`.
  std::optional<std::string> group;
  bool is_favorite = false;
  std::optional<Timestamp> last_connected;
  Timestamp created_at{};

  bool operator==(const AddressBookEntry&) const = default;
};

// JSON form: the fields in order; `device_id` bare, times RFC 3339 ending in "Z", absent
// values null.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const AddressBookEntry& entry);

}  // namespace corvane_core::models
