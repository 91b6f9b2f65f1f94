// JSON form of AddressBookEntry.
#include "corvane_core/models/address_book_entry.hpp"

#include <boost/json/value.hpp>

#include "models/json_values.hpp"

namespace corvane_core::models {

// Optional members (device_id, notes, group, last_connected) become JSON null when absent. Times
// are written as RFC 3339 with "Z", and is_favorite is a plain boolean.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const AddressBookEntry& entry) {
  using namespace json_values;
  out = boost::json::object{
      {"id", text(entry.id)},
      {"device_id", id_or_null(entry.device_id)},
      {"address", text(entry.address)},
      {"name", text(entry.name)},
      {"notes", text_or_null(entry.notes)},
      {"group", text_or_null(entry.group)},
      {"is_favorite", entry.is_favorite},
      {"last_connected", time_or_null(entry.last_connected)},
      {"created_at", time(entry.created_at)},
  };
}

}  // namespace corvane_core::models
