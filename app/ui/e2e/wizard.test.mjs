import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { finishWizard, openPage, secretFields, ready, shot, useBrowser } from "./harness.mjs";
import { recorder } from "./main-road.mjs";

const env = useBrowser();
const { calls, waitForCall } = recorder(env);

describe("setup wizard", () => {
  it("walks six steps with their rules, switches language at once, and saves in order", async () => {
    env.state.config.general.setup_complete = false;
    env.state.device = { ...env.state.device, name: "", hostname: "studio" };
    const { page, context, errors } = await openPage(env, { width: 1100, height: 860 });
    const next = page.locator(".wizard-footer-actions button");
    const back = page.locator(".wizard-footer .btn-secondary");
    await page.locator(".wizard-overlay").waitFor();
    assert.equal(await back.isDisabled(), true);
    await shot(page, "wizard-1-welcome-en");
    await next.click();
    await page.locator(".wizard-option", { hasText: "Shqip" }).click();
    await page.locator(".wizard-step-title", { hasText: "Zgjidhni gjuhën" }).waitFor();
    await shot(page, "wizard-2-language-sq");
    await page.locator(".wizard-option", { hasText: "English" }).click();
    await shot(page, "wizard-2-language-en");
    await next.click();
    await page.locator(".wizard-option", { hasText: "Dark" }).click();
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), "dark");
    await shot(page, "wizard-3-theme-en");
    await next.click();
    const name = page.locator("#wizard-device-name");
    await name.waitFor();
    assert.equal(await name.inputValue(), "studio");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "wizard-device-name");
    await name.fill("   ");
    assert.equal(await next.isDisabled(), true);
    await name.fill("  Studio PC  ");
    await shot(page, "wizard-4-device-en");
    await next.click();
    await page.locator("#wizard-password").fill("12345");
    await page.locator("#wizard-password-confirm").fill("12345");
    assert.deepEqual(await secretFields(page), ["wizard-password off", "wizard-password-confirm off"]);
    assert.equal(await next.isDisabled(), true);
    await page.locator("#wizard-password").fill(" pass1 ");
    await page.locator("#wizard-password-confirm").fill(" pass1");
    assert.equal(await next.isDisabled(), true);
    await page.locator("#wizard-password-confirm").fill(" pass1 ");
    await shot(page, "wizard-5-password-en");
    await next.click();
    await page.locator(".wizard-finish-summary").waitFor();
    assert.match(await page.locator(".wizard-finish-summary").innerText(), /123456789[\s\S]*Studio PC/);
    await shot(page, "wizard-6-finish-en");
    await back.click();
    assert.equal(await page.locator("#wizard-password").inputValue(), " pass1 ");
    await next.click();

    env.state.calls.length = 0;
    await next.click();
    await page.locator(".dashboard").waitFor();
    const order = env.state.calls.map((c) => c.command)
      .filter((c) => ["set_device_name", "set_connection_password", "get_config", "update_config"].includes(c));
    assert.deepEqual(order.slice(0, 4), ["set_device_name", "set_connection_password", "get_config", "update_config"]);
    assert.deepEqual(calls("set_device_name")[0].args, { name: "Studio PC" });
    assert.deepEqual(calls("set_connection_password")[0].args, { password: " pass1 " });
    const saved = calls("update_config")[0].args.config;
    assert.deepEqual(saved.general, { setup_complete: true, theme: "dark", language: "en", show_notifications: true });
    assert.equal(saved.security.require_password, true);
    assert.ok("unattended_password_hash" in saved.security);
    assert.deepEqual(errors, []);

    await page.reload();
    await ready(page);
    assert.equal(await page.locator(".wizard-overlay").count(), 0);
    await context.close();
  });

  it("a failed password save keeps the name, leaves setup incomplete and says so", async () => {
    env.state.config.general.setup_complete = false;
    env.state.failures.set_connection_password = "Database error: disk full";
    const { page, context } = await openPage(env, { storage: { "corvane-language": "sq" } });
    await finishWizard(page, { name: "Zyra" });
    await page.locator(".wizard-error", { hasText: "Konfigurimi dështoi" }).waitFor();
    assert.equal(env.state.device.name, "Zyra");
    assert.equal(env.state.config.general.setup_complete, false);
    assert.equal(calls("update_config").length, 0);
    await shot(page, "wizard-6-error-sq");
    await context.close();
  });
});
