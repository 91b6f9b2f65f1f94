// AddressBookService and HistoryService as the commands use them: the entry the add
// command makes, what save returns, and the JSON arrays of the lists.
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <gtest/gtest.h>

#include "corvane_services/services/address_book.hpp"
#include "corvane_services/services/history.hpp"
#include "record_services_fixture.hpp"

namespace corvane_services::services {
namespace {

using address_book::AddressBookEntry;
using address_book::AddressBookService;
using corvane_services_test::kStart;
using corvane_services_test::outcome;
using history::HistoryService;

using RecordServiceTest = corvane_services_test::RecordServicesTest;

TEST_F(RecordServiceTest, AddedEntryIsReturnedAsSavedAndListed) {
  AddressBookService book(pool());
  // The address keeps its spaces and the empty name stays empty, as the listed JSON shows.
  const AddressBookEntry made = AddressBookService::new_entry(" 12 ", "", kStart).value();
  // 36 characters is the hyphenated UUID text form.
  EXPECT_EQ(made.id.size(), 36u);
  EXPECT_TRUE(corvane_core::Uuid::parse(made.id).ok());
  auto saved = book.save(made);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(*saved, made);
  // The same input gets a new id, so ids are not derived from the input.
  EXPECT_NE(AddressBookService::new_entry(" 12 ", "", kStart)->id, made.id);

  auto listed = book.list();
  ASSERT_TRUE(listed.ok());
  // Unset optional fields serialise as null, and created_at is kStart in UTC with nine fractional
  // digits.
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(*listed)),
            R"([{"id":")" + made.id +
                R"(","device_id":null,"address":" 12 ","name":"","notes":null,"group":null,)"
                R"("is_favorite":false,"last_connected":null,)"
                R"("created_at":"2025-07-11T09:00:00.123456700Z"}])");

  // Removing the only entry leaves an empty list.
  ASSERT_TRUE(book.remove(made.id).ok());
  EXPECT_TRUE(book.list().value().empty());
}

TEST_F(RecordServiceTest, SaveFailureIsTheRepositoryError) {
  AddressBookService book(pool());
  // While `other` lives the database stays locked, so the book's save and list both fail.
  auto other = lock_exclusively();
  // The repository's SQLite message arrives wrapped with the save step and the Database error
  // prefix.
  EXPECT_EQ(outcome(book.save(AddressBookService::new_entry("1", "a", kStart).value())),
            "Database error: Save address book entry failed: database is locked");
  EXPECT_EQ(outcome(book.list()), kLocked);
}

TEST_F(RecordServiceTest, HistoryListsAsAJsonArray) {
  HistoryService history(pool());
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(history.list(10).value())), "[]");
  // A raw row: was_host 1 reads back as true, and the +00:00 offset reads back as Z.
  sql("INSERT INTO connection_history VALUES ('h1', '987654321', 'Laptop', 1, "
      "'2025-07-11T09:00:00+00:00', NULL, 42, 'Closed', 80)");
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(history.list(10).value())),
            R"([{"id":"h1","remote_address":"987654321","remote_name":"Laptop","was_host":true,)"
            R"("started_at":"2025-07-11T09:00:00Z","ended_at":null,"duration_secs":42,)"
            R"("end_reason":"Closed","avg_quality_score":80}])");
  // A limit of 0 returns nothing even though a row exists.
  EXPECT_TRUE(history.list(0).value().empty());
}

}  // namespace
}  // namespace corvane_services::services
