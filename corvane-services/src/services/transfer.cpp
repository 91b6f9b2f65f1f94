/*
 * Holds uploads in memory as a bounded first-in-first-out queue keyed by random UUID strings.
 * queue_upload hashes the data with SHA-256 and stores it as Queued with zero bytes moved. It then
 * evicts the oldest entries until both the count limit and the byte limit leave room. records_,
 * queue_ and total_bytes_ change together under one mutex, and the lookups take that mutex too and
 * return copies.
 */
#include "corvane_services/services/transfer.hpp"

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "corvane_common/random_ids.hpp"
#include "corvane_crypto/primitives.hpp"

namespace corvane_services::services::transfer {
namespace {

// Each byte becomes two digits, high nibble first: 0xA3 gives "a3", so the output is twice the
// input length.
std::string lower_hex(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
  }
  return out;
}

}  // namespace

// Values outside the five enumerators fall through the switch and are named Queued.
std::string_view state_name(TransferState state) {
  switch (state) {
    case TransferState::Queued: return "Queued";
    case TransferState::Active: return "Active";
    case TransferState::Paused: return "Paused";
    case TransferState::Cancelled: return "Cancelled";
    case TransferState::Completed: return "Completed";
  }
  return "Queued";
}

// Found by boost::json::value_from; the state goes out as its name, not as a number.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const TransferProgress& progress) {
  out = {{"transfer_id", progress.transfer_id},
         {"total_bytes", progress.total_bytes},
         {"transferred_bytes", progress.transferred_bytes},
         {"state", state_name(progress.state)}};
}

TransferQueue::TransferQueue(TransferLimits limits) : limits_(limits) {}

corvane_core::Result<std::string> TransferQueue::queue_upload(std::vector<std::uint8_t> data) {
  const std::uint64_t size = data.size();
  // Rejected before any work, which also keeps total_bytes_ within max_total_bytes, so the
  // subtraction in the eviction loop cannot wrap.
  if (size > limits_.max_total_bytes) return corvane_core::CoreError::transfer(std::string(kUploadTooLargeText));
  CORVANE_TRY_ASSIGN(const auto uuid, corvane_common::ids::new_random_uuid());
  std::string id = uuid.to_string();
  // Hashing happens before the lock is taken.
  const auto digest = corvane_crypto::sha256({data});
  Record record;
  record.progress = TransferProgress{id, size, 0, TransferState::Queued};
  record.data = std::move(data);
  record.checksum = lower_hex(digest);
  // Dropped outside the lock: freeing large uploads takes a while.
  std::vector<Record> dropped;
  {
    std::lock_guard lock(mutex_);
    // Evicts oldest first until both limits fit; the byte test is written as size > max - total so
    // it cannot overflow. Example: max 100, total 70 from uploads of 40 then 30, and a new size of
    // 50 evicts the 40, stops at total 30 and ends at 80.
    while (!queue_.empty() &&
           (records_.size() >= limits_.max_transfers || size > limits_.max_total_bytes - total_bytes_)) {
      auto oldest = records_.extract(queue_.front());
      queue_.pop_front();
      total_bytes_ -= oldest.mapped().progress.total_bytes;
      dropped.push_back(std::move(oldest.mapped()));
    }
    total_bytes_ += size;
    records_.emplace(id, std::move(record));
    queue_.push_back(id);
  }
  return id;
}

std::optional<TransferProgress> TransferQueue::progress(std::string_view transfer_id) const {
  std::lock_guard lock(mutex_);
  const auto found = records_.find(std::string(transfer_id));
  if (found == records_.end()) return std::nullopt;
  return found->second.progress;
}

std::optional<std::string> TransferQueue::checksum(std::string_view transfer_id) const {
  std::lock_guard lock(mutex_);
  const auto found = records_.find(std::string(transfer_id));
  if (found == records_.end()) return std::nullopt;
  return found->second.checksum;
}

// A snapshot of the ids, oldest first.
std::vector<std::string> TransferQueue::queued() const {
  std::lock_guard lock(mutex_);
  return {queue_.begin(), queue_.end()};
}

}  // namespace corvane_services::services::transfer
