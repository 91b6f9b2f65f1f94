// JSON form of UserProfile.
#include "corvane_core/models/user_profile.hpp"

#include <boost/json/value.hpp>

#include "models/json_values.hpp"

namespace corvane_core::models {

// The email and avatar_url members become null when absent. Both time stamps are written in RFC
// 3339 with "Z".
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const UserProfile& profile) {
  using namespace json_values;
  out = boost::json::object{
      {"id", id(profile.id)},
      {"display_name", text(profile.display_name)},
      {"email", text_or_null(profile.email)},
      {"avatar_url", text_or_null(profile.avatar_url)},
      {"created_at", time(profile.created_at)},
      {"updated_at", time(profile.updated_at)},
  };
}

}  // namespace corvane_core::models
