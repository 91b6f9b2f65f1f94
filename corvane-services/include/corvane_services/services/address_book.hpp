// AddressBookService: the user's saved peers, for the address-book commands. It holds only
// the pool. Thread-safe; every call blocks on the database, so async callers run it on the
// blocking pool.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvane_core/models/address_book_entry.hpp"
#include "corvane_core/result.hpp"
#include "corvane_db/db_pool.hpp"

namespace corvane_services::services::address_book {

using corvane_core::models::AddressBookEntry;

class AddressBookService {
public:
  explicit AddressBookService(corvane_db::DbPool db) : db_(std::move(db)) {}

  // The entry the add command makes of its two arguments, taken as given: a new random
  // id, no device, notes or group, not a favourite, never connected, created `now`.
  // Fails when the random generator does.
  static corvane_core::Result<AddressBookEntry> new_entry(std::string address, std::string name,
                                                          corvane_core::Timestamp now);

  // Every entry ordered by name, byte-wise (upper case before lower case).
  corvane_core::Result<std::vector<AddressBookEntry>> list() const;
  // Writes the entry whole and returns it.
  corvane_core::Result<AddressBookEntry> save(AddressBookEntry entry) const;
  // Deletes the entry with this id; an unknown id is no error.
  corvane_core::Result<void> remove(std::string_view id) const;

private:
  corvane_db::DbPool db_;
};

}  // namespace corvane_services::services::address_book
