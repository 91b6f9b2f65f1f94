import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { describe, it } from "node:test";
import { openPage, ready, useBrowser } from "./harness.mjs";
import { helpers, populate } from "./screens-data.mjs";

const env = useBrowser();
const { calls, toast, toastText, open, downloaded } = helpers(env, { openPage, ready, readFile });

describe("history", () => {
  it("shows the rows, filters them and exports exactly the rows on show", async () => {
    const { page, context } = await open("/history");
    await page.locator(".qx-table tbody tr").first().waitFor();
    const rows = () => page.locator(".qx-table tbody tr").evaluateAll((trs) => trs.map((tr) => Array.from(tr.cells).slice(0, 6).map((td) => td.textContent)));
    const table = await rows();
    assert.deepEqual(table.map((r) => [r[0], r[1], r[3], r[4], r[5]]), [
      ["Office PC", "111222333", "7m 0s", "Active", "Outgoing"],
      ['Reception "front"', "444555666", "1h 2m", "Ended", "Incoming"],
      ["=cmd|calc", "777888999", "45s", "Ended", "Outgoing"],
    ]);
    const dates = table.map((r) => r[2]);

    const all = await downloaded(page, () => page.getByRole("button", { name: "Export" }).click());
    assert.equal(all.name, "corvane-history.csv");
    assert.equal(all.text,
      '"Device","Remote ID","Date","Duration","Status","Type"\n' +
      `"Office PC","111222333","${dates[0]}","7m 0s","Active","Outgoing"\n` +
      `"Reception ""front""","444555666","${dates[1]}","1h 2m","Ended","Incoming"\n` +
      `"'=cmd|calc","777888999","${dates[2]}","45s","Ended","Outgoing"`);
    assert.equal(await toastText(page, "Exported"), "Exported\nHistory saved as CSV");

    await page.getByRole("tab", { name: "Ended" }).click();
    await page.getByRole("tab", { name: "Host" }).click();
    assert.deepEqual((await rows()).map((r) => r[0]), ['Reception "front"']);
    await page.getByRole("tab", { name: "Active" }).click();
    assert.equal(await page.locator(".empty-state-title").innerText(), "No connection history");
    const none = await downloaded(page, () => page.getByRole("button", { name: "Export" }).click());
    assert.equal(none.text, '"Device","Remote ID","Date","Duration","Status","Type"');
    await page.getByRole("tab", { name: "All", exact: true }).click();
    await page.getByRole("tab", { name: "All Types" }).click();
    await page.getByRole("searchbox").fill("OFFICE");
    assert.deepEqual((await rows()).map((r) => r[0]), ["Office PC"]);
    assert.deepEqual(calls("list_connection_history").map((c) => c.args), [{ limit: 100 }]);
    await context.close();
  });

  it("a row click and its Reconnect button each start one attempt; delete stays disabled", async () => {
    const { page, context } = await open("/history");
    const row = page.locator(".qx-table tbody tr", { hasText: "Reception" });
    const remove = row.getByRole("button", { name: "Delete" });
    assert.equal(await remove.isDisabled(), true);
    assert.equal(await remove.locator("xpath=..").getAttribute("title"), "Delete — Not available yet");
    env.state.failures.connect_to_device = "Peer offline";
    await row.getByRole("button", { name: "Reconnect" }).click();
    await toast(page, "Failed").waitFor();
    assert.equal(calls("connect_to_device").length, 1);
    delete env.state.failures.connect_to_device;
    await row.locator("td").first().click();
    await page.waitForURL(/\/connect$/);
    assert.deepEqual(calls("connect_to_device").map((c) => c.args), [{ address: "444555666" }, { address: "444555666" }]);
    await context.close();
  });
});

describe("dates", () => {
  // A German web view under the English interface: every date is written in English.
  const DATES = [
    ["/history", ".qx-table tbody td:nth-child(3)", /^Jul 11, 2026, \d\d:\d\d [AP]M$/],
    ["/logs", ".log-time", /^7\/11\/2026, \d{1,2}:\d\d:\d\d [AP]M$/],
    ["/security", ".security-log > div", /^Jul 11, 2026, \d\d:\d\d [AP]M \[/],
    ["/devices", '.qx-device-card:has-text("Lab Mac") dd:last-of-type', /^Jul 10, 2026, \d\d:\d\d [AP]M$/],
    ["/", ".dashboard-table tbody td:nth-child(3)", /^Jul 11, \d\d:\d\d [AP]M$/],
  ];
  it("follow the interface language, not the web view's locale", async () => {
    const { page, context } = await open("/history", { locale: "de-DE" });
    const seen = [];
    for (const [path, selector, expected] of DATES) {
      await page.goto(env.server.url + path);
      await page.locator(selector).first().waitFor();
      const text = await page.locator(selector).first().innerText();
      seen.push([path, expected.test(text) ? "English" : text]);
    }
    assert.deepEqual(seen, DATES.map(([path]) => [path, "English"]));
    await context.close();
  });
});

describe("logs", () => {
  it("merges session lines and audit entries in time order and exports the lines on show", async () => {
    const { page, context } = await open("/logs");
    await page.locator(".log-line").first().waitFor();
    const messages = await page.locator(".log-line").evaluateAll((lines) => lines.map((l) => l.lastChild.textContent.trim()));
    assert.deepEqual(messages, ["Password accepted (111222333)", "Session SES-1 started", "Settings saved", "Connection password changed", "Viewer 111222333 joined"]);
    assert.deepEqual(await page.locator(".qx-filter-tab").allInnerTexts(), ["All categories", "Authentication", "Session", "System", "Security"]);

    const file = await downloaded(page, () => page.getByRole("button", { name: "Export" }).click());
    assert.equal(file.name, "corvane-logs.txt");
    assert.equal(file.text,
      "2026-07-11T09:59:59Z Authentication: Password accepted (111222333)\n" +
      "2026-07-11T10:00:00Z Session: Session SES-1 started\n" +
      "2026-07-11T10:00:00Z System: Settings saved\n" +
      "2026-07-11T10:00:00.123456789Z Security: Connection password changed\n" +
      "2026-07-11T10:00:00.5Z Session: Viewer 111222333 joined");

    await page.getByRole("searchbox").fill("security");
    assert.equal(await page.locator(".log-line").count(), 1);
    await page.getByRole("tab", { name: "Session" }).click();
    assert.equal(await page.getByRole("button", { name: "Export" }).isDisabled(), true);
    assert.equal(await page.locator(".logs-block").innerText(), "No log entries — Logs will appear here as the application runs.");
    await context.close();
  });

  it("a failure of either source empties the list and says why", async () => {
    populate(env.state);
    env.state.failures.get_session_logs = "Session manager unavailable";
    const { page, context } = await openPage(env, { path: "/logs" });
    await page.locator(".logs-block", { hasText: "Could not load logs: Session manager unavailable" }).waitFor();
    delete env.state.failures.get_session_logs;
    await page.getByRole("button", { name: "Refresh" }).click();
    await page.locator(".log-line").first().waitFor();
    await context.close();
  });
});
