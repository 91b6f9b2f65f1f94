// JSON form of Session.
#include "corvane_core/models/session.hpp"

#include <boost/json/value.hpp>

#include "models/json_values.hpp"

namespace corvane_core::models {

// The initiator_id, connected_at, ended_at and otp_used members are null when absent. The status
// goes through models::text, and permissions through its own JSON conversion.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const Session& session) {
  using namespace json_values;
  out = boost::json::object{
      {"id", id(session.id)},
      {"connection_id", id(session.connection_id)},
      {"host_device_id", id(session.host_device_id)},
      {"client_device_id", id(session.client_device_id)},
      {"initiator_id", id_or_null(session.initiator_id)},
      {"status", boost::json::string(models::text(session.status))},
      {"permissions", session.permissions},
      {"created_at", time(session.created_at)},
      {"connected_at", time_or_null(session.connected_at)},
      {"ended_at", time_or_null(session.ended_at)},
      {"is_recording", session.is_recording},
      {"otp_used", text_or_null(session.otp_used)},
  };
}

}  // namespace corvane_core::models
