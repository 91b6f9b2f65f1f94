// JSON form of Device.
#include "corvane_core/models/device.hpp"

#include <boost/json/value.hpp>

#include "models/json_values.hpp"

namespace corvane_core::models {

// The status is converted through models::text rather than json_values::text. The owner_id,
// last_seen, mac_address and public_key_fingerprint members become null when absent.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const Device& device) {
  using namespace json_values;
  out = boost::json::object{
      {"id", id(device.id)},
      {"address", text(device.address)},
      {"name", text(device.name)},
      {"platform", text(device.platform)},
      {"hostname", text(device.hostname)},
      {"owner_id", id_or_null(device.owner_id)},
      {"status", boost::json::string(models::text(device.status))},
      {"unattended_enabled", device.unattended_enabled},
      {"last_seen", time_or_null(device.last_seen)},
      {"registered_at", time(device.registered_at)},
      {"mac_address", text_or_null(device.mac_address)},
      {"public_key_fingerprint", text_or_null(device.public_key_fingerprint)},
  };
}

}  // namespace corvane_core::models
