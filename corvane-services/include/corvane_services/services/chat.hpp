// ChatService: the text messages of each session, stored on this device. Sending stores
// the message and announces it on the event bus; nothing passes it to the peer. The
// sender identity (the host name, and a user id drawn anew at every start) is fixed when
// the service is built.
//
// Thread-safe (nothing changes after construction); every call blocks on the database,
// so async callers run it on the blocking pool. Message contents are never logged.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_common/ids.hpp"
#include "corvane_core/models/chat_message.hpp"
#include "corvane_core/result.hpp"
#include "corvane_db/db_pool.hpp"
#include "corvane_platform/host_name.hpp"
#include "corvane_services/event_bus.hpp"
#include "corvane_services/events.hpp"
#include "corvane_services/system_sources.hpp"

namespace corvane_services::services::chat {

using corvane_common::ids::SessionId;
using corvane_common::ids::UserId;
using corvane_core::models::ChatMessage;

// The sender name when the host name cannot be read.
inline constexpr std::string_view kFallbackSenderName = "User";

// Where sent messages are announced; must not block.
using EventSink = std::function<void(const events::AppEvent&)>;

class ChatService {
public:
  // Announces on `bus`. Fails when the random generator does.
  static corvane_core::Result<std::unique_ptr<ChatService>> create(
      corvane_db::DbPool db, std::shared_ptr<events::EventBus> bus);
  static corvane_core::Result<std::unique_ptr<ChatService>> create(
      corvane_db::DbPool db, EventSink publish,
      HostNameSource host_name = corvane_platform::host_name, WallClock now = system_now);
  ChatService(const ChatService&) = delete;
  ChatService& operator=(const ChatService&) = delete;

  // The session's messages, oldest first.
  corvane_core::Result<std::vector<ChatMessage>> get_messages(const SessionId& session_id) const;

  // Stores a new unread message from the local sender with `content` exactly as given,
  // then publishes ChatReceived with a copy, and returns it. On a failure ("Save chat
  // message failed: ..." or the pool's error) nothing is stored or published.
  corvane_core::Result<ChatMessage> send_message(const SessionId& session_id,
                                                 std::string content) const;

  const UserId& local_user_id() const { return local_user_id_; }
  const std::string& local_user_name() const { return local_user_name_; }

private:
  ChatService(corvane_db::DbPool db, EventSink publish, UserId local_user_id,
              HostNameSource host_name, WallClock now);

  std::string local_user_name_;
  corvane_db::DbPool db_;
  EventSink publish_;
  UserId local_user_id_;
  WallClock now_;
};

}  // namespace corvane_services::services::chat
