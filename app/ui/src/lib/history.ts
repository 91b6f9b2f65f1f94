// Filtering and export rows of the connection history.
import { formatDateTime, formatDuration } from "./format";
import type { HistoryRow } from "./types";

export type StatusFilter = "ALL" | "Active" | "Ended";
export type TypeFilter = "ALL" | "Host" | "Client";

export const isActive = (row: HistoryRow) => row.ended_at === null || row.ended_at === undefined || row.ended_at === "";

export function historyMatches(row: HistoryRow, status: StatusFilter, type: TypeFilter, search: string): boolean {
  if (status === "Active" && !isActive(row)) return false;
  if (status === "Ended" && isActive(row)) return false;
  if (type === "Host" && row.was_host !== true) return false;
  if (type === "Client" && row.was_host === true) return false;
  const needle = search.trim().toLowerCase();
  return needle === "" || row.remote_name.toLowerCase().includes(needle) || row.remote_address.includes(needle);
}

export interface HistoryLabels { active: string; ended: string; incoming: string; outgoing: string }

/** The cells as the table shows them, in column order. */
export function historyCells(row: HistoryRow, labels: HistoryLabels): string[] {
  return [
    row.remote_name,
    row.remote_address,
    formatDateTime(row.started_at),
    formatDuration(row.duration_secs),
    isActive(row) ? labels.active : labels.ended,
    row.was_host === true ? labels.incoming : labels.outgoing,
  ];
}
