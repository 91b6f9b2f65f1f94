import { describe, expect, it } from "vitest";
import { useBridgeServer } from "../test/bridgeServer";
import { replaceEntry, entryMatches, editLosesFields } from "./addressBook";
import { csvText } from "./download";
import { CommandError } from "./errors";
import { formatDateTime } from "./format";
import { historyCells, historyMatches } from "./history";
import { compareStamps, logExportText, mergeLogs, securityLog, visibleLogs } from "./logs";
import { parseFps, withKey, withPreset, withSwitch } from "./settings";
import { isPlainRemoteSignaling, signalingUrlProblem } from "./signaling";
import type { AddressBookEntry, AppConfig, AuditEvent, HistoryRow } from "./types";

describe("log order", () => {
  it("orders by time, not by the text of the stamps", () => {
    // As text, ".5Z" sorts after ".123456789Z" and "Z" after both; in time it is the other way.
    const lines = [
      { timestamp: "2026-07-11T10:00:00.5Z", message: "half" },
      { timestamp: "2026-07-11T10:00:00Z", message: "whole" },
      { timestamp: "2026-07-11T10:00:00.123456789Z", message: "nanos" },
      { timestamp: "2026-07-11T09:59:59.999Z", message: "before" },
      { timestamp: "2026-07-11T12:00:00.1+02:00", message: "offset" },
    ];
    expect(mergeLogs(lines, []).map((e) => e.message)).toEqual(["before", "whole", "offset", "nanos", "half"]);
  });

  it("keeps a session line before an audit entry of the same time, and unreadable stamps last", () => {
    const events: AuditEvent[] = [
      { timestamp: "2026-07-11T10:00:00.100Z", category: "Security", action: "Password changed", subject: null },
      { timestamp: "yesterday", category: "System", action: "Odd" },
      { timestamp: "2026-07-11T09:00:00Z", category: "Device", action: "Renamed", subject: "Laptop" },
    ];
    const lines = [{ timestamp: "2026-07-11T10:00:00.1Z", message: "Session started" }];
    expect(mergeLogs(lines, events).map((e) => [e.id, e.category, e.message])).toEqual([
      ["a-2", "Device", "Renamed (Laptop)"],
      ["s-0", "Session", "Session started"],
      ["a-0", "Security", "Password changed"],
      ["a-1", "System", "Odd"],
    ]);
    expect(compareStamps("x", "y")).toBe(0);
  });

  it("filters by category and text, and exports raw stamps exactly", () => {
    const entries = mergeLogs(
      [{ timestamp: "2026-07-11T10:00:01Z", message: "Viewer joined" }],
      [
        { timestamp: "2026-07-11T10:00:00.25Z", category: "Security", action: "Password set", subject: "" },
        { timestamp: "2026-07-11T10:00:02Z", category: "Authentication", action: "Login failed", subject: "123456789" },
      ],
    );
    expect(visibleLogs(entries, "ALL", "  SECURITY ").map((e) => e.id)).toEqual(["a-0"]);
    expect(visibleLogs(entries, "Session", "").map((e) => e.id)).toEqual(["s-0"]);
    expect(logExportText(visibleLogs(entries, "ALL", ""))).toBe(
      "2026-07-11T10:00:00.25Z Security: Password set\n" +
      "2026-07-11T10:00:01Z Session: Viewer joined\n" +
      "2026-07-11T10:00:02Z Authentication: Login failed (123456789)",
    );
    expect(logExportText([])).toBe("");
  });

  it("the security card takes the last ten security and sign-in entries, newest first", () => {
    const events: AuditEvent[] = [];
    for (let i = 0; i < 15; i++) {
      events.push({ timestamp: `2026-07-11T10:00:${String(i).padStart(2, "0")}Z`, category: i % 2 ? "Security" : "Authentication", action: `a${i}` });
      events.push({ timestamp: "2026-07-11T11:00:00Z", category: "Session", action: `s${i}` });
    }
    expect(securityLog(events).map((e) => e.action)).toEqual(["a14", "a13", "a12", "a11", "a10", "a9", "a8", "a7", "a6", "a5"]);
  });
});

