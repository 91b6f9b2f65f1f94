// The in-process event bus: a broadcast channel of application events with room for 256.
// Publishing never blocks and is no error when nobody listens; each subscriber gets its
// own copy of every event published after it subscribed. Any thread may publish.
#pragma once

#include <cstddef>

#include "corvane_runtime/broadcast.hpp"
#include "corvane_services/events.hpp"

namespace corvane_services::events {

class EventBus {
public:
  static constexpr std::size_t kCapacity = 256;

  EventBus();

  // Puts the event on the channel (a copy per subscriber as it reads) and logs it.
  void publish(const AppEvent& event);

  // A receiver of every event published from now on; a receiver that falls more than
  // 256 events behind is told how many it missed and goes on with the oldest still held.
  corvane_runtime::BroadcastReceiver<AppEvent> subscribe() const;

private:
  corvane_runtime::BroadcastSender<AppEvent> sender_;
};

}  // namespace corvane_services::events
