// The audit trail: its JSON line form, the file append with rotation, and the loader.
#include "corvane_common/audit.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "corvane_common/logging.hpp"
#include "corvane_platform/private_files.hpp"
#include "corvane_common/json_event_handler.hpp"
#include "corvane_platform/wall_clock.hpp"
#include "corvane_core/utf8.hpp"

CORVANE_LOG_TARGET("corvane_common::audit");

namespace corvane_common::audit {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

constexpr std::array<std::string_view, 7> kCategoryNames = {
    "Authentication", "Device", "Session", "Transfer", "Streaming", "Security", "System",
};

// The members an entry is read from. Repeating one of them makes the line unreadable;
// other members are ignored, repeated or not.
constexpr std::array<std::string_view, 5> kMembers = {
    "timestamp", "category", "action", "subject", "details",
};

// Nesting allowed in "details" and in ignored members.
constexpr std::size_t kMaxDepth = 128;

// A basic_parser handler that only looks for a repeated member name of the outermost
// object; boost::json::parse keeps the last of repeated keys without saying so.
class RepeatedMemberCheck : public detail::IgnoringJsonHandler {
public:
  bool on_object_begin(json::error_code&) { return ++depth_, true; }
  bool on_object_end(std::size_t, json::error_code&) { return --depth_, true; }
  bool on_array_begin(json::error_code&) { return ++depth_, true; }
  bool on_array_end(std::size_t, json::error_code&) { return --depth_, true; }
  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    if (depth_ == 1) key_.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view part, std::size_t, json::error_code&) {
    if (depth_ != 1) return true;
    key_.append(part.data(), part.size());
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      if (key_ == kMembers[i]) {
        repeated_ = repeated_ || seen_[i];
        seen_[i] = true;
      }
    }
    key_.clear();
    return true;
  }

  bool repeated() const { return repeated_; }

private:
  std::size_t depth_ = 0;
  std::string key_;
  std::array<bool, kMembers.size()> seen_{};
  bool repeated_ = false;
};

json::parse_options parse_options() {
  json::parse_options options;
  options.max_depth = kMaxDepth;
  return options;
}

// A number too large for a double reads as an infinity, which the writer can only put
// down as a text that is no JSON; such an entry could never be written back.
bool holds_only_finite_numbers(const json::value& value) {
  switch (value.kind()) {
    case json::kind::double_: return std::isfinite(value.get_double());
    case json::kind::array:
      return std::all_of(value.get_array().begin(), value.get_array().end(), holds_only_finite_numbers);
    case json::kind::object:
      return std::all_of(value.get_object().begin(), value.get_object().end(),
                         [](const json::key_value_pair& member) { return holds_only_finite_numbers(member.value()); });
    default: return true;
  }
}

bool repeats_a_member(std::string_view line) {
  json::basic_parser<RepeatedMemberCheck> parser(parse_options());
  json::error_code ec;
  parser.write_some(false, line.data(), line.size(), ec);
  return !ec && parser.handler().repeated();
}

void append_pretty(std::string& out, const json::value& value, std::size_t indent) {
  const auto newline = [&](std::size_t level) {
    out += '\n';
    out.append(level * 2, ' ');
  };
  if (const json::object* object = value.if_object(); object != nullptr && !object->empty()) {
    out += '{';
    bool first = true;
    for (const json::key_value_pair& member : *object) {
      if (!first) out += ',';
      first = false;
      newline(indent + 1);
      out += json::serialize(json::string_view(member.key()));
      out += ": ";
      append_pretty(out, member.value(), indent + 1);
    }
    newline(indent);
    out += '}';
  } else if (const json::array* array = value.if_array(); array != nullptr && !array->empty()) {
    out += '[';
    bool first = true;
    for (const json::value& element : *array) {
      if (!first) out += ',';
      first = false;
      newline(indent + 1);
      append_pretty(out, element, indent + 1);
    }
    newline(indent);
    out += ']';
  } else {
    out += json::serialize(value);
  }
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// The entries of the file's lines that read as entries, in file order, the newest
// kMaxEntries of them. A line that is not UTF-8 (an append cut short inside a character)
// is skipped like any other unreadable line.
std::deque<AuditEvent> load_entries(std::string_view text) {
  std::deque<AuditEvent> entries;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || !corvane_core::is_valid_utf8(line)) continue;
    if (std::optional<AuditEvent> event = from_json_line(line)) {
      entries.push_back(std::move(*event));
      if (entries.size() > AuditLog::kMaxEntries) entries.pop_front();
    }
  }
  return entries;
}

fs::path previous_generation(const fs::path& path) {
  fs::path previous = path;
  previous += ".1";
  return previous;
}

// Narrows a trail file that an earlier version left readable by others.
void keep_private(const fs::path& path) {
  // Only a file of its own: a link or a folder in its place is never written through.
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::regular) return;
  const corvane_core::Result<std::optional<std::uint32_t>> narrowed =
      corvane_platform::narrow_to_owner_only(path);
  if (!narrowed) {
    CORVANE_WARN("Could not narrow the audit file to owner-only", field("path", path.string()),
                 field("error", narrowed.error()));
  } else if (*narrowed) {
    CORVANE_WARN("Audit file was readable by others; narrowed to owner-only",
                 field("path", path.string()), field("mode", fmt::format("{:04o}", **narrowed)));
  }
}

