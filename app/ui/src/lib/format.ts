// Formatters several screens share. Their texts are fixed English forms, not table texts;
// dates and times are written in the interface language, whatever the web view's locale.
import i18n, { normalizeLanguage } from "../i18n";

export function formatDuration(totalSeconds: number): string {
  const h = Math.floor(totalSeconds / 3600);
  const m = Math.floor((totalSeconds % 3600) / 60);
  const s = Math.floor(totalSeconds % 60);
  if (h >= 1) return `${h}h ${m}m`;
  if (m >= 1) return `${m}m ${s}s`;
  return `${s}s`;
}

function parse(text: string): Date | null {
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? null : date;
}

/** A time stamp as the interface language writes it; a text that does not parse comes back as it is. */
export function formatStamp(text: string, options?: Intl.DateTimeFormatOptions): string {
  const date = parse(text);
  return date ? date.toLocaleString(normalizeLanguage(i18n.language), options) : text;
}

export function formatDateTime(text: string): string {
  return formatStamp(text, { month: "short", day: "numeric", year: "numeric", hour: "2-digit", minute: "2-digit" });
}

export function formatTime(text: string): string {
  return formatStamp(text, { hour: "2-digit", minute: "2-digit" });
}

export function formatBytes(bytes: number): string {
  const k = 1024;
  if (bytes < k) return `${bytes} B`;
  if (bytes < k * k) return `${(bytes / k).toFixed(1)} KB`;
  if (bytes < k * k * k) return `${(bytes / (k * k)).toFixed(1)} MB`;
  return `${(bytes / (k * k * k)).toFixed(2)} GB`;
}

export function formatRelative(text: string | null | undefined, now: number = Date.now()): string {
  if (!text) return "Never";
  const date = parse(text);
  if (!date) return text;
  const minutes = Math.floor((now - date.getTime()) / 60000);
  if (minutes < 1) return "Just now";
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  return formatDateTime(text);
}
