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
      if (width <= 640) {
        const columns = await page.locator(".dashboard-actions-grid").evaluate((el) => getComputedStyle(el).gridTemplateColumns.split(" ").length);
        assert.equal(columns, 1);
        assert.equal(await page.locator(".dashboard-remote-id").evaluate((el) => getComputedStyle(el).fontSize), "26px");
      }
      await shot(page, name);
      await context.close();
    });
  }
});
