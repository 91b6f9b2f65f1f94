/*
 * Checks the text form of every AppEvent kind and the two helpers behind it, the quality bands and
 * the transfer percentage. The static_assert fixes the variant's alternatives and their order, so
 * the index printed with a failing case identifies the kind. Each test is a table of inputs and
 * expected strings run through to_string.
 */
#include "corvane_services/events.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <variant>

#include <gtest/gtest.h>

#include "corvane_common/random_ids.hpp"

namespace corvane_services::events {
namespace {

using corvane_common::ids::new_random_uuid;
using corvane_core::Uuid;
using corvane_core::models::ChatMessage;
using corvane_core::models::ConnectionInfo;
using corvane_core::models::Device;
using corvane_core::models::Session;
using corvane_core::models::SessionStatus;

// The thirteen kinds, in their fixed order.
static_assert(std::is_same_v<
              AppEvent, std::variant<DeviceRegistered, DeviceStatusChanged, ConnectionRequest,
                                     Connected, QualityChanged, ConnectionEnded, SessionUpdated,
                                     ChatReceived, TransferProgress, TransferFinished,
                                     SettingsChanged, UpdateAvailable, Error>>);

// One table row: an event and the exact text to_string must give for it.
struct TextCase {
  AppEvent event;
  std::string text;
};

// Builds a SessionUpdated whose session has only the status set, since the text shows only the
// status.
AppEvent session_with(SessionStatus status) {
  Session session;
  session.status = status;
  return SessionUpdated{session};
}

TEST(AppEvent, TextOfEveryVariant) {
  Device device;
  device.name = "Office PC";
  ConnectionInfo connection;
  connection.peer_name = "Remote PC";
  ChatMessage message;
  message.sender_name = "desk";
  message.content = "hello: there";

  // The texts use only some fields. A connection request shows the name but not the address or id,
  // an update drops its link and prefixes a v, and a chat text includes its content.
  const TextCase cases[] = {
      {DeviceRegistered{device}, "Device registered: Office PC"},
      {DeviceStatusChanged{{}, true}, "Device status: online"},
      {DeviceStatusChanged{{}, false}, "Device status: offline"},
      {ConnectionRequest{"Laptop", "192.0.2.7", new_random_uuid().value()},
       "Connection request from Laptop"},
      {Connected{connection}, "Connected to Remote PC"},
      {QualityChanged{80}, "Quality: Excellent (80)"},
      {ConnectionEnded{new_random_uuid().value(), "Disconnected by user"},
       "Connection ended: Disconnected by user"},
      {session_with(SessionStatus::Pending), "Session updated: Pending"},
      {session_with(SessionStatus::Active), "Session updated: Active"},
      {session_with(SessionStatus::Paused), "Session updated: Paused"},
      {session_with(SessionStatus::Ended), "Session updated: Ended"},
      {session_with(SessionStatus::Rejected), "Session updated: Rejected"},
      {session_with(SessionStatus::TimedOut), "Session updated: TimedOut"},
      {session_with(SessionStatus::Error), "Session updated: Error"},
      {ChatReceived{message}, "Chat from desk: hello: there"},
      {TransferProgress{"a.bin", 3, 1}, "Transfer a.bin: 33.3%"},
      {TransferFinished{"a.bin", true}, "Transfer completed"},
      {TransferFinished{"a.bin", false}, "Transfer failed"},
      {SettingsChanged{"theme"}, "Settings changed: theme"},
      {UpdateAvailable{"0.3.0", "https://updates.example/0.3.0"}, "Update available: v0.3.0"},
      {Error{"capture", "no display"}, "Error in capture: no display"},
      // Texts are shown as they are, empty or not.
      {SettingsChanged{""}, "Settings changed: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.event), c.text) << "variant " << c.event.index();
  }
}

// The bands are 0-19 Critical, 20-39 Poor, 40-59 Fair, 60-79 Good and 80-100 Excellent. Scores
// above 100 fall back to Critical, and the text shows the raw score, for example Critical (255).
TEST(AppEvent, QualityBandsAtTheirBoundaries) {
  struct Case {
    std::uint8_t score;
    QualityLevel level;
    const char* text;
  };
  const Case cases[] = {
      {0, QualityLevel::Critical, "Quality: Critical (0)"},
      {19, QualityLevel::Critical, "Quality: Critical (19)"},
      {20, QualityLevel::Poor, "Quality: Poor (20)"},
      {39, QualityLevel::Poor, "Quality: Poor (39)"},
      {40, QualityLevel::Fair, "Quality: Fair (40)"},
      {59, QualityLevel::Fair, "Quality: Fair (59)"},
      {60, QualityLevel::Good, "Quality: Good (60)"},
      {79, QualityLevel::Good, "Quality: Good (79)"},
      {80, QualityLevel::Excellent, "Quality: Excellent (80)"},
      {100, QualityLevel::Excellent, "Quality: Excellent (100)"},
      {101, QualityLevel::Critical, "Quality: Critical (101)"},
      {255, QualityLevel::Critical, "Quality: Critical (255)"},
  };
  for (const auto& c : cases) {
    // The score is traced as an int because a uint8_t would print as a character.
    SCOPED_TRACE(static_cast<int>(c.score));
    EXPECT_EQ(quality_level_from_score(c.score), c.level);
    EXPECT_EQ(to_string(QualityChanged{c.score}), c.text);
  }
}

// The fields are file name, total, then transferred, and the result has one decimal: 2 of 3 is
// 66.67 and shows 66.7, while 1 of 2000 is 0.05 and shows 0.1. A zero total shows 0.0, and more
// than the total is not capped (3 of 2 gives 150.0). Totals at the 64-bit maximum still give 0.0,
// 50.0 and 100.0.
TEST(AppEvent, TransferPercentageHasOneDecimal) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t total;
    std::uint64_t transferred;
    const char* percent;
  };
  const Case cases[] = {
      {0, 0, "0.0"},     {0, 5, "0.0"},       {3, 1, "33.3"},    {3, 2, "66.7"},
      {3, 3, "100.0"},   {1000, 1, "0.1"},    {2000, 1, "0.1"},  {2, 3, "150.0"},
      {kMax, 0, "0.0"},  {kMax, kMax, "100.0"}, {kMax, kMax / 2, "50.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.transferred) + " of " + std::to_string(c.total));
    EXPECT_EQ(to_string(TransferProgress{"f", c.total, c.transferred}),
              std::string("Transfer f: ") + c.percent + "%");
  }
}

}  // namespace
}  // namespace corvane_services::events
