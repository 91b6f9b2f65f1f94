// The upload queue: records under fresh identifiers with their checksums, and the bounds
// that keep the page from filling memory.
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

TEST(TransferQueue, IsBoundedInCountAndBytes) {
  TransferQueue by_count({.max_transfers = 2, .max_total_bytes = 1000});
  ASSERT_TRUE(by_count.queue_upload({1}).ok());
  ASSERT_TRUE(by_count.queue_upload({2}).ok());
  const auto third = by_count.queue_upload({3});
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().to_string(), "Transfer error: Upload queue is full");
  EXPECT_EQ(by_count.queued().size(), 2u);

  TransferQueue by_bytes({.max_transfers = 10, .max_total_bytes = 10});
  ASSERT_TRUE(by_bytes.queue_upload(std::vector<std::uint8_t>(6)).ok());
  EXPECT_FALSE(by_bytes.queue_upload(std::vector<std::uint8_t>(5)).ok());
  ASSERT_TRUE(by_bytes.queue_upload(std::vector<std::uint8_t>(4)).ok());
  EXPECT_FALSE(by_bytes.queue_upload(std::vector<std::uint8_t>(1)).ok());
  EXPECT_EQ(by_bytes.queued().size(), 2u);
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
  EXPECT_EQ(queue.queued().size(), ids.size());
  EXPECT_FALSE(queue.queue_upload({}).ok());
}

}  // namespace
}  // namespace corvane_services::services::transfer