// Held from the size check to the rename, so that of records racing past the limit
// only the first rotates: a second rename would put the fresh file over the generation
// just rotated. One for the process, since trails opened apart may share a file.
std::mutex& rotation_mutex() {
  static std::mutex mutex;
  return mutex;
}

void rotate_if_full(const fs::path& path) {
  const std::lock_guard lock(rotation_mutex());
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (!ec && size > AuditLog::kRotateAboveBytes) fs::rename(path, previous_generation(path), ec);
}

// Appends the entry's line to the file, rotating a file that has grown past the limit
// first. Each failure ends it quietly: the trail must never fail its caller.
void append_to_file(const fs::path& path, const AuditEvent& event) {
  std::string line = to_json_line(event);
  if (!corvane_core::is_valid_utf8(line)) return;  // only "details" can hold such text
  line += '\n';

  rotate_if_full(path);
  (void)corvane_platform::create_private_dir(path.parent_path());
  // One write of an append-mode file, so that lines of concurrent records never interleave.
  (void)corvane_platform::append_to_file(path, line, corvane_platform::FileAccess::OwnerOnly);
}

}  // namespace

std::string_view category_name(AuditCategory category) {
  return kCategoryNames.at(static_cast<std::size_t>(category));
}

std::optional<AuditCategory> category_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kCategoryNames.size(); ++i) {
    if (kCategoryNames[i] == name) return static_cast<AuditCategory>(i);
  }
  return std::nullopt;
}

json::object to_json(const AuditEvent& event) {
  json::object object;
  object["timestamp"] = format_rfc3339(event.timestamp, corvane_core::UtcSuffix::Z);
  object["category"] = category_name(event.category);
  object["action"] = event.action;
  if (event.subject) {
    object["subject"] = *event.subject;
  } else {
    object["subject"] = nullptr;
  }
  object["details"] = event.details;
  return object;
}

std::string to_json_line(const AuditEvent& event) { return json::serialize(to_json(event)); }

std::optional<AuditEvent> from_json_line(std::string_view line) {
  json::error_code ec;
  const json::value parsed = json::parse(line, ec, {}, parse_options());
  if (ec || !parsed.is_object() || repeats_a_member(line)) return std::nullopt;
  const json::object& object = parsed.get_object();

  const json::value* timestamp = object.if_contains("timestamp");
  const json::value* category = object.if_contains("category");
  const json::value* action = object.if_contains("action");
  const json::value* subject = object.if_contains("subject");
  const json::value* details = object.if_contains("details");
  if (timestamp == nullptr || !timestamp->is_string() || category == nullptr ||
      !category->is_string() || action == nullptr || !action->is_string() || details == nullptr) {
    return std::nullopt;
  }
  if (subject != nullptr && !subject->is_string() && !subject->is_null()) return std::nullopt;
  if (!holds_only_finite_numbers(*details)) return std::nullopt;

  AuditEvent event;
  const auto when = corvane_core::parse_rfc3339(timestamp->get_string());
  const auto kind = category_from_name(category->get_string());
  if (!when || !kind) return std::nullopt;
  event.timestamp = *when;
  event.category = *kind;
  event.action = action->get_string();
  if (subject != nullptr && subject->is_string()) event.subject = std::string(subject->get_string());
  event.details = *details;
  return event;
}

std::string to_pretty_json_array(const std::vector<AuditEvent>& events) {
  json::array array;
  array.reserve(events.size());
  for (const AuditEvent& event : events) array.emplace_back(to_json(event));
  std::string out;
  append_pretty(out, array, 0);
  return out;
}

AuditLog::AuditLog(std::optional<fs::path> file_path, std::deque<AuditEvent> loaded, PeerEntryLimits limits,
                   PeerEntryLimits session_limits)
    : entries_(std::make_shared<Entries>()),
      peers_(std::make_shared<Peers>(limits, session_limits)),
      file_path_(std::move(file_path)) {
  entries_->list = std::move(loaded);
}

AuditLog AuditLog::open(const paths::AppPaths& paths, PeerEntryLimits limits, PeerEntryLimits session_limits) {
  fs::path file = paths.logs_dir / "audit.jsonl";
  keep_private(file);
  keep_private(previous_generation(file));
  std::deque<AuditEvent> loaded;
  if (const std::optional<std::string> text = read_whole_file(file)) {
    loaded = load_entries(*text);
    // A last line without its line feed (an append cut short) would swallow the next
    // entry appended after it.
    if (!text->empty() && !text->ends_with('\n')) {
      if (const auto ended = corvane_platform::append_to_file(file, "\n", corvane_platform::FileAccess::OwnerOnly);
          !ended) {
        CORVANE_WARN("Could not end the last line of the audit file", field("error", ended.error()));
      }
    }
  }
  return AuditLog(std::move(file), std::move(loaded), limits, session_limits);
}

