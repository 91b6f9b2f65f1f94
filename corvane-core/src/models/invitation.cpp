// JSON form of Invitation.
#include "corvane_core/models/invitation.hpp"

#include <boost/json/value.hpp>

#include "models/json_values.hpp"

namespace corvane_core::models {

// The otp is written as the text it holds, and permissions passes through the JSON conversion of
// its own type. The note is the only member that may be null.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const Invitation& invitation) {
  using namespace json_values;
  out = boost::json::object{
      {"id", id(invitation.id)},
      {"session_id", id(invitation.session_id)},
      {"host_device_id", id(invitation.host_device_id)},
      {"otp", text(invitation.otp)},
      {"permissions", invitation.permissions},
      {"created_at", time(invitation.created_at)},
      {"expires_at", time(invitation.expires_at)},
      {"used", invitation.used},
      {"note", text_or_null(invitation.note)},
  };
}

}  // namespace corvane_core::models
