// What the dashboard's panels compute from the answers they show.
import { formatStamp } from "../../lib/format";
import type { AddressBookEntry } from "../../lib/types";

export const NO_VALUE = "—";

export function durationText(seconds: number): string {
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  if (h > 0) return `${h}h ${m}m`;
  if (m > 0) return `${m}m`;
  return `${seconds}s`;
}

/** The starred entries, or the first four when none is starred. */
export function chooseFavorites<T extends Pick<AddressBookEntry, "is_favorite">>(entries: T[]): T[] {
  const starred = entries.filter((entry) => entry.is_favorite === true);
  return starred.length > 0 ? starred : entries.slice(0, 4);
}

export function filterFavorites<T extends Pick<AddressBookEntry, "name" | "address">>(favorites: T[], search: string): T[] {
  const text = search.trim().toLowerCase();
  if (text === "") return favorites;
  return favorites.filter((entry) => entry.name.toLowerCase().includes(text) || entry.address.includes(text));
}

export function formatDateTime(text: string | null | undefined, options: Intl.DateTimeFormatOptions): string | null {
  return text ? formatStamp(text, options) : null;
}