AuditLog AuditLog::memory_only(PeerEntryLimits limits, PeerEntryLimits session_limits) {
  return AuditLog(std::nullopt, {}, limits, session_limits);
}

void AuditLog::record(AuditCategory category, std::string action,
                      std::optional<std::string> subject, json::value details) const {
  AuditEvent event;
  event.timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      corvane_platform::wall_clock_now());
  event.category = category;
  // The file and the export must stay UTF-8 whatever a caller passes.
  event.action = corvane_core::to_valid_utf8(action);
  if (subject) event.subject = corvane_core::to_valid_utf8(*subject);
  event.details = std::move(details);

  // The file and the memory take each entry under one lock: they hold the same entries in
  // the same order, and an entry a reader finds in the file is already in memory.
  const std::lock_guard lock(entries_->mutex);
  if (file_path_) append_to_file(*file_path_, event);
  entries_->list.push_back(std::move(event));
  while (entries_->list.size() > kMaxEntries) entries_->list.pop_front();
}

PeerEntryVerdict AuditLog::admit(PeerEntries what, std::string_view source,
                                 std::chrono::steady_clock::time_point now) const {
  PeerEntryVerdict verdict;
  std::optional<HeldBackSummary> summary;
  {
    const std::lock_guard lock(peers_->mutex);
    summary = limiter(what).take_summary(now);
    verdict = limiter(what).admit(source, now);
  }
  if (summary) record_summary(what, *summary);
  return verdict;
}

PeerEntryVerdict AuditLog::record_from_peer(std::string_view source, std::chrono::steady_clock::time_point now,
                                            AuditCategory category, std::string action,
                                            std::optional<std::string> subject) const {
  const PeerEntryVerdict verdict = admit(PeerEntries::Requests, source, now);
  if (verdict == PeerEntryVerdict::Record) record(category, std::move(action), std::move(subject));
  return verdict;
}

SessionVerdict AuditLog::admit_session(std::string_view source, std::chrono::steady_clock::time_point now) const {
  switch (admit(PeerEntries::Sessions, source, now)) {
    case PeerEntryVerdict::Record: return SessionVerdict::Itemise;
    case PeerEntryVerdict::HoldBack: return SessionVerdict::Fold;
    case PeerEntryVerdict::HoldBackFirst: return SessionVerdict::FoldFirst;
  }
  return SessionVerdict::Fold;
}

void AuditLog::record_summary_if_due(PeerEntries what, std::chrono::steady_clock::time_point now) const {
  std::optional<HeldBackSummary> summary;
  {
    const std::lock_guard lock(peers_->mutex);
    summary = limiter(what).take_summary(now);
  }
  if (summary) record_summary(what, *summary);
}

void AuditLog::record_held_back(std::chrono::steady_clock::time_point now) const {
  record_summary_if_due(PeerEntries::Requests, now);
}

void AuditLog::record_folded_sessions(std::chrono::steady_clock::time_point now) const {
  record_summary_if_due(PeerEntries::Sessions, now);
}

std::optional<std::chrono::steady_clock::time_point> AuditLog::held_back_due() const {
  const std::lock_guard lock(peers_->mutex);
  return limiter(PeerEntries::Requests).summary_due();
}

std::optional<std::chrono::steady_clock::time_point> AuditLog::folded_sessions_due() const {
  const std::lock_guard lock(peers_->mutex);
  return limiter(PeerEntries::Sessions).summary_due();
}

void AuditLog::record_pending_summaries() const {
  const auto now = std::chrono::steady_clock::now();
  std::array<std::optional<HeldBackSummary>, 2> pending;
  {
    const std::lock_guard lock(peers_->mutex);
    for (const PeerEntries what : {PeerEntries::Requests, PeerEntries::Sessions}) {
      pending[static_cast<std::size_t>(what)] = limiter(what).take_pending(now);
    }
  }
  for (const PeerEntries what : {PeerEntries::Requests, PeerEntries::Sessions}) {
    if (const auto& summary = pending[static_cast<std::size_t>(what)]) record_summary(what, *summary);
  }
}

PeerEntryLimits AuditLog::peer_limits(PeerEntries what) const {
  const std::lock_guard lock(peers_->mutex);
  return limiter(what).limits();
}

void AuditLog::record_summary(PeerEntries what, const HeldBackSummary& summary) const {
  if (what == PeerEntries::Sessions) {
    record(AuditCategory::Session, std::string(kFoldedSessionsAction),
           summary.sources == 1 ? fmt::format("{} more sessions from {}", summary.entries, summary.busiest_source)
                                : fmt::format("{} more sessions from {} sources, most from {} ({})", summary.entries,
                                              summary.sources, summary.busiest_source, summary.busiest_entries));
    return;
  }
  record(AuditCategory::Security, std::string(kHeldBackAction),
         fmt::format("{} from {} {}, most from {} ({})", summary.entries, summary.sources,
                     summary.sources == 1 ? "source" : "sources", summary.busiest_source, summary.busiest_entries));
}

std::vector<AuditEvent> AuditLog::entries() const {
  const std::lock_guard lock(entries_->mutex);
  return {entries_->list.begin(), entries_->list.end()};
}

}  // namespace corvane_common::audit