describe("signalling URL check", () => {
  it.each([
    ["ws://localhost:8080/ws", false],
    ["WS://LOCALHOST/ws", false],
    ["ws://127.0.0.1:9000", false],
    ["ws://127.42.0.9/x", false],
    ["ws://[::1]:8080/ws", false],
    ["ws://[0:0:0:0:0:0:0:1]/", false],
    ["ws://user@127.0.0.1/", false],
    ["wss://signal.example:8443/ws", false],
    ["WSS://10.0.0.5/ws", false],
    ["ws://signal.example:8080/ws", true],
    ["Ws://10.0.0.5/ws", true],
    ["ws://127.0.0.1.evil.example/", true],
    ["ws://localhost.evil.example/", true],
    ["ws://127.1/", true],
    ["ws://[::2]/", true],
    ["ws://[::ffff:127.0.0.1]/", true],
    ["ws://127.0.0.1@signal.example/", true],
    ["ws://", true],
  ])("%s refused: %s", (url, refused) => {
    expect(isPlainRemoteSignaling(url)).toBe(refused);
  });

  // Each reason the native side gives, said first by the page in the interface's language.
  it.each([
    ["", null],
    ["wss://signal.example:8443/ws", null],
    ["WSS://10.0.0.5/ws", null],
    ["ws://127.0.0.2:9000/ws", null],
    ["ws://[::1]:9000/ws", null],
    ["signal.example:8443/ws", "signalingNoScheme"],
    ["signal.example", "signalingNoScheme"],
    [" wss://signal.example/ws", "signalingNoScheme"],
    ["https://signal.example/ws", "signalingNoScheme"],
    ["wss:/signal.example/ws", "signalingNoScheme"],
    ["wss://", "signalingNoHost"],
    ["ws://:8080/ws", "signalingNoHost"],
    ["wss://user@/ws", "signalingNoHost"],
    ["ws://", "signalingNoHost"],
    ["ws://signal.example:8080/ws", "signalingPlainRemote"],
  ])("%j: %s", (url, problem) => {
    expect(signalingUrlProblem(url)).toBe(problem);
  });

  // The addresses the stored-address repair replaces with the built-in server, matched as the
  // native repair matches them (exact bytes, anywhere in the address), are refused before they
  // are saved: saved, they would be replaced at once.
  it.each([
    ["wss://203.0.113.10:8443/ws", null],
    ["ws://203.0.113.10", "signalingReplaced"],
    ["ws://203.0.113.10:8443/ws", "signalingReplaced"],
    ["ws://203.0.113.100:1/x", "signalingReplaced"],
    ["WS://203.0.113.10", "signalingPlainRemote"],
    ["wss://localhost:8443/ws", "signalingReplaced"],
    ["ws://localhost:8080/ws", "signalingReplaced"],
    ["wss://signal.example.org/localhost/ws", "signalingReplaced"],
    ["wss://LOCALHOST:8443/ws", null],
    ["ws://127.0.0.1:9000/ws", "signalingReplaced"],
    ["ws://user@127.0.0.1/", "signalingReplaced"],
    ["wss://127.0.0.2:8443/ws", null],
    ["wss://signal.corvane-legacy.example/ws", "signalingReplaced"],
    ["wss://backup.signal.corvane-legacy.example:443", "signalingReplaced"],
    ["wss://198.51.100.23:8443/ws", "signalingReplaced"],
    ["wss://198.51.100.2:8443/ws", null],
    // The repair comes first on the native side too: these would be replaced, not refused.
    ["127.0.0.1:9000", "signalingReplaced"],
    [" ws://localhost/ws", "signalingReplaced"],
    ["ws://127.0.0.1.evil.example/", "signalingReplaced"],
  ])("%j: %s", (url, problem) => {
    expect(signalingUrlProblem(url)).toBe(problem);
  });
});

describe("settings working copy", () => {
  // Sections short of keys, and one key the page does not know: an edit carries over
  // whatever it was given, not only what the page's types name.
  const config = {
    general: { theme: "dark", language: "sq", setup_complete: true },
    network: { signaling_url: "wss://a/ws", stun_servers: ["stun:x:3478"] },
    security: { unattended_password_hash: "set", approval_timeout_secs: 30 },
    display: { quality_preset: "high", target_fps: 30, image_quality: 85 },
    audio: { enabled: false }, notifications: { sound: true }, updates: { auto_check: true },
  } as unknown as AppConfig;

  it("takes only the keys of the section, with values of their type", () => {
    // @ts-expect-error a misspelt key
    withKey(config, "network", "auto_reconect", false);
    // @ts-expect-error a key of another section
    withKey(config, "display", "auto_reconnect", false);
    // @ts-expect-error a text where the native side keeps a number
    withKey(config, "display", "target_fps", "30");
    // @ts-expect-error a switch that is no switch
    withSwitch(config, "network", "signaling_url", true);
    expect(withSwitch(config, "network", "wake_on_lan", false).network.wake_on_lan).toBe(false);
  });

  it("changes one key and carries every other key and section over, leaving the original alone", () => {
    const edited = withKey(config, "network", "auto_reconnect", false);
    expect(edited).toEqual({ ...config, network: { ...config.network, auto_reconnect: false } });
    expect(config.network).not.toHaveProperty("auto_reconnect");
  });

  it.each([["low", 20, 70], ["balanced", 24, 80], ["high", 30, 85], ["ultra", 30, 90], ["cinema", 30, 85]])(
    "preset %s sets fps %d and quality %d", (preset, fps, quality) => {
      const edited = withPreset(config, preset);
      expect(edited.display).toEqual({ quality_preset: preset, target_fps: fps, image_quality: quality });
      expect(edited.general).toBe(config.general);
    });

  it.each([["", 30], ["0", 30], ["abc", 30], ["75", 75], ["12.9", 12], ["-5", -5]])("typed fps %j stores %d", (text, value) => {
    expect(parseFps(text)).toBe(value);
  });
});

