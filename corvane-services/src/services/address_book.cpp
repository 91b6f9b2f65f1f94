// AddressBookService over the address-book repository.
#include "corvane_services/services/address_book.hpp"

#include "corvane_common/random_ids.hpp"
#include "corvane_db/address_book_repository.hpp"

namespace corvane_services::services::address_book {

using corvane_core::Result;

// Builds an entry with a fresh random UUID as its text id, the given address and name, no optional
// field set and not marked as a favourite. It is not stored until save is called, and a failing id
// generation returns its error.
Result<AddressBookEntry> AddressBookService::new_entry(std::string address, std::string name,
                                                       corvane_core::Timestamp now) {
  CORVANE_TRY_ASSIGN(const corvane_core::Uuid id, corvane_common::ids::new_random_uuid());
  return AddressBookEntry{
      .id = id.to_string(),
      .device_id = std::nullopt,
      .address = std::move(address),
      .name = std::move(name),
      .notes = std::nullopt,
      .group = std::nullopt,
      .is_favorite = false,
      .last_connected = std::nullopt,
      .created_at = now,
  };
}

Result<std::vector<AddressBookEntry>> AddressBookService::list() const {
  return corvane_db::address_book::list(db_);
}

// The entry is returned only after the repository save succeeds; otherwise the repository's error
// is passed through.
Result<AddressBookEntry> AddressBookService::save(AddressBookEntry entry) const {
  CORVANE_TRY(corvane_db::address_book::save(db_, entry));
  return entry;
}

Result<void> AddressBookService::remove(std::string_view id) const {
  return corvane_db::address_book::remove(db_, id);
}

}  // namespace corvane_services::services::address_book
