// The relative time of the address book and devices screens, in the page's language.
import type { TFunction } from "i18next";
import { formatDateTime } from "./format";

export function relativeTime(t: TFunction, text: string | null | undefined, now: number = Date.now()): string {
  if (!text) return t("never", { ns: "common" });
  const time = new Date(text).getTime();
  if (Number.isNaN(time)) return text;
  const minutes = Math.floor((now - time) / 60000);
  if (minutes < 1) return t("justNow", { ns: "common" });
  if (minutes < 60) return t("timeMinutes", { ns: "notifications", count: minutes });
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return t("timeHours", { ns: "notifications", count: hours });
  return formatDateTime(text);
}
