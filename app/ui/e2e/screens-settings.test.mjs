import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { describe, it } from "node:test";
import { openPage, secretFields, ready, shot, stopTime, useBrowser } from "./harness.mjs";
import { helpers } from "./screens-data.mjs";

const env = useBrowser();
const { calls, toast, toastText, open, flip, dismissToasts } = helpers(env, { openPage, ready, readFile });

describe("settings", () => {
  it("saves the whole working copy and shows it again after a reload", async () => {
    const { page, context } = await open("/settings");
    const before = structuredClone(env.state.config);
    await page.getByLabel("Quality preset").selectOption("balanced");
    assert.equal(await page.getByLabel("Target FPS").inputValue(), "24");
    await page.getByLabel("Target FPS").fill("");
    await page.getByLabel("Target FPS").fill("45");
    await flip(page, "Wake-on-LAN");
    await flip(page, "Auto-launch on startup");
    await page.getByLabel("Theme").selectOption("dark");
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), "dark");
    await page.getByLabel("Signaling server URL").fill("ws://127.0.0.2:8080/ws");
    assert.equal(calls("update_config").length, 0);
    await page.getByRole("button", { name: "Save Changes" }).click();
    assert.equal(await toastText(page, "Settings saved"), "Settings saved\nYour preferences have been updated");
    assert.deepEqual(calls("update_config").map((c) => c.args.config), [{
      ...before,
      general: { ...before.general, theme: "dark", auto_launch: true },
      network: { ...before.network, wake_on_lan: true, signaling_url: "ws://127.0.0.2:8080/ws" },
      display: { ...before.display, quality_preset: "balanced", target_fps: 45, image_quality: 80 },
    }]);

    await page.reload();
    await page.getByLabel("Target FPS").waitFor();
    assert.equal(await page.getByLabel("Target FPS").inputValue(), "45");
    assert.equal(await page.getByLabel("Quality preset").inputValue(), "balanced");
    assert.equal(await page.getByLabel("Signaling server URL").inputValue(), "ws://127.0.0.2:8080/ws");
    assert.equal(await page.getByRole("switch", { name: "Wake-on-LAN" }).isChecked(), true);
    assert.equal(await page.getByLabel("Theme").inputValue(), "dark");
    await context.close();
  });

  it("refuses plain ws:// to another host with a message, and sends nothing", async () => {
    const { page, context } = await open("/settings");
    const url = page.getByLabel("Signaling server URL");
    await url.fill("ws://signal.example:8080/ws");
    const message = "Plain ws:// is allowed only to this computer (a loopback address such as 127.0.0.2 or ::1). Use wss:// for any other server.";
    assert.equal(await page.locator(".input-error-text").innerText(), message);
    await page.locator(".input-error-text").scrollIntoViewIfNeeded();
    await shot(page, "screen-settings-plain-ws-refused-en-light");
    await page.getByRole("button", { name: "Save Changes" }).click();
    assert.equal(await toastText(page, "Save failed"), `Save failed\n${message}`);
    assert.equal(calls("update_config").length, 0);
    await url.fill("wss://signal.example:8080/ws");
    assert.equal(await page.locator(".input-error-text").count(), 0);
    await page.getByRole("button", { name: "Save Changes" }).click();
    await toast(page, "Settings saved").waitFor();
    assert.equal(env.state.config.network.signaling_url, "wss://signal.example:8080/ws");
    await context.close();
  });

  it("says why a server address cannot be used in the interface's language, and sends nothing", async () => {
    const texts = {};
    for (const language of ["en", "sq"]) {
      texts[language] = JSON.parse(await readFile(new URL(`../src/i18n/${language}.json`, import.meta.url), "utf8"));
    }
    const cases = [
      ["signal.example:8443/ws", "signalingNoScheme"],
      ["https://signal.example/ws", "signalingNoScheme"],
      ["wss://", "signalingNoHost"],
      ["ws://signal.example:8080/ws", "signalingPlainRemote"],
      // Saved, these would be replaced with the built-in server at once.
      ["ws://127.0.0.1:9000/ws", "signalingReplaced", "127.0.0.1"],
      ["wss://localhost:8443/ws", "signalingReplaced", "localhost"],
    ];
    const seen = [];
    for (const language of ["en", "sq"]) {
      const { page, context } = await open("/settings", { storage: { "corvane-language": language } });
      for (const [url, key] of cases) {
        await page.locator("#settings-signaling").fill(url);
        const shown = await page.locator(".input-error-text").allInnerTexts();
        if (language === "sq" && url === cases[0][0]) {
          await page.locator(".input-error-text").scrollIntoViewIfNeeded();
          await shot(page, "screen-settings-no-scheme-refused-sq-light");
        }
        if (url === cases[4][0]) {
          await page.locator(".input-error-text").scrollIntoViewIfNeeded();
          await shot(page, `screen-settings-replaced-refused-${language}-light`);
        }
        await page.getByRole("button", { name: texts[language].common.saveChanges }).click();
        const told = await page.locator(".toast-message").last().innerText().catch(() => null);
        seen.push([language, url, shown, told]);
        if (url === cases[4][0]) {
          // The toast in place, past its entry animation.
          await page.waitForFunction(() => getComputedStyle(document.querySelector(".toast")).opacity === "1" &&
            getComputedStyle(document.querySelector(".toast")).transform === "none");
          await shot(page, `screen-settings-replaced-save-failed-${language}-light`);
        }
        await dismissToasts(page);
      }
      await context.close();
    }
    const text = (language, key, part) => texts[language].settings[key].replace("{{part}}", part);
    const expected = ["en", "sq"].flatMap((language) =>
      cases.map(([url, key, part]) => [language, url, [text(language, key, part)], text(language, key, part)]));
    assert.deepEqual(seen, expected);
    assert.equal(calls("update_config").length, 0);
    // Nothing was saved: the refusal says what a save would have done, not that one happened.
    const told = (language, url) => seen.find(([l, u]) => l === language && u === url)[3];
    assert.equal(told("en", cases[4][0]), "If saved, this address would be replaced by the built-in server at once " +
      "and at every start-up: it contains “127.0.0.1”, which marks an outdated setting. For a server on this " +
      "computer use another loopback address, such as ws://127.0.0.2:9000/ws.");
    assert.match(told("sq", cases[5][0]), /^Po të ruhej, kjo adresë do të zëvendësohej .*“localhost”/);
  });

  it("minimize to tray is off and not available, and a save leaves the stored value alone", async () => {
    const { page, context } = await open("/settings");
    assert.equal(env.state.config.general.minimize_to_tray, true);
    const tray = page.getByRole("switch", { name: "Minimize to system tray" });
    assert.deepEqual([await tray.isChecked(), await tray.isDisabled()], [false, true]);
    const row = page.locator(".settings-row", { has: tray });
    assert.equal(await row.locator(".settings-row-description").innerText(), "Not available yet");
    await row.locator(".switch-track").click({ force: true });
    assert.equal(await tray.isChecked(), false);
    await page.getByRole("button", { name: "Save Changes" }).click();
    await toast(page, "Settings saved").waitFor();
    assert.equal(calls("update_config")[0].args.config.general.minimize_to_tray, true);
    await context.close();
  });

  it("a failed save keeps the edits; the password goes through its own button", async () => {
    const { page, context } = await open("/settings");
    env.state.failures.update_config = "Invalid configuration: target_fps";
    await page.getByLabel("Target FPS").fill("-5");
    await page.getByRole("button", { name: "Save Changes" }).click();
    assert.equal(await toastText(page, "Save failed"), "Save failed\nInvalid configuration: target_fps");
    assert.equal(await page.getByLabel("Target FPS").inputValue(), "-5");
    await page.getByRole("button", { name: "Set", exact: true }).click();
    assert.equal(calls("set_connection_password").length, 0);
    assert.deepEqual(await secretFields(page), ["settings-password off"]);
    await page.getByLabel("Connection password").fill("hunter2");
    await page.getByRole("button", { name: "Set", exact: true }).click();
    await toast(page, "Password updated").waitFor();
    assert.deepEqual(calls("set_connection_password").map((c) => c.args), [{ password: "hunter2" }]);
    assert.equal(await page.getByLabel("Connection password").inputValue(), "");
    await context.close();
  });
});

