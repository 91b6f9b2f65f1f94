// ChatMessage: one text message of a session's chat.
#pragma once

#include <string>

#include <boost/json/fwd.hpp>

#include "corvane_common/ids.hpp"
#include "corvane_core/time.hpp"

namespace corvane_core::models {

struct ChatMessage {
  // Lowercase hyphenated UUID text without prefix.
  std::string id;
  corvane_common::ids::SessionId session_id;
  corvane_common::ids::UserId sender_id;
  std::string sender_name;
  std::string content;
  Timestamp sent_at{};
  bool read = false;

  bool operator==(const ChatMessage&) const = default;
};

// JSON form: the fields in order; identifiers bare, `sent_at` RFC 3339 ending in "Z".
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const ChatMessage& message);

}  // namespace corvane_core::models
