// The address-book and connection-history commands, straight over their services.
#include "command.hpp"
#include "corvane_services/services/address_book.hpp"
#include "corvane_services/services/history.hpp"
#include "corvane_services/system_sources.hpp"
#include "local_commands.hpp"

namespace corvane_app::commands {

using corvane_services::services::address_book::AddressBookService;

// Each body here sends one service call to the blocking pool through on_pool, which keeps the
// service alive until the call returns, then turns its Result into JSON or failure text.
Answer list_address_book(const State& state) {
  auto listing = on_pool(state->address_book, [](auto& book) { return book.list(); });
  co_return answer(co_await std::move(listing));
}

Answer add_address_book_entry(const State& state, std::string address, std::string name) {
  auto saving = on_pool(
      state->address_book,
      [address = std::move(address), name = std::move(name)](AddressBookService& book) mutable
      -> corvane_core::Result<corvane_core::models::AddressBookEntry> {
        // The entry is built inside the pooled call, so system_now is read when the call runs; if
        // new_entry refuses the entry, its error returns before save is reached.
        auto entry = AddressBookService::new_entry(std::move(address), std::move(name), corvane_services::system_now());
        if (!entry) return std::move(entry).error();
        return book.save(std::move(*entry));
      });
  co_return answer(co_await std::move(saving));
}

Answer remove_address_book_entry(const State& state, std::string id) {
  auto removing = on_pool(state->address_book, [id = std::move(id)](auto& book) { return book.remove(id); });
  co_return answer(co_await std::move(removing));
}

Answer list_connection_history(const State& state, std::uint32_t limit) {
  // limit is passed to history.list unchanged; a read failure reaches the page as failure text.
  auto listing = on_pool(state->history, [limit](auto& history) { return history.list(limit); });
  co_return answer(co_await std::move(listing));
}

}  // namespace corvane_app::commands