describe("history export", () => {
  const labels = { active: "Active", ended: "Ended", incoming: "Incoming", outgoing: "Outgoing" };
  const rows: HistoryRow[] = [
    { id: "1", remote_name: 'Desk "A"', remote_address: "111222333", started_at: "not a time", ended_at: "2026-07-11T10:00:00Z", duration_secs: 3725, was_host: true },
    { id: "2", remote_name: "=HYPERLINK(1)", remote_address: "444555666", started_at: "2026-07-11T09:30:00Z", ended_at: null, duration_secs: 75, was_host: false },
  ];

  it("writes the cells as the table shows them, quoted, with formulas defused", () => {
    const text = csvText(["Device", "Remote ID", "Date", "Duration", "Status", "Type"], rows.map((row) => historyCells(row, labels)));
    expect(text).toBe(
      '"Device","Remote ID","Date","Duration","Status","Type"\n' +
      '"Desk ""A""","111222333","not a time","1h 2m","Ended","Incoming"\n' +
      `"'=HYPERLINK(1)","444555666","${formatDateTime("2026-07-11T09:30:00Z")}","1m 15s","Active","Outgoing"`,
    );
  });

  it("filters by status, type and a search in name or ID", () => {
    const ids = (status: "ALL" | "Active" | "Ended", type: "ALL" | "Host" | "Client", search: string) =>
      rows.filter((row) => historyMatches(row, status, type, search)).map((row) => row.id);
    expect(ids("Active", "Client", "")).toEqual(["2"]);
    expect(ids("Active", "Host", "")).toEqual([]);
    expect(ids("ALL", "ALL", "DESK")).toEqual(["1"]);
    expect(ids("ALL", "ALL", "5556")).toEqual(["2"]);
  });
});

describe("address book", () => {
  const office: AddressBookEntry = { id: "old", address: "123456789", name: "Office PC", group: "Work", notes: "Rack 4", is_favorite: true, last_connected: null };

  it("finds entries by name, address or notes, within the filter", () => {
    expect(["off", "5678", "rack"].map((search) => entryMatches(office, "ALL", search))).toEqual([true, true, true]);
    expect([entryMatches(office, "Favorites", ""), entryMatches(office, "Work", ""), entryMatches(office, "Home", "")]).toEqual([true, true, false]);
    expect(editLosesFields(office)).toBe(true);
    expect(editLosesFields({ id: "x", address: "1", name: "n", group: null, notes: null, is_favorite: false, last_connected: null })).toBe(false);
  });

  const server = useBridgeServer();

  it("an edit adds the new values, then removes the old entry", async () => {
    const created = await replaceEntry(office, "987654321", "Office");
    expect(created.name).toBe("Office");
    expect(server.state.calls.map((c) => [c.command, c.args])).toEqual([
      ["add_address_book_entry", { address: "987654321", name: "Office" }],
      ["remove_address_book_entry", { id: "old" }],
    ]);
  });

  it("an edit whose removal fails takes the new copy away again and reports the failure", async () => {
    server.state.answers = {
      remove_address_book_entry: (args: { id: string }) => {
        if (args.id === "old") throw "Database error: database is locked";
        return null;
      },
    };
    await expect(replaceEntry(office, "987654321", "Office")).rejects.toStrictEqual(new CommandError("Database error: database is locked"));
    expect(server.state.calls.map((c) => [c.command, c.args])).toEqual([
      ["add_address_book_entry", { address: "987654321", name: "Office" }],
      ["remove_address_book_entry", { id: "old" }],
      ["remove_address_book_entry", { id: "0f5b3a8e-8a51-4d3c-8c3e-6e2b1f0a9d77" }],
    ]);
  });

  it("an edit whose add fails removes nothing", async () => {
    server.state.failures = { add_address_book_entry: "Database error: disk full" };
    await expect(replaceEntry(office, "987654321", "Office")).rejects.toStrictEqual(new CommandError("Database error: disk full"));
    expect(server.state.calls.map((c) => c.command)).toEqual(["add_address_book_entry"]);
  });
});

describe("relative time", () => {
  it("reads in the page's language", async () => {
    const { default: i18n } = await import("i18next");
    const { initI18n } = await import("../i18n");
    const { relativeTime } = await import("./relative");
    initI18n();
    const now = Date.parse("2026-07-11T12:00:00Z");
    const cases: [string | null, string, string][] = [
      [null, "Never", "Asnjëherë"],
      ["2026-07-11T11:59:30Z", "Just now", "Tani"],
      ["2026-07-11T11:15:00Z", "45m ago", "45m më parë"],
      ["2026-07-11T07:00:00Z", "5h ago", "5h më parë"],
      ["not a time", "not a time", "not a time"],
    ];
    for (const [language, column] of [["en", 1], ["sq", 2]] as const) {
      await i18n.changeLanguage(language);
      expect(cases.map((c) => relativeTime(i18n.t, c[0], now))).toEqual(cases.map((c) => c[column]));
    }
    await i18n.changeLanguage("en");
  });
});
