// The upload queue, the session log and the audit export.
#include <algorithm>
#include <vector>

#include <boost/json/value_from.hpp>

#include "command.hpp"
#include "corvane_common/audit.hpp"
#include "corvane_services/managers/session.hpp"
#include "corvane_services/services/transfer.hpp"

namespace corvane_app::commands {
namespace {

// The trail keeps details as they were recorded; an export lists object members by name,
// so that two exports of equal details read the same.
boost::json::value with_sorted_keys(const boost::json::value& value) {
  if (const auto* object = value.if_object()) {
    std::vector<const boost::json::key_value_pair*> members;
    for (const auto& member : *object) members.push_back(&member);
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
    boost::json::object sorted;
    for (const auto* member : members) sorted.emplace(member->key(), with_sorted_keys(member->value()));
    return sorted;
  }
  if (const auto* array = value.if_array()) {
    boost::json::array out;
    for (const auto& element : *array) out.push_back(with_sorted_keys(element));
    return out;
  }
  return value;
}

}  // namespace

CORVANE_COMMAND(queue_file_upload) {
  // The name is required of the page but kept nowhere.
  (void)args.text("fileName");
  auto data = args.bytes("data", state->transfers->max_upload_bytes());
  const auto queued = state->transfers->queue_upload(std::move(data));
  if (!queued) co_return failure(queued.error());
  co_return boost::json::value(*queued);
}

CORVANE_COMMAND(get_transfer_progress) {
  const auto id = args.text("transferId");
  const auto progress = state->transfers->progress(id);
  if (!progress) co_return null_answer();
  co_return boost::json::value_from(*progress);
}

CORVANE_COMMAND(get_session_logs) {
  co_return boost::json::value_from(state->sessions->logs());
}

CORVANE_COMMAND(export_audit_logs) {
  auto entries = state->audit.entries();
  for (auto& entry : entries) entry.details = with_sorted_keys(entry.details);
  co_return boost::json::value(corvane_common::audit::to_pretty_json_array(entries));
}

}  // namespace corvane_app::commands
