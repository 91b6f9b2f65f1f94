// The upload queue: records under fresh identifiers with their checksums, and the bounds
// that keep the page from filling memory without ever leaving the queue full.
#include "corvane_services/services/transfer.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace corvane_services::services::transfer {
namespace {

TEST(TransferQueue, FilesUploadsUnderFreshIdentifiers) {
  TransferQueue queue;
  EXPECT_FALSE(queue.progress("anything"));
  const auto empty = queue.queue_upload({});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 36u);
  EXPECT_EQ(queue.progress(*empty), (TransferProgress{*empty, 0, 0, TransferState::Queued}));
  EXPECT_EQ(queue.checksum(*empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const auto abc = queue.queue_upload({'a', 'b', 'c'});
  ASSERT_TRUE(abc.ok());
  EXPECT_EQ(queue.checksum(*abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(queue.queued(), (std::vector<std::string>{*empty, *abc}));
}

// Nothing takes an upload out of the queue, so the oldest make way: it never stays full.
TEST(TransferQueue, TheOldestUploadsMakeWayWithinTheBounds) {
  TransferQueue by_count({.max_transfers = 2, .max_total_bytes = 1000});
  std::vector<std::string> ids;
  for (std::uint8_t i = 0; i < 5; ++i) {
    const auto id = by_count.queue_upload({i});
    ASSERT_TRUE(id.ok()) << "upload " << int{i} << ": " << id.error();
    ids.push_back(*id);
  }
  EXPECT_EQ(by_count.queued(), (std::vector<std::string>{ids[3], ids[4]}));
  EXPECT_FALSE(by_count.progress(ids[0]));
  EXPECT_FALSE(by_count.checksum(ids[2]));
  EXPECT_TRUE(by_count.progress(ids[3]));

  // 6 + 5 passes 10 and drops the 6; 5 + 4 + 1 is exactly 10; 10 alone drops all three.
  TransferQueue by_bytes({.max_transfers = 10, .max_total_bytes = 10});
  std::vector<std::string> by_size;
  for (const std::size_t size : {6, 5, 4, 1}) {
    const auto id = by_bytes.queue_upload(std::vector<std::uint8_t>(size));
    ASSERT_TRUE(id.ok()) << size << " bytes: " << id.error();
    by_size.push_back(*id);
  }
  EXPECT_EQ(by_bytes.queued(), (std::vector<std::string>{by_size[1], by_size[2], by_size[3]}));
  const auto whole = by_bytes.queue_upload(std::vector<std::uint8_t>(10));
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(by_bytes.queued(), (std::vector<std::string>{*whole}));

  // One upload beyond all the queue may hold is refused, and takes nothing out.
  const auto too_large = by_bytes.queue_upload(std::vector<std::uint8_t>(11));
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().to_string(), "Transfer error: Upload is too large");
  EXPECT_EQ(by_bytes.queued(), (std::vector<std::string>{*whole}));
}

TEST(TransferQueue, ConcurrentUploadsEachFindTheirRecord) {
  TransferQueue queue({.max_transfers = 64, .max_total_bytes = 1 << 20});
  std::vector<std::thread> threads;
  std::vector<std::string> ids(8 * 8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        auto id = queue.queue_upload(std::vector<std::uint8_t>(static_cast<std::size_t>(i)));
        ASSERT_TRUE(id.ok());
        ASSERT_TRUE(queue.progress(*id));  // in the map before the identifier is handed out
        ids[static_cast<std::size_t>(t * 8 + i)] = *id;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  const auto full = queue.queued();
  EXPECT_EQ(full.size(), ids.size());
  // Full, it takes one more by letting the first in go.
  const auto extra = queue.queue_upload({});
  ASSERT_TRUE(extra.ok());
  const auto after = queue.queued();
  EXPECT_EQ(after.size(), full.size());
  EXPECT_EQ(after.back(), *extra);
  EXPECT_FALSE(queue.progress(full.front()));
}

}  // namespace
}  // namespace corvane_services::services::transfer