describe("about and transfers", () => {
  it("about shows the application and runs one check per press", async () => {
    const { page, context } = await open("/about");
    await page.locator(".about-badge").waitFor();
    assert.equal(await page.locator(".about-badge").innerText(), "QX");
    assert.equal(await page.locator(".about-version").innerText(), "Version 0.2.0 · Built 2026-07-11");
    assert.deepEqual(await page.locator(".about-badges .badge").allTextContents(), ["Running", "Community License"]);
    assert.equal((await page.locator(".about-tags .qx-tag").allInnerTexts()).length, 6);
    await stopTime(page);
    await page.getByRole("button", { name: "Check Updates" }).click();
    await page.getByRole("button", { name: "Check Updates" }).click();
    await page.waitForFunction(() => document.querySelectorAll(".toast").length === 2);
    assert.equal(calls("check_for_updates").length, 2);
    await context.close();
  });

  it("transfers is a preview with every action off", async () => {
    const { page, context } = await open("/transfers");
    await page.locator(".transfer-panel").first().waitFor();
    const buttons = page.locator(".layout-main button");
    const states = await buttons.evaluateAll((b) => b.map((x) => x.disabled));
    assert.ok(states.length >= 2 && states.every(Boolean));
    const search = page.locator(".transfer-panel").first().getByRole("searchbox");
    await search.pressSequentially("report");
    assert.equal(await search.inputValue(), "");
    assert.deepEqual(await page.locator(".transfer-panel-title").allInnerTexts(), ["Local Computer", "Remote Computer"]);
    await context.close();
  });
});
