// The address book has no update command: an edit adds the new values, then removes the old
// entry. Only the address and the name can be carried, as those are all the add command takes.
import { addAddressBookEntry, removeAddressBookEntry } from "./commands";
import type { AddressBookEntry } from "./types";

/** Whether an edit would drop something the add command cannot set again. */
export function editLosesFields(entry: AddressBookEntry): boolean {
  const text = (value: unknown) => typeof value === "string" && value !== "";
  return text(entry.group) || text(entry.notes) || entry.is_favorite === true || text(entry.last_connected);
}

/**
 * Adds the new values, then removes the old entry. When the removal fails the new copy is
 * removed again, so a reported failure leaves no duplicate behind.
 */
export async function replaceEntry(entry: AddressBookEntry, address: string, name: string): Promise<AddressBookEntry> {
  const created = await addAddressBookEntry(address, name);
  try {
    await removeAddressBookEntry(entry.id);
  } catch (failure) {
    try {
      await removeAddressBookEntry(created.id);
    } catch (undo) {
      console.error("address book: the edited copy could not be removed after a failed edit", created.id, undo);
    }
    throw failure;
  }
  return created;
}

export function entryMatches(entry: AddressBookEntry, filter: string, search: string): boolean {
  if (filter === "Favorites" && entry.is_favorite !== true) return false;
  if (filter !== "ALL" && filter !== "Favorites" && entry.group !== filter) return false;
  const needle = search.trim().toLowerCase();
  if (needle === "") return true;
  const notes = typeof entry.notes === "string" ? entry.notes.toLowerCase() : "";
  return entry.name.toLowerCase().includes(needle) || entry.address.includes(needle) || notes.includes(needle);
}

export function groupsOf(entries: AddressBookEntry[]): string[] {
  return [...new Set(entries.map((entry) => entry.group).filter((group): group is string => typeof group === "string" && group !== ""))];
}
