// Quality bands and the display texts of application events.
#include "corvane_services/events.hpp"

#include <fmt/format.h>

namespace corvane_services::events {
namespace {

// Merges the lambdas given to std::visit into one callable whose overloaded call operators pick a
// handler by the alternative's type.
template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
// Deduction guide so that Overloaded{...} takes its base types from the lambdas it is built from.
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

double percentage(std::uint64_t transferred, std::uint64_t total) {
  // A zero total yields 0.0 instead of dividing by zero; with a real total, 512 of 2048 bytes
  // gives 25.0.
  if (total == 0) return 0.0;
  return static_cast<double>(transferred) / static_cast<double>(total) * 100.0;
}

}  // namespace

// Scores fall in bands of twenty: 80 to 100 is Excellent, 60 to 79 Good, 40 to 59 Fair, 20 to 39
// Poor, and below 20 Critical, so 59 is Fair.
QualityLevel quality_level_from_score(std::uint8_t score) {
  // A score above 100 is out of range and is reported as Critical, the same as the lowest band.
  if (score > 100) return QualityLevel::Critical;
  if (score >= 80) return QualityLevel::Excellent;
  if (score >= 60) return QualityLevel::Good;
  if (score >= 40) return QualityLevel::Fair;
  if (score >= 20) return QualityLevel::Poor;
  return QualityLevel::Critical;
}

std::string_view name(QualityLevel level) {
  switch (level) {
    case QualityLevel::Excellent: return "Excellent";
    case QualityLevel::Good: return "Good";
    case QualityLevel::Fair: return "Fair";
    case QualityLevel::Poor: return "Poor";
    case QualityLevel::Critical: return "Critical";
  }
  // Reached only for a value outside the enum's named members, which then reads as Critical.
  return "Critical";
}

// std::visit needs a handler it can call for each alternative of AppEvent, so adding an
// alternative without a matching lambda here stops the build.
std::string to_string(const AppEvent& event) {
  return std::visit(
      Overloaded{
          [](const DeviceRegistered& e) { return "Device registered: " + e.device.name; },
          [](const DeviceStatusChanged& e) {
            return std::string("Device status: ") + (e.online ? "online" : "offline");
          },
          [](const ConnectionRequest& e) { return "Connection request from " + e.peer_name; },
          [](const Connected& e) { return "Connected to " + e.connection.peer_name; },
          [](const QualityChanged& e) {
            // Shows both the band and the raw score, so a score of 72 reads "Quality: Good (72)".
            return fmt::format("Quality: {} ({})", name(quality_level_from_score(e.score)),
                               e.score);
          },
          [](const ConnectionEnded& e) { return "Connection ended: " + e.reason; },
          [](const SessionUpdated& e) {
            return fmt::format("Session updated: {}", corvane_core::models::name(e.session.status));
          },
          [](const ChatReceived& e) {
            // This text includes the message content, so the event bus logs chat through its own
            // shorter text instead of this one.
            return fmt::format("Chat from {}: {}", e.message.sender_name, e.message.content);
          },
          [](const TransferProgress& e) {
            // Rounded to one decimal place, so 1 of 3 bytes reads "33.3%".
            return fmt::format("Transfer {}: {:.1f}%", e.file_name,
                               percentage(e.transferred_bytes, e.total_bytes));
          },
          [](const TransferFinished& e) {
            return std::string("Transfer ") + (e.success ? "completed" : "failed");
          },
          [](const SettingsChanged& e) { return "Settings changed: " + e.description; },
          [](const UpdateAvailable& e) { return "Update available: v" + e.version; },
          [](const Error& e) { return fmt::format("Error in {}: {}", e.component, e.message); },
      },
      event);
}

}  // namespace corvane_services::events
