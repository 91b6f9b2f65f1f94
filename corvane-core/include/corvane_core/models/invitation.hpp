// Invitation: what creating an invitation hands the user; it is kept nowhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/fwd.hpp>

#include "corvane_common/ids.hpp"
#include "corvane_core/time.hpp"

namespace corvane_core::models {

struct Invitation {
  corvane_common::ids::InvitationId id;
  // The pending session made for the invitation.
  corvane_common::ids::SessionId session_id;
  corvane_common::ids::DeviceId host_device_id;
  // Six decimal digits.
  std::string otp;
  std::uint32_t permissions = 0;
  Timestamp created_at{};
  Timestamp expires_at{};
  bool used = false;
  std::optional<std::string> note;

  bool operator==(const Invitation&) const = default;
};

// JSON form: the fields in order; identifiers bare, times RFC 3339 ending in "Z".
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const Invitation& invitation);

}  // namespace corvane_core::models
