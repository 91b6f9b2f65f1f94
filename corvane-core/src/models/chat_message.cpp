// JSON form of ChatMessage.
#include "corvane_core/models/chat_message.hpp"

#include <boost/json/value.hpp>

#include "models/json_values.hpp"

namespace corvane_core::models {

// No member is optional here, so no key is ever null. The message's own id is written as its
// stored text, while session_id and sender_id are written as UUID strings.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const ChatMessage& message) {
  using namespace json_values;
  out = boost::json::object{
      {"id", text(message.id)},
      {"session_id", id(message.session_id)},
      {"sender_id", id(message.sender_id)},
      {"sender_name", text(message.sender_name)},
      {"content", text(message.content)},
      {"sent_at", time(message.sent_at)},
      {"read", message.read},
  };
}

}  // namespace corvane_core::models
