import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { openPage, ready, shot, useBrowser } from "./harness.mjs";
import { recorder } from "./main-road.mjs";

const env = useBrowser();
const { calls, waitForCall } = recorder(env);

describe("dashboard connect and look", () => {
  it("a failed connect shows its text; a recent chip fills the field without connecting", async () => {
    env.state.failures.connect_to_device = "Connection error: peer offline";
    const { page, context } = await openPage(env, { storage: { "corvane-recent-ids": '["555000111","481516234"]' } });
    await ready(page);
    await page.locator(".dashboard-recent-chip", { hasText: "481516234" }).click();
    assert.equal(await page.locator("#dashboard-remote-id").inputValue(), "481516234");
    assert.equal(calls("connect_to_device").length, 0);
    await page.locator("#dashboard-remote-id").press("Enter");
    await page.locator(".toast-message", { hasText: "Connection error: peer offline" }).waitFor();
    assert.equal(new URL(page.url()).pathname, "/");
    await context.close();
  });

  for (const [width, name] of [[1200, "dashboard-full-sq"], [600, "dashboard-narrow-sq"]]) {
    it(`in Albanian at ${width} px`, async () => {
      env.state.history = [{ id: "h1", remote_name: "Build box", remote_address: "771234001", started_at: "2026-07-11T12:00:00Z", duration_secs: 125 }];
      env.state.addressBook = [{ id: "a1", name: "Home", address: "999888777" }];
      const { page, context } = await openPage(env, { width, height: 900, storage: { "corvane-language": "sq" } });
      await ready(page);
      await page.locator(".dashboard-table").waitFor();
      // The stored history and the Albanian texts, whatever the width.
      assert.match(await page.locator(".dashboard-table").innerText(), /Build box[\s\S]*771234001/);
      assert.equal(await page.locator(".sidebar-link").first().innerText(), "Kreu");
      const columns = await page.locator(".dashboard-actions-grid").evaluate((el) => getComputedStyle(el).gridTemplateColumns.split(" ").length);
      assert.ok(await page.evaluate((w) => document.documentElement.scrollWidth <= w, width), "the page runs off the window");
      const table = await page.locator(".dashboard-table").boundingBox();
      if (width <= 640) {
        assert.equal(columns, 1);
        assert.equal(await page.locator(".dashboard-remote-id").evaluate((el) => getComputedStyle(el).fontSize), "26px");
      } else {
        assert.ok(columns > 1, `${columns} columns at ${width} px`);
        const sidebar = await page.locator(".sidebar").boundingBox();
        assert.ok(sidebar.width > 0 && table.x >= sidebar.x + sidebar.width, "the table sits right of the sidebar");
      }
      await shot(page, name);
      await context.close();
    });
  }
});
