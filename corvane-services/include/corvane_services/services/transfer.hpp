// TransferQueue: the uploads the page hands over, kept in memory with their size, progress
// and checksum. Nothing sends them yet, so every record stays Queued and nothing would ever
// take one out: the queue is bounded in count and in bytes, and the oldest uploads make way
// for a new one beyond either bound. The file name an upload came with is never stored,
// let alone used as a path.
//
// Thread-safe: the records and their order of arrival sit behind one plain mutex, held
// only for one insert with its evictions, or one copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/fwd.hpp>

#include "corvane_core/result.hpp"

namespace corvane_services::services::transfer {

enum class TransferState : std::uint8_t {
  Queued = 0,
  Active = 1,
  Paused = 2,
  Cancelled = 3,
  Completed = 4,
};

// "Queued", "Active", "Paused", "Cancelled" or "Completed".
std::string_view state_name(TransferState state);

struct TransferLimits {
  // Uploads held at once.
  std::size_t max_transfers = 64;
  // Bytes of all held uploads together; also the largest single upload.
  std::uint64_t max_total_bytes = 256ull * 1024 * 1024;
};

// The refusal of one upload larger than all the queue may hold (a Transfer error).
inline constexpr std::string_view kUploadTooLargeText = "Upload is too large";

struct TransferProgress {
  std::string transfer_id;
  std::uint64_t total_bytes = 0;
  std::uint64_t transferred_bytes = 0;
  TransferState state = TransferState::Queued;

  bool operator==(const TransferProgress&) const = default;
};

// JSON form: {"transfer_id", "total_bytes", "transferred_bytes", "state"} in this order.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const TransferProgress& progress);

class TransferQueue {
public:
  explicit TransferQueue(TransferLimits limits = {});
  TransferQueue(const TransferQueue&) = delete;
  TransferQueue& operator=(const TransferQueue&) = delete;

  // Files `data` as a new Queued upload under a fresh random identifier (a hyphenated
  // lowercase UUID) and returns it, dropping the oldest uploads as far as the limits ask.
  // Fails with the Transfer error kUploadTooLargeText when `data` alone passes the byte
  // limit, or when the random generator fails; nothing changes then.
  corvane_core::Result<std::string> queue_upload(std::vector<std::uint8_t> data);

  // The most bytes one upload may have.
  std::uint64_t max_upload_bytes() const { return limits_.max_total_bytes; }

  // The upload filed under exactly `transfer_id` (byte for byte), if any.
  std::optional<TransferProgress> progress(std::string_view transfer_id) const;
  // SHA-256 of the upload's bytes in lowercase hexadecimal.
  std::optional<std::string> checksum(std::string_view transfer_id) const;
  // Identifiers in the order the uploads arrived.
  std::vector<std::string> queued() const;

private:
  struct Record {
    TransferProgress progress;
    std::vector<std::uint8_t> data;
    std::string checksum;
  };

  const TransferLimits limits_;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Record> records_;
  // The records' identifiers, oldest first.
  std::deque<std::string> queue_;
  std::uint64_t total_bytes_ = 0;
};

}  // namespace corvane_services::services::transfer
