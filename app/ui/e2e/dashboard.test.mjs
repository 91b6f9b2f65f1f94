import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { openPage, ready, shot, useBrowser } from "./harness.mjs";
import { HOSTILE, recorder, toastTitles, viewer } from "./main-road.mjs";

const env = useBrowser();
const { calls, waitForCall } = recorder(env);

describe("dashboard", () => {
  it("shows the loading spinner, then an empty dashboard with the version the native side reports", async () => {
    env.state.appInfo.version = "7.3.1";
    env.state.held = ["get_local_device", "get_app_info"];
    const { page, context, errors } = await openPage(env);
    await page.locator(".async-loading", { hasText: "Loading dashboard..." }).waitFor();
    await shot(page, "dashboard-loading-en");
    env.state.held = [];
    await page.locator(".dashboard").waitFor();
    await page.locator(".dashboard-version", { hasText: "v7.3.1" }).waitFor();
    assert.equal(await page.locator(".dashboard-footer").innerText().then((t) => /Version 7\.3\.1/.test(t)), true);
    assert.equal(await page.locator(".dashboard-remote-id").innerText(), "123456789");
    assert.deepEqual(await page.locator(".dashboard-empty").allTextContents(), ["No recent connections", "No favorites yet"]);
    assert.equal(await page.locator(".dashboard-recent-ids").count(), 0);
    await shot(page, "dashboard-empty-en");
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("before the version arrives shows no version of its own", async () => {
    env.state.held = ["get_app_info"];
    const { page, context } = await openPage(env);
    await page.locator(".dashboard").waitFor();
    const versions = await page.locator(".dashboard-version").first().innerText();
    assert.equal(versions, "v—");
    assert.doesNotMatch(await page.locator(".dashboard").innerText(), /0\.1\.0|0\.2\.0/);
    env.state.held = [];
    await page.locator(".dashboard-version", { hasText: "v0.2.0" }).waitFor();
    await context.close();
  });

  it("without a device shows the load failure", async () => {
    env.state.failures.get_local_device = "Database error: locked";
    const { page, context } = await openPage(env);
    await page.locator(".dashboard-empty", { hasText: "Failed to load dashboard: Database error: locked" }).waitFor();
    await shot(page, "dashboard-error-en");
    await context.close();
  });

  it("full: history, favourites, quick actions; names stay text; a favourite connects and is remembered", async () => {
    env.state.history = [
      { id: "h1", remote_name: HOSTILE, remote_address: "481516234", started_at: "2026-07-10T08:05:00Z", duration_secs: 3725, ended_at: "2026-07-10T09:07:05Z" },
      { id: "h2", remote_name: "Build box", remote_address: "771234001", started_at: "2026-07-11T12:00:00Z", duration_secs: 42 },
    ];
    env.state.addressBook = [
      { id: "a1", name: "Office laptop", address: "481516234", is_favorite: true },
      { id: "a2", name: "Home", address: "999888777", is_favorite: false },
      { id: "a3", name: HOSTILE, address: "123000777", is_favorite: true },
    ];
    env.state.connectTo = viewer;
    const { page, context, errors } = await openPage(env);
    await ready(page);
    const rows = page.locator(".dashboard-table tbody tr");
    await rows.first().waitFor();
    assert.deepEqual(await rows.nth(0).locator("td").allTextContents().then((c) => [c[0], c[1], c[3], c[4]]), [HOSTILE, "481516234", "1h 2m", "Ended"]);
    assert.deepEqual(await rows.nth(1).locator("td").allTextContents().then((c) => [c[3], c[4]]), ["42s", "Active"]);
    assert.deepEqual(await page.locator(".dashboard-favorite-name").allTextContents(), ["Office laptop", HOSTILE]);
    assert.equal(await page.evaluate(() => window.__owned), undefined);
    assert.equal(await page.locator(".dashboard img[src=x]").count(), 0);
    await shot(page, "dashboard-full-en");

    await page.getByLabel("Search favorites").fill("OFFICE");
    assert.deepEqual(await page.locator(".dashboard-favorite-name").allTextContents(), ["Office laptop"]);
    await page.getByLabel("Search favorites").fill("zzz");
    await page.locator(".dashboard-empty", { hasText: "No favorites found." }).waitFor();
    await page.getByLabel("Search favorites").fill("1230");
    await page.locator(".dashboard-favorite-item").getByRole("button", { name: "Connect" }).click();
    await page.waitForURL(/\/connect$/);
    assert.deepEqual(calls("connect_to_device").at(-1).args, { address: "123000777" });
    assert.ok((await toastTitles(page)).includes("Connected"));
    assert.equal(await page.evaluate(() => localStorage.getItem("corvane-recent-ids")), '["123000777"]');
    assert.deepEqual(errors, []);
    await context.close();
  });
});
