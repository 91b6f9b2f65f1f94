// The logs screen's merged list: session lines and audit entries, ordered by time.
import type { AuditEvent, SessionLogLine } from "./types";

export interface LogEntry {
  id: string;
  timestamp: string;
  category: string;
  message: string;
}

const STAMP = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:[.,](\d+))?(Z|[+-]\d\d:?\d\d)$/i;

/**
 * [whole milliseconds since the epoch at second precision, nanoseconds] of an RFC 3339 text,
 * or null. The fraction is read as digits, so ".5" and ".500000001" order correctly although
 * their texts would not.
 */
export function stampKey(text: string): [number, number] | null {
  const match = STAMP.exec(text.trim());
  if (!match) return null;
  const seconds = Date.parse(`${match[1]}${match[3].toUpperCase()}`);
  if (Number.isNaN(seconds)) return null;
  const digits = (match[2] ?? "").slice(0, 9).padEnd(9, "0");
  return [seconds, Number(digits)];
}

/** Oldest first; stamps that cannot be read go last. Equal times keep their order. */
export function compareStamps(a: string, b: string): number {
  const ka = stampKey(a);
  const kb = stampKey(b);
  if (!ka || !kb) return (ka ? 0 : 1) - (kb ? 0 : 1);
  return ka[0] - kb[0] || ka[1] - kb[1];
}

export function auditMessage(event: AuditEvent): string {
  const subject = event.subject;
  return typeof subject === "string" && subject !== "" ? `${event.action} (${subject})` : event.action;
}

export function mergeLogs(lines: SessionLogLine[], events: AuditEvent[]): LogEntry[] {
  const entries: LogEntry[] = [
    ...lines.map((line, i) => ({ id: `s-${i}`, timestamp: line.timestamp, category: "Session", message: line.message })),
    ...events.map((event, i) => ({ id: `a-${i}`, timestamp: event.timestamp, category: event.category, message: auditMessage(event) })),
  ];
  // Array sort is stable, so session lines stay ahead of audit entries of the same time.
  return entries.sort((a, b) => compareStamps(a.timestamp, b.timestamp));
}

export function logCategories(entries: LogEntry[]): string[] {
  return ["ALL", ...new Set(entries.map((entry) => entry.category))];
}

export function visibleLogs(entries: LogEntry[], category: string, search: string): LogEntry[] {
  const needle = search.trim().toLowerCase();
  return entries.filter((entry) =>
    (category === "ALL" || entry.category === category) &&
    (needle === "" || entry.message.toLowerCase().includes(needle) || entry.category.toLowerCase().includes(needle)));
}

export function logExportText(entries: LogEntry[]): string {
  return entries.map((entry) => `${entry.timestamp} ${entry.category}: ${entry.message}`).join("\n");
}

/** The security screen's card: the newest ten security and sign-in entries, newest first. */
export function securityLog(events: AuditEvent[]): AuditEvent[] {
  return events
    .filter((event) => event.category === "Security" || event.category === "Authentication")
    .slice(-10)
    .reverse();
}
