// UserProfile: the local user, made afresh at every start from the computer's name; there
// are no user accounts.
#pragma once

#include <optional>
#include <string>

#include <boost/json/fwd.hpp>

#include "corvane_common/ids.hpp"
#include "corvane_core/time.hpp"

namespace corvane_core::models {

struct UserProfile {
  corvane_common::ids::UserId id;
  std::string display_name;
  std::optional<std::string> email;
  std::optional<std::string> avatar_url;
  Timestamp created_at{};
  Timestamp updated_at{};

  bool operator==(const UserProfile&) const = default;
};

// JSON form: the fields in order; `id` bare, times RFC 3339 ending in "Z", absent texts null.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const UserProfile& profile);

}  // namespace corvane_core::models
