// The audit trail: the security-relevant history of the installation (connection
// requests and their answers, sessions, start-ups). The newest 5000 entries stay in
// memory for the export; each entry is also appended as one JSON line to audit.jsonl
// in the logs folder, which is rotated to audit.jsonl.1 once it passes 5 MiB. Both files
// are owner-only (0600).
//
// Entries that peers who have proved nothing cause go through record_from_peer, which
// limits them per source (see PeerEntryLimiter), so that a flood of them cannot rotate
// the user's decisions and the sessions out of memory or out of the files. Sessions that
// open without anyone's decision (accepted unattended) are itemised a few an hour per
// source, and past that counted in a summary ("N more sessions from X"), so that nobody
// who holds the password rotates the trail by reconnecting: see admit_session.
//
// Thread-safe: every operation may be called from any thread. Recording never fails and
// never logs; a file problem only leaves the entry out of the file. Texts are written as
// given: callers cap what a peer supplied.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "corvane_common/paths.hpp"
#include "corvane_common/peer_entry_limiter.hpp"
#include "corvane_core/time.hpp"

namespace corvane_common::audit {

enum class AuditCategory : std::uint8_t {
  Authentication,
  Device,
  Session,
  Transfer,
  Streaming,
  Security,
  System,
};

// The name as spelled above, which is also the JSON form.
std::string_view category_name(AuditCategory category);
// Case-sensitive inverse of category_name.
std::optional<AuditCategory> category_from_name(std::string_view name);

struct AuditEvent {
  corvane_core::Timestamp timestamp;
  AuditCategory category = AuditCategory::System;
  std::string action;
  std::optional<std::string> subject;
  // Null for every entry the program records; any JSON value in stored entries.
  boost::json::value details;

  bool operator==(const AuditEvent&) const = default;
};

// The JSON object of an entry: "timestamp" (RFC 3339 UTC ending in "Z"), "category",
// "action", "subject" (null when absent), "details", in this order.
boost::json::object to_json(const AuditEvent& event);
// The file line: the object in compact form, without the line feed.
std::string to_json_line(const AuditEvent& event);
// Reads one file line (white space around the object allowed). Nothing when it is not
// one object holding a known category, an RFC 3339 "timestamp" (converted to UTC),
// a string "action" and a "details" member without a number beyond a double's range, or
// repeats one of these keys or "subject". A missing or null "subject" is absent; unknown
// members are ignored.
std::optional<AuditEvent> from_json_line(std::string_view line);
// The export form: a JSON array of the entries' objects indented by two spaces per
// level, "[]" when there are none.
std::string to_pretty_json_array(const std::vector<AuditEvent>& events);

// The action of the summary line of entries held back; its subject reads "N from M
// sources, most from SOURCE (K)".
inline constexpr std::string_view kHeldBackAction = "Connection requests held back";
// The action of the summary line of sessions not itemised; its subject reads "N more
// sessions from SOURCE", or "N more sessions from M sources, most from SOURCE (K)".
inline constexpr std::string_view kFoldedSessionsAction = "Sessions summarised";

// Whether a session that opened without anyone's decision is itemised in the trail, or
// folded into the summary of the sessions not itemised (the first since the last summary:
// a summary is due).
enum class SessionVerdict : std::uint8_t { Itemise, Fold, FoldFirst };

// What one source's entries are limited as.
enum class PeerEntries : std::uint8_t {
  Requests,  // connection requests of peers that proved nothing
  Sessions,  // sessions opened without anyone's decision
};

// Sessions of one source itemised at once, then one more every quarter hour; and for all
// sources together twenty, then one more every quarter hour. Sessions opened as fast as
// possible, from any number of sources, thus put at most 20 + 96 sessions a day in the
// trail, each with at most its request (when that was held back), its acceptance and its
// arrival (348 lines), and the summaries of the rest (at most 30 lines a day: see
// PeerEntryLimits). With the requests written as they come (at most 30 + 144 a day) and
// their summaries (at most 30), what peers nobody decided on write is at most 582 lines a
// day, whatever the mix of requests and sessions.
inline PeerEntryLimits session_entry_limits() {
  PeerEntryLimits limits;
  limits.source_burst = 4;
  limits.source_refill = std::chrono::minutes(15);
  limits.total_burst = 20;
  limits.total_refill = std::chrono::minutes(15);
  return limits;
}

class AuditLog {
public:
  static constexpr std::size_t kMaxEntries = 5000;
  // A file larger than this is rotated before the next line is appended.
  static constexpr std::uintmax_t kRotateAboveBytes = 5 * 1024 * 1024;

