// ChatService over the chat repository and the event sink.
#include "corvane_services/services/chat.hpp"

#include "corvane_common/random_ids.hpp"
#include "corvane_db/chat_repository.hpp"

namespace corvane_services::services::chat {

using corvane_core::Result;

// Wraps the bus in a sink lambda that holds its own shared reference, so the bus lives as long as
// the service's sink. The call then goes to the full overload with only two arguments, so that
// overload's host-name source and clock come from its default arguments.
Result<std::unique_ptr<ChatService>> ChatService::create(corvane_db::DbPool db,
                                                         std::shared_ptr<events::EventBus> bus) {
  return create(std::move(db), [bus = std::move(bus)](const events::AppEvent& event) {
    bus->publish(event);
  });
}

Result<std::unique_ptr<ChatService>> ChatService::create(corvane_db::DbPool db, EventSink publish,
                                                         HostNameSource host_name, WallClock now) {
  // A new random user id is drawn for each service built. If the draw fails, the error is returned
  // and no service is made.
  CORVANE_TRY_ASSIGN(UserId local_user_id, corvane_common::ids::new_random<UserId>());
  return std::unique_ptr<ChatService>(new ChatService(std::move(db), std::move(publish),
                                                      local_user_id, std::move(host_name),
                                                      std::move(now)));
}

ChatService::ChatService(corvane_db::DbPool db, EventSink publish, UserId local_user_id,
                         HostNameSource host_name, WallClock now)
    : db_(std::move(db)),
      publish_(std::move(publish)),
      local_user_id_(local_user_id),
      now_(std::move(now)) {
  // The host name is asked for only once, here. If none is given, every message from this service
  // carries kFallbackSenderName.
  auto host = host_name();
  local_user_name_ = host ? std::move(host).value() : std::string(kFallbackSenderName);
}

Result<std::vector<ChatMessage>> ChatService::get_messages(const SessionId& session_id) const {
  return corvane_db::chat::list_for_session(db_, session_id);
}

Result<ChatMessage> ChatService::send_message(const SessionId& session_id,
                                              std::string content) const {
  // The id is drawn before anything is stored, so a failed draw neither saves nor publishes.
  CORVANE_TRY_ASSIGN(const corvane_core::Uuid id, corvane_common::ids::new_random_uuid());
  ChatMessage message{
      .id = id.to_string(),
      .session_id = session_id,
      .sender_id = local_user_id_,
      .sender_name = local_user_name_,
      .content = std::move(content),
      .sent_at = now_(),
      .read = false,
  };
  // The message is saved before it is announced. A failed save returns its error and no
  // ChatReceived goes out, so listeners only hear of stored messages.
  CORVANE_TRY(corvane_db::chat::save(db_, message));
  publish_(events::ChatReceived{message});
  return message;
}

}  // namespace corvane_services::services::chat
