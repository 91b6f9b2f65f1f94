// The `address_book` table: the user's saved peers. Blocking calls: async code runs them
// on the blocking pool.
#pragma once

#include <string_view>
#include <vector>

#include "corvane_core/models/address_book_entry.hpp"
#include "corvane_core/result.hpp"
#include "corvane_db/db_pool.hpp"
#include "corvane_db/statement.hpp"

namespace corvane_db::address_book {

// Every entry ordered by name under SQLite's byte-wise text order (upper case before lower
// case). Fails with the pool's error or SQLite's text; see read_rows for the rows.
corvane_core::Result<std::vector<corvane_core::models::AddressBookEntry>> list(const DbPool& pool);

// Writes the whole entry (INSERT OR REPLACE by id). Fails with the pool's error, or with
// the Database error "Save address book entry failed: " and SQLite's text.
corvane_core::Result<void> save(const DbPool& pool,
                                const corvane_core::models::AddressBookEntry& entry);

// Deletes the entry with this id; an id that matches nothing is no error. Fails with the
// pool's error or SQLite's text.
corvane_core::Result<void> remove(const DbPool& pool, std::string_view id);

// Converts the rows of a query that selects the nine columns in table order. A row with a
// value that cannot be read into its field is left out; a failed step fails the whole list.
corvane_core::Result<std::vector<corvane_core::models::AddressBookEntry>> read_rows(Statement& rows);

}  // namespace corvane_db::address_book
