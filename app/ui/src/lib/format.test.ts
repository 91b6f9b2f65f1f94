import { describe, expect, it } from "vitest";
import { csvText, spreadsheetSafe } from "./download";
import { initI18n } from "../i18n";
import { formatBytes, formatDateTime, formatDuration, formatRelative, formatTime } from "./format";

const i18n = initI18n();

describe("formatters", () => {
  it.each([
    [0, "0s"], [59, "59s"], [61, "1m 1s"], [3599, "59m 59s"], [3600, "1h 0m"], [3661, "1h 1m"], [90061, "25h 1m"],
  ])("duration %i s is %s", (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });

  it.each([
    [0, "0 B"], [1023, "1023 B"], [1024, "1.0 KB"], [1536, "1.5 KB"], [1048576, "1.0 MB"],
    [1073741823, "1024.0 MB"], [1073741824, "1.00 GB"],
  ])("byte size %i is %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  it("relative time: minutes, hours, then the date", () => {
    const now = Date.parse("2026-07-11T12:00:00Z");
    const ago = (ms: number) => new Date(now - ms).toISOString();
    expect(formatRelative(ago(30_000), now)).toBe("Just now");
    expect(formatRelative(ago(5 * 60_000), now)).toBe("5m ago");
    expect(formatRelative(ago(90 * 60_000), now)).toBe("1h ago");
    expect(formatRelative(ago(2 * 86_400_000), now)).toBe(formatDateTime(ago(2 * 86_400_000)));
    expect(formatRelative("", now)).toBe("Never");
    expect(formatRelative(null, now)).toBe("Never");
  });

  it.each([
    ["en", "Jul 10, 2026, 04:45 PM", "04:45 PM"],
    ["sq", "10 korr 2026, 04:45 m.d.", "04:45 m.d."],
  ])("dates and times in the interface language %s", async (language, dateTime, time) => {
    process.env.TZ = "UTC";
    await i18n.changeLanguage(language);
    try {
      expect([formatDateTime("2026-07-10T16:45:00Z"), formatTime("2026-07-10T16:45:00Z")]).toEqual([dateTime, time]);
    } finally {
      await i18n.changeLanguage("en");
    }
  });

  it("date texts that do not parse come back unchanged", () => {
    expect(formatDateTime("not a date")).toBe("not a date");
    expect(formatTime("soon")).toBe("soon");
    expect(formatDateTime("2026-07-11T09:05:00Z")).toMatch(/2026/);
  });
});

describe("CSV export", () => {
  it.each([
    ["=SUM(A1:A9)", "'=SUM(A1:A9)"],
    ["+1", "'+1"],
    ["-1", "'-1"],
    ["@cmd", "'@cmd"],
    ["\tx", "'\tx"],
    ["\rx", "'\rx"],
    ["a=b", "a=b"],
    ["", ""],
  ])("cell %j is written as %j", (cell, safe) => {
    expect(spreadsheetSafe(cell)).toBe(safe);
  });

  it("quotes every cell, doubles quotes, guards formulas, joins lines with a line feed", () => {
    const text = csvText(["Name", "Note"], [["Office \"A\"", "=HYPERLINK(\"x\")"], ["Home", "ok"]]);
    expect(text).toBe('"Name","Note"\n"Office ""A""","\'=HYPERLINK(""x"")"\n"Home","ok"');
  });
});