  // A trail kept in `paths.logs_dir`/audit.jsonl, starting with the newest entries read
  // from that file. A missing or unreadable file gives none; lines that do not read as
  // entries (not UTF-8 among them) are skipped, and a last line left without its line
  // feed is ended so that the next entry starts a line of its own. Files that others may
  // read are narrowed to owner-only, with a warning. Never fails.
  static AuditLog open(const paths::AppPaths& paths, PeerEntryLimits limits = {},
                       PeerEntryLimits session_limits = session_entry_limits());
  // A trail without a file and without entries.
  static AuditLog memory_only(PeerEntryLimits limits = {}, PeerEntryLimits session_limits = session_entry_limits());

  // Copies share one trail.
  AuditLog(const AuditLog&) = default;
  AuditLog& operator=(const AuditLog&) = default;

  // Stamps the entry with the current UTC time, appends it to the file (on the caller's
  // thread, before the list is locked), then to the list, dropping the oldest beyond
  // kMaxEntries.
  void record(AuditCategory category, std::string action, std::optional<std::string> subject,
              boost::json::value details = nullptr) const;
  // An entry that a peer who has proved nothing causes, from `source` (its address, or the
  // device it names): recorded as record() does when the source's allowance and the
  // overall one allow, held back and counted otherwise. A summary that has come due is
  // recorded first. On HoldBackFirst the caller calls record_held_back once
  // held_back_due() has come.
  PeerEntryVerdict record_from_peer(std::string_view source, std::chrono::steady_clock::time_point now,
                                    AuditCategory category, std::string action,
                                    std::optional<std::string> subject) const;
  // Records the summary of the requests held back, when it has come due.
  void record_held_back(std::chrono::steady_clock::time_point now) const;
  // When the summary of the requests held back now comes due; none while nothing is.
  std::optional<std::chrono::steady_clock::time_point> held_back_due() const;

  // A session from `source` that opened without anyone's decision: Itemise when its
  // entries go in the trail, otherwise it is folded into the summary of the sessions not
  // itemised, and the caller writes none of its entries. A summary that has come due is
  // recorded first. On FoldFirst the caller calls record_folded_sessions once
  // folded_sessions_due() has come.
  SessionVerdict admit_session(std::string_view source, std::chrono::steady_clock::time_point now) const;
  // Records the summary of the sessions folded, when it has come due.
  void record_folded_sessions(std::chrono::steady_clock::time_point now) const;
  // When the summary of the sessions folded now comes due; none while none is.
  std::optional<std::chrono::steady_clock::time_point> folded_sessions_due() const;

  // For the program's orderly end: the summaries of what is held back or folded, due or
  // not, the requests' first. Whatever a killed process had counted is lost.
  void record_pending_summaries() const;
  PeerEntryLimits peer_limits(PeerEntries what = PeerEntries::Requests) const;

  // A copy of the list, oldest first.
  std::vector<AuditEvent> entries() const;

  // audit.jsonl, or nothing for a memory-only trail.
  const std::optional<std::filesystem::path>& file_path() const { return file_path_; }

private:
  struct Entries {
    std::mutex mutex;
    std::deque<AuditEvent> list;
  };

  struct Peers {
    Peers(PeerEntryLimits requests, PeerEntryLimits sessions) : limiters{PeerEntryLimiter(requests), PeerEntryLimiter(sessions)} {}
    std::mutex mutex;
    // By PeerEntries.
    std::array<PeerEntryLimiter, 2> limiters;
  };

  AuditLog(std::optional<std::filesystem::path> file_path, std::deque<AuditEvent> loaded, PeerEntryLimits limits,
           PeerEntryLimits session_limits);
  PeerEntryLimiter& limiter(PeerEntries what) const { return peers_->limiters[static_cast<std::size_t>(what)]; }
  // Takes `what`'s summary when it has come due, and `source`'s verdict, under one hold.
  PeerEntryVerdict admit(PeerEntries what, std::string_view source, std::chrono::steady_clock::time_point now) const;
  // Takes `what`'s summary when it has come due, and records it.
  void record_summary_if_due(PeerEntries what, std::chrono::steady_clock::time_point now) const;
  void record_summary(PeerEntries what, const HeldBackSummary& summary) const;

  std::shared_ptr<Entries> entries_;
  std::shared_ptr<Peers> peers_;
  std::optional<std::filesystem::path> file_path_;
};

}  // namespace corvane_common::audit
