// ChatService over the chat repository and the event sink.
#include "corvane_services/services/chat.hpp"

#include "corvane_db/chat_repository.hpp"

namespace corvane_services::services::chat {

using corvane_core::Result;

ChatService::ChatService(corvane_db::DbPool db, std::shared_ptr<events::EventBus> bus)
    : ChatService(std::move(db), [bus = std::move(bus)](const events::AppEvent& event) {
        bus->publish(event);
      }) {}

ChatService::ChatService(corvane_db::DbPool db, EventSink publish, HostNameSource host_name,
                         WallClock now)
    : db_(std::move(db)), publish_(std::move(publish)), now_(std::move(now)) {
  auto host = host_name();
  local_user_name_ = host ? std::move(host).value() : std::string(kFallbackSenderName);
}

Result<std::vector<ChatMessage>> ChatService::get_messages(const SessionId& session_id) const {
  return corvane_db::chat::list_for_session(db_, session_id);
}

Result<ChatMessage> ChatService::send_message(const SessionId& session_id,
                                              std::string content) const {
  ChatMessage message{
      .id = corvane_core::Uuid::new_random().to_string(),
      .session_id = session_id,
      .sender_id = local_user_id_,
      .sender_name = local_user_name_,
      .content = std::move(content),
      .sent_at = now_(),
      .read = false,
  };
  CORVANE_TRY(corvane_db::chat::save(db_, message));
  publish_(events::ChatReceived{message});
  return message;
}

}  // namespace corvane_services::services::chat
