import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { describe, it } from "node:test";
import { openPage, secretFields, ready, useBrowser } from "./harness.mjs";
import { helpers, populate } from "./screens-data.mjs";

const env = useBrowser();
const { calls, toast, toastText, open, flip, dismissToasts } = helpers(env, { openPage, ready, readFile });

describe("security", () => {
  it("switches save at once; a failed save keeps the switch where it was put", async () => {
    const { page, context } = await open("/security");
    const approval = page.getByRole("switch", { name: "Session approval" });
    const unattended = page.getByRole("switch", { name: "Unattended access" });
    await approval.waitFor();
    assert.deepEqual([await approval.isChecked(), await unattended.isChecked()], [true, false]);
    await flip(page, "Session approval");
    assert.equal(await toastText(page, "Saved"), "Saved\nSecurity settings updated");
    assert.equal(env.state.config.security.unattended_access, true);
    assert.equal(env.state.config.security.approval_timeout_secs, 30);
    await page.waitForFunction(() => document.querySelector('[aria-label="Unattended access"]').checked);

    env.state.failures.update_config = "Database error: disk I/O error";
    await dismissToasts(page);
    await flip(page, "Require password");
    assert.equal(await toastText(page, "Save failed"), "Save failed\nDatabase error: disk I/O error");
    assert.equal(await page.getByRole("switch", { name: "Require password" }).isChecked(), false);
    assert.equal(env.state.config.security.require_password, true);
    await context.close();
  });

  it("sets the password, generates a code, and lists the newest security entries", async () => {
    populate(env.state);
    env.state.audit = Array.from({ length: 15 }, (_, i) => ({
      timestamp: `2026-07-11T10:00:${String(i).padStart(2, "0")}Z`, category: i % 2 ? "Security" : "Authentication",
      action: `Event ${i}`, subject: i === 14 ? "111222333" : null, details: null,
    })).concat([{ timestamp: "2026-07-11T11:00:00Z", category: "Session", action: "Session ended", subject: null }]);
    const { page, context } = await openPage(env, { path: "/security" });
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: env.server.url });
    await ready(page);
    assert.deepEqual(await secretFields(page), ["security-password off", "security-otp off"]);
    await page.getByRole("button", { name: "Set", exact: true }).click();
    assert.equal(calls("set_connection_password").length, 0);
    await page.getByLabel("Permanent Password").fill(" s3cret ");
    await page.getByRole("button", { name: "Set", exact: true }).click();
    assert.equal(await toastText(page, "Password set"), "Password set\nConnection password updated");
    assert.deepEqual(calls("set_connection_password").map((c) => c.args), [{ password: " s3cret " }]);
    assert.equal(await page.getByLabel("Permanent Password").inputValue(), "");

    await page.getByRole("button", { name: "Generate" }).click();
    assert.equal(await toastText(page, "OTP generated"), "OTP generated\nCopied to clipboard");
    assert.equal(await page.getByLabel("One-Time Password").inputValue(), "482913");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "482913");

    const lines = await page.locator(".security-log > div").allInnerTexts();
    assert.equal(lines.length, 10);
    assert.match(lines[0], /\[Authentication\] Event 14 \(111222333\)$/);
    assert.match(lines[9], /\[Security\] Event 5$/);
    await context.close();
  });
});

describe("updates", () => {
  it("checks for updates and saves the automatic-update switches at once", async () => {
    const { page, context } = await open("/updates");
    const latest = page.locator(".page-card", { hasText: "Latest Version" });
    await latest.waitFor();
    assert.equal(await latest.innerText(), "LATEST VERSION\n—\nNot checked yet");
    await page.getByRole("button", { name: "Check for Updates" }).click();
    await toast(page, "Up to date").waitFor();
    assert.equal(await latest.innerText(), "LATEST VERSION\n0.2.0\nYou are up to date");

    env.state.answers.check_for_updates = () => "0.3.0";
    await page.getByRole("button", { name: "Check for Updates" }).click();
    assert.equal(await toastText(page, "Update available"), "Update available\n0.3.0");
    assert.equal(await latest.innerText(), "LATEST VERSION\n0.3.0\nUpdate available");
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("corvane-notifications")).state.items);
    assert.deepEqual(stored.map((n) => [n.kind, n.title, n.message]), [["update_available", "Update available", "0.3.0"]]);

    await dismissToasts(page);
    await flip(page, "Auto-download updates");
    await page.waitForFunction(() => document.querySelector('[aria-label="Auto-download updates"]').checked);
    assert.deepEqual(env.state.config.updates, { auto_check: true, auto_download: true, auto_install: false });
    // A successful switch save says nothing.
    assert.equal(await page.locator(".toast").count(), 0);
    await context.close();
  });
});
